// A long walk ended from outside: killed outright at random points, or interrupted by the
// signals that the console takes as Ctrl-Break. The moment is chosen by watching the header
// file: the test waits until a chosen header of the chain shows its new flag on disk, so the
// walk is surely under way and has written part of the chain.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "e2e/run_child.h"
#include "reliability/figures.h"
#include "reliability/images.h"
#include "reliability/processes.h"
#include "support/host_writer.h"

namespace tambix::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr int32_t kChainLength = 200000;
constexpr int kKills = 5;

// One long chain on a multinode host: JOHN DOE's 200 000 messages, the first half in order
// (changed headers leave the cache in runs) and the second half scrambled (one by one), beside a
// short chain of ALICE's.
class InterruptTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(MakeTempDir("tambix-rel"));
    HostSpec plan;
    plan.config.node_count = 2;
    std::vector<int32_t> chain = Chain::Sequential(1, kChainLength / 2);
    const std::vector<int32_t> rest =
        ShuffledChain(Chain::Sequential(kChainLength / 2 + 1, kChainLength / 2), 5);
    chain.insert(chain.end(), rest.begin(), rest.end());
    plan.members = {{"ALICE BROWN", {kChainLength + 1, kChainLength + 2}}, {"JOHN DOE", chain}};
    layout_ = new HostLayout(WriteHost(*dir_, plan));
    original_ = new Bytes(ReadFileBytes(layout_->header));
  }
  static void TearDownTestSuite() {
    RemoveTree(*dir_);
    delete dir_;
    delete layout_;
    delete original_;
  }
  void SetUp() override { WriteFileBytes(layout_->header, *original_); }

  const std::vector<int32_t>& Chain() const { return layout_->members[1].chain; }
  const HeaderFileOptions& Options() const { return layout_->header_options; }

  // Starts `tambix P JOHN DOE` and waits until message chain[index] is protected on disk;
  // false when the walk ended first.
  bool StartAndWait(BackgroundTambix& run, size_t index) {
    const int fd = open(layout_->header.c_str(), O_RDONLY);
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

  static std::string* dir_;
  static HostLayout* layout_;
  static Bytes* original_;
};

std::string* InterruptTest::dir_ = nullptr;
HostLayout* InterruptTest::layout_ = nullptr;
Bytes* InterruptTest::original_ = nullptr;

TEST_F(InterruptTest, KilledAnywhereLeavesOnlyWholeFlagsAndARerunCompletes) {
  const uint32_t seed = TestSeed();
  std::cout << "seed " << seed << " (TAMBIX_RELIABILITY_SEED repeats it)\n";
  RecordProperty("seed", std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<size_t> point(1, size_t(kChainLength) - 1000);
  int interrupted = 0;
  for (int kill_number = 0; kill_number < kKills; ++kill_number) {
    const size_t index = point(random);
    SCOPED_TRACE("kill " + std::to_string(kill_number + 1) + " after message index " +
                 std::to_string(index) + ", seed " + std::to_string(seed));
    WriteFileBytes(layout_->header, *original_);
    {
      BackgroundTambix run({"P", "JOHN", "DOE"}, *dir_);
      if (StartAndWait(run, index)) {
        run.Signal(SIGKILL);
        ++interrupted;
      }
      const ChildResult r = run.Finish();
      EXPECT_TRUE(r.signal == SIGKILL || r.exit_code == 0) << r.output;
    }
    const Bytes killed = ReadFileBytes(layout_->header);
    EXPECT_THAT(ForeignDifferences(*original_, killed, Options()), IsEmpty());
    for (int32_t n : Chain()) {
      const uint8_t flag = ProtectedByte(killed, Options(), n);
      ASSERT_TRUE(flag == 0 || flag == 1) << "message " << n << " has flag " << int(flag);
    }
    EXPECT_EQ(ProtectedByte(killed, Options(), Chain()[index]), 1);

    ChildOptions options;
    options.cwd = *dir_;
    const ChildResult rerun = RunTambix({"P", "JOHN", "DOE"}, options);
    EXPECT_EQ(rerun.exit_code, 0) << rerun.output;
    EXPECT_THAT(rerun.output, HasSubstr("Done!"));
    Bytes complete = *original_;
    SetProtected(complete, Options(), Chain(), 1);
    EXPECT_THAT(ByteDifferences(complete, ReadFileBytes(layout_->header), Options()), IsEmpty());
    if (HasFailure()) break;
  }
  EXPECT_GT(interrupted, 0) << "every walk ended before its kill point";
  if (!HasFailure()) {
    RecordFigure("loads", "walk of a 200 000-message chain killed (SIGKILL) at random points",
                 std::to_string(interrupted) + " of " + std::to_string(kKills) +
                     " walks killed mid-walk (seed " + std::to_string(seed) +
                     "); only whole flags changed, every rerun completed");
  }
}

// Whether another process can take the header lock at once (without waiting for it).
bool LockIsFree(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR);
  if (fd < 0) return false;
  struct flock request {};
  request.l_type = F_WRLCK;
  request.l_whence = SEEK_SET;
  request.l_start = 0;
  request.l_len = 12;
  const bool taken = fcntl(fd, F_OFD_SETLK, &request) == 0;
  close(fd);  // the last close of the description releases the lock
  return taken;
}

