// Breaks during the record files' waits, on the staged clock of the double: the lock's retries,
// a transfer's retries and the pause of the exit diagnostics each end at the clock reading
// after the break, with exit code 255, however much of the wait is left. And the line that
// tells a sysop why the lock's retries take their time.
#include <gmock/gmock.h>

#include <string>

#include "console/console.h"
#include "fixture.h"
#include "program/runtime.h"
#include "timing/timing.h"

namespace tambix::testing {
namespace {

// The break arrives during this reading of the clock (a signal in the middle of a wait).
constexpr int kBreakAtReading = 30;

class BreakTest : public MultiNodeFileTest {
 protected:
  void SetUp() override {
    MultiNodeFileTest::SetUp();
    ClearCalls();
    env.on_clock_reading = [](int reading) {
      if (reading == kBreakAtReading) RequestBreak();
    };
  }
  void TearDown() override {
    env.on_clock_reading = nullptr;
    MultiNodeFileTest::TearDown();
    ResetConsole();
  }
  // Every clock reading after the one the break came in would be a wait that went on.
  void ExpectEndedAtTheNextReading() { EXPECT_EQ(env.clock_readings, kBreakAtReading + 1); }
};

TEST_F(BreakTest, ABreakEndsTheLockRetriesAtOnceAndNothingIsLocked) {
  env.fault = [](const FakeEnv::Call& c) -> std::optional<DosCode> {
    if (c.op == Op::kLock) return dos::kLockViolation;  // another node holds it throughout
    return std::nullopt;
  };
  const uint32_t pauses = PauseCalls;
  EXPECT_EQ(HaltCode([&] { LockDataFile(f, 15); }), 255);
  ExpectEndedAtTheNextReading();
  EXPECT_LT(PauseCalls - pauses, 46u);  // of the 46 pauses of the whole series
  EXPECT_GE(env.Count(Op::kLock), 2);
  EXPECT_EQ(f.LockDepth, 0);
  EXPECT_EQ(CacheCapacity(f), 0);
  EXPECT_EQ(env.output.find("LOCK Error"), std::string::npos) << env.output;
}

TEST_F(BreakTest, ABreakEndsATransfersRetriesAtOnce) {
  for (Op op : {Op::kRead, Op::kWrite}) {
    SCOPED_TRACE(op == Op::kRead ? "read" : "write");
    env.clock_readings = 0;
    ClearCalls();
    env.fault = [op](const FakeEnv::Call& c) -> std::optional<DosCode> {
      if (c.op == op) return dos::kAccessDenied;  // another node holds the file
      return std::nullopt;
    };
    uint8_t record[100] = {};
    EXPECT_EQ(HaltCode([&] {
                if (op == Op::kRead) {
                  ReadBlock(f.File, record, 140, 100);
                } else {
                  WriteBlock(f.File, record, 140, 100);
                }
              }),
              255);
    ExpectEndedAtTheNextReading();
    EXPECT_LT(env.Count(op), 121);  // of the 121 attempts of the whole series
    EXPECT_EQ(env.output.find("Error"), std::string::npos) << env.output;
    ResetConsole();
    ResetRuntime();
  }
}

// The READ report ends the run with 2; a break in the exit diagnostics' pause that follows it
// ends it with 255.
TEST_F(BreakTest, ABreakInThePauseAfterAReadReportEndsWith255) {
  for (bool broken : {false, true}) {
    SCOPED_TRACE(broken ? "break in the pause" : "no break");
    InitRecordFiles();
    env.clock_readings = 0;
    env.output.clear();
    // The READ report (a record past the file's end) and its diagnostics read no clock before
    // their pause, so the break comes at the pause's second reading.
    env.on_clock_reading = [broken](int reading) {
      if (broken && reading == 1) RequestBreak();
    };
    const int code = RunProgram([&] {
      uint8_t record[100];
      ReadRecord(f, 51, record);
    });
    EXPECT_EQ(code, broken ? 255 : 2);
    EXPECT_THAT(env.output, ::testing::StartsWith("READ Error 100 on file " + path + "\n"));
    if (broken) {
      EXPECT_EQ(env.clock_readings, 2);
    }
  }
}

// A sysop at a terminal and a script's log alike learn at the first refusal why nothing moves,
// once for the whole series. The line names the file as the host does and as Linux does.
TEST_F(BreakTest, TheLockWaitIsAnnouncedOnceOnATerminalAndInAPipe) {
  env.on_clock_reading = nullptr;
  const std::string folder_path = path.substr(0, path.rfind('/'));
  env.environment["TAMBIX_DRIVE_X"] = folder_path;
  DataFile mapped;
  OpenRecordFile(mapped, "X:\\MAIL.HDR");
  env.fault = [](const FakeEnv::Call& c) -> std::optional<DosCode> {
    if (c.op == Op::kLock) return dos::kLockViolation;
    return std::nullopt;
  };
  for (bool terminal : {true, false}) {
    SCOPED_TRACE(terminal ? "terminal" : "pipe");
    env.stderr_terminal = terminal;
    env.errors.clear();
    EXPECT_FALSE(LockDataFile(mapped, 15));
    EXPECT_EQ(env.errors, "tambix: X:\\MAIL.HDR (" + path +
                              ") is locked, held by another machine through the file server, or "
                              "by a process tambix may not see; trying again for up to 23 s "
                              "(Ctrl-C stops)\n");
  }
  env.fault = nullptr;
  CloseFile(mapped.File);
}

}  // namespace
}  // namespace tambix::testing
