// The real backend: replacing a file through a rename, so that readers never see half of it,
// while the file keeps what other programs rely on: its mode, owner and group, and the
// symbolic link that leads to it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <string>

#include "platform/path.h"
#include "platform/posix_env.h"
#include "platform/posix_state.h"

namespace tambix {
namespace {

// Links followed at most, as the kernel does (ELOOP past it).
constexpr int kMaxLinks = 40;

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Gives the new file (source) the mode, and the owner and group where this process may set
// them, of the plain file it is about to replace. The owner first: a change of owner clears
// the set-user-ID and set-group-ID bits, which the mode then restores. Nothing is reported:
// a file that keeps this process's owner or the create mode is still a sound cache.
void LendAttributes(const std::string& source, const std::string& target) {
  struct stat old;
  if (lstat(target.c_str(), &old) != 0 || !S_ISREG(old.st_mode)) return;
  int fd = open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat now;
  if (fstat(fd, &now) == 0 && S_ISREG(now.st_mode)) {
    if (now.st_uid != old.st_uid || now.st_gid != old.st_gid) {
      // Only a privileged process may give a file away; others may still set a group of
      // their own.
      if (fchown(fd, old.st_uid, old.st_gid) != 0 && now.st_gid != old.st_gid &&
          fchown(fd, uid_t(-1), old.st_gid) != 0) {
        // neither: the new file keeps this process's owner and group
      }
    }
    if (fchmod(fd, old.st_mode & 07777) != 0) {
      // the create mode stays
    }
  }
  close(fd);
}

}  // namespace

DosCode PosixEnv::Rename(const std::string& from, const std::string& to) {
  DosCode code = dos::kOk;
  std::optional<std::string> source = HostPath(*this, from, &code);
  if (!source) return code;
  std::optional<std::string> target = HostPath(*this, to, &code);
  if (!target) return code;
  LendAttributes(*source, *target);
  if (rename(source->c_str(), target->c_str()) != 0) return NameFailure(errno, *source);
  return dos::kOk;
}

DosCode PosixEnv::FindReplaceTarget(const std::string& name, std::string* target,
                                    bool* replaceable) {
  *target = name;
  *replaceable = false;
  DosCode code = dos::kOk;
  std::optional<std::string> path = HostPath(*this, name, &code);
  if (!path) return code;
  std::string at = *path;
  bool linked = false;
  for (int links = 0;; ++links) {
    struct stat st;
    if (lstat(at.c_str(), &st) != 0) {
      if (errno != ENOENT) return NameFailure(errno, at);
      *replaceable = true;  // nothing there yet (for a dangling link: where it leads)
      break;
    }
    if (!S_ISLNK(st.st_mode)) {
      *replaceable = S_ISREG(st.st_mode) && faccessat(AT_FDCWD, at.c_str(), W_OK, AT_EACCESS) == 0;
      break;
    }
    if (links == kMaxLinks) return DosCodeFromErrno(ELOOP);
    std::string text(size_t(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
    ssize_t n = readlink(at.c_str(), text.data(), text.size());
    if (n <= 0) return n < 0 ? NameFailure(errno, at) : dos::kFileNotFound;
    if (size_t(n) >= text.size()) return DosCodeFromErrno(ENAMETOOLONG);  // grew meanwhile
    text.resize(size_t(n));
    if (text[0] == '/') {
      at = text;
    } else {
      at = FolderOf(at);
      at += text;
    }
    linked = true;
  }
  if (linked) {
    const std::string absolute = AbsolutePath(at);
    // A backslash would be read as a separator when the name comes back: leave such a file.
    if (absolute[0] != '/' || absolute.find('\\') != std::string::npos) {
      *replaceable = false;
      return dos::kOk;
    }
    *target = absolute;
  }
  return dos::kOk;
}

}  // namespace tambix
