// A long walk ended from outside: killed outright at random points, or interrupted by the
// signals that the console takes as Ctrl-Break. The moment is chosen by watching the header
// file: the test waits until a chosen header of the chain shows its new flag on disk, so the
// walk is surely under way and has written part of the chain.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "reliability/figures.h"
#include "reliability/images.h"
#include "reliability/processes.h"
#include "support/child_lock.h"
#include "support/host_writer.h"
#include "support/run_child.h"

namespace tambix::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The chain of the break tests: long enough that a signal sent while the walk is under way
// always finds it still walking.
constexpr int32_t kChainLength = 200000;
// The kill test runs on a shorter chain, so that many random points fit in one run (a kill, a
// check of every flag and a complete rerun take some tens of milliseconds each), yet one long
// enough that where a kill lands depends on the point chosen more than on how soon the kill
// follows it. It covers kKills points mid-walk at least; a walk that ends before its kill
// (every flag already on disk) does not count and another point is tried, up to kMaxKillWalks
// walks in all.
constexpr int32_t kKillChainLength = 10000;
constexpr int kKills = 100;
constexpr int kMaxKillWalks = 150;

// A multinode host with one long chain: JOHN DOE's messages, the first half in order (changed
// headers leave the cache in runs) and the second half scrambled (one by one), beside a short
// chain of ALICE's.
struct LongChainHost {
  explicit LongChainHost(int32_t length) : dir(MakeTempDir("tambix-rel")) {
    HostSpec plan;
    plan.config.node_count = 2;
    std::vector<int32_t> chain = Chain::Sequential(1, length / 2);
    const std::vector<int32_t> rest =
        ShuffledChain(Chain::Sequential(length / 2 + 1, length - length / 2), 5);
    chain.insert(chain.end(), rest.begin(), rest.end());
    plan.members = {{"ALICE BROWN", {length + 1, length + 2}}, {"JOHN DOE", chain}};
    layout = WriteHost(dir, plan);
    original = ReadFileBytes(layout.header);
  }
  ~LongChainHost() { RemoveTree(dir); }

  const std::vector<int32_t>& Chain() const { return layout.members[1].chain; }
  const HeaderFileOptions& Options() const { return layout.header_options; }

  // Starts `tambix P JOHN DOE` and waits until message chain[index] is protected on disk;
  // false when the walk ended first.
  bool StartAndWait(BackgroundTambix& run, size_t index) const {
    const int fd = open(layout.header.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    const off_t at =
        off_t(HeaderRecordOffset(Options(), Chain()[index])) + off_t(header_offset::kProtected);
    bool reached = false;
    while (!reached && run.Running()) {
      uint8_t flag = 0;
      reached = pread(fd, &flag, 1, at) == 1 && flag != 0;
    }
    close(fd);
    return reached;
  }

  std::string dir;
  HostLayout layout;
  Bytes original;
};

// One host per suite, its header file restored before each test.
template <int32_t kLength>
class HostSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { host_ = new LongChainHost(kLength); }
  static void TearDownTestSuite() {
    delete host_;
    host_ = nullptr;
  }
  void SetUp() override { WriteFileBytes(host_->layout.header, host_->original); }

  static LongChainHost* host_;
};
template <int32_t kLength>
LongChainHost* HostSuite<kLength>::host_ = nullptr;

using KillTest = HostSuite<kKillChainLength>;
using InterruptTest = HostSuite<kChainLength>;

// 20000 as "20 000", as the table writes figures.
std::string Grouped(long n) {
  const std::string digits = std::to_string(n);
  std::string grouped;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ' ';
    grouped += digits[i];
  }
  return grouped;
}

std::string Percent(long part, long whole) {
  return std::to_string(whole > 0 ? (part * 1000 / whole + 5) / 10 : 0) + "%";
}

