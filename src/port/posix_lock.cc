// The real backend: region locks. The test that a file system's locks keep anyone out is
// posix_lock_probe.cc's.
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "port/dos_codes.h"
#include "port/posix_calls.h"
#include "port/posix_env.h"
#include "port/posix_state.h"

namespace tambix {

bool PosixState::File::HoldsPosixLock() const {
  for (const Region& r : regions) {
    if (r.posix) return true;
  }
  return false;
}

int KernelLockCall(int fd, int command, short type, int64_t offset, int64_t length) {
  struct flock request = {};
  request.l_type = type;
  request.l_whence = SEEK_SET;
  request.l_start = offset;
  request.l_len = length;
  request.l_pid = 0;  // required for description locks
  if (command == F_OFD_SETLKW || command == F_SETLKW) {
    return fcntl(fd, command, &request) == 0 ? 0 : errno;  // EINTR too: the wait's slice is up
  }
  if (command == F_OFD_GETLK || command == F_GETLK) {  // would the lock be granted?
    if (RepeatInterrupted([&] { return fcntl(fd, command, &request); }) != 0) return errno;
    return request.l_type == F_UNLCK ? 0 : EAGAIN;
  }
  const int r = RepeatInterrupted([&] { return fcntl(fd, command, &request); });
  return r == 0 ? 0 : errno;
}

int PosixEnv::LockCall(int fd, int command, short type, int64_t offset, int64_t length) {
  const PosixEnvOptions& options = state_->options;
  if (options.lock_call) return options.lock_call(fd, command, type, offset, length);
  return KernelLockCall(fd, command, type, offset, length);
}

Status PosixEnv::LockRegion(int handle, LockMode mode, int64_t offset, int64_t length) {
  const State::Handle* open = state_->handles.Find(handle);
  if (open == nullptr) return dos::kInvalidHandle;
  if (offset < 0 || length <= 0) return dos::kInvalidParameter;  // 0 would mean "to the end"
  if (mode == LockMode::kUnlock) return UnlockRegion(handle, offset, length);
  return TakeRegion(handle, mode, offset, length, 0).value_or(dos::kLockViolation);
}

std::optional<Status> PosixEnv::AwaitRegionLock(int handle, LockMode mode, int64_t offset,
                                                int64_t length, int64_t millis) {
  const State::Handle* open = state_->handles.Find(handle);
  const PosixEnvOptions& options = state_->options;
  if (open == nullptr || mode == LockMode::kUnlock || offset < 0 || length <= 0 || millis <= 0 ||
      options.monotonic_nanos || options.sleep_micros) {
    return std::nullopt;  // the pause of a simulated clock, or the answers of LockRegion
  }
  return TakeRegion(handle, mode, offset, length, millis);
}

Status PosixEnv::UnlockRegion(int handle, int64_t offset, int64_t length) {
  const State::Handle* open = state_->handles.Find(handle);
  const int description = open->description;
  State::File& file = state_->files[open->file];
  for (size_t i = 0; i < file.regions.size(); ++i) {
    const State::Region r = file.regions[i];
    if (r.description != description || r.offset != offset || r.length != length) continue;
    int error = LockCall(handle, r.posix ? F_SETLK : F_OFD_SETLK, F_UNLCK, offset, length);
    if (error != 0) return FromLockErrno(error);
    file.regions.erase(file.regions.begin() + long(i));
    if (!file.HoldsPosixLock()) {
      for (int fd : file.deferred_closes) CloseDescriptor(fd);
      file.deferred_closes.clear();
    }
    return dos::kOk;
  }
  return dos::kLockViolation;  // DOS: that range is not locked through this handle
}

namespace {

// A signal every kWaitSliceNanos while it lives, which ends a waiting lock call (EINTR) so that
// its caller looks at the clock and at the breaks again: the handler does nothing and is
// installed without SA_RESTART; the previous one comes back at the end.
constexpr long kWaitSliceNanos = 25'000'000;

class WaitSlices {
 public:
  WaitSlices() {
    struct sigaction action = {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGALRM, &action, &previous_) != 0) return;
    installed_ = true;
    sigevent event = {};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = SIGALRM;
    if (timer_create(CLOCK_MONOTONIC, &event, &timer_) != 0) return;
    const itimerspec every = {{0, kWaitSliceNanos}, {0, kWaitSliceNanos}};
    running_ = timer_settime(timer_, 0, &every, nullptr) == 0;
    if (!running_) timer_delete(timer_);
  }
  ~WaitSlices() {
    if (running_) timer_delete(timer_);  // a signal already sent is taken on the way out
    if (installed_) sigaction(SIGALRM, &previous_, nullptr);
  }
  WaitSlices(const WaitSlices&) = delete;
  WaitSlices& operator=(const WaitSlices&) = delete;
  bool running() const { return running_; }

