// The command line, the banner and the syntax screen.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/common.h"
#include "console/console.h"
#include "frontend/frontend.h"
#include "msgbase/msgbase.h"
#include "port/env.h"
#include "program/runtime.h"

namespace tambix {

// Cuts the arguments into words, makes Mode and UserName of them, and writes the banner, the
// syntax and help screens and the version line. Options must be filled before ReadCommandLine
// runs, because Options.list decides whether the first word is a mode or already part of the name.
// The syntax, help and version screens end the run through Halt, while ShowBanner returns to its
// caller.
std::string Mode;
std::string UserName;
uint8_t NormalColor = 0;
RunOptions Options;

namespace {

constexpr std::string_view kTitle = "TAMBIX v1.0, Mail Protection Toggle for QV";
constexpr std::string_view kCredit1 = "Protects or unprotects every message in a user's mail";
constexpr std::string_view kCredit2 = "Works beside running nodes, under the host's own lock";

constexpr uint8_t kYellow = 14;
constexpr uint8_t kLightMagenta = 13;
constexpr uint8_t kLightCyan = 11;

// Bytes are compared unsigned: letters above 127 never separate.
bool IsSeparator(char c) { return static_cast<unsigned char>(c) <= 32; }

void CutToString(std::string& s) {
  if (s.size() > kMaxString) s.resize(kMaxString);
}

}  // namespace

// The shell's own grouping is lost on purpose of the format: the arguments "P" and "john  doe"
// give the three words P, john and doe.
std::vector<std::string> CommandWords(const std::vector<std::string>& arguments) {
  std::vector<std::string> words;
  std::string word;
  auto end_word = [&] {
    if (!word.empty()) words.push_back(std::move(word));
    // A string that was moved from has no specified content, so it is cleared before the next word
    // is gathered.
    word.clear();
  };
  for (const std::string& argument : arguments) {
    end_word();  // the arguments stand on one line, separated by a blank
    for (char c : argument) {
      if (IsSeparator(c)) {
        end_word();
      } else {
        word += c;
      }
    }
  }
  // The last word has no separator after it and would be lost without this call.
  end_word();
  return words;
}

void ReadCommandLine(const std::vector<std::string>& arguments) {
  std::vector<std::string> words = CommandWords(arguments);
  // With "P john doe" the name starts at word 1; with --list and "john doe" it starts at word 0,
  // and Mode stays empty.
  const size_t name = Options.list ? 0 : 1;  // the first word of the name
  Mode = words.empty() || name == 0 ? std::string() : words[0];
  CutToString(Mode);
  UpperCase(Mode);
  UserName = words.size() <= name ? std::string() : words[name];
  // Joining stops once the text is longer than kMaxString, so a very long command line is not
  // gathered whole; the excess is cut below.
  for (size_t i = name + 1; i < words.size() && UserName.size() <= kMaxString; ++i) {
    UserName += ' ';
    UserName += words[i];
  }
  UserName = NameInHostCodePage(UserName);  // cut and upper-cased as the host's bytes
  // A cut made before the conversion could split a UTF-8 character in the middle. Upper-casing
  // comes last for a like reason: it has to work on the host's bytes.
  CutToString(UserName);
  UpperCase(UserName);
}

// Leaves the text colour at light cyan, so whoever writes next has to set the colour it wants.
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

// Neither closes anything nor halts, so that ShowHelp can add its own lines before the run ends.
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

// The help's part for a Linux shell, after the host's syntax screen.
constexpr std::string_view kLinuxHelp[] = {
    "",
    "Usage: tambix [options] P|U <User Name>",
    "       tambix [options] --list <User Name>",
    "       tambix [options] --restore FILE",
    "",
    "Options, before the mode (-- ends them):",
    "   -n, --dry-run     the run as the mode would do it, writing no file",
    "   -l, --list        list the chain's Protected bytes, for --restore",
    "   -o, --output FILE the list into FILE, replaced only when whole",
    "   --restore FILE    give the chain the bytes a --list made back (- reads",
    "                     standard input)",
    "   -v, --verbose     one summary on standard error after the run",
    "   --no-wait         try the lock once; a busy host ends with 75",
    "   -C DIR            run as if started in DIR",
    "   -h, --help        this screen",
    "   -V, --version     the version",
    "",
    "Environment:",
    "   RIZUV             the folder of CONFIG.QV2, when not the current one",
    "   TAMBIX_DRIVE_X    the Linux folder of the host's drive X:",
    "   TAMBIX_CODEPAGE   the host's code page, e.g. 437 or 850",
    "   NO_COLOR          no colours on a terminal",
    "",
    "Exit codes: 0 done, 1 wrong CONFIG.QV2, 2 a file error, 7 damaged chain,",
    "   64 wrong command line, 65 a list that does not fit, 66 a host file",
    "   missing, 67 user not found, 74 output not written, 75 lock held,",
    "   255 interrupted.",
    "",
    "More in man tambix.",
};

}  // namespace

void ShowSyntax(int exit_code) {
  WriteSyntaxScreen();
  // Has to come before Halt, which does not return.
  CloseMessageBase(ActiveBase);
  Halt(exit_code);
}

void ShowHelp() {
  WriteSyntaxScreen();
  for (std::string_view line : kLinuxHelp) WriteLn(line);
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

// Assigning {} gives every option its default from RunOptions again: the switches false, the
// strings empty.
void ResetFrontend() {
  Mode.clear();
  UserName.clear();
  NormalColor = 0;
  Options = {};
}

}  // namespace tambix
