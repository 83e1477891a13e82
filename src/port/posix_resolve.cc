// The real backend: resolving a name for writing under the program's link rule (see
// posix_resolve.h), and the side-effect-free reopen of a checked file.
#include "port/posix_resolve.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <deque>
#include <string>

#include "port/path.h"
#include "port/posix_state.h"

namespace tambix {
namespace {

// Links followed at most, as the kernel does (ELOOP past it).
constexpr int kMaxLinks = 40;

int OpenPathAt(int dir, const char* name, int extra) {
  int fd;
  do {
    fd = openat(dir, name, O_PATH | O_CLOEXEC | extra);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The path a descriptor stands for, for the sysop's line ("(unknown folder)" without /proc).
std::string PathOfFd(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return "(unknown folder)";
  return std::string(target, size_t(n));
}

std::string Joined(int dir, const std::string& name) {
  std::string path = PathOfFd(dir);
  if (path.empty() || path.back() != '/') path += '/';
  return path + name;
}

// Splits a link's text or a path into its components, in order; empty ones are dropped.
void PushComponents(const std::string& text, std::deque<std::string>* pending) {
  std::deque<std::string> parts;
  size_t start = 0;
  while (start <= text.size()) {
    size_t slash = text.find('/', start);
    if (slash == std::string::npos) slash = text.size();
    if (slash > start) parts.push_back(text.substr(start, slash - start));
    start = slash + 1;
  }
  // A target ending in "/" names a folder: keep a "." so that the end is no regular file.
  if (!text.empty() && text.back() == '/') parts.push_back(".");
  pending->insert(pending->begin(), parts.begin(), parts.end());
}

// Whether this process trusts a link: its own, or root's (which root alone could have made).
bool TrustedLink(const struct stat& st) { return st.st_uid == 0 || st.st_uid == geteuid(); }

}  // namespace

void OwnedFd::Reset() {
  if (fd_ >= 0) close(fd_);  // an EINTR still closed it on Linux
  fd_ = -1;
}

WriteTarget ResolveForWrite(const std::string& path) {
  WriteTarget target;
  // The folder part, taken as given: the kernel follows whatever links it holds.
  const std::string given = FolderOf(path);
  const std::string folder = given.empty() ? "." : given;
  const std::string last = path.substr(given.size());
  OwnedFd dir(OpenPathAt(AT_FDCWD, folder.c_str(), O_DIRECTORY));
  if (!dir.valid()) {
    target.code = NameFailure(errno, path);
    return target;
  }
  std::deque<std::string> pending;
  PushComponents(last, &pending);
  if (pending.empty()) pending.push_back(".");  // "folder/": no file name at all
  int links = 0;
  while (!pending.empty()) {
    const std::string name = pending.front();
    pending.pop_front();
    const bool final = pending.empty();
    // O_NOFOLLOW with O_PATH opens a link itself: its owner and its text are then those of
    // exactly this link, whatever is renamed meanwhile.
    OwnedFd fd(OpenPathAt(dir.get(), name.c_str(), O_NOFOLLOW));
    if (!fd.valid()) {
      const int error = errno;
      if (error == ENOENT && final) {  // nothing there yet: the entry may be created
        target.folder = std::move(dir);
        target.entry = name;
        return target;
      }
      target.code = error == ENOENT ? dos::kPathNotFound : DosCodeFromErrno(error);
      return target;
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0) {
      target.code = DosCodeFromErrno(errno);
      return target;
    }
    if (S_ISLNK(st.st_mode)) {
      if (!TrustedLink(st)) {
        target.code = dos::kAccessDenied;
        target.refused_link = Joined(dir.get(), name);
        target.link_owner = st.st_uid;
        return target;
      }
      if (++links > kMaxLinks) {
        target.code = DosCodeFromErrno(ELOOP);
        return target;
      }
      char text[PATH_MAX];
      // An empty name with an O_PATH descriptor of a link reads that very link.
      const ssize_t n = readlinkat(fd.get(), "", text, sizeof text);
      if (n <= 0 || size_t(n) >= sizeof text) {
        target.code = n < 0 ? DosCodeFromErrno(errno) : DosCodeFromErrno(ENAMETOOLONG);
        return target;
      }
      const std::string link_text(text, size_t(n));
      if (link_text[0] == '/') {  // an absolute target starts again at the root
        dir = OwnedFd(OpenPathAt(AT_FDCWD, "/", O_DIRECTORY));
        if (!dir.valid()) {
          target.code = DosCodeFromErrno(errno);
          return target;
        }
      }
      PushComponents(link_text, &pending);
      if (pending.empty()) pending.push_back(".");  // the link was "/"
      continue;
    }
    if (final) {
      target.folder = std::move(dir);
      target.entry = name;
      target.file = std::move(fd);
      target.st = st;
      return target;
    }
    if (!S_ISDIR(st.st_mode)) {
      target.code = dos::kPathNotFound;
      return target;
    }
    dir = std::move(fd);  // "." and ".." are folders, never links: they need no rule
  }
  target.code = dos::kPathNotFound;  // not reached: the loop returns with its last component
  return target;
}

int ReopenRegular(int file, const struct stat& st, int flags, int fallback_folder,
                  const char* fallback_name, int fallback_flags) {
  flags |= O_NOCTTY | O_CLOEXEC;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", file);
  int fd;
  do {
    fd = open(link, flags);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) return fd;
  if (errno != ENOENT || access("/proc/self/fd", X_OK) == 0) return -errno;
  // No /proc: the name again. O_NONBLOCK keeps a FIFO swapped in meanwhile from blocking the
  // open; whatever was opened is accepted only when it is the file that was checked.
  do {
    fd = openat(fallback_folder, fallback_name, flags | fallback_flags | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -errno;
  struct stat now;
  if (fstat(fd, &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
    close(fd);
    return -EACCES;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace tambix
