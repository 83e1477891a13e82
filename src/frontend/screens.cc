// The banner, the syntax screen, the help and the version.
#include <string>
#include <string_view>
#include <vector>

#include "common/common.h"
#include "console/console.h"
#include "frontend/frontend.h"
#include "frontend/screens.h"
#include "msgbase/msgbase.h"
#include "port/env.h"
#include "program/runtime.h"

namespace tambix {

uint8_t NormalColor = 0;

namespace {

constexpr std::string_view kTitle = "TAMBIX v1.0, Mail Protection Toggle for QV";
constexpr std::string_view kCredit1 = "Protects or unprotects every message in a user's mail";
constexpr std::string_view kCredit2 = "Works beside running nodes, under the host's own lock";

constexpr uint8_t kYellow = 14;
constexpr uint8_t kLightMagenta = 13;
constexpr uint8_t kLightCyan = 11;

}  // namespace

void ShowBanner() {
  TextColor(kYellow);
  WriteLn(kTitle);
  TextColor(kLightMagenta);
  WriteLn(kCredit1);
  TextColor(kLightCyan);
  WriteLn(kCredit2);
  WriteLn();
  WriteLn();
}

namespace {

void WriteSyntaxScreen() {
  WriteLn();
  WriteLn(kTitle);
  WriteLn(kCredit1);
  WriteLn(kCredit2);
  WriteLn();
  WriteLn("Syntax: TAMBIX <P|U> <User Name>");
  WriteLn("   P = Protect messages");
  WriteLn("   U = Unprotect messages");
  WriteLn("   User name must be REAL name");
}

// The help's part for a Linux shell, after the host's syntax screen: the usage, then the
// options, then the rest.
constexpr std::string_view kUsage[] = {
    "",
    "Usage: tambix [options] P|U <User Name>",
    "       tambix [options] --list <User Name>",
    "       tambix [options] --restore FILE",
    "       tambix [options] --report",
    "       tambix [options] --from FILE|--all P|U|--list",
    "",
    "Options, before the mode (-- ends them):",
};

constexpr std::string_view kAfterOptions[] = {
    "",
    "Environment:",
    "   RIZUV             the folder of CONFIG.QV2, when not the current one",
    "   TAMBIX_DRIVE_X    the Linux folder of the host's drive X:",
    "   TAMBIX_CODEPAGE   the host's code page, e.g. 437 or 850",
    "   TAMBIX_NO_CLEAR   set: the screen is not cleared (as --no-clear)",
    "   NO_COLOR          no colours on a terminal",
    "",
    "Exit codes: 0 done, 1 wrong CONFIG.QV2, 2 a file error, 7 damaged chain,",
    "   64 wrong command line, 65 a list that does not fit, 66 a host file",
    "   missing, 67 user not found, 73 -o FILE of another user, 74 output not",
    "   written, 75 lock held, 255 interrupted.",
    "",
    "More in man tambix.",
};

}  // namespace

void ShowSyntax(int exit_code) {
  WriteSyntaxScreen();
  CloseMessageBase(ActiveBase);
  Halt(exit_code);
}

void ShowHelp(const std::vector<std::string>& option_lines) {
  WriteSyntaxScreen();
  for (std::string_view line : kUsage) WriteLn(line);
  for (const std::string& line : option_lines) WriteLn(line);
  for (std::string_view line : kAfterOptions) WriteLn(line);
  CloseMessageBase(ActiveBase);
  EndIfOutputLost("the help");
  Halt(0);
}

void ShowVersion() {
  WriteLn(std::string("tambix ") + TAMBIX_VERSION);
  EndIfOutputLost("the version");
  Halt(0);
}

// Every line was sent (WriteLn ends each), so standard output's first failed write, if any,
// is known by now.
void EndIfOutputLost(const std::string& what) {
  FlushConsole();
  const int error = CurrentEnv().StdoutWriteError().error;
  if (error != 0) StopForLostOutput(what, "standard output", ErrorWords(error), kExitIoError);
}

}  // namespace tambix
