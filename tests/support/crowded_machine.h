// What a busy or hostile machine shows a search for a lock's holder: description locks that no
// process's fdinfo shows (their descriptors sent into a unix socket with SCM_RIGHTS and never
// received), and processes of many open descriptors. Real children, real locks.
//
//   LocksInFlight hidden(path, 1000);   // 1 000 read locks on [0, 12 + i), in flight
//   ManyDescriptors busy(5000);         // a child with 5 000 descriptors of /dev/null
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace tambix::testing {

// A child that runs setup (true: ready) and then waits until it is killed; ready() tells
// whether setup worked.
class WaitingChild {
 public:
  explicit WaitingChild(const std::function<bool()>& setup) {
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      const char ok = setup() ? 'y' : 'n';
      if (write(ready[1], &ok, 1) != 1) _exit(1);
      for (;;) pause();
    }
    close(ready[1]);
    char ok = 'n';
    ssize_t n;
    while ((n = read(ready[0], &ok, 1)) < 0 && errno == EINTR) {
    }
    ready_ = pid_ > 0 && n == 1 && ok == 'y';
    close(ready[0]);
  }
  ~WaitingChild() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  WaitingChild(const WaitingChild&) = delete;
  WaitingChild& operator=(const WaitingChild&) = delete;
  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// Lets this process hold at least count descriptors more than it does (RLIMIT_NOFILE).
inline bool RoomForDescriptors(rlim_t count) {
  rlimit limit = {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  const rlim_t wanted = count + 64;
  if (limit.rlim_cur >= wanted) return true;
  if (limit.rlim_max < wanted && limit.rlim_max != RLIM_INFINITY) limit.rlim_max = wanted;
  limit.rlim_cur = wanted;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// count description read locks on path, the i-th on bytes [0, 12 + i), each through an open of
// its own whose descriptor is then sent into a unix socket that nobody reads and closed: the
// locks stay (the open files live on in the socket), and /proc/locks lists each with pid -1
// while no fdinfo shows any of them.
inline bool HoldLocksInFlight(const std::string& path, int count) {
  int pair[2];
  if (!RoomForDescriptors(rlim_t(count)) || socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
    return false;
  }
  std::vector<int> sent;
  for (int i = 0; i < count; ++i) {
    const int fd = open(path.c_str(), O_RDONLY);
    struct flock lock = {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_len = 12 + i;
    if (fd < 0 || fcntl(fd, F_OFD_SETLK, &lock) != 0) return false;
    sent.push_back(fd);
  }
  constexpr size_t kBatch = 250;  // below the kernel's most descriptors in one message
  for (size_t at = 0; at < sent.size(); at += kBatch) {
    const size_t n = std::min(kBatch, sent.size() - at);
    std::vector<char> control(CMSG_SPACE(n * sizeof(int)));
    char byte = 'x';
    iovec data = {&byte, 1};
    msghdr message = {};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    cmsghdr* rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(n * sizeof(int));
    std::memcpy(CMSG_DATA(rights), sent.data() + at, n * sizeof(int));
    if (sendmsg(pair[0], &message, 0) != 1) return false;
  }
  for (int fd : sent) close(fd);
  return true;  // both ends of the socket stay open with the child
}

class LocksInFlight : public WaitingChild {
 public:
  LocksInFlight(const std::string& path, int count)
      : WaitingChild([&] { return HoldLocksInFlight(path, count); }) {}
};

// A child with count descriptors open on /dev/null: count fdinfo files to read.
class ManyDescriptors : public WaitingChild {
 public:
  explicit ManyDescriptors(int count)
      : WaitingChild([count] {
          if (!RoomForDescriptors(rlim_t(count))) return false;
          for (int i = 0; i < count; ++i) {
            if (open("/dev/null", O_RDONLY) < 0) return false;
          }
          return true;
        }) {}
};

}  // namespace tambix::testing
