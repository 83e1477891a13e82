// The benchmark groups of tambix_bench.
#pragma once

#include <cstdint>
#include <vector>

namespace tambix::bench {

void RegisterWalkBenchmarks(const std::vector<int32_t>& sizes);
void DropWalkHosts();
void RegisterDirectoryBenchmarks();
void RegisterStartupBenchmark();
// The restore of a list against a chain that grew by 100 000 messages (under a second).
void RegisterRestoreBenchmarks();
// The sections of a list and the names of --from, read in linear time and bounded memory.
void RegisterInputBenchmarks();
// The lock beside a busy node and its handover; the pauses beside the busy node (a minute or
// two) only with waits.
void RegisterLockBenchmarks(bool waits);
// About 23 s and 60 s of real waiting: only with --waits.
void RegisterWaitBenchmarks();

}  // namespace tambix::bench
