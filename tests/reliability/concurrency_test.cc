// The program beside other nodes on a multinode host: real processes, real locks on the real
// header file. Other nodes count in a word of the headers that the program carries along but
// never interprets; if the program ever wrote a header it had read outside the lock, or let a
// changed header reach the file after unlocking, their counts would come out short.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "reliability/figures.h"
#include "reliability/images.h"
#include "reliability/processes.h"
#include "support/host_writer.h"
#include "support/run_child.h"

namespace tambix::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr int kNodes = 4;
constexpr int kRounds = 2000;
constexpr int kMinRuns = 8;
constexpr int kMaxRuns = 300;

class ConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = MakeTempDir("tambix-rel"); }
  void TearDown() override {
    if (!HasFailure()) RemoveTree(dir_);
  }

  ChildResult Run(const std::vector<std::string>& arguments) {
    ChildOptions options;
    options.cwd = dir_;
    return RunTambix(arguments, options);
  }

  std::string dir_;
};

// Messages 1 to count whose number modulo `every` is `rest`.
std::vector<int32_t> Every(int32_t count, int32_t every, int32_t rest) {
  std::vector<int32_t> out;
  for (int32_t n = 1; n <= count; ++n) {
    if (n % every == rest) out.push_back(n);
  }
  return out;
}

// A run that walked the chain to its end, with no error on its screen.
void ExpectWalked(const ChildResult& r) {
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("Done!"));
  EXPECT_THAT(r.output, ::testing::Not(HasSubstr("Error")));
}

// A run either walked the chain or, after every lock attempt met another node's lock, made the
// LOCK report and changed nothing; anything else is a failure.
bool Completed(const ChildResult& r, const std::string& header) {
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("Done!"));
  if (r.output.find("LOCK Error") == std::string::npos) return true;
  EXPECT_THAT(r.output, HasSubstr("LOCK Error 33 on file " + header));
  return false;
}

TEST_F(ConcurrencyTest, OtherNodesLoseNoUpdateWhileTheChainIsProtectedAndUnprotected) {
  // JOHN DOE's chain runs through three quarters of the file in a scrambled order; ALICE's
  // headers lie between his, so every read-ahead of the walk also caches headers it must not
  // write back. The other nodes count in headers of both.
  constexpr int32_t kMessages = 2000;
  HostSpec plan;
  plan.config.node_count = 2;
  std::vector<int32_t> john = Every(kMessages, 4, 1), alice = Every(kMessages, 4, 0);
  for (int32_t rest : {2, 3}) {
    std::vector<int32_t> more = Every(kMessages, 4, rest);
    john.insert(john.end(), more.begin(), more.end());
  }
  john = ShuffledChain(john, 11);
  plan.members = {{"ALICE BROWN", alice}, {"JOHN DOE", john}};
  const HostLayout layout = WriteHost(dir_, plan);
  const HeaderFileOptions& options = layout.header_options;
  const Bytes before = ReadFileBytes(layout.header);

  NodeLoad load;
  load.rounds = kRounds;
  // Nodes 0 and 2 work on the last four headers of JOHN's chain, which are still in the walk's
  // cache when it unlocks; nodes 1 and 3 on every seventh header of the file (both members').
  load.targets.push_back(std::vector<int32_t>(john.end() - 4, john.end()));
  load.targets.push_back({});
  for (int32_t n = 1; n <= kMessages; n += 7) load.targets.back().push_back(n);
  load.rest_microseconds = 1000;
  load.hold_every = 50;
  load.hold_microseconds = 3000;

  int runs = 0, completed = 0, lock_refused = 0;
  uint8_t last_flag = 0;
  std::vector<int> rounds;
  {
    OtherNodes nodes(layout.header, options, kNodes, load);
    while (runs < kMaxRuns && (runs < kMinRuns || nodes.AnyRunning())) {
      const bool protect = runs % 2 == 0;
      const ChildResult r = Run({protect ? "P" : "U", "JOHN", "DOE"});
      ++runs;
      if (Completed(r, layout.header)) {
        ++completed;
        last_flag = protect ? 1 : 0;
      } else {
        ++lock_refused;
      }
      if (HasFailure()) break;
    }
    rounds = nodes.Finish();
  }
  ASSERT_EQ(rounds, std::vector<int>(kNodes, kRounds)) << "an other node failed";

  Bytes expected = before;
  std::map<int32_t, uint32_t> increments;
  for (int node = 0; node < kNodes; ++node) {
    for (int round = 0; round < kRounds; ++round) ++increments[load.Target(node, round)];
  }
  for (const auto& [n, count] : increments) {
    SetCounterWord(expected, options, n, CounterWord(before, options, n) + count);
  }
  SetProtected(expected, options, john, last_flag);
  const Bytes after = ReadFileBytes(layout.header);
  int lost = 0;
  for (const auto& [n, count] : increments) {
    lost += int(CounterWord(before, options, n) + count - CounterWord(after, options, n));
  }
  EXPECT_EQ(lost, 0) << "updates of the other nodes lost";
  EXPECT_THAT(ByteDifferences(expected, after, options), IsEmpty());
  EXPECT_GT(completed, 0);

  if (!HasFailure()) {
    RecordFigure("loads", "tambix P and U on one chain beside other nodes changing its headers",
                 std::to_string(kNodes) + " node processes, " + std::to_string(kRounds) +
                     " locked rounds each, " + std::to_string(runs) + " runs (" +
                     std::to_string(completed) + " walked " + std::to_string(john.size()) +
                     " headers, " + std::to_string(lock_refused) +
                     " met the lock throughout); 0 of " + std::to_string(kNodes * kRounds) +
                     " updates lost");
  }
}

