// Region locks of another process, as another node takes them: a child that holds a write lock
// until it is released, and a child that tries one once. Real processes, real fcntl locks.
//
//   ChildLock other(path);                 // a POSIX write lock on bytes 0 to 11, held
//   ASSERT_TRUE(other.held());
//   other.Release();                       // the child ends; the kernel drops its lock
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace tambix::testing {

// Classic POSIX record locks (F_SETLK, F_SETLKW) or open-file-description locks (F_OFD_...).
enum class LockKind { kPosix, kDescription };

// The one lock call of the helpers: a lock of type (F_WRLCK, F_RDLCK or F_UNLCK) on
// [start, start + length) of fd, waiting for it when wait is set. 0 or the errno value; a call
// broken off by a signal is made again.
inline int RegionLock(int fd, LockKind kind, short type, off_t start, off_t length, bool wait) {
  struct flock request = {};
  request.l_type = type;
  request.l_whence = SEEK_SET;
  request.l_start = start;
  request.l_len = length;
  const int command =
      kind == LockKind::kPosix ? (wait ? F_SETLKW : F_SETLK) : (wait ? F_OFD_SETLKW : F_OFD_SETLK);
  while (fcntl(fd, command, &request) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// A child process that opens path and takes a lock of type (a write lock unless F_RDLCK is
// given) on [start, start + length), waiting for it when wait is set, and holds it until Release()
// or the end of the holder (the child is killed, and its lock goes with it, as with a node that
// ends); with hold_ms at 0 or above, the child ends by itself that long after it took the lock, as
// a node that lets go a moment later.
class ChildLock {
 public:
  explicit ChildLock(const std::string& path, off_t start = 0, off_t length = 12,
                     LockKind kind = LockKind::kPosix, bool wait = false, int hold_ms = -1,
                     short type = F_WRLCK) {
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      const int fd = open(path.c_str(), O_RDWR);
      const char ok = fd >= 0 && RegionLock(fd, kind, type, start, length, wait) == 0 ? 'y' : 'n';
      if (write(ready[1], &ok, 1) != 1) _exit(1);
      if (hold_ms >= 0) {
        usleep(useconds_t(hold_ms) * 1000);
        _exit(0);
      }
      for (;;) pause();
    }
    close(ready[1]);
    char ok = 'n';
    ssize_t n;
    while ((n = read(ready[0], &ok, 1)) < 0 && errno == EINTR) {
    }
    held_ = pid_ > 0 && n == 1 && ok == 'y';
    close(ready[0]);
  }
  ~ChildLock() { Release(); }
  ChildLock(const ChildLock&) = delete;
  ChildLock& operator=(const ChildLock&) = delete;

  // Whether the child holds its lock (it could open the file and take the lock).
  bool held() const { return held_; }
  // The child's process id (the holder a lock line names).
  pid_t pid() const { return pid_; }
  // Ends the child and waits for it: the lock is free when this returns.
  void Release() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    held_ = false;
  }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

// What a child that tries a write lock once finds.
enum class LockTry { kGranted, kRefused, kFailed };

// A child process opens path, tries a lock of type (a write lock unless F_RDLCK is given) on
// [start, start + length) without waiting and ends: granted, refused (another process holds a
// conflicting lock) or failed.
inline LockTry ChildTriesLock(const std::string& path, LockKind kind, off_t start, off_t length,
                              short type = F_WRLCK) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(path.c_str(), O_RDWR);
    if (fd < 0) _exit(2);
    const int error = RegionLock(fd, kind, type, start, length, false);
    _exit(error == 0 ? 0 : error == EAGAIN || error == EACCES ? 1 : 2);
  }
  if (pid < 0) return LockTry::kFailed;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status)) return LockTry::kFailed;
  switch (WEXITSTATUS(status)) {
    case 0:
      return LockTry::kGranted;
    case 1:
      return LockTry::kRefused;
    default:
      return LockTry::kFailed;
  }
}

}  // namespace tambix::testing
