// The command front end: command line, banner and syntax screen, start-up and main run, and
// the protect and unprotect walks.
#pragma once

#include <sysexits.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tambix {

extern std::string Mode;      // first word, upper-cased
extern std::string UserName;  // further words joined by single blanks, upper-cased, at most 255
extern uint8_t NormalColor;

// The options before the mode, taken from the raw arguments before the words are joined.
struct RunOptions {
  bool dry_run = false;        // -n, --dry-run: the run as the mode would do it, writing no file
  bool list = false;           // -l, --list: the chain read under the lock, listed for scripts
  bool verbose = false;        // -v, --verbose: one summary on standard error after the run
  bool no_wait = false;        // --no-wait: the lock is tried once
  std::string restore = {};    // --restore FILE: a list made by --list, given back
  std::string directory = {};  // -C DIR: the run as if started in DIR
  std::string output = {};     // -o FILE, --output FILE: the list written to FILE, whole or not
};
extern RunOptions Options;

// Exit code of a walk that met a damaged chain (a link outside the header file, or a loop).
inline constexpr int kExitDamagedChain = 7;
// The stops the front end decides, in the codes of sysexits.h, which none of the program's
// other codes (1, 2, 7, 255, the DOS codes, 100, 101, 203) can take. Each leaves every file as
// it was.
inline constexpr int kExitUsage = EX_USAGE;        // 64: the syntax screen for a wrong mode
inline constexpr int kExitDataError = EX_DATAERR;  // 65: a list to restore that does not fit
inline constexpr int kExitNoInput = EX_NOINPUT;    // 66: the directory or MAIL did not open
inline constexpr int kExitNoUser = EX_NOUSER;      // 67: the user is not in the member file
inline constexpr int kExitLockBusy = EX_TEMPFAIL;  // 75: the header file's lock was not had
// 74: output the user asked for (the list, the dry run's report, the help, the version) was not
// written whole; a list's file (-o) is then left as it was.
inline constexpr int kExitIoError = EX_IOERR;

// The words of a command line: runs of characters between separators, where every character
// of code 32 or less separates; quotes mean nothing. The arguments are taken as one line.
std::vector<std::string> CommandWords(const std::vector<std::string>& arguments);

// The mode and the name from the words after the options: Mode the first word, UserName the
// rest; with --list every word is the name and Mode stays empty.
void ReadCommandLine(const std::vector<std::string>& arguments);
// The typed user name as the host's files hold it, in the code page TAMBIX_CODEPAGE names
// (the bytes as typed where no conversion is asked for). Ends the run with 64 for an unknown
// code page and 67 for a name the code page cannot hold, before any host file is looked at.
std::string NameInHostCodePage(const std::string& typed);
// The whole command line, before any host file is looked at: the options at its front into
// Options (-h and -V answered at once), then the mode and the name (ReadCommandLine) from the
// arguments after them. An unknown option, one without its argument, options that do not go
// together, or options without a mode they can run with: one line on standard error, the syntax
// screen, exit code 64.
void ReadArguments(const std::vector<std::string>& arguments);
// -C: the run goes on in the folder Options names (nothing when none); a folder that cannot be
// entered ends the run with exit code 66.
void EnterRunFolder();
void Dispatch();
// The line for a missing or unknown mode, then the syntax screen with exit code 64.
[[noreturn]] void RefuseMode();
// Ends the run with 74 when standard output has refused a write (what: "the list", "the help").
void EndIfOutputLost(const std::string& what);
void ShowBanner();
// The syntax screen; closes the message base and ends with the exit code (0 when asked for).
[[noreturn]] void ShowSyntax(int exit_code);
// -h, --help: the syntax screen, then the options, the environment and the exit codes; ends
// with exit code 0.
[[noreturn]] void ShowHelp();
[[noreturn]] void ShowVersion();  // the program's name and version; ends with exit code 0

void ProtectMail();
void UnprotectMail();

// The whole run after the run-time's start-up: module start-ups, main sequence. Returns only
// by ending the program (Halt) or normally for exit code 0.
void TambixMain(const std::vector<std::string>& arguments);

// Tests: forget the front end's state.
void ResetFrontend();
// Tests, benchmarks and fuzz targets: every module started afresh (each module's own reset, the
// configuration's files closed), as before the program's first run in this process.
void ResetProgram();

}  // namespace tambix
