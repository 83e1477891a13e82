// The output a run was asked for (the list, the report): to standard output, or with -o to a
// file that is replaced only when the output is whole.
#include "frontend/output.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "datafile/datafile.h"
#include "frontend/frontend.h"
#include "port/env.h"
#include "program/runtime.h"

namespace tambix {
namespace {

// Why a list's file could not be written, as the line says it.
std::string FileFault(const std::string& file, DosCode code) {
  const std::string_view words = DescribeDosCode(code);
  std::string reason = (words.empty() ? std::string("error") : std::string(words)) + " (code " +
                       std::to_string(code) + ")";
  Env& env = CurrentEnv();
  const size_t slash = file.rfind('/');
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : file.substr(0, slash);
  if (code == dos::kShortWrite) reason += ": the disk is full (or a quota was reached)";
  if (code == dos::kAccessDenied && !env.AccessPath(folder, kMayWrite | kMayEnter).ok()) {
    reason += ": user " + env.UserName(env.EffectiveUser()) + " may not create files in " + folder;
  }
  return reason;
}

// -o FILE names a file of another user: refused before anything is written, since that user
// may read what the run writes there, or have planted it to be read back (a list to restore).
// The replacement refuses it as well, should it appear only after this look.
void RefuseAnotherUsersFile(const std::string& file, const std::string& what) {
  Env& env = CurrentEnv();
  const WriteLook look = env.LookForWrite(file);
  if (!look.code.ok() || !look.exists || look.status.uid == env.EffectiveUser()) return;
  const std::string run_user = env.UserName(env.EffectiveUser());
  StopForLostOutput(what, file,
                    "it belongs to " + env.UserName(look.status.uid) + ", not to " + run_user +
                        ", whose file rights the run has: " + what + " replaces only a file of " +
                        run_user + "'s own; remove it or name another file; " + file +
                        " was left as it was",
                    kExitCantCreate);
}

// -o FILE: the output is written to a new file beside FILE (created exclusively under a name
// nobody can guess, under the link rule of every write), synced, and renamed over FILE only
// once it is whole. Any failure removes the new file and leaves FILE as it was. The new file
// belongs to the run's file user, mode 0600, or FILE's mode when FILE was that user's.
void WriteOutputFile(const std::string& file, const std::string& text, const std::string& what) {
  RefuseAnotherUsersFile(file, what);
  Env& env = CurrentEnv();
  int handle = -1;
  DosCode code = env.CreateReplacementOfPath(file, &handle).code;
  constexpr size_t kPiece = size_t(1) << 20;
  for (size_t at = 0; code == dos::kOk && at < text.size(); at += kPiece) {
    const size_t count = std::min(kPiece, text.size() - at);
    code = env.WriteAt(handle, int64_t(at), text.data() + at, uint32_t(count)).code;
  }
  if (code == dos::kOk) code = env.Commit(handle).code;
  if (code == dos::kOk) {
    code = env.Replace(handle).code;  // closes the handle, and removes the new file on a failure
  } else if (handle >= 0) {
    (void)env.Close(handle);  // removes the new file; the first failure is the one said
  }
  if (code != dos::kOk) {
    StopForLostOutput(what, file, FileFault(file, code) + "; " + file + " was left as it was",
                      kExitIoError);
  }
}

}  // namespace

void WriteOutput(const Request& request, const std::string& text, const std::string& what) {
  if (!request.output.empty()) return WriteOutputFile(request.output, text, what);
  // In one piece and past the console: a tab is the list's own.
  CurrentEnv().WriteStdout(text);
  EndIfOutputLost(what);
}

}  // namespace tambix
