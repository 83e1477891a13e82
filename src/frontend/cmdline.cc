// The command line, the banner and the syntax screen.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/common.h"
#include "console/console.h"
#include "frontend/frontend.h"
#include "msgbase/msgbase.h"
#include "program/runtime.h"

namespace tambix {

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

std::vector<std::string> CommandWords(const std::vector<std::string>& arguments) {
  std::vector<std::string> words;
  std::string word;
  auto end_word = [&] {
    if (!word.empty()) words.push_back(std::move(word));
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
  end_word();
  return words;
}

void ReadCommandLine(const std::vector<std::string>& arguments) {
  std::vector<std::string> words = CommandWords(arguments);
  Mode = words.empty() ? std::string() : words[0];
  CutToString(Mode);
  UpperCase(Mode);
  UserName = words.size() < 2 ? std::string() : words[1];
  for (size_t i = 2; i < words.size() && UserName.size() <= kMaxString; ++i) {
    UserName += ' ';
    UserName += words[i];
  }
  UserName = NameInHostCodePage(UserName);  // cut and upper-cased as the host's bytes
  CutToString(UserName);
  UpperCase(UserName);
}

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

void ShowSyntax(int exit_code) {
  WriteLn();
  WriteLn(kTitle);
  WriteLn(kCredit1);
  WriteLn(kCredit2);
  WriteLn();
  WriteLn("Syntax: TAMBIX <P|U> <User Name>");
  WriteLn("   P = Protect messages");
  WriteLn("   U = Unprotect messages");
  WriteLn("   User name must be REAL name");
  CloseMessageBase(ActiveBase);
  Halt(exit_code);
}

void ShowVersion() {
  WriteLn(std::string("tambix ") + TAMBIX_VERSION);
  Halt(0);
}

void AnswerHelpOrVersion(const std::vector<std::string>& arguments) {
  const std::vector<std::string> words = CommandWords(arguments);
  if (words.empty()) return;
  if (words[0] == "--help") ShowSyntax(0);
  if (words[0] == "--version") ShowVersion();
}

void ResetFrontend() {
  Mode.clear();
  UserName.clear();
  NormalColor = 0;
  Options = {};
}

}  // namespace tambix
