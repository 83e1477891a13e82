// The input a sysop gives a run: the sections of a list to restore and the names of --from.
// Each is read in time linear in its lines (a repeat is found by a hash set, a break looked for
// every few thousand lines), and its peak memory is measured against the input's size: the
// text is made in a child process, which reports how far its resident size rose above the text
// while the text was read.
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench_env.h"
#include "bench_host.h"
#include "benchmark/benchmark.h"
#include "benchmarks.h"
#include "frontend/list_format.h"
#include "frontend/list_reader.h"
#include "frontend/names.h"
#include "frontend/request.h"

namespace tambix::bench {
namespace {

constexpr const char* kHeaderPath = "/srv/bbs/MSGS/MAIL.HDR";

// A list of one section per member, each with one message: the most sections for its size.
std::string SectionsText(int64_t sections) {
  std::string text;
  for (int64_t n = 0; n < sections; ++n) {
    text += "# tambix list\tMEMBER ";
    text += std::to_string(n);
    text += "\t";
    text += kHeaderPath;
    text += "\n";
    text += std::to_string(n + 1);
    text += "\t1\n";
  }
  return text;
}

// A file of names, one a line, as a sysop keeps them ("FIRST LAST 123").
std::string NamesText(int64_t names) {
  std::string text;
  for (int64_t n = 0; n < names; ++n) {
    text += "Member Number ";
    text += std::to_string(n);
    text += "\n";
  }
  return text;
}

bool ReadSections(const std::string& text) {
  std::string fault;
  return ParseMailLists(text, &fault).has_value();
}

bool ReadNames(const std::string& text) { return !NameLines(text, {}).empty(); }

// A field of /proc/self/status in bytes ("VmRSS:", "VmHWM:"); -1 when it is not there.
int64_t StatusBytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string key;
  int64_t kilobytes = 0;
  std::string unit;
  for (int lines = 0; lines < 100 && status >> key; ++lines) {
    if (key == field && status >> kilobytes >> unit) return kilobytes * 1024;
    status.ignore(1 << 16, '\n');
  }
  return -1;
}

// The peak resident size starts again from the present one (Linux 4.0 and later).
bool ResetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.close();
  return bool(clear);
}

// In a child: how far the resident size rose above what it was with the text made, while the
// text was read, in bytes; -1 when the child failed. The memory freed while the text was made
// is given back first, so that the reading cannot hide in it.
int64_t PeakGrowth(const std::function<std::string()>& make,
                   const std::function<bool(const std::string&)>& read_input) {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return -1;
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    close(pipe_ends[0]);
    const std::string text = make();
    malloc_trim(0);
    const int64_t before = StatusBytes("VmRSS:");
    const bool reset = ResetPeak();
    const bool ok = read_input(text);
    const int64_t growth = ok && reset && before >= 0 ? StatusBytes("VmHWM:") - before : -1;
    const ssize_t written = write(pipe_ends[1], &growth, sizeof growth);
    _exit(written == ssize_t(sizeof growth) ? 0 : 1);
  }
  close(pipe_ends[1]);
  int64_t growth = -1;
  if (read(pipe_ends[0], &growth, sizeof growth) != ssize_t(sizeof growth)) growth = -1;
  close(pipe_ends[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return growth;
}

void ReadInput(benchmark::State& state, bool sections, int64_t count) {
  const auto make = [sections, count] { return sections ? SectionsText(count) : NamesText(count); };
  const auto read = [sections](const std::string& text) {
    return sections ? ReadSections(text) : ReadNames(text);
  };
  const std::string text = make();
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    const bool ok = read(text);
    state.SetIterationTime(Seconds(start, Clock::now()));
    if (!ok) {
      state.SkipWithError("the input was not read");
      return;
    }
  }
  const int64_t growth = PeakGrowth(make, read);
  if (growth < 0) {
    state.SkipWithError("the child that measures the peak failed");
    return;
  }
  state.counters["lines"] = double(count);
  state.counters["input_bytes"] = double(text.size());
  state.counters["peak_growth_bytes"] = double(growth);
}

}  // namespace

void RegisterInputBenchmarks() {
  for (const bool sections : {true, false}) {
    const int64_t most = sections ? 3000000 : 1000000;
    for (const int64_t count : {most / 4, most / 2, most}) {
      const std::string name =
          std::string(sections ? "input/sections/" : "input/names/") + std::to_string(count);
      benchmark::RegisterBenchmark(name.c_str(), ReadInput, sections, count)
          ->UseManualTime()
          ->Iterations(3)
          ->Unit(benchmark::kMillisecond);
    }
  }
}

}  // namespace tambix::bench
