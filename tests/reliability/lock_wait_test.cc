// The lock wait of the built program beside other processes: a machine crowded with locks that
// no process shows and with processes of many descriptors keeps neither --no-wait nor a break
// waiting, and -v tells how long the run waited for the lock and how long it held it.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "reliability/processes.h"
#include "support/child_lock.h"
#include "support/crowded_machine.h"
#include "support/host_writer.h"
#include "support/run_child.h"

namespace tambix::testing {
namespace {

using ::testing::HasSubstr;
using Seconds = std::chrono::duration<double>;

class LockWaitTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = MakeTempDir("tambix-lockwait"); }
  void TearDown() override { RemoveTree(dir_); }
  void WriteHostOf(int16_t nodes) {
    HostSpec plan;
    plan.config.node_count = nodes;
    plan.members = {{"JOHN DOE", {3, 7, 5}}};
    plan.write_index_cache = true;
    layout_ = WriteHost(dir_, plan);
  }
  ChildResult Run(const std::vector<std::string>& args) {
    ChildOptions options;
    options.cwd = dir_;
    return RunTambix(args, options);
  }
  std::string dir_;
  HostLayout layout_;
};

// 1 000 read locks whose descriptors are in flight keep the walk's write lock out, and no
// process shows them; three processes hold 1 000 descriptors each. --no-wait ends within a
// second (the holder search has a tenth of that), and SIGTERM during the wait within half a
// second (a break ends the search and the wait at once), nothing changed.
TEST_F(LockWaitTest, ACrowdedMachineKeepsNeitherNoWaitNorABreakWaiting) {
  WriteHostOf(2);
  const Bytes before = ReadFileBytes(layout_.header);
  LocksInFlight hidden(layout_.header, 1000);
  ASSERT_TRUE(hidden.ready());
  ManyDescriptors busy[3] = {ManyDescriptors(1000), ManyDescriptors(1000), ManyDescriptors(1000)};
  for (const auto& one : busy) ASSERT_TRUE(one.ready());

  auto start = std::chrono::steady_clock::now();
  const ChildResult once = Run({"--no-wait", "P", "JOHN", "DOE"});
  const Seconds no_wait = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(once.exit_code, 75) << once.errors;
  EXPECT_LT(no_wait.count(), 1.0);
  EXPECT_THAT(once.errors, HasSubstr("by a process tambix may not see"));

  BackgroundTambix waiting({"P", "JOHN", "DOE"}, dir_);
  ASSERT_TRUE(waiting.WaitForOutput("Found!\n\n"));  // written as the wait begins
  start = std::chrono::steady_clock::now();
  waiting.Signal(SIGTERM);
  const ChildResult broken = waiting.Finish();
  const Seconds to_end = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(broken.exit_code, 255) << broken.errors;
  EXPECT_LT(to_end.count(), 0.5);
  EXPECT_EQ(ReadFileBytes(layout_.header), before);
}

// The seconds in "<what> N.NNN s" of the line, or -1.
double SecondsAfter(const std::string& line, const std::string& what) {
  const size_t at = line.find(what);
  if (at == std::string::npos) return -1;
  return std::strtod(line.c_str() + at + what.size(), nullptr);
}

// Another node holds the lock for 600 ms after the run starts: the run waits about that long
// (not the 988 ms of the second retry), says so under -v, and how long it held the lock (no
// longer than the run). A run that meets a free lock waits next to nothing; a one-node host
// takes no lock and says nothing of one.
TEST_F(LockWaitTest, VerboseTellsTheTimeWaitedForTheLockAndTheTimeHeld) {
  WriteHostOf(2);
  {
    ChildLock other_node(layout_.header, 0, 12, LockKind::kPosix, false, 600);
    ASSERT_TRUE(other_node.held());
    const auto start = std::chrono::steady_clock::now();
    const ChildResult r = Run({"-v", "P", "JOHN", "DOE"});
    const Seconds run = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(r.exit_code, 0) << r.errors;
    const std::vector<std::string> lines = r.ErrorLines();
    ASSERT_FALSE(lines.empty());
    const std::string& cost = lines.back();
    EXPECT_THAT(cost, ::testing::StartsWith("tambix: JOHN DOE's walk: waited "));
    const double waited = SecondsAfter(cost, "waited ");
    const double held = SecondsAfter(cost, "held it ");
    EXPECT_GT(waited, 0.3) << cost;
    EXPECT_LT(waited, 0.85) << cost;
    EXPECT_GE(held, 0) << cost;
    EXPECT_LE(waited + held, run.count()) << cost;
  }
  const ChildResult free = Run({"-v", "U", "JOHN", "DOE"});
  ASSERT_EQ(free.exit_code, 0) << free.errors;
  EXPECT_THAT(free.ErrorLines().back(), HasSubstr("'s walk: waited 0.0"));
  WriteHostOf(1);
  const ChildResult one_node = Run({"-v", "P", "JOHN", "DOE"});
  ASSERT_EQ(one_node.exit_code, 0) << one_node.errors;
  EXPECT_THAT(one_node.errors, ::testing::Not(HasSubstr("for the lock")));
}

}  // namespace
}  // namespace tambix::testing