TEST_F(ConcurrencyTest, SeveralRunsAtOnceOnDifferentMembersOfOneBase) {
  // Six members whose chains interleave record by record, each walked by its own sequence of
  // runs, all sequences started together: P, U, P, U and, for every second member, a last P.
  constexpr int kMembers = 6;
  constexpr int32_t kMessages = 1800;
  HostSpec plan;
  plan.config.node_count = 2;
  std::vector<std::string> names;
  for (int m = 0; m < kMembers; ++m) {
    names.push_back(std::string("MEMBER ") + char('A' + m));
    plan.members.push_back(
        {names.back(), ShuffledChain(Every(kMessages, kMembers, m), uint32_t(m + 1))});
  }
  const HostLayout layout = WriteHost(dir_, plan);
  const Bytes before = ReadFileBytes(layout.header);

  std::vector<std::vector<ChildResult>> results(kMembers);
  std::vector<std::thread> runners;
  for (int m = 0; m < kMembers; ++m) {
    runners.emplace_back([&, m] {
      const int count = m % 2 == 0 ? 5 : 4;
      for (int i = 0; i < count; ++i) {
        results[size_t(m)].push_back(Run({i % 2 == 0 ? "P" : "U", names[size_t(m)]}));
      }
    });
  }
  for (std::thread& t : runners) t.join();

  Bytes expected = before;
  int runs = 0;
  for (int m = 0; m < kMembers; ++m) {
    SCOPED_TRACE(names[size_t(m)]);
    for (const ChildResult& r : results[size_t(m)]) {
      ++runs;
      ExpectWalked(r);
    }
    SetProtected(expected, layout.header_options, layout.members[size_t(m)].chain,
                 m % 2 == 0 ? 1 : 0);
  }
  const Bytes after = ReadFileBytes(layout.header);
  EXPECT_THAT(ByteDifferences(expected, after, layout.header_options), IsEmpty());

  if (!HasFailure()) {
    RecordFigure("loads", "tambix runs at once on different members of one message base",
                 std::to_string(kMembers) + " processes at a time, " + std::to_string(runs) +
                     " runs over " + std::to_string(kMessages) +
                     " interleaved headers; every chain right, no other byte changed");
  }
}

TEST_F(ConcurrencyTest, RunsAtOnceOnOneChainLeaveItAllOneWayOrTheOther) {
  // Protect and unprotect runs on the same chain at once: each walks the whole chain under the
  // lock, so afterwards the chain is wholly protected or wholly unprotected, whoever came last.
  constexpr int kRoundsOfRuns = 4;
  constexpr int kRunsAtOnce = 4;
  HostSpec plan;
  plan.config.node_count = 2;
  const std::vector<int32_t> john = ShuffledChain(Every(3000, 3, 1), 3);
  plan.members = {{"ALICE BROWN", Every(3000, 3, 0)}, {"JOHN DOE", john}};
  const HostLayout layout = WriteHost(dir_, plan);
  const Bytes before = ReadFileBytes(layout.header);
  int runs = 0, protected_last = 0;
  for (int round = 0; round < kRoundsOfRuns && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round + 1));
    std::vector<ChildResult> results(kRunsAtOnce);
    std::vector<std::thread> runners;
    for (int i = 0; i < kRunsAtOnce; ++i) {
      runners.emplace_back([&, i] { results[size_t(i)] = Run({i % 2 ? "U" : "P", "JOHN DOE"}); });
    }
    for (std::thread& t : runners) t.join();
    for (const ChildResult& r : results) {
      ++runs;
      ExpectWalked(r);
    }
    const Bytes after = ReadFileBytes(layout.header);
    const uint8_t flag = ProtectedByte(after, layout.header_options, john.front());
    protected_last += flag;
    Bytes expected = before;
    SetProtected(expected, layout.header_options, john, flag);
    EXPECT_THAT(ByteDifferences(expected, after, layout.header_options), IsEmpty());
  }
  if (!HasFailure()) {
    RecordFigure("loads", "tambix P and U at once on the same chain",
                 std::to_string(kRunsAtOnce) + " processes at a time, " + std::to_string(runs) +
                     " runs on a chain of " + std::to_string(john.size()) +
                     " headers; the chain always came out whole (" +
                     std::to_string(protected_last) + " of " + std::to_string(kRoundsOfRuns) +
                     " rounds ended protected)");
  }
}

}  // namespace
}  // namespace tambix::testing
