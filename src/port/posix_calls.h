// Inside the POSIX backend: how its system calls are made.
#pragma once

#include <cerrno>
#include <string>

namespace tambix {

// Makes a system call again for as long as a caught signal interrupts it (-1 with EINTR), and
// gives its last answer; errno is that answer's. Only for calls that may simply be repeated
// (not close: on Linux an interrupted close has closed the descriptor already).
template <typename Call>
auto RepeatInterrupted(const Call& call) {
  for (;;) {
    const auto answer = call();
    if (answer < 0 && errno == EINTR) [[unlikely]] {
      continue;
    }
    return answer;
  }
}

// The name under /proc/self/fd of an open descriptor: opening it opens the file the descriptor
// refers to (an O_PATH one included), and reading it as a link gives the file's path.
inline std::string ProcFdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace tambix