TEST_F(KillTest, KilledAnywhereLeavesOnlyWholeFlagsAndARerunCompletes) {
  const LongChainHost& host = *host_;
  const std::vector<int32_t>& chain = host.Chain();
  const uint32_t seed = TestSeed();
  std::cout << "seed " << seed << " (TAMBIX_RELIABILITY_SEED repeats it)\n";
  RecordProperty("seed", std::to_string(seed));
  std::mt19937 random(seed);
  // Past the last 2% of the chain a walk often ends before the kill reaches it.
  std::uniform_int_distribution<size_t> point(1, chain.size() - chain.size() / 50);
  int interrupted = 0, walks = 0;
  long least = long(chain.size()), most = 0;  // flags on disk when a walk was killed
  while (interrupted < kKills && walks < kMaxKillWalks) {
    const size_t index = point(random);
    ++walks;
    SCOPED_TRACE("walk " + std::to_string(walks) + " killed after message index " +
                 std::to_string(index) + ", seed " + std::to_string(seed));
    WriteFileBytes(host.layout.header, host.original);
    bool killed_mid_walk = false;
    {
      BackgroundTambix run({"P", "JOHN", "DOE"}, host.dir);
      if (host.StartAndWait(run, index)) {
        run.Signal(SIGKILL);
        killed_mid_walk = true;
      }
      const ChildResult r = run.Finish();
      EXPECT_TRUE(r.signal == SIGKILL || r.exit_code == 0) << r.output;
      killed_mid_walk = killed_mid_walk && r.signal == SIGKILL;
    }
    const Bytes killed = ReadFileBytes(host.layout.header);
    EXPECT_THAT(ForeignDifferences(host.original, killed, host.Options()), IsEmpty());
    long flagged = 0;
    for (int32_t n : chain) {
      const uint8_t flag = ProtectedByte(killed, host.Options(), n);
      ASSERT_TRUE(flag == 0 || flag == 1) << "message " << n << " has flag " << int(flag);
      flagged += flag;
    }
    EXPECT_EQ(ProtectedByte(killed, host.Options(), chain[index]), 1);
    // A kill after the last flag reached the disk ended the program, not the walk.
    if (killed_mid_walk && flagged < long(chain.size())) {
      ++interrupted;
      least = std::min(least, flagged);
      most = std::max(most, flagged);
    }

    ChildOptions options;
    options.cwd = host.dir;
    const ChildResult rerun = RunTambix({"P", "JOHN", "DOE"}, options);
    EXPECT_EQ(rerun.exit_code, 0) << rerun.output;
    EXPECT_THAT(rerun.output, HasSubstr("Done!"));
    Bytes complete = host.original;
    SetProtected(complete, host.Options(), chain, 1);
    EXPECT_THAT(ByteDifferences(complete, ReadFileBytes(host.layout.header), host.Options()),
                IsEmpty());
    if (HasFailure()) break;
  }
  EXPECT_GE(interrupted, kKills) << walks << " walks, " << walks - interrupted
                                 << " ended before their kill point";
  if (!HasFailure()) {
    const long length = long(chain.size());
    RecordFigure(
        "loads",
        "walk of a " + Grouped(length) + "-message chain killed (SIGKILL) at random points",
        std::to_string(interrupted) + " of " + std::to_string(walks) +
            " walks killed mid-walk (seed " + std::to_string(seed) + "), with " +
            Percent(least, length) + " to " + Percent(most, length) +
            " of the chain flagged; only whole flags changed, every rerun completed");
  }
}

// Whether another process can take the header lock at once (without waiting for it).
bool LockIsFree(const std::string& path) {
  return ChildTriesLock(path, LockKind::kDescription, 0, 12) == LockTry::kGranted;
}

// The number that the walk's line shows where the break ended it: "" when the line ends
// without one, "-" when there is no such line. A signal sent by another program ends the line
// and writes no "^C" (only the interrupt key typed at the terminal does).
std::string NumberBeforeBreak(const std::string& output) {
  const std::string label = "Protecting mail at message number ";
  const size_t at = output.rfind(label);
  if (at == std::string::npos) return "-";
  const size_t from = at + label.size();
  size_t to = from;
  while (to < output.size() && std::isdigit(static_cast<unsigned char>(output[to]))) ++to;
  return output.compare(to, std::string::npos, "\n") == 0 ? output.substr(from, to - from) : "-";
}

