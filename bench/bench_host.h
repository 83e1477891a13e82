// Hosts for the benchmarks (written with the test-support host writer into temporary folders)
// and the in-process run of the program.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bench_env.h"
#include "host_writer.h"

namespace tambix::bench {

using testing::Bytes;
using testing::HostLayout;
using testing::TempFolder;

enum class Order { kSequential, kReversed, kShuffled };
const char* OrderName(Order order);
bool ParseOrder(const std::string& text, Order* order);

// The member whose chain the walks follow.
inline constexpr const char* kWalker = "WALKER";

// A host whose MAIL subboard holds one chain of `messages` headers (the whole header file) in
// the given order, for the member WALKER, beside two members without mail. Multinode (two
// nodes), so the walk takes the real region lock.
HostLayout WriteWalkHost(const std::string& dir, int32_t messages, Order order);

// Runs the whole program in this process, as `tambix <arguments>`, with every module started
// afresh; the configuration is found through RIZUV (env.rizuv). Returns the exit code.
int RunTambix(BenchEnv& env, const std::vector<std::string>& arguments);
// Runs body inside the program's run-time frame (exit procedures run after it), with the
// modules that hold files started afresh. Returns the exit code.
int RunModules(BenchEnv& env, const std::function<void()>& body);

// Depth of every record of a tree file image (1 for the root; 0 for records not in the tree).
std::vector<int32_t> TreeDepths(const Bytes& file, uint16_t record_size, int32_t data_offset);

double Seconds(Clock::time_point from, Clock::time_point to);

// The whole file (empty when it cannot be read), in large reads.
Bytes ReadWholeFile(const std::string& path);

}  // namespace tambix::bench
