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
#include "port/posix_calls.h"
#include "port/posix_state.h"

namespace tambix {
namespace {

// Links followed at most, as the kernel does (ELOOP past it).
constexpr int kMaxLinks = 40;

// The link rule is always in force in the program. One test build compiles it out, to show
// that the file identity a root run takes on a host others may write keeps every file of
// root's out of reach on its own, whatever a link there leads to.
#ifdef TAMBIX_WITHOUT_LINK_RULE_FOR_TESTS
constexpr bool kLinkRule = false;
#else
constexpr bool kLinkRule = true;
#endif

int OpenPathAt(int dir, const char* name, int extra) {
  const int fd = RepeatInterrupted([&] { return openat(dir, name, O_PATH | O_CLOEXEC | extra); });
  return fd;
}

// The path a descriptor stands for, for the sysop's line ("(unknown folder)" without /proc).
std::string PathOfFd(int fd) {
  const std::string link = ProcFdPath(fd);
  char target[PATH_MAX];
  const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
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

// The absolute form of path: a relative one is taken from the current folder, whose own
// ancestors are walked from the root like every other component. Empty when the current
// folder cannot be read.
std::string Absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) return {};
  return AbsoluteIn(cwd, path);
}

// One walk of a write path: the folder reached so far and the components still to open.
class Walk {
 public:
  Walk(uid_t me, WriteTarget* target) : me_(me), target_(target) {}

  // Starts again at the root (the path's start, or a link's absolute text); false on failure.
  bool AtRoot() {
    dir_ = OwnedFd(OpenPathAt(AT_FDCWD, "/", O_DIRECTORY));
    return valid_or(errno);
  }
  void Push(const std::string& text) {
    PushComponents(text, &pending_);
    if (pending_.empty()) pending_.push_back(".");  // "/" or "folder/": no file name at all
  }
  // Opens the next component; false once the walk ended (target_ is filled in).
  bool Step();

 private:
  bool valid_or(int error) {
    if (dir_.valid()) return true;
    target_->code = FromErrno(error);
    return false;
  }
  bool Fail(Status code) {
    target_->code = code;
    return false;
  }
  // A link met on the way: followed when the rule lets it, its text then walked in its place.
  bool Follow(OwnedFd link, const struct stat& st, const std::string& name);

  uid_t me_;
  WriteTarget* target_;
  OwnedFd dir_;
  std::deque<std::string> pending_;
  int links_ = 0;
};

bool Walk::Step() {
  const std::string name = pending_.front();
  pending_.pop_front();
  const bool final = pending_.empty();
  // O_NOFOLLOW with O_PATH opens a link itself: its owner and its text are then those of
  // exactly this link, whatever is renamed meanwhile. Every later step goes on from the
  // descriptor, so a folder swapped for a link after it was opened changes nothing.
  OwnedFd fd(OpenPathAt(dir_.get(), name.c_str(), O_NOFOLLOW));
  if (!fd.valid()) {
    const int error = errno;
    if (error == ENOENT && final) {  // nothing there yet: the entry may be created
      target_->folder = std::move(dir_);
      target_->entry = name;
      return false;
    }
    return Fail(error == ENOENT ? Status{dos::kPathNotFound, error} : FromErrno(error));
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return Fail(FromErrno(errno));
  if (S_ISLNK(st.st_mode)) return Follow(std::move(fd), st, name);
  if (final) {
    target_->folder = std::move(dir_);
    target_->entry = name;
    target_->file = std::move(fd);
    target_->st = st;
    return false;
  }
  if (!S_ISDIR(st.st_mode)) return Fail(dos::kPathNotFound);
  dir_ = std::move(fd);  // "." and ".." are folders, never links: they need no rule
  return true;
}

bool Walk::Follow(OwnedFd link, const struct stat& st, const std::string& name) {
  // The folder as it is now, through the descriptor the link was opened from: who may write
  // it is who may have put the link there, or renamed another one into its name.
  // A link with a second name may have been made anywhere and linked in here by anyone
  // (where fs.protected_hardlinks is 0): its owner and folder say nothing of who put it here.
  struct stat folder;
  if (fstat(dir_.get(), &folder) != 0) return Fail(FromErrno(errno));
  if (kLinkRule &&
      (st.st_nlink > 1 || !MayFollowLink(st.st_uid, folder.st_uid, folder.st_mode, me_))) {
    target_->refused_link = Joined(dir_.get(), name);
    target_->link_owner = st.st_uid;
    target_->link_names = st.st_nlink;
    target_->link_folder = PathOfFd(dir_.get());
    target_->folder_st = folder;
    return Fail(dos::kAccessDenied);
  }
  if (++links_ > kMaxLinks) return Fail(FromErrno(ELOOP));
  char text[PATH_MAX];
  // An empty name with an O_PATH descriptor of a link reads that very link.
  const ssize_t n = readlinkat(link.get(), "", text, sizeof text);
  if (n <= 0 || size_t(n) >= sizeof text) {
    return Fail(FromErrno(n < 0 ? errno : ENAMETOOLONG));
  }
  const std::string link_text(text, size_t(n));
  if (link_text[0] == '/' && !AtRoot()) return false;  // an absolute target starts at the root
  Push(link_text);
  return true;
}

}  // namespace

bool MayFollowLink(uid_t link_owner, uid_t folder_owner, mode_t folder_mode, uid_t me) {
  const auto trusted = [me](uid_t owner) { return owner == 0 || owner == me; };
  const bool others_write = (folder_mode & (S_IWGRP | S_IWOTH)) != 0;
  return trusted(link_owner) && trusted(folder_owner) && !others_write;
}

void OwnedFd::Reset() {
  if (fd_ >= 0) close(fd_);  // an EINTR still closed it on Linux
  fd_ = -1;
}

WriteTarget ResolveForWrite(const std::string& path, uid_t me) {
  WriteTarget target;
  const std::string absolute = Absolute(path);
  if (absolute.empty()) {
    target.code = FromErrno(errno);
    return target;
  }
  Walk walk(me, &target);
  if (!walk.AtRoot()) return target;
  walk.Push(absolute);
  while (walk.Step()) {
  }
  return target;
}

int ReopenRegular(int file, const struct stat& st, int flags, int fallback_folder,
                  const char* fallback_name, int fallback_flags) {
  flags |= O_NOCTTY | O_CLOEXEC;
  const std::string link = ProcFdPath(file);
  int fd = RepeatInterrupted([&] { return open(link.c_str(), flags); });
  if (fd >= 0) return fd;
  if (errno != ENOENT || access("/proc/self/fd", X_OK) == 0) return -errno;
  // No /proc: the name again. O_NONBLOCK keeps a FIFO swapped in meanwhile from blocking the
  // open; whatever was opened is accepted only when it is the file that was checked.
  fd = RepeatInterrupted(
      [&] { return openat(fallback_folder, fallback_name, flags | fallback_flags | O_NONBLOCK); });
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
