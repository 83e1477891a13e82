// The restore against a chain that grew after its list was made: every message the list does
// not hold is looked up in the list and counted among those left as they are (the first 20
// named). The look-up is by a sorted index, so the time grows with the chain, not with its
// square.
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_host.h"
#include "benchmark/benchmark.h"
#include "benchmarks.h"

namespace tambix::bench {
namespace {

void RestoreGrownChain(benchmark::State& state, int32_t messages, int32_t listed) {
  TempFolder folder("tambix-bench-restore");
  const HostLayout host = WriteWalkHost(folder.path(), messages, Order::kSequential);
  const std::string list = folder.Path("before.tsv");
  {
    std::ofstream out(list, std::ios::binary);
    out << "# tambix list\t" << kWalker << "\t" << std::filesystem::canonical(host.header).string()
        << "\n";
    for (int32_t n = 1; n <= listed; ++n) out << n << "\t0\n";
  }
  BenchEnv env;
  env.rizuv = host.dir;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    const int code = RunTambix(env, {"--restore", list});
    state.SetIterationTime(Seconds(start, Clock::now()));
    if (code != 0) {
      state.SkipWithError(("restore failed: exit code " + std::to_string(code)).c_str());
      break;
    }
  }
  state.counters["messages"] = messages;
  state.counters["listed"] = listed;
}

}  // namespace

void RegisterRestoreBenchmarks() {
  // 100 000 messages joined the chain after a list of 1000 was made; and a list of the whole
  // chain of 100 000.
  for (const auto& [messages, listed] : {std::pair{101000, 1000}, std::pair{100000, 100000}}) {
    const std::string name =
        "restore/" + std::to_string(messages) + "/listed/" + std::to_string(listed);
    benchmark::RegisterBenchmark(name.c_str(), RestoreGrownChain, messages, listed)
        ->UseManualTime()
        ->Iterations(5)
        ->Unit(benchmark::kMillisecond);
  }
}

}  // namespace tambix::bench