 private:
  struct sigaction previous_ = {};
  timer_t timer_ = {};
  bool installed_ = false, running_ = false;
};

int64_t MonotonicNanos() {
  timespec now = {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

// The waiting lock call (F_OFD_SETLKW or F_SETLKW) for up to millis, in slices: 0 when the lock
// is taken, EAGAIN when the time is up or a break came in, ENOSYS when no slices can be had,
// else the call's errno.
int PosixEnv::WaitingLockCall(int fd, bool posix, short type, int64_t offset, int64_t length,
                              int64_t millis) {
  const int64_t deadline = MonotonicNanos() + millis * 1'000'000;
  const long breaks = BreakSignalsSeen();
  WaitSlices slices;
  if (!slices.running()) return ENOSYS;
  for (;;) {
    if (BreakSignalsSeen() != breaks || MonotonicNanos() >= deadline) return EAGAIN;
    const int error = LockCall(fd, posix ? F_SETLKW : F_OFD_SETLKW, type, offset, length);
    if (error != EINTR) return error;
  }
}

std::optional<Status> PosixEnv::TakeRegion(int handle, LockMode mode, int64_t offset,
                                           int64_t length, int64_t wait_millis) {
  const State::Handle* open = state_->handles.Find(handle);
  const int description = open->description;
  State::File& file = state_->files[open->file];
  for (const State::Region& r : file.regions) {
    if (offset < r.offset + r.length && r.offset < offset + length) {
      if (wait_millis > 0) return std::nullopt;  // a lock of our own: no one to wait for
      return dos::kLockViolation;
    }
  }
  if (file.locks_exclude_nothing) return dos::kInvalidFunction;
  if (wait_millis > 0 && file.waits_refused) return std::nullopt;
  // A lock call's error as a DOS code. ENOLCK (no working lock service, as on an NFS client
  // whose lock manager is not running) becomes the share report, and the refusal says why.
  auto failure = [&](int error) {
    if (error == ENOLCK) file.refusal = {.cause = LockRefusal::Cause::kNoLockService};
    return FromLockErrno(error);
  };
  // A shared lock is a read lock: the kernel grants it on a descriptor open for reading, and it
  // keeps out every write lock (every other node's exclusive lock) just as a write lock does.
  const short type = mode == LockMode::kShared ? F_RDLCK : F_WRLCK;
  bool posix = state_->options.force_posix_locks || file.posix_fallback;
  if (wait_millis > 0) {
    // The kind of lock is the one the attempts without waiting found. A file system that
    // refuses the waiting request of that kind is asked without waiting from then on, and
    // paused for; a deadlock the kernel finds among POSIX locks is paused for as well.
    const int error = WaitingLockCall(handle, posix, type, offset, length, wait_millis);
    if (error == EAGAIN || error == EACCES) return dos::kLockViolation;
    if (error == EDEADLK) return std::nullopt;
    if (error != 0 && error != ENOLCK) {
      file.waits_refused = true;
      return std::nullopt;
    }
    if (error != 0) return failure(error);
  } else if (!posix) {
    int error = LockCall(handle, F_OFD_SETLK, type, offset, length);
    if (error != 0 && error != EINVAL && error != EOPNOTSUPP) {
      return failure(error);
    }
    if (error != 0) {
      posix = true;  // no description locks on this file system
      file.posix_fallback = true;
    }
  }
  if (posix && wait_millis <= 0) {
    int error = LockCall(handle, F_SETLK, type, offset, length);
    if (error != 0) return failure(error);
  }
  if (!file.lock_probed) {
    file.lock_probed = true;
    if (ProbeGranted(handle, posix, offset, length)) {
      // A lock that keeps nobody out is no lock: give it back and report no locking service.
      LockCall(handle, posix ? F_SETLK : F_OFD_SETLK, F_UNLCK, offset, length);
      file.locks_exclude_nothing = true;
      file.refusal = {.cause = LockRefusal::Cause::kExcludesNobody,
                      .mount = MountOf(handle),
                      .offset = offset,
                      .length = length};
      return dos::kInvalidFunction;
    }
  }
  file.regions.push_back({description, offset, length, posix});
  return dos::kOk;
}

LockRefusal PosixEnv::WhyLockRefused(int handle) {
  const State::Handle* open = state_->handles.Find(handle);
  if (open == nullptr) return {};
  return state_->files[open->file].refusal;
}

bool PosixEnv::HoldsPosixLock(int handle) const {
  const State::Handle* open = state_->handles.Find(handle);
  if (open == nullptr) return false;
  auto file = state_->files.find(open->file);
  return file != state_->files.end() && file->second.HoldsPosixLock();
}

}  // namespace tambix
