// The output a run was asked for (the list, the report): to standard output, or with -o to a
// file that is replaced only when the output is whole.
#include "frontend/output.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "datafile/datafile.h"
#include "frontend/frontend.h"
#include "frontend/request.h"
#include "frontend/screens.h"
#include "port/env.h"
#include "program/runtime.h"

namespace tambix {
namespace {

// Why a list's file could not be written, as the line says it: a Linux path the user gave, so
// in the system's words for the errno ("permission denied"), from what the failed call found.
std::string FileFault(const std::string& file, const Status& status) {
  const std::string_view words = DescribeDosCode(status.code);
  std::string reason = status.error != 0 ? ErrorWords(status.error)
                       : words.empty()   ? std::string("error")
                                         : std::string(words);
  if (status.code == dos::kShortWrite && status.error == 0) {
    reason += ": the disk is full (or a quota was reached)";
  }
  const Findings* found = status.Found();
  if (found != nullptr && found->refused_link) {
    reason += ": " + found->refused_link->link +
              " is a symbolic link that another user could have made or moved, which a write "
              "never follows";
  } else if (found != nullptr && found->folder) {
    const size_t slash = file.rfind('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : file.substr(0, slash);
    Env& env = CurrentEnv();
    reason += ": user " + env.UserName(env.EffectiveUser()) + " may not create files in " + folder;
  }
  return reason;
}

// -o FILE names a file of another user: the replacement refused it before anything was
// written, since that user may read what the run writes there, or have planted it to be read
// back (a list to restore). Said from the file the refused call found.
void RefuseAnotherUsersFile(const std::string& file, const std::string& what,
                            const Status& status) {
  Env& env = CurrentEnv();
  const Findings* found = status.Found();
  if (status.code != dos::kAccessDenied || found == nullptr || !found->file ||
      found->file->uid == env.EffectiveUser()) {
    return;
  }
  const std::string run_user = env.UserName(env.EffectiveUser());
  StopForLostOutput(what, file,
                    "it belongs to " + env.UserName(found->file->uid) + ", not to " + run_user +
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
  Env& env = CurrentEnv();
  int handle = -1;
  Status status = env.CreateReplacementOfPath(file, &handle);
  RefuseAnotherUsersFile(file, what, status);
  constexpr size_t kPiece = size_t(1) << 20;
  for (size_t at = 0; status.ok() && at < text.size(); at += kPiece) {
    const size_t count = std::min(kPiece, text.size() - at);
    status = env.WriteAt(handle, int64_t(at), text.data() + at, uint32_t(count));
  }
  if (status.ok()) status = env.Commit(handle);
  if (status.ok()) {
    status = env.Replace(handle);  // closes the handle, and removes the new file on a failure
  } else if (handle >= 0) {
    (void)env.Close(handle);  // removes the new file; the first failure is the one said
  }
  if (!status.ok()) {
    StopForLostOutput(what, file, FileFault(file, status) + "; " + file + " was left as it was",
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