// The number that the walk's line shows where the break ended it: "" when the line ends in
// "^C" alone, "-" when there is no such line.
std::string NumberBeforeBreak(const std::string& output) {
  const std::string label = "Protecting mail at message number ";
  const size_t at = output.rfind(label);
  if (at == std::string::npos) return "-";
  const size_t from = at + label.size();
  size_t to = from;
  while (to < output.size() && std::isdigit(static_cast<unsigned char>(output[to]))) ++to;
  return output.compare(to, 2, "^C") == 0 ? output.substr(from, to - from) : "-";
}

TEST_F(InterruptTest, BreakSignalsWriteTheCachedHeadersAndReleaseTheLock) {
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
    WriteFileBytes(layout_->header, *original_);
    BackgroundTambix run({"P", "JOHN", "DOE"}, *dir_);
    ASSERT_TRUE(StartAndWait(run, index)) << "the walk ended before the signal";
    for (int signal : signals) run.Signal(signal);
    const ChildResult r = run.Finish();
    ++interrupted;
    EXPECT_EQ(r.exit_code, 255) << r.output;
    EXPECT_TRUE(LockIsFree(layout_->header));

    const Bytes after = ReadFileBytes(layout_->header);
    EXPECT_THAT(ForeignDifferences(*original_, after, Options()), IsEmpty());
    const long prefix = ProtectedPrefix(after, Options(), Chain());
    EXPECT_GT(prefix, long(index)) << "the changed headers are not the start of the chain";
    // The number left on the line is the last message flagged; when the break came just after
    // the number was erased, the line ends in "^C" alone.
    const std::string shown = NumberBeforeBreak(r.output);
    ASSERT_NE(shown, "-") << r.output;
    if (!shown.empty() && prefix > 0) {
      EXPECT_EQ(shown, std::to_string(Chain()[size_t(prefix) - 1]));
    }
  }
  if (!HasFailure()) {
    RecordFigure("loads", "walk of a 200 000-message chain interrupted by SIGINT, SIGTERM, SIGHUP",
                 std::to_string(interrupted) + " walks broken off (seed " + std::to_string(seed) +
                     ", one by two signals at once); exit code 255, the changed headers a prefix"
                     " of the chain, lock free");
  }
}

TEST_F(InterruptTest, BreakWhileWaitingForTheLockChangesNothing) {
  // The break is acted on at the first console operation after the lock is taken: the program
  // ends before it reads a header, and its exit procedures release the lock.
  LockHolder other_node(layout_->header, 0, 12);
  BackgroundTambix run({"P", "JOHN", "DOE"}, *dir_);
  ASSERT_TRUE(run.WaitForOutput("Found!\n\n"));
  run.Signal(SIGINT);
  other_node.Release();
  const ChildResult r = run.Finish();
  EXPECT_EQ(r.exit_code, 255) << r.output;
  EXPECT_THAT(r.output, ::testing::EndsWith("Found!\n\n^C\n"));
  EXPECT_EQ(r.errors,
            "tambix: interrupted: a break (Ctrl-C, SIGINT, SIGTERM or SIGHUP) ended the run; what "
            "was changed before it was written and every lock released; run tambix again to "
            "finish\n");
  EXPECT_TRUE(LockIsFree(layout_->header));
  EXPECT_THAT(ByteDifferences(*original_, ReadFileBytes(layout_->header), Options()), IsEmpty());
}

}  // namespace
}  // namespace tambix::testing
