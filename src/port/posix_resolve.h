// Inside the POSIX backend: finding the file that a write reaches, under this program's own rule
// for symbolic links, and opening host files without side effects.
//
// Every name a write goes through comes from a host file or from a folder other users may
// write: the data path from CONFIG.QV2, MAIL's folder from SUBBOARD.QV2, the entries below
// them. So a write path is walked from the root, one component at a time, each opened as itself
// (O_PATH|O_NOFOLLOW) relative to the folder before it; a relative path starts at the root too,
// from the current folder's absolute path, since a link among its ancestors redirects it as
// well. A symbolic link on the way is followed only when nobody but this process's user (its
// file-system identity) or root could have made it or moved it (MayFollowLink), and only when
// it has one name. The kernel's
// protected_symlinks rule does not help here: it applies only to sticky world-writable folders,
// and the links are followed by this code, not by the kernel.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "port/env.h"

namespace tambix {

// A descriptor that is closed when it goes out of scope.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() { Reset(); }
  OwnedFd(OwnedFd&& other) noexcept : fd_(other.Release()) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = other.Release();
    }
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset();

 private:
  int fd_ = -1;
};

// Whether a write may follow a symbolic link owned by link_owner in a folder of folder_owner
// with folder_mode, for the file-system user me: the link is me's or root's, and so is the
// folder, which no one else may write (no group or other write bit). A sticky folder is no
// exception: no one else may rename the link out of it, but anyone may rename a link of root's
// into it. A folder of another user is never trusted: its owner may move any entry in it. The
// walk also refuses a link with more than one name, whatever this rule says.
bool MayFollowLink(uid_t link_owner, uid_t folder_owner, mode_t folder_mode, uid_t me);

// Where a write lands: the folder that holds the final entry (a descriptor; every later call is
// made relative to it, so a folder renamed meanwhile cannot send it elsewhere) and the entry's
// name. `file` is an O_PATH descriptor of the entry when it exists (never a symbolic link).
struct WriteTarget {
  Status code = {};  // not kOk: nothing to write (the fields below may be empty)
  OwnedFd folder;
  std::string entry;
  OwnedFd file;
  struct stat st = {};  // of `file`, when it exists
  // A link refused by the rule (code 5): the link as a path, its owner, and the folder that
  // holds it as a path with its owner, group and mode (who may write it).
  std::string refused_link;
  uid_t link_owner = 0;
  nlink_t link_names = 1;  // above 1: refused for that, whoever owns it
  std::string link_folder;
  struct stat folder_st = {};
};

// Resolves a POSIX path (as HostPath gave it) for writing by the file-system user me, under the
// rule above, from the root; at most 40 links are followed (then the code of ELOOP).
WriteTarget ResolveForWrite(const std::string& path, uid_t me);

// Opens the regular file that `file` (an O_PATH descriptor, already checked with fstat) stands
// for, with flags (O_RDONLY or O_RDWR): through /proc/self/fd, or, where /proc is missing,
// `fallback_name` relative to `fallback_folder` again (with fallback_flags added, O_NOFOLLOW for
// a write), accepted only when it is the same file. O_NOCTTY and O_CLOEXEC are always added.
// Returns the descriptor or -errno.
int ReopenRegular(int file, const struct stat& st, int flags, int fallback_folder,
                  const char* fallback_name, int fallback_flags);

}  // namespace tambix
