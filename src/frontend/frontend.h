// The command front end: command line, banner and syntax screen, start-up and main run, and
// the protect and unprotect walks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tambix {

extern std::string Mode;      // first word, upper-cased
extern std::string UserName;  // further words joined by single blanks, upper-cased, at most 255
extern uint8_t NormalColor;

// Exit code of a walk that met a damaged chain (a link outside the header file, or a loop).
inline constexpr int kExitDamagedChain = 7;

// The words of a command line: runs of characters between separators, where every character
// of code 32 or less separates; quotes mean nothing. The arguments are taken as one line.
std::vector<std::string> CommandWords(const std::vector<std::string>& arguments);

void ReadCommandLine(const std::vector<std::string>& arguments);
void Dispatch();
void ShowBanner();
[[noreturn]] void ShowSyntax();   // closes the message base and ends with exit code 0
[[noreturn]] void ShowVersion();  // the program's name and version; ends with exit code 0
// --help and --version as the first word: the syntax screen or the version line, before any
// host file is looked at. Returns for every other first word.
void AnswerHelpOrVersion(const std::vector<std::string>& arguments);

void ProtectMail();
void UnprotectMail();

// The whole run after the platform's start-up: module start-ups, main sequence. Returns only
// by ending the program (Halt) or normally for exit code 0.
void TambixMain(const std::vector<std::string>& arguments);

// Tests: forget the front end's state.
void ResetFrontend();
// Tests, benchmarks and fuzz targets: every module started afresh (each module's own reset, the
// configuration's files closed), as before the program's first run in this process.
void ResetProgram();

}  // namespace tambix
