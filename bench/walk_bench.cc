// The protect and unprotect walks against their floor: the same transfers of the header file,
// replayed by plain pread/pwrite in a loop.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <stdexcept>

#include "bench_host.h"
#include "benchmark/benchmark.h"
#include "benchmarks.h"

namespace tambix::bench {
namespace {

// One walk host at a time: the largest is a 256 MB header file.
class WalkHosts {
 public:
  const HostLayout& Get(int32_t messages, Order order) {
    if (!folder_ || messages != messages_ || order != order_) {
      folder_.reset();
      folder_ = std::make_unique<TempFolder>("tambix-bench");
      layout_ = WriteWalkHost(folder_->path(), messages, order);
      messages_ = messages;
      order_ = order;
    }
    return layout_;
  }
  void Drop() { folder_.reset(); }

 private:
  std::unique_ptr<TempFolder> folder_;
  HostLayout layout_;
  int32_t messages_ = 0;
  Order order_ = Order::kSequential;
};

WalkHosts& Hosts() {
  static WalkHosts hosts;
  return hosts;
}

// The floor: each transfer of the walk, in the walk's order, as one pread or pwrite. Writes put
// back the bytes the file holds after the walk, so the file stays as the walk left it.
double ReplayFloor(int fd, const std::vector<Transfer>& transfers, const Bytes& image,
                   std::vector<uint8_t>& scratch) {
  const Clock::time_point start = Clock::now();
  for (const Transfer& t : transfers) {
    ssize_t n = t.write ? pwrite(fd, image.data() + t.position, t.count, t.position)
                        : pread(fd, scratch.data(), t.count, t.position);
    if (n != ssize_t(t.count)) throw std::runtime_error("floor transfer failed");
  }
  return Seconds(start, Clock::now());
}

// What a finished walk must have left: every header of the chain with the mode's flag.
bool WalkDone(const BenchEnv& env, const HostLayout& host, const Bytes& image, bool protect) {
  if (env.output_tail.find("Done!") == std::string::npos) return false;
  for (int32_t n : {1, host.header_options.records}) {
    const bool set = testing::ProtectedByte(image, host.header_options, n) != 0;
    if (set != protect) return false;
  }
  return true;
}

void Walk(benchmark::State& state, int32_t messages, Order order, bool protect) {
  const HostLayout& host = Hosts().Get(messages, order);
  BenchEnv env;
  env.rizuv = host.dir;
  env.record = true;
  const int fd = open(host.header.c_str(), O_RDWR | O_CLOEXEC);
  std::vector<uint8_t> scratch(1 << 16);
  constexpr double kNone = std::numeric_limits<double>::infinity();
  double walk_min = kNone, floor_min = kNone, run_min = kNone;
  CallCounts window;
  size_t replayed = 0;
  std::vector<double> ratios;      // walk over floor, each pair measured back to back
  std::vector<double> run_ratios;  // the whole run over the same floor
  for (auto _ : state) {
    // Both the walk and its floor start from a file whose pages are cached and clean: a write to
    // a page that the flusher has just written back costs more than one to a dirty page.
    fdatasync(fd);
    const Clock::time_point start = Clock::now();
    const int code = RunTambix(env, {protect ? "P" : "U", kWalker});
    const double run = Seconds(start, Clock::now());
    const Bytes image = ReadWholeFile(host.header);
    if (code != 0 || env.WindowSeconds() <= 0 || !WalkDone(env, host, image, protect)) {
      state.SkipWithError(("walk did not finish: exit code " + std::to_string(code)).c_str());
      break;
    }
    state.SetIterationTime(env.WindowSeconds());
    walk_min = std::min(walk_min, env.WindowSeconds());
    run_min = std::min(run_min, run);
    window = env.window;
    replayed = env.transfers.size();
    fdatasync(fd);
    const double floor = ReplayFloor(fd, env.transfers, image, scratch);
    floor_min = std::min(floor_min, floor);
    ratios.push_back(env.WindowSeconds() / floor);
    run_ratios.push_back(run / floor);
  }
  close(fd);
  const double n = messages;
  state.counters["messages"] = n;
  state.counters["ns_per_msg"] = walk_min / n * 1e9;
  state.counters["floor_ns_per_msg"] = floor_min / n * 1e9;
  std::sort(ratios.begin(), ratios.end());
  state.counters["ratio"] = ratios.empty() ? 0 : ratios[ratios.size() / 2];  // the median
  std::sort(run_ratios.begin(), run_ratios.end());
  state.counters["run_ratio"] = run_ratios.empty() ? 0 : run_ratios[run_ratios.size() / 2];
  state.counters["reads_per_msg"] = double(window.reads) / n;
  state.counters["writes_per_msg"] = double(window.writes) / n;
  state.counters["calls_per_transfer"] = double(window.Calls()) / double(window.Transfers());
  state.counters["other_calls"] = double(window.Calls() - window.Transfers());
  state.counters["floor_transfers"] = double(replayed);
  state.counters["run_ns_per_msg"] = run_min / n * 1e9;
}

int IterationsFor(int32_t messages) {
  if (messages <= 10000) return 200;
  if (messages <= 100000) return 5;
  return 3;  // about a minute per walk and floor of the shuffled chain
}

}  // namespace

void RegisterWalkBenchmarks(const std::vector<int32_t>& sizes) {
  for (int32_t messages : sizes) {
    for (Order order : {Order::kSequential, Order::kReversed, Order::kShuffled}) {
      for (bool protect : {true, false}) {
        const std::string name = std::string("walk/") + std::to_string(messages) + "/" +
                                 OrderName(order) + "/" + (protect ? "P" : "U");
        benchmark::RegisterBenchmark(name.c_str(), Walk, messages, order, protect)
            ->UseManualTime()
            ->Iterations(IterationsFor(messages))
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
}

void DropWalkHosts() { Hosts().Drop(); }

}  // namespace tambix::bench
