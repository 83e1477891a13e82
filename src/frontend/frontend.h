// The command front end as the program's entry sees it: the main run, the dispatch of the mode
// it asks for, and the exit codes the front end ends a run with.
#pragma once

#include <sysexits.h>

#include <string>
#include <vector>

namespace tambix {

struct Request;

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
// 73: -o FILE names a file of another user than the one whose file rights the run has; it was
// left as it was.
inline constexpr int kExitCantCreate = EX_CANTCREAT;
// 74: output the user asked for (the list, the dry run's report, the help, the version) was not
// written whole; a list's file (-o) is then left as it was.
inline constexpr int kExitIoError = EX_IOERR;

// The mode the request asks for, over its members, once the host is loaded.
void Dispatch(const Request& request, const std::vector<std::string>& members);
// The line for a missing or unknown mode, then the syntax screen with exit code 64.
[[noreturn]] void RefuseMode(const std::string& mode_word);

// The whole run after the port's start-up: module start-ups, main sequence. Returns only by
// ending the program (Halt) or normally for exit code 0.
void TambixMain(const std::vector<std::string>& arguments);

}  // namespace tambix
