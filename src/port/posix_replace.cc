// The real backend: replacing a file whole through a rename, so that readers never see half of
// it, while the file keeps what other programs rely on: its mode, owner and group, and the
// symbolic link that leads to it.
//
// Everything happens relative to one descriptor of the folder that holds the file replaced
// (found under the link rule of posix_resolve.h): the temporary file is made there with a name
// nobody can guess, O_EXCL and O_NOFOLLOW, and renamed there. So no name planted in the folder,
// no link and no folder renamed meanwhile can send the write anywhere else.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <optional>
#include <string>

#include "port/dos_codes.h"
#include "port/path.h"
#include "port/posix_calls.h"
#include "port/posix_env.h"
#include "port/posix_findings.h"
#include "port/posix_resolve.h"
#include "port/posix_state.h"

namespace tambix {
namespace {

constexpr mode_t kSetIds = S_ISUID | S_ISGID;

// A temporary name from the kernel's random source: a name that another user planted in
// advance (a link, a file) is met only by chance, and O_EXCL refuses it even then.
std::optional<std::string> RandomTempName() {
  uint64_t bits = 0;
  const ssize_t n = RepeatInterrupted([&] { return getrandom(&bits, sizeof bits, 0); });
  if (n != ssize_t(sizeof bits)) return std::nullopt;
  char name[32];
  std::snprintf(name, sizeof name, "TX%016" PRIX64 ".TMP", bits);
  return std::string(name);
}

// Whether the entry still is the file the replacement was made for (or still absent).
bool Unchanged(const PendingReplacement& r) {
  struct stat now;
  if (fstatat(r.folder, r.entry.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
    return !r.had_target && errno == ENOENT;
  }
  return r.had_target && now.st_dev == r.dev && now.st_ino == r.ino && S_ISREG(now.st_mode) &&
         (now.st_mode & kSetIds) == 0;
}

// Gives the new file the attributes of the one it replaces. The mode is the old one's
// permission bits only: never set-user-ID, set-group-ID or sticky, whoever owns the file then.
// The owner and group are handed over where this process may; only a privileged process may
// give a file away, and others may still set a group of their own. Nothing is reported: a file
// that keeps this process's owner is still a sound copy. A new file takes the create mode.
// The user's own output is never given away: it keeps this process's file user and group, and
// mode 0600 unless it replaces a file of that same user, whose permission bits it then takes.
void LendAttributes(int fd, const PendingReplacement& r) {
  if (r.own_output) {
    if (r.had_target && fchmod(fd, r.mode & 0777) != 0) {
      // it stays 0600
    }
    return;
  }
  if (!r.had_target) {
    const mode_t mask = umask(0);
    umask(mask);
    if (fchmod(fd, 0666 & ~mask) != 0) {
      // it stays 0600: readable by this user only, never more than asked
    }
    return;
  }
  struct stat now;
  if (fstat(fd, &now) == 0 && (now.st_uid != r.uid || now.st_gid != r.gid)) {
    if (fchown(fd, r.uid, r.gid) != 0 && now.st_gid != r.gid && fchown(fd, uid_t(-1), r.gid) != 0) {
      // neither: the new file keeps this process's owner and group
    }
  }
  if (fchmod(fd, r.mode & 0777) != 0) {
    // it stays 0600
  }
}

}  // namespace

Status PosixEnv::CreateReplacement(const std::string& name, int* handle) {
  *handle = -1;
  DosCode code = dos::kOk;
  std::optional<std::string> path = HostPath(*this, name, &code);
  if (!path) return code;
  return ReplacementAt(*path, name, handle, false);
}

// The user's own output file: the same replacement, from a Linux path as given.
Status PosixEnv::CreateReplacementOfPath(const std::string& posix_path, int* handle) {
  *handle = -1;
  return ReplacementAt(posix_path, posix_path, handle, true);
}

Status PosixEnv::ReplacementAt(const std::string& path, const std::string& name, int* handle,
                               bool own_output) {
  WriteTarget target = ResolveForWrite(path, EffectiveUser());
  if (target.code != dos::kOk) return WalkFailure(target, path, true);
  PendingReplacement r;
  if (target.file.valid()) {
    const struct stat& st = target.st;
    // A set-user-ID or set-group-ID file is a program's, not a copy of an index: left alone.
    if (!S_ISREG(st.st_mode) || (st.st_mode & kSetIds) != 0) {
      return FileFoundAt(dos::kAccessDenied, path, st);
    }
    // The user's own output replaces only a file of this process's file user: another user's
    // file there may be one that user reads afterwards, or one planted to be read.
    if (own_output && st.st_uid != EffectiveUser())
      return FileFoundAt(dos::kAccessDenied, path, st);
    // A file this process may not write (another user's read-only file) is left as it is, as
    // one that cannot be created. The entry is no link (resolved above).
    if (faccessat(target.folder.get(), target.entry.c_str(), W_OK, AT_EACCESS) != 0) {
      return FoundAt(FromErrno(errno), path, kMayRead | kMayWrite, true);
    }
    // A host file with a second name may be another user's file that a writer of the folder
    // linked in under this name: its owner and mode are not handed to the replacement.
    if (!own_output && st.st_nlink > 1) return FileFoundAt(dos::kAccessDenied, path, st);
    r.had_target = true;
    r.dev = st.st_dev;
    r.ino = st.st_ino;
    r.uid = st.st_uid;
    r.gid = st.st_gid;
    r.mode = st.st_mode;
  }
  r.own_output = own_output;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    std::optional<std::string> temp = RandomTempName();
    if (!temp) return dos::kGeneralFailure;
    // Mode 0600 until the attributes are lent: nobody else reads or writes it meanwhile.
    fd = RepeatInterrupted([&] {
      return openat(target.folder.get(), temp->c_str(),
                    O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    });
    if (fd < 0 && errno != EEXIST) {
      return FoundAt(NameFailure(errno, path), path, kMayRead | kMayWrite, true);
    }
    if (fd >= 0) r.temp = *temp;
  }
  if (fd < 0) return dos::kFileExists;
  r.entry = target.entry;
  r.folder = target.folder.Release();
  const int folder = r.folder;
  Status code = Track(fd, name, handle);
  if (!code.ok()) {
    unlinkat(folder, r.temp.c_str(), 0);
    close(folder);
    return code;
  }
  state_->replacements[*handle] = std::move(r);
  return dos::kOk;
}

Status PosixEnv::Replace(int handle) {
  auto it = state_->replacements.find(handle);
  if (it == state_->replacements.end()) return dos::kInvalidHandle;
  const PendingReplacement& r = it->second;
  // Changed since the replacement was made (swapped for a link, another file, set-user-ID):
  // left as it is now. A swap between this look and the rename replaces the entry itself,
  // which a rename never follows, so nothing outside this folder is written even then.
  if (!Unchanged(r)) {
    (void)Close(handle);  // removes the temporary file; the refusal is the answer
    return dos::kAccessDenied;
  }
  LendAttributes(handle, r);
  if (renameat(r.folder, r.temp.c_str(), r.folder, r.entry.c_str()) != 0) {
    Status code = FromErrno(errno);
    (void)Close(handle);  // removes the temporary file; the rename's failure is the answer
    return code;
  }
  close(r.folder);
  state_->replacements.erase(it);  // renamed: nothing left to remove
  return Close(handle);
}

void PosixEnv::DropReplacement(int handle) {
  auto it = state_->replacements.find(handle);
  if (it == state_->replacements.end()) return;
  unlinkat(it->second.folder, it->second.temp.c_str(), 0);
  close(it->second.folder);
  state_->replacements.erase(it);
}

}  // namespace tambix
