// Benchmark hosts and the in-process run of the program.
#include "bench_host.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/config.h"
#include "console/console.h"
#include "datafile/datafile.h"
#include "frontend/frontend.h"
#include "frontend/reset.h"
#include "msgbase/msgbase.h"
#include "program/runtime.h"
#include "subboards/subboards.h"
#include "tree/tree.h"

namespace tambix::bench {

using testing::Chain;
using testing::HostSpec;

const char* OrderName(Order order) {
  switch (order) {
    case Order::kSequential:
      return "sequential";
    case Order::kReversed:
      return "reversed";
    case Order::kShuffled:
      return "shuffled";
  }
  return "?";
}

// The match is exact, case included; *order keeps its old value when no name fits.
bool ParseOrder(const std::string& text, Order* order) {
  for (Order o : {Order::kSequential, Order::kReversed, Order::kShuffled}) {
    if (text == OrderName(o)) {
      *order = o;
      return true;
    }
  }
  return false;
}

HostLayout WriteWalkHost(const std::string& dir, int32_t messages, Order order) {
  HostSpec plan;
  plan.config.node_count = 2;
  std::vector<int32_t> chain;
  switch (order) {
    case Order::kSequential:
      chain = Chain::Sequential(1, messages);
      break;
    case Order::kReversed:
      chain = Chain::Reversed(messages, messages);
      break;
    case Order::kShuffled:
      chain = Chain::Shuffled(1, messages, 7);
      break;
  }
  plan.members = {{"ANNA LIND", {}}, {kWalker, std::move(chain)}, {"ZENO BRAUN", {}}};
  return testing::WriteHost(dir, plan);
}

namespace {

void StartAfresh(BenchEnv& env) {
  ResetProgram();
  env.BeginRun();
}

// The configuration file stays open until the program ends; in one process that is now.
void CloseLeftovers() {
  if (ConfigFile.IsOpen() || NodesFile.IsOpen() || ChatFile.IsOpen()) CloseConfig();
}

}  // namespace

int RunTambix(BenchEnv& env, const std::vector<std::string>& arguments) {
  StartAfresh(env);
  int code = RunProgram([&] { TambixMain(arguments); });
  CloseLeftovers();
  return code;
}

int RunModules(BenchEnv& env, const std::function<void()>& body) {
  StartAfresh(env);
  int code = RunProgram([&] {
    InitConfig();
    InitRecordFiles();
    InitMessageBases();
    body();
  });
  CloseLeftovers();
  return code;
}

// Walks the tree depth first with a stack of its own instead of recursion, so a tree with as many
// levels as records cannot exhaust the call stack.
std::vector<int32_t> TreeDepths(const Bytes& file, uint16_t record_size, int32_t data_offset) {
  // A partial record at the end is not counted, and an image shorter than data_offset gives no
  // records.
  const int64_t records = (int64_t(file.size()) - data_offset) / record_size;
  std::vector<int32_t> depth(size_t(records > 0 ? records : 0) + 1, 0);
  std::vector<std::pair<int32_t, int32_t>> todo;  // record, depth
  // The root's record number is the four bytes at offset 12, so the image must hold at least 16.
  if (file.size() >= 16) todo.push_back({GetI32(file.data() + 12), 1});
  while (!todo.empty()) {
    auto [n, d] = todo.back();
    todo.pop_back();
    // A link outside 1..records ends its branch, and a record that already has a depth is passed
    // over, so links that form a loop cannot keep the walk going.
    if (n < 1 || n > records || depth[size_t(n)] != 0) continue;
    depth[size_t(n)] = d;
    // Records are numbered from 1: with data_offset 24 and record_size 100, record 3 starts at 24
    // + 2 * 100 = 224. Its two child links are at bytes 1 and 5.
    const uint8_t* record = file.data() + data_offset + int64_t(n - 1) * record_size;
    todo.push_back({GetI32(record + 1), d + 1});
    todo.push_back({GetI32(record + 5), d + 1});
  }
  return depth;
}

double Seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace tambix::bench

namespace tambix::bench {

Bytes ReadWholeFile(const std::string& path) {
  Bytes bytes;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0) return bytes;
  if (fstat(fd, &st) == 0) {
    bytes.resize(size_t(st.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = pread(fd, bytes.data() + done, bytes.size() - done, off_t(done));
      // pread may deliver less than asked, so the loop goes on from done; end of file or an error
      // stops it, and the resize below keeps just the bytes read.
      if (n <= 0) break;
      done += size_t(n);
    }
    bytes.resize(done);
  }
  close(fd);
  return bytes;
}

}  // namespace tambix::bench
