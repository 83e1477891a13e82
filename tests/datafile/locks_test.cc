// Region locks: levels, the cache they carry, real conflicting locks, the share reports and the
// DOS version test.
#include <chrono>

#include "console/console.h"
#include "fixture.h"
#include "program/runtime.h"
#include "support/child_lock.h"
#include "timing/timing.h"

namespace tambix::testing {
namespace {

class LockTest : public MultiNodeFileTest {
 protected:
  void SetUp() override {
    MultiNodeFileTest::SetUp();
    ClearCalls();
  }
  void TearDown() override {
    if (other >= 0) {
      EXPECT_EQ(RealEnv().Close(other), dos::kOk);
    }
    MultiNodeFileTest::TearDown();
  }
  // What another node sees when it tries the header lock through its own open of the file.
  DosCode OtherNodeTries() {
    if (other < 0 && !RealEnv().OpenShared(path, &other).ok()) return 0xFFFF;
    const DosCode code = RealEnv().LockRegion(other, LockMode::kExclusive, 0, 12).code;
    if (code == dos::kOk) {
      EXPECT_EQ(RealEnv().LockRegion(other, LockMode::kUnlock, 0, 12), dos::kOk);
    }
    return code;
  }
  std::string LockReport(DosCode code) {
    return "LOCK Error " + std::to_string(code) + " on file " + path + "\n";
  }
  int other = -1;
};

TEST_F(LockTest, SingleNodeCountsLevelsWithoutLockCalls) {
  MultiNode = false;
  ASSERT_TRUE(LockDataFile(f, 15));
  EXPECT_EQ(f.LockDepth, 1);
  EXPECT_EQ(CacheCapacity(f), 15);
  EXPECT_EQ(OtherNodeTries(), 0);
  UnlockDataFile(f);
  EXPECT_EQ(f.LockDepth, 0);
  EXPECT_EQ(CacheCapacity(f), 0);
  EXPECT_EQ(env.Count(Op::kLock) + env.Count(Op::kUnlock), 0);
}

TEST_F(LockTest, LevelsCountAndOnlyTheLastReleasesTheRegionAndTheCache) {
  ASSERT_TRUE(LockDataFile(f, 15));
  EXPECT_EQ(OtherNodeTries(), dos::kLockViolation);
  ASSERT_TRUE(LockDataFile(f, 7));  // the second request leaves the cache as it is
  EXPECT_EQ(f.LockDepth, 2);
  EXPECT_EQ(CacheCapacity(f), 15);
  ASSERT_EQ(env.Count(Op::kLock), 1);
  EXPECT_EQ(env.Calls(Op::kLock)[0].position, 0);
  EXPECT_EQ(env.Calls(Op::kLock)[0].count, 12u);
  std::vector<uint8_t> record = RecordBytes(99, 100);
  WriteRecord(f, 3, record.data());
  UnlockDataFile(f);
  EXPECT_EQ(f.LockDepth, 1);
  EXPECT_EQ(CacheCapacity(f), 15);
  EXPECT_EQ(env.Count(Op::kUnlock), 0);
  EXPECT_EQ(env.Count(Op::kWrite), 0);
  EXPECT_EQ(OtherNodeTries(), dos::kLockViolation);
  ClearCalls();
  UnlockDataFile(f);
  EXPECT_EQ(f.LockDepth, 0);
  EXPECT_EQ(CacheCapacity(f), 0);
  ASSERT_EQ(env.calls.size(), 2u);  // the cache is written while the region is still held
  EXPECT_EQ(env.calls[0].op, Op::kWrite);
  EXPECT_EQ(env.calls[1].op, Op::kUnlock);
  EXPECT_EQ(OtherNodeTries(), 0);
  EXPECT_EQ(env.output, "");
}

TEST_F(LockTest, UnlockOfAnUnlockedFileIsSilent) {
  UnlockDataFile(f);
  EXPECT_EQ(f.LockDepth, 0);
  EXPECT_TRUE(env.calls.empty());
  EXPECT_EQ(env.output, "");
}

TEST_F(LockTest, RegionHeldByAnotherOpenGivesOneLockReportAndFalse) {
  ASSERT_EQ(RealEnv().OpenShared(path, &other), dos::kOk);
  ASSERT_EQ(RealEnv().LockRegion(other, LockMode::kExclusive, 0, 12), dos::kOk);
  uint32_t pauses = PauseCalls;
  EXPECT_FALSE(LockDataFile(f, 15));
  EXPECT_EQ(env.Count(Op::kLock), 46);
  EXPECT_EQ(PauseCalls - pauses, 46u);
  EXPECT_EQ(env.output, LockReport(dos::kLockViolation));
  EXPECT_EQ(f.LockDepth, 0);
  EXPECT_EQ(CacheCapacity(f), 0);
  UnlockDataFile(f);  // after a failed lock: nothing
  EXPECT_EQ(env.Count(Op::kUnlock), 0);
  // Once the other node lets go, the lock is had at the first attempt.
  ASSERT_EQ(RealEnv().LockRegion(other, LockMode::kUnlock, 0, 12), dos::kOk);
  ClearCalls();
  EXPECT_TRUE(LockDataFile(f, 15));
  EXPECT_EQ(env.Count(Op::kLock), 1);
  UnlockDataFile(f);
}

// Without LockWaits a held region is tried once: the same report, no pause. Its unlock still
// gets every retry.
TEST_F(LockTest, WithoutLockWaitsAHeldRegionIsTriedOnceAndAnUnlockStillRetries) {
  LockWaits = false;
  ChildLock other_node(path);
  ASSERT_TRUE(other_node.held());
  const uint32_t pauses = PauseCalls;
  EXPECT_FALSE(LockDataFile(f, 15));
  EXPECT_EQ(env.Count(Op::kLock), 1);
  EXPECT_EQ(PauseCalls, pauses);
  EXPECT_EQ(env.output, LockReport(dos::kLockViolation));
  EXPECT_EQ(f.LockDepth, 0);

  other_node.Release();
  ASSERT_TRUE(LockDataFile(f, 15));
  env.output.clear();
  env.fault = [](const FakeEnv::Call& c) -> std::optional<DosCode> {
    if (c.op == Op::kUnlock) return dos::kLockViolation;
    return std::nullopt;
  };
  UnlockDataFile(f);
  EXPECT_EQ(env.Count(Op::kUnlock), 46);
  EXPECT_EQ(env.output, "UNLOCK Error 33 on file " + path + "\n");
}

// Another program's classic POSIX record lock on the header block is honoured as well.
TEST_F(LockTest, PosixLockOfAnotherProcessIsHonoured) {
  ChildLock other_node(path);  // a POSIX write lock on bytes 0 to 11
  ASSERT_TRUE(other_node.held());
  EXPECT_FALSE(LockDataFile(f, 15));
  EXPECT_EQ(env.output, LockReport(dos::kLockViolation));
  other_node.Release();
  EXPECT_TRUE(LockDataFile(f, 15));
  UnlockDataFile(f);
}

// The second handle that the repair of a short read opens and closes must not drop this
// handle's region lock.
TEST_F(LockTest, RepairOfAShortReadKeepsTheRegionLock) {
  ASSERT_TRUE(LockDataFile(f, 0));
  uint8_t buffer[100];
  EXPECT_EQ(HaltCode([&] { ReadBlock(f.File, buffer, 6000, 100); }), 2);
  EXPECT_EQ(env.Count(Op::kOpen), 1);
  EXPECT_EQ(OtherNodeTries(), dos::kLockViolation);
  UnlockDataFile(f);
  EXPECT_EQ(OtherNodeTries(), 0);
}

TEST_F(LockTest, FailedUnlockIsReportedAndTheFileCountsAsUnlocked) {
  ASSERT_TRUE(LockDataFile(f, 15));
  env.fault = [](const FakeEnv::Call& c) -> std::optional<DosCode> {
    if (c.op == Op::kUnlock) return dos::kLockViolation;
    return std::nullopt;
  };
  UnlockDataFile(f);
  EXPECT_EQ(env.Count(Op::kUnlock), 46);
  EXPECT_EQ(env.output, "UNLOCK Error 33 on file " + path + "\n");
  EXPECT_EQ(f.LockDepth, 0);
  EXPECT_EQ(CacheCapacity(f), 0);
}

struct ShareCase {
  DosCode code;
  const char* text;
};

void PrintTo(const ShareCase& c, std::ostream* out) { *out << "code " << c.code; }

class ShareErrorTest : public LockTest, public ::testing::WithParamInterface<ShareCase> {};

TEST_P(ShareErrorTest, EndsTheProgramAfterAnEmptyLineAndTheText) {
  env.fault = [code = GetParam().code](const FakeEnv::Call& c) -> std::optional<DosCode> {
    if (c.op == Op::kLock) return code;
    return std::nullopt;
  };
  EXPECT_EQ(HaltCode([&] { LockDataFile(f, 15); }), 2);
  EXPECT_EQ(env.Count(Op::kLock), 1);
  // append, not "\n" + string: GCC 12 at -O3 warns falsely (-Wrestrict) on a literal plus a
  // temporary string.
  EXPECT_EQ(env.output, std::string("\n").append(GetParam().text).append("\n"));
  EXPECT_EQ(f.LockDepth, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, ShareErrorTest,
    ::testing::Values(ShareCase{1, "Share not detected.  Load SHARE.EXE or equivalent."},
                      ShareCase{6, "Invalid file handle"}, ShareCase{36, "SHARE buffer overflow"}));

TEST_F(LockTest, ShareErrorFinishesAHalfWrittenLine) {
  env.fault = [](const FakeEnv::Call& c) -> std::optional<DosCode> {
    if (c.op == Op::kLock) return dos::kInvalidFunction;
    return std::nullopt;
  };
  Write("Protecting");
  EXPECT_EQ(HaltCode([&] { LockDataFile(f, 15); }), 2);
  ConsoleFinish();
  EXPECT_EQ(env.output, "Protecting\nShare not detected.  Load SHARE.EXE or equivalent.\n");
}

TEST_F(LockTest, OtherShareCodesAreSilent) {
  ReportShareError(dos::kLockViolation);
  ReportShareError(dos::kAccessDenied);
  ReportShareError(0);
  EXPECT_EQ(env.output, "");
}

TEST_F(LockTest, OldDosEndsAMultinodeLockButNotASingleNodeOne) {
  env.version = {3, 10};
  InitRecordFiles();
  MultiNode = false;
  ASSERT_TRUE(LockDataFile(f, 15));
  UnlockDataFile(f);
  EXPECT_EQ(env.output, "");
  MultiNode = true;
  EXPECT_EQ(HaltCode([&] { LockDataFile(f, 15); }), 2);
  EXPECT_EQ(env.output, "DOS 3.3 or higher is required for running multinode systems.\n");
  EXPECT_EQ(env.Count(Op::kLock), 0);
  EXPECT_EQ(f.LockDepth, 0);
}

// The full wait on the real clock, in the kernel: about 23 seconds (46 pauses of 9 ticks), with
// no pause of the clocks and no more than a few lock calls; a lock held for a while is handed
// over the moment it is released, well before the next of the 9-tick retries.
TEST(LockRealTime, HeldRegionIsGivenUpAfterTheFullWaitAndTakenTheMomentItIsFree) {
  ResetRuntime();
  ResetConsole();
  TempFolder folder;
  std::string path = folder.Path("MAIL.HDR");
  WriteRecordFile(path, 100, 140, 1);
  TimingMethod = kBiosTicks;
  DataFile f;
  ASSERT_NO_FATAL_FAILURE(OpenOnMultiNodeHost(f, path));
  {
    ChildLock other(path, 0, 12, LockKind::kDescription);
    ASSERT_TRUE(other.held());
    const uint32_t pauses = PauseCalls;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(LockDataFile(f, 15));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(PauseCalls, pauses);
    EXPECT_GE(waited, std::chrono::milliseconds(46 * 494));
    EXPECT_LT(waited, std::chrono::seconds(30));
    EXPECT_GE(f.Cost.waited_ms, 46 * 494);
    EXPECT_EQ(f.Cost.taken, 0);
  }
  // A holder that lets go 700 ms after it took the lock: the wait ends with the release, not at
  // a retry 494 ms apart (the second retry would come at 988 ms).
  ChildLock brief(path, 0, 12, LockKind::kDescription, false, 700);
  ASSERT_TRUE(brief.held());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(LockDataFile(f, 15));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_LT(waited, std::chrono::milliseconds(950));
  EXPECT_EQ(f.Cost.taken, 1);
  UnlockDataFile(f);
  CloseDataFile(f);
  MultiNode = false;
}

// A file opened read-only takes a shared (read) lock, one opened for reading and writing an
// exclusive one. The kernel sees the difference: beside the read lock another process may take
// a read lock, but no write lock; beside the write lock neither.
TEST_F(LockTest, AReadOnlyFileTakesAReadLockThatKeepsOnlyWritersOut) {
  DataFile reader;
  ASSERT_EQ(OpenFileReadOnly(reader.File, path), 0);
  for (DataFile* file : {&reader, &f}) {
    const bool shared = file == &reader;
    SCOPED_TRACE(shared ? "read-only" : "read and write");
    ClearCalls();
    ASSERT_TRUE(LockDataFile(*file, 15));
    ASSERT_EQ(env.Count(Op::kLock), 1);
    EXPECT_EQ(env.Calls(Op::kLock)[0].mode, shared ? LockMode::kShared : LockMode::kExclusive);
    for (LockKind kind : {LockKind::kPosix, LockKind::kDescription}) {
      EXPECT_EQ(ChildTriesLock(path, kind, 0, 12), LockTry::kRefused);
      EXPECT_EQ(ChildTriesLock(path, kind, 0, 12, F_RDLCK),
                shared ? LockTry::kGranted : LockTry::kRefused);
    }
    UnlockDataFile(*file);
    EXPECT_EQ(ChildTriesLock(path, LockKind::kPosix, 0, 12), LockTry::kGranted);
  }
  CloseFile(reader.File);
}

// Another process's write lock keeps the read lock out; its read lock does not.
TEST_F(LockTest, AReadLockWaitsForAWriterButNotForAReader) {
  LockWaits = false;
  DataFile reader;
  ASSERT_EQ(OpenFileReadOnly(reader.File, path), 0);
  {
    ChildLock reading(path, 0, 12, LockKind::kDescription, false, -1, F_RDLCK);
    ASSERT_TRUE(reading.held());
    ASSERT_TRUE(LockDataFile(reader, 15));
    UnlockDataFile(reader);
  }
  ChildLock writing(path, 0, 12, LockKind::kDescription);
  ASSERT_TRUE(writing.held());
  EXPECT_FALSE(LockDataFile(reader, 15));
  EXPECT_EQ(env.output, LockReport(dos::kLockViolation));
  SayFailures(75);
  EXPECT_EQ(env.errors, "tambix: cannot lock: " + path +
                            ": lock violation (code 33, EAGAIN): the lock is held by process " +
                            std::to_string(writing.pid()) +
                            " (test_datafile); nothing was changed; run tambix again when it is "
                            "released\n");
  CloseFile(reader.File);
}

struct HolderCase {
  const char* name;
  LockHolder holder;
  const char* phrase;
};

class LockHolderTest : public LockTest, public ::testing::WithParamInterface<HolderCase> {};

// The holder the port finds is named in the wait notice (on a terminal and in a pipe alike, as
// the retries begin) and in the LOCK line; a server is named for what it stands for only where
// its owner fits. The holder is looked for once for each line, not at every retry.
TEST_P(LockHolderTest, TheNoticeAndTheLockLineNameTheHolder) {
  const HolderCase& c = GetParam();
  env.lock_holder = c.holder;
  env.fault = [](const FakeEnv::Call& call) -> std::optional<DosCode> {
    if (call.op == Op::kLock) return dos::kLockViolation;
    return std::nullopt;
  };
  for (bool terminal : {true, false}) {
    SCOPED_TRACE(terminal ? "terminal" : "pipe");
    env.stderr_terminal = terminal;
    env.errors.clear();
    env.holder_questions.clear();
    EXPECT_FALSE(LockDataFile(f, 15));
    EXPECT_EQ(env.holder_questions, std::vector<LockMode>(2, LockMode::kExclusive));
    SayFailures(75);
    const std::string notice = "tambix: " + path + " is locked, " + c.phrase +
                               "; trying again for up to 23 s (Ctrl-C stops)\n";
    const std::string line = "tambix: cannot lock: " + path +
                             ": lock violation (code 33): the lock is " + c.phrase +
                             "; nothing was changed; run tambix again when it is released\n";
    EXPECT_EQ(env.errors, notice + line);
  }
  env.fault = nullptr;
}

INSTANTIATE_TEST_SUITE_P(
    Holders, LockHolderTest,
    ::testing::Values(HolderCase{"Emulator", {4242, "dosbox"}, "held by process 4242 (dosbox)"},
                      HolderCase{"Wineserver",
                                 {77, "wineserver", 1000, true},
                                 "held by process 77 (wineserver: a Windows program under Wine)"},
                      HolderCase{"Wineserver64",
                                 {78, "wineserver64", 1000, true},
                                 "held by process 78 (wineserver: a Windows program under Wine)"},
                      HolderCase{"WineserverOfAnotherUser",
                                 {78, "wineserver", 65534, false},
                                 "held by process 78 (wineserver)"},
                      HolderCase{"Samba",
                                 {79, "smbd", 0, false},
                                 "held by process 79 (smbd: a client of this Samba server)"},
                      HolderCase{"SambaChild",
                                 {80, "smbd[127.0.0.1]", 0, false},
                                 "held by process 80 (smbd: a client of this Samba server)"},
                      HolderCase{"SambaOfAUser",
                                 {80, "smbd[127.0.0.1]", 65534, true},
                                 "held by process 80 (smbd[127.0.0.1])"},
                      HolderCase{"Ganesha",
                                 {81, "ganesha.nfsd", 0, false},
                                 "held by process 81 (ganesha.nfsd: a client of this NFS server)"},
                      HolderCase{"GaneshaOfAUser",
                                 {81, "ganesha.nfsd", 1000, true},
                                 "held by process 81 (ganesha.nfsd)"},
                      HolderCase{
                          "NotToBeSeen",
                          {0, ""},
                          "held by another machine through the file server, or by a process tambix "
                          "may not see"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tambix::testing
