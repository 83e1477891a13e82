// Inside the POSIX backend: finding the file that a write reaches, under this program's own rule
// for symbolic links, and opening host files without side effects.
//
// The folder part of a name the program builds (the data path from CONFIG.QV2, MAIL's folder
// from SUBBOARD.QV2) is taken as given: the sysop named it. Below it, anyone who may write the
// folder could have planted a symbolic link, so a write follows a link only when the link is
// owned by this process's effective user or by root. That holds for the file's own name and for
// every link met while following one (the components of its target too). The kernel's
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

// Where a write lands: the folder that holds the final entry (a descriptor; every later call is
// made relative to it, so a folder renamed meanwhile cannot send it elsewhere) and the entry's
// name. `file` is an O_PATH descriptor of the entry when it exists (never a symbolic link).
struct WriteTarget {
  DosCode code = dos::kOk;  // not kOk: nothing to write (the fields below may be empty)
  OwnedFd folder;
  std::string entry;
  OwnedFd file;
  struct stat st = {};  // of `file`, when it exists
  // A link refused by the rule (code 5): the link as a path, and its owner.
  std::string refused_link;
  uid_t link_owner = 0;
};

// Resolves a POSIX path (as HostPath gave it) for writing, under the rule above; at most 40
// links are followed (then code 3, as the kernel's ELOOP).
WriteTarget ResolveForWrite(const std::string& path);

// Opens the regular file that `file` (an O_PATH descriptor, already checked with fstat) stands
// for, with flags (O_RDONLY or O_RDWR): through /proc/self/fd, or, where /proc is missing,
// `fallback_name` relative to `fallback_folder` again (with fallback_flags added, O_NOFOLLOW for
// a write), accepted only when it is the same file. O_NOCTTY and O_CLOEXEC are always added.
// Returns the descriptor or -errno.
int ReopenRegular(int file, const struct stat& st, int flags, int fallback_folder,
                  const char* fallback_name, int fallback_flags);

}  // namespace tambix
