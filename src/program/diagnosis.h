// What the sysop is told on standard error when a run ends without success.
//
// The screen on standard output keeps the host's own wording. Where a failure happens, the
// lowest module that knows it notes what it tried: the file under the host's name, the answer
// of the failed call (the DOS code, the errno, and what the call found on its way: the Linux
// path, the file's kind and size, a link it refused) and, when it knows one, the remedy. The
// line is made from the note alone, when it is noted. When the program ends, after every line
// of its own, each note is said once as a line on standard error:
//
//   tambix: <what failed>: <host's name> (<Linux path>): <reason>[; <remedy>]
//
// (the Linux path only where it differs from the host's name).
// A run that noted no failure and ends with exit code 0 writes nothing there but its warnings
// (NoteWarning: a copy such as the index cache that could not be renewed, an area the index
// could not hold, a configuration value that was cut).
#pragma once

#include <string>
#include <string_view>

#include "port/env.h"
#include "text/text.h"

namespace tambix {

// What was asked of a file, so that a refusal is explained by the right the run asked for and
// nothing more: reading only, reading and writing, or replacing it whole (the index caches).
enum class Access : uint8_t { kReadWrite, kRead, kReplace };

// How a note is said when the run ends. Every note is one line, made from the same parts.
enum class NoteKind : uint8_t {
  kFailure,       // the run stops for it, or it left the run undone
  kCircumstance,  // what the run found or did (CONFIG.QV2 not found, the walk done): said only
                  // together with a failure, its line made only then
  kWarning,       // something that failed without harm to the run (a copy of the host's data
                  // that was not renewed): its line made now, said at every end, no failure
};

// The parts of a note's line: "<what>: <host's name> (<Linux path>): <reason>; <remedy>", the
// host's name and the Linux path only where a file is involved, "<what>: " only where given.
template <NoteKind kKind>
struct NoteOf {
  std::string what = {};       // "cannot open", "user not found", ...
  std::string host_name = {};  // the file as the host names it; empty when no file is involved
  // The failed call's answer: its DOS code, the errno behind it and what it found on its way.
  Status status = {};
  std::string reason = {};  // instead of the code's words; empty: the code and the file tell it
  std::string remedy = {};  // what to do, after the remedy that the code and the file suggest
  Access access = Access::kReadWrite;  // what the failed call asked of the file
  // A failure that follows from another one (the user not found in a member file that could
  // not be searched): said only when no failure was noted before it.
  bool follows = false;
};
using Failure = NoteOf<NoteKind::kFailure>;
using Circumstance = NoteOf<NoteKind::kCircumstance>;
using Warning = NoteOf<NoteKind::kWarning>;

// Each kind is noted in one way; the end of the run (SayFailures) decides what is said, once.
void NoteFailure(const Failure& failure);
void NoteCircumstance(const Circumstance& circumstance);
void NoteWarning(const Warning& warning);

// A failed call's cause as every line says it: the DOS code's words, the code and the errno
// behind it where the system gave one ("access denied (code 5, EACCES)").
std::string CauseWords(const Status& status);

// The Linux path a host name becomes, absolute ("/srv/bbs/BBS/"), or the host's name with the
// reason it has none ("C:\BBS\ (drive C: is not mapped)").
std::string LinuxPathOf(const std::string& host_name);
// A file as every line names it: the host's name, then the Linux path it became in
// parentheses where the two differ ("C:\BBS\MAIL.HDR (/srv/bbs/BBS/MAIL.HDR)").
std::string HostAndLinuxName(const std::string& host_name);

// At the end of the program, the one place that decides what is said: every warning, and when
// a failure was noted every failure and circumstance, each line once, in the order noted; or,
// when no failure was noted but the exit code is not 0, one line with the exit code. Forgets
// the notes.
void SayFailures(int exit_code);

// One line on standard error: "tambix: " + line + line end, the line shown as data (AsData).
// The notes are said through it; so is a line the sysop needs while the run waits.
void Diagnose(std::string_view line);

// On a terminal the host's screen is cleared as the walk begins, and with it whatever standard
// error showed before. From HoldLines on, the lines Diagnose is given are kept back, until
// SayHeldLines writes them, in order, once the screen is cleared; SayFailures writes them first
// should the run end before that.
void HoldLines();
void SayHeldLines();

// Tests: forget every note and every line held back.
void ResetFailures();

}  // namespace tambix
