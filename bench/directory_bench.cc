// Loading the subboard directory (from its index cache file and by rebuilding from the tree)
// and looking a member up in a large member tree.
#include <cstdio>
#include <limits>

#include "bench_host.h"
#include "benchmark/benchmark.h"
#include "benchmarks.h"
#include "config/config.h"
#include "msgbase/msgbase.h"
#include "subboards/subboards.h"

namespace tambix::bench {
namespace {

using testing::AreaSpec;
using testing::HostSpec;
using testing::TreeShape;

// The load check looks for "SB4095", the last name made from this number, so the two must change
// together.
constexpr int kAreas = 4095;
constexpr int32_t kMembers = 100000;

const char* ShapeName(TreeShape::Kind kind) {
  return kind == TreeShape::kDegenerate ? "degenerate" : "balanced";
}

// Pads with zeros to width: Numbered("SB", 7, 4) gives "SB0007". n must not have more digits than
// width, or the unsigned subtraction wraps round.
std::string Numbered(const char* prefix, int n, int width) {
  std::string digits = std::to_string(n);
  return prefix + std::string(size_t(width) - digits.size(), '0') + digits;
}

// Transfers of the recorded file that read records (at or after the data offset), and the rest.
void SplitReads(const std::vector<Transfer>& transfers, int64_t data_offset, int64_t* records,
                int64_t* others) {
  *records = *others = 0;
  for (const Transfer& t : transfers) {
    if (t.write) continue;
    ++*(t.position >= data_offset ? records : others);
  }
}

// Times LoadSubboards alone: the host is written once before the loop, and each iteration loads
// the configuration before its clock starts.
void DirectoryLoad(benchmark::State& state, bool from_cache, TreeShape::Kind kind) {
  TempFolder folder("tambix-dir");
  HostSpec plan;
  plan.areas.clear();
  for (int i = 1; i <= kAreas; ++i) plan.areas.push_back(AreaSpec{Numbered("SB", i, 4)});
  plan.areas[0].name = "MAIL";
  plan.directory.shape.kind = kind;
  plan.write_index_cache = from_cache;
  const HostLayout host = testing::WriteHost(folder.path(), plan);
  BenchEnv env;
  env.rizuv = host.dir;
  env.record = true;
  // Without this, Note would keep just the transfers made while the watched file is locked.
  env.record_anywhere = true;
  env.record_file = "SUBBOARD.QV2";
  double best = std::numeric_limits<double>::infinity();
  CallCounts sqx, qv2;
  int64_t record_reads = 0, other_reads = 0;
  for (auto _ : state) {
    // Done before every iteration, so that no cache file left by an earlier load can spare this
    // one the rebuild.
    if (!from_cache) std::remove(host.index_cache.c_str());
    bool loaded = false;
    double seconds = 0;
    RunModules(env, [&] {
      LoadConfig(kLoadConfigRecord);
      // Drops the calls made by the init procedures and LoadConfig, so the figures start with the
      // load itself.
      env.BeginRun();
      const Clock::time_point start = Clock::now();
      loaded = LoadSubboards(kMessageAreas, "");
      seconds = Seconds(start, Clock::now());
      // Copied inside the body, before the closing at the end of the run can add calls to these
      // figures.
      sqx = env.per_file["SUBBOARD.SQX"];
      qv2 = env.per_file["SUBBOARD.QV2"];
      SplitReads(env.transfers, plan.directory.data_offset, &record_reads, &other_reads);
      // Checked after the clock has stopped and the figures are copied, so the lookup of the last
      // area does not show in them.
      loaded = loaded && SubboardLists[kMessageAreas].Count == kAreas &&
               FindIndexEntry("SB4095", kMessageAreas) != 0;
    });
    if (!loaded) {
      state.SkipWithError("the directory did not load");
      break;
    }
    state.SetIterationTime(seconds);
    best = std::min(best, seconds);
  }
  state.counters["areas"] = kAreas;
  state.counters["us_per_load"] = best * 1e6;
  state.counters["index_reads"] = double(sqx.reads);
  state.counters["record_reads"] = double(record_reads);
  state.counters["header_reads"] = double(other_reads);
  state.counters["opens"] = double(sqx.opens + qv2.opens);
  state.counters["calls"] = double(env.total.Calls());
}

// The name of a record at the greatest depth of the member tree, and that depth.
std::pair<std::string, int32_t> DeepestMember(const HostLayout& host) {
  const Bytes file = ReadWholeFile(host.member);
  const std::vector<int32_t> depth = TreeDepths(file, kMemberRecordSize, 24);
  int32_t deepest = 1;
  for (int32_t n = 1; n < int32_t(depth.size()); ++n) {
    // Strictly greater, so the lowest record number wins among equals; a record outside the tree
    // has depth 0 and cannot displace another.
    if (depth[size_t(n)] > depth[size_t(deepest)]) deepest = n;
  }
  // The name sits 17 bytes into the record, as a length byte followed by its characters.
  const uint8_t* name = file.data() + 24 + int64_t(deepest - 1) * kMemberRecordSize + 17;
  return {std::string(reinterpret_cast<const char*>(name) + 1, name[0]), depth[size_t(deepest)]};
}

void MemberLookup(benchmark::State& state, TreeShape::Kind kind) {
  TempFolder folder("tambix-mbr");
  HostSpec plan;
  for (int i = 1; i <= kMembers; ++i) plan.members.push_back({Numbered("MEMBER ", i, 6), {}});
  plan.member_file.shape.kind = kind;
  const HostLayout host = testing::WriteHost(folder.path(), plan);
  const auto [name, levels] = DeepestMember(host);
  BenchEnv env;
  env.record = true;
  env.record_anywhere = true;
  env.record_file = "MAIL.MBR";
  double best = std::numeric_limits<double>::infinity();
  int64_t record_reads = 0, other_reads = 0;
  CallCounts mbr;
  for (auto _ : state) {
    int32_t number = 0;
    double seconds = 0;
    RunModules(env, [&] {
      AssignFile(ActiveBase.MemberFile.File, host.member);
      // An early return leaves number at 0, which the check after the run reports as a member not
      // found.
      if (!OpenDataFile(ActiveBase.MemberFile)) return;
      // The file is already open, so the calls for opening it stay out of the figures; BeginRun
      // points its handle at a fresh entry, so the lookup's reads are still counted.
      env.BeginRun();
      MemberRecord record;
      const Clock::time_point start = Clock::now();
      FindMember(name, record, number);
      seconds = Seconds(start, Clock::now());
      mbr = env.per_file["MAIL.MBR"];
      SplitReads(env.transfers, 24, &record_reads, &other_reads);
    });
    if (number == 0) {
      state.SkipWithError("the member was not found");
      break;
    }
    state.SetIterationTime(seconds);
    best = std::min(best, seconds);
  }
  state.counters["members"] = kMembers;
  state.counters["levels"] = levels;
  // The time is the best of all iterations, while the read and call counts are those of the last
  // one.
  state.counters["us_per_lookup"] = best * 1e6;
  state.counters["record_reads"] = double(record_reads);
  state.counters["header_reads"] = double(other_reads);
  state.counters["other_calls"] = double(mbr.other);
}

}  // namespace

void RegisterDirectoryBenchmarks() {
  for (TreeShape::Kind kind : {TreeShape::kBalanced, TreeShape::kDegenerate}) {
    for (bool from_cache : {true, false}) {
      const std::string name =
          std::string("directory/") + (from_cache ? "cache" : "rebuild") + "/" + ShapeName(kind);
      // With manual time the library uses the seconds given to SetIterationTime, not the whole
      // loop body with its start-up and closing.
      benchmark::RegisterBenchmark(name.c_str(), DirectoryLoad, from_cache, kind)
          ->UseManualTime()
          ->Iterations(20)
          ->Unit(benchmark::kMicrosecond);
    }
  }
  for (TreeShape::Kind kind : {TreeShape::kBalanced, TreeShape::kDegenerate}) {
    const std::string name = std::string("lookup/") + ShapeName(kind);
    // The degenerate tree gets 5 iterations instead of 50, since a lookup of its deepest member
    // goes down far more levels.
    benchmark::RegisterBenchmark(name.c_str(), MemberLookup, kind)
        ->UseManualTime()
        ->Iterations(kind == TreeShape::kDegenerate ? 5 : 50)
        ->Unit(benchmark::kMicrosecond);
  }
}

}  // namespace tambix::bench
