// The lock beside a busy node: `--yes --all P` over 1 000 members alone and beside a node that
// holds the header lock 1 ms in every 5 ms, and how soon a walk starts after the holder lets
// go; each with the kernel's wait and with the pauses alone (a file system whose waiting lock
// request does not work, and this program as it was before it waited in the kernel).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "bench_host.h"
#include "benchmark/benchmark.h"
#include "benchmarks.h"

namespace tambix::bench {
namespace {

constexpr int kMembers = 1000;
constexpr int kMessagesEach = 100;

int64_t MonotonicNanos() {
  timespec now = {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

int LockCall(int fd, int command, short type) {
  struct flock request = {};
  request.l_type = type;
  request.l_whence = SEEK_SET;
  request.l_len = 12;
  while (fcntl(fd, command, &request) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// 1 000 members of 100 messages each, their chains interleaved over the header file as the
// mail of many users is (member k has messages k, k + 1000, ...). Two nodes: the real lock.
HostLayout WriteManyMembersHost(const std::string& dir) {
  testing::HostSpec plan;
  plan.config.node_count = 2;
  for (int k = 1; k <= kMembers; ++k) {
    testing::MemberSpec member;
    member.name = "MEMBER " + std::to_string(10000 + k);
    for (int i = 0; i < kMessagesEach; ++i) member.chain.push_back(k + i * kMembers);
    plan.members.push_back(member);
  }
  plan.write_index_cache = true;
  return testing::WriteHost(dir, plan);
}

// Another node: a child that takes the header lock (waiting for it in the kernel, as a node
// waits), holds it hold_us, lets go, and sleeps the rest of every period_us, until it is ended.
class BusyNode {
 public:
  BusyNode(const std::string& path, int hold_us, int period_us) {
    pid_ = fork();
    if (pid_ != 0) return;
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) _exit(2);
    for (;;) {
      if (LockCall(fd, F_OFD_SETLKW, F_WRLCK) != 0) _exit(3);
      usleep(useconds_t(hold_us));
      LockCall(fd, F_OFD_SETLK, F_UNLCK);
      usleep(useconds_t(period_us - hold_us));
    }
  }
  ~BusyNode() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  BusyNode(const BusyNode&) = delete;
  BusyNode& operator=(const BusyNode&) = delete;

 private:
  pid_t pid_ = -1;
};

void AllMembers(benchmark::State& state, bool busy_node, bool kernel_wait) {
  TempFolder folder("tambix-lockbench");
  const HostLayout host = WriteManyMembersHost(folder.path());
  BenchEnv env;
  env.rizuv = host.dir;
  env.kernel_wait = kernel_wait;
  double best = 1e300;
  for (auto _ : state) {
    std::optional<BusyNode> node;
    if (busy_node) node.emplace(host.header, 1000, 5000);
    const Clock::time_point start = Clock::now();
    const int code = RunTambix(env, {"--yes", "--all", "P"});
    const double seconds = Seconds(start, Clock::now());
    node.reset();
    if (code != 0) {
      state.SkipWithError(("the run ended " + std::to_string(code)).c_str());
      break;
    }
    RunTambix(env, {"--yes", "--all", "U"});  // the next run finds the chains as before
    state.SetIterationTime(seconds);
    best = std::min(best, seconds);
  }
  state.counters["members"] = kMembers;
  state.counters["messages"] = kMembers * kMessagesEach;
  state.counters["run_s"] = best;
}

// A holder that lets go of the lock 300 ms after the walk began to wait for it; the delay from
// its release (the moment just before its unlock call) to the moment the walk had the lock.
void Handover(benchmark::State& state, bool kernel_wait) {
  TempFolder folder("tambix-lockbench");
  const HostLayout host = WriteWalkHost(folder.path(), 10, Order::kSequential);
  BenchEnv env;
  env.rizuv = host.dir;
  env.kernel_wait = kernel_wait;
  std::vector<double> delays;
  for (auto _ : state) {
    int ready[2], released[2];
    if (pipe(ready) != 0 || pipe(released) != 0) break;
    const pid_t holder = fork();
    if (holder == 0) {
      const int fd = open(host.header.c_str(), O_RDWR | O_CLOEXEC);
      const char ok = fd >= 0 && LockCall(fd, F_OFD_SETLK, F_WRLCK) == 0 ? 'y' : 'n';
      if (write(ready[1], &ok, 1) != 1) _exit(1);
      usleep(300000);
      const int64_t at = MonotonicNanos();
      LockCall(fd, F_OFD_SETLK, F_UNLCK);
      _exit(write(released[1], &at, sizeof at) == sizeof at ? 0 : 1);
    }
    char ok = 'n';
    if (read(ready[0], &ok, 1) != 1 || ok != 'y') {
      state.SkipWithError("no second process could take the lock");
      break;
    }
    const int code = RunTambix(env, {"P", kWalker});
    int64_t at = 0;
    const bool told = read(released[0], &at, sizeof at) == sizeof at;
    waitpid(holder, nullptr, 0);
    for (int fd : {ready[0], ready[1], released[0], released[1]}) close(fd);
    if (code != 0 || !told || !env.locked_at) {
      state.SkipWithError("the walk did not take the lock after its release");
      break;
    }
    // steady_clock is CLOCK_MONOTONIC: the same clock in both processes.
    const int64_t taken =
        std::chrono::duration_cast<std::chrono::nanoseconds>(env.locked_at->time_since_epoch())
            .count();
    const double delay = double(taken - at) * 1e-9;
    state.SetIterationTime(std::max(delay, 1e-9));
    delays.push_back(delay);
    RunTambix(env, {"U", kWalker});
  }
  std::sort(delays.begin(), delays.end());
  if (delays.empty()) return;
  state.counters["median_ms"] = delays[delays.size() / 2] * 1e3;
  state.counters["max_ms"] = delays.back() * 1e3;
}

}  // namespace

void RegisterLockBenchmarks(bool waits) {
  benchmark::RegisterBenchmark("lock/all_members_alone",
                               [](benchmark::State& s) { AllMembers(s, false, true); })
      ->UseManualTime()
      ->Iterations(3)
      ->Unit(benchmark::kMillisecond);
  for (bool kernel_wait : {true, false}) {
    const std::string how = kernel_wait ? "kernel_wait" : "pauses";
    if (kernel_wait || waits) {  // the pauses beside the busy node take a minute or two
      benchmark::RegisterBenchmark(
          ("lock/all_members_busy_node/" + how).c_str(),
          [kernel_wait](benchmark::State& s) { AllMembers(s, true, kernel_wait); })
          ->UseManualTime()
          ->Iterations(kernel_wait ? 3 : 1)
          ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark(("lock/handover/" + how).c_str(),
                                 [kernel_wait](benchmark::State& s) { Handover(s, kernel_wait); })
        ->UseManualTime()
        ->Iterations(20)
        ->Unit(benchmark::kMillisecond);
  }
}

}  // namespace tambix::bench