TEST_F(InterruptTest, BreakSignalsWriteTheCachedHeadersAndReleaseTheLock) {
  const LongChainHost& host = *host_;
  const uint32_t seed = TestSeed();
  std::cout << "seed " << seed << " (TAMBIX_RELIABILITY_SEED repeats it)\n";
  RecordProperty("seed", std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<size_t> point(1, size_t(kChainLength) - 1000);
  // Each case's signals are sent one right after the other.
  const std::vector<std::vector<int>> cases = {{SIGINT}, {SIGTERM}, {SIGHUP}, {SIGINT, SIGTERM}};
  int interrupted = 0;
  for (const std::vector<int>& signals : cases) {
    const size_t index = point(random);
    std::string names;
    for (int signal : signals) names += std::string(names.empty() ? "" : " + ") + strsignal(signal);
    SCOPED_TRACE(names + " after message index " + std::to_string(index) + ", seed " +
                 std::to_string(seed));
    WriteFileBytes(host.layout.header, host.original);
    BackgroundTambix run({"P", "JOHN", "DOE"}, host.dir);
    ASSERT_TRUE(host.StartAndWait(run, index)) << "the walk ended before the signal";
    for (int signal : signals) run.Signal(signal);
    const ChildResult r = run.Finish();
    ++interrupted;
    EXPECT_EQ(r.exit_code, 255) << r.output;
    EXPECT_TRUE(LockIsFree(host.layout.header));
    EXPECT_EQ(r.errors,
              "tambix: interrupted: a break (Ctrl-C, SIGINT, SIGTERM or SIGHUP) ended the run; "
              "the headers changed so far were written and the lock released; run tambix again "
              "to finish\n");

    const Bytes after = ReadFileBytes(host.layout.header);
    EXPECT_THAT(ForeignDifferences(host.original, after, host.Options()), IsEmpty());
    const long prefix = ProtectedPrefix(after, host.Options(), host.Chain());
    EXPECT_GT(prefix, long(index)) << "the changed headers are not the start of the chain";
    // The number left on the line is the last message flagged; when the break came just after
    // the number was erased, the line ends in "^C" alone.
    const std::string shown = NumberBeforeBreak(r.output);
    ASSERT_NE(shown, "-") << r.output;
    if (!shown.empty() && prefix > 0) {
      EXPECT_EQ(shown, std::to_string(host.Chain()[size_t(prefix) - 1]));
    }
  }
  if (!HasFailure()) {
    RecordFigure("loads", "walk of a 200 000-message chain interrupted by SIGINT, SIGTERM, SIGHUP",
                 std::to_string(interrupted) + " walks broken off (seed " + std::to_string(seed) +
                     ", one by two signals at once); exit code 255, the changed headers a prefix"
                     " of the chain, lock free");
  }
}

// A break ends the lock's retries at once: the other node holds the lock until the program has
// ended, so a program that waited for the retries to run out would show the LOCK report.
TEST_F(InterruptTest, BreakWhileWaitingForTheLockChangesNothing) {
  const LongChainHost& host = *host_;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    ChildLock other_node(host.layout.header, 0, 12, LockKind::kPosix, /*wait=*/true);
    ASSERT_TRUE(other_node.held());
    BackgroundTambix run({"P", "JOHN", "DOE"}, host.dir);
    ASSERT_TRUE(run.WaitForOutput("Found!\n\n"));
    run.Signal(signal);
    const ChildResult r = run.Finish();
    EXPECT_FALSE(LockIsFree(host.layout.header));  // the other node held it all along
    other_node.Release();
    EXPECT_EQ(r.exit_code, 255) << r.output;
    EXPECT_THAT(r.output, ::testing::EndsWith("Found!\n\n"));  // no report, no "^C"
    EXPECT_THAT(r.ErrorLines(),
                ::testing::ElementsAre(
                    ::testing::HasSubstr(" is locked, held by process "),
                    "tambix: interrupted: a break (Ctrl-C, SIGINT, SIGTERM or SIGHUP) ended the "
                    "run; nothing was changed"));
  }
  EXPECT_TRUE(LockIsFree(host.layout.header));
  EXPECT_THAT(ByteDifferences(host.original, ReadFileBytes(host.layout.header), host.Options()),
              IsEmpty());
}

}  // namespace
}  // namespace tambix::testing
