// The cost of waiting: CPU time used while the program waits out a full series of lock retries
// (another process holds the lock) and of read retries (every read refused), on the real clocks.
// And the whole run of a one-message walk, start-up to exit.
#include <sys/resource.h>

#include <limits>

#include "bench_host.h"
#include "benchmark/benchmark.h"
#include "benchmarks.h"
#include "child_lock.h"
#include "frontend/frontend.h"
#include "timing/timing.h"

namespace tambix::bench {
namespace {

double CpuSeconds() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct WaitResult {
  int code = 0;
  double wall = 0, cpu = 0;
};

WaitResult MeasuredRun(BenchEnv& env) {
  WaitResult r;
  const double cpu_start = CpuSeconds();
  const Clock::time_point start = Clock::now();
  r.code = RunTambix(env, {"P", kWalker});
  r.wall = Seconds(start, Clock::now());
  r.cpu = CpuSeconds() - cpu_start;
  return r;
}

void ReportWait(benchmark::State& state, const WaitResult& r) {
  state.SetIterationTime(r.wall);
  state.counters["wait_s"] = r.wall;
  state.counters["cpu_ms"] = r.cpu * 1e3;
  state.counters["cpu_percent"] = r.cpu / r.wall * 100;
  state.counters["pauses"] = double(PauseCalls);
}

void LockWait(benchmark::State& state) {
  TempFolder folder("tambix-wait");
  const HostLayout host = WriteWalkHost(folder.path(), 10, Order::kSequential);
  BenchEnv env;
  env.rizuv = host.dir;
  for (auto _ : state) {
    // Another process holds the header file's lock (a description lock) until the run is over.
    testing::ChildLock holder(host.header, 0, 12, testing::LockKind::kDescription);
    if (!holder.held()) {
      state.SkipWithError("no second process could take the lock");
      break;
    }
    const WaitResult r = MeasuredRun(env);
    // The run shows its screen to the end and says by its exit code that it changed nothing.
    if (r.code != kExitLockBusy || env.output_tail.find("LOCK Error 33") == std::string::npos) {
      state.SkipWithError("the lock was not refused through the whole series");
      break;
    }
    ReportWait(state, r);
  }
}

void ReadWait(benchmark::State& state) {
  TempFolder folder("tambix-wait");
  const HostLayout host = WriteWalkHost(folder.path(), 10, Order::kSequential);
  BenchEnv env;
  env.rizuv = host.dir;
  env.refuse_file = "MAIL.HDR";  // every transfer of the header file under the lock: code 5
  for (auto _ : state) {
    const WaitResult r = MeasuredRun(env);
    if (r.code != 2 || env.output_tail.find("READ Error 5") == std::string::npos) {
      state.SkipWithError("the read was not refused through the whole series");
      break;
    }
    ReportWait(state, r);
  }
}

void Startup(benchmark::State& state) {
  TempFolder folder("tambix-start");
  const HostLayout host = WriteWalkHost(folder.path(), 1, Order::kSequential);
  BenchEnv env;
  env.rizuv = host.dir;
  double best = std::numeric_limits<double>::infinity();
  double window = std::numeric_limits<double>::infinity();
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    const int code = RunTambix(env, {"P", kWalker});
    const double seconds = Seconds(start, Clock::now());
    if (code != 0 || env.output_tail.find("Done!") == std::string::npos) {
      state.SkipWithError("the walk did not finish");
      break;
    }
    state.SetIterationTime(seconds);
    best = std::min(best, seconds);
    window = std::min(window, env.WindowSeconds());
  }
  state.counters["us_per_run"] = best * 1e6;
  state.counters["lock_window_us"] = window * 1e6;
  state.counters["platform_calls"] = double(env.total.Calls());
  state.counters["transfers"] = double(env.total.Transfers());
  state.counters["opens"] = double(env.total.opens);
}

}  // namespace

void RegisterStartupBenchmark() {
  benchmark::RegisterBenchmark("startup/one_message", Startup)
      ->UseManualTime()
      ->Iterations(30)
      ->Unit(benchmark::kMicrosecond);
}

void RegisterWaitBenchmarks() {
  benchmark::RegisterBenchmark("wait/lock_series", LockWait)
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kSecond);
  benchmark::RegisterBenchmark("wait/read_series", ReadWait)
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kSecond);
}

}  // namespace tambix::bench
