// tambix_bench: the performance benchmarks (Google Benchmark), plus one helper mode.
//
//   tambix_bench [--sizes=10000,100000,1000000] [--waits] [benchmark flags...]
//   tambix_bench --write-host=DIR --messages=N [--order=sequential|reversed|shuffled]
//
// --waits adds the two long waits (about 23 s and 60 s of real time). --write-host writes a
// walk host into DIR and exits (tools/bench_report.py runs the program on it under strace).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_host.h"
#include "benchmark/benchmark.h"
#include "benchmarks.h"

namespace {

using tambix::bench::Order;

struct Options {
  std::vector<int32_t> sizes = {10000, 100000, 1000000};
  bool waits = false;
  std::string write_host;
  int32_t messages = 1;
  Order order = Order::kSequential;
};

bool Value(const char* arg, const char* flag, std::string* value) {
  const size_t n = std::strlen(flag);
  if (std::strncmp(arg, flag, n) != 0 || arg[n] != '=') return false;
  *value = arg + n + 1;
  return true;
}

std::vector<int32_t> ParseSizes(const std::string& text) {
  std::vector<int32_t> sizes;
  size_t start = 0;
  while (start < text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    sizes.push_back(int32_t(std::stol(text.substr(start, comma - start))));
    start = comma + 1;
  }
  return sizes;
}

// Takes our flags out of argv; the rest is for the benchmark library.
bool TakeOptions(int* argc, char** argv, Options* options) {
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    std::string value;
    if (std::strcmp(argv[i], "--waits") == 0) {
      options->waits = true;
    } else if (Value(argv[i], "--sizes", &value)) {
      options->sizes = ParseSizes(value);
    } else if (Value(argv[i], "--write-host", &value)) {
      options->write_host = value;
    } else if (Value(argv[i], "--messages", &value)) {
      options->messages = int32_t(std::stol(value));
    } else if (Value(argv[i], "--order", &value)) {
      if (!tambix::bench::ParseOrder(value, &options->order)) {
        std::fprintf(stderr, "unknown order %s\n", value.c_str());
        return false;
      }
    } else {
      argv[kept++] = argv[i];
    }
  }
  *argc = kept;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!TakeOptions(&argc, argv, &options)) return 2;
  if (!options.write_host.empty()) {
    tambix::bench::WriteWalkHost(options.write_host, options.messages, options.order);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  tambix::bench::RegisterStartupBenchmark();
  tambix::bench::RegisterWalkBenchmarks(options.sizes);
  tambix::bench::RegisterDirectoryBenchmarks();
  tambix::bench::RegisterRestoreBenchmarks();
  tambix::bench::RegisterInputBenchmarks();
  tambix::bench::RegisterLockBenchmarks(options.waits);
  if (options.waits) tambix::bench::RegisterWaitBenchmarks();
  benchmark::RunSpecifiedBenchmarks();
  tambix::bench::DropWalkHosts();
  benchmark::Shutdown();
  return 0;
}
