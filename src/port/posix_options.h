// What a POSIX backend is built with: the program takes the defaults, tests play a machine.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tambix {

struct PosixEnvOptions {
  // Take classic POSIX record locks instead of open-file-description locks, as on a file system
  // that refuses descriptor locks. For tests of the fallback; the program never sets it.
  bool force_posix_locks = false;
  // The monotonic clock behind the tick counter, in nanoseconds (unset: the kernel's
  // CLOCK_MONOTONIC), and the sleep of the backend's waits and time slices (unset: nanosleep).
  // Tests set both to play a machine that has been up for months in simulated time.
  std::function<int64_t()> monotonic_nanos = {};
  std::function<void(int64_t micros)> sleep_micros = {};
  // The one lock system call (see KernelLockCall; unset: that call). Tests set it to play a
  // file system that refuses a kind of lock or grants every lock, or to count the lock calls;
  // it runs in the short-lived child of a lock probe too.
  std::function<int(int fd, int command, short type, int64_t offset, int64_t length)> lock_call =
      {};
  // The process environment as the backend reads it, for its own drive mappings too (unset:
  // getenv). Tests stage variables with it.
  std::function<std::optional<std::string>(const std::string& name)> environment = {};
};

}  // namespace tambix
