// What the sysop is told on standard error when a run ends without success.
//
// The screen on standard output keeps the host's own wording. Where a failure happens, the
// lowest module that knows it notes what it tried: the file under the host's name, the DOS code
// and, when it knows one, the remedy. The note takes the Linux path the name became and the
// reason in words at that moment. When the program ends, after every line of its own, each note
// is said once as a line on standard error:
//
//   tambix: <what failed>: <host's name> (<Linux path>): <reason>[; <remedy>]
//
// (the Linux path only where it differs from the host's name).
// A run that noted no failure and ends with exit code 0 writes nothing there but its warnings
// (NoteWarning: a copy such as the index cache that could not be renewed).
#pragma once

#include <string>
#include <string_view>

#include "port/env.h"

namespace tambix {

// What was asked of a file, so that a refusal is explained by the right the run asked for and
// nothing more: reading only, reading and writing, or replacing it whole (the index caches).
enum class Access : uint8_t { kReadWrite, kRead, kReplace };

struct Failure {
  std::string what = {};       // "cannot open", "user not found", ...
  std::string host_name = {};  // the file as the host names it; empty when no file is involved
  DosCode code = dos::kOk;
  std::string reason = {};  // instead of the code's words; empty: the code and the file tell it
  std::string remedy = {};  // what to do, after the remedy that the code and the file suggest
  Access access = Access::kReadWrite;  // what the failed call asked of the file
};

// A failure the run stops for, or that left the run undone.
void NoteFailure(const Failure& failure);
// Something that went wrong, or was done, without stopping the run (CONFIG.QV2 not found, the
// walk done); said only together with a failure, in the order noted, its line made only then.
void NoteCircumstance(const Failure& failure);
bool FailureNoted();
// Something that failed without harm to the run (a copy of the host's data that was not
// renewed): its line is made now and said at the end of every run, one that succeeds included,
// and it counts as no failure (FailureNoted stays false).
void NoteWarning(const Failure& warning);

// The Linux path a host name becomes, absolute ("/srv/bbs/BBS/"), or the host's name with the
// reason it has none ("C:\BBS\ (drive C: is not mapped)").
std::string LinuxPathOf(const std::string& host_name);
// A file as every line names it: the host's name, then the Linux path it became in
// parentheses where the two differ ("C:\BBS\MAIL.HDR (/srv/bbs/BBS/MAIL.HDR)").
std::string HostAndLinuxName(const std::string& host_name);

// At the end of the program: says every note once, or, when nothing was noted but the exit code
// is not 0, one line with the exit code. Forgets the notes.
void SayFailures(int exit_code);

// Tests: forget every note.
void ResetFailures();

}  // namespace tambix
