// Positioned block transfers: retries while the file is held, the repair of a short read,
// the reports that end the program, and the plain transfer rules.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "console/console.h"
#include "fixture.h"
#include "program/runtime.h"
#include "timing/timing.h"

namespace tambix::testing {
namespace {

class BlockIoTest : public RecordFileTest {
 protected:
  void SetUp() override {
    RecordFileTest::SetUp();
    path = folder.Path("NODES.DAT");
    WriteRecordFile(path, 10, 20, 8);  // 100 bytes
    AssignFile(f.File, path);
    ASSERT_EQ(OpenFileShared(f.File), 0);
    ClearCalls();
  }
  FileVar& fv() { return f.File; }
  std::string path;
};

struct HeldCase {
  Op op;
  DosCode code;
  const char* word;
};

void PrintTo(const HeldCase& c, std::ostream* out) { *out << c.word << " code " << c.code; }

class BlockIoHeldTest : public BlockIoTest, public ::testing::WithParamInterface<HeldCase> {
 protected:
  void Transfer(std::vector<uint8_t>& buffer) {
    if (GetParam().op == Op::kRead) {
      ReadBlock(fv(), buffer.data(), 20, uint16_t(buffer.size()));
    } else {
      WriteBlock(fv(), buffer.data(), 20, uint16_t(buffer.size()));
    }
  }
};

TEST_P(BlockIoHeldTest, HeldOnEveryAttemptEndsAfter121AttemptsAndPauses) {
  env.fault = [p = GetParam()](const FakeEnv::Call& c) -> std::optional<DosCode> {
    if (c.op == p.op) return p.code;
    return std::nullopt;
  };
  std::vector<uint8_t> buffer(10);
  uint32_t pauses = PauseCalls;
  EXPECT_EQ(HaltCode([&] { Transfer(buffer); }), 2);
  EXPECT_EQ(env.Count(GetParam().op), 121);
  EXPECT_EQ(PauseCalls - pauses, 121u);
  EXPECT_EQ(LastIoError, GetParam().code);
  EXPECT_EQ(env.output, std::string(GetParam().word) + " Error " + std::to_string(GetParam().code) +
                            " on file " + path + "\n");
}

TEST_P(BlockIoHeldTest, TwoRefusalsThenSuccessReturnAfterTwoPauses) {
  int refusals = 2;
  env.fault = [&, p = GetParam()](const FakeEnv::Call& c) -> std::optional<DosCode> {
    if (c.op == p.op && refusals > 0) {
      --refusals;
      return p.code;
    }
    return std::nullopt;
  };
  std::vector<uint8_t> buffer = RecordBytes(77, 10);
  uint32_t pauses = PauseCalls;
  Transfer(buffer);
  EXPECT_EQ(LastIoError, 0);
  EXPECT_EQ(env.Count(GetParam().op), 3);
  EXPECT_EQ(PauseCalls - pauses, 2u);
  EXPECT_EQ(env.output, "");
  std::vector<uint8_t> bytes = ReadBytes(path);
  std::vector<uint8_t> expected = GetParam().op == Op::kRead ? RecordBytes(1, 10) : buffer;
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 20, bytes.begin() + 30), expected);
  if (GetParam().op == Op::kRead) {
    EXPECT_EQ(buffer, RecordBytes(1, 10));
  }
}

INSTANTIATE_TEST_SUITE_P(Codes, BlockIoHeldTest,
                         ::testing::Values(HeldCase{Op::kRead, dos::kAccessDenied, "READ"},
                                           HeldCase{Op::kRead, dos::kLockViolation, "READ"},
                                           HeldCase{Op::kWrite, dos::kAccessDenied, "WRITE"},
                                           HeldCase{Op::kWrite, dos::kLockViolation, "WRITE"}));

TEST_F(BlockIoTest, OtherCodesEndTheProgramAtOnce) {
  for (DosCode code : {dos::kInvalidHandle, dos::kReadFault, dos::kShortWrite}) {
    SCOPED_TRACE(code);
    env.output.clear();
    env.fault = [code](const FakeEnv::Call& c) -> std::optional<DosCode> {
      if (c.op == Op::kWrite) return code;
      return std::nullopt;
    };
    uint8_t byte = 0;
    uint32_t pauses = PauseCalls;
    EXPECT_EQ(HaltCode([&] { WriteBlock(fv(), &byte, 5, 1); }), 2);
    EXPECT_EQ(PauseCalls, pauses);
    EXPECT_EQ(env.output, "WRITE Error " + std::to_string(code) + " on file " + path + "\n");
  }
  EXPECT_EQ(env.Count(Op::kWrite), 3);
}

// What the caller asks for on failure: kStop reports a held file at once, without waiting;
// kReturnShort hands a short read back untouched (nothing measured, nothing said) and still
// waits for a file that another node holds.
TEST_F(BlockIoTest, TheCallerSaysWhatAFailedTransferDoes) {
  uint8_t buffer[20];
  uint32_t pauses = PauseCalls;
  env.fault = [](const FakeEnv::Call& c) -> std::optional<DosCode> {
    if (c.op == Op::kRead || c.op == Op::kWrite) return dos::kLockViolation;
    return std::nullopt;
  };
  EXPECT_EQ(HaltCode([&] { ReadBlock(fv(), buffer, 20, 10, OnFailure::kStop); }), 2);
  EXPECT_EQ(HaltCode([&] { WriteBlock(fv(), buffer, 20, 10, OnFailure::kStop); }), 2);
  EXPECT_EQ(env.Count(Op::kRead) + env.Count(Op::kWrite), 2);
  EXPECT_EQ(PauseCalls, pauses);
  EXPECT_EQ(env.output,
            "READ Error 33 on file " + path + "\nWRITE Error 33 on file " + path + "\n");

  env.output.clear();
  ClearCalls();
  int refusals = 1;
  env.fault = [&refusals](const FakeEnv::Call& c) -> std::optional<DosCode> {
    if (c.op == Op::kRead && refusals-- > 0) return dos::kLockViolation;
    return std::nullopt;
  };
  EXPECT_FALSE(ReadBlock(fv(), buffer, 90, 20, OnFailure::kReturnShort));  // held, then short
  EXPECT_EQ(LastIoError, dos::kShortRead);
  EXPECT_EQ(env.Count(Op::kRead), 2);
  EXPECT_EQ(PauseCalls - pauses, 1u);
  EXPECT_EQ(env.Count(Op::kFileSize), 0);  // nothing repaired
  EXPECT_EQ(env.output, "");
  EXPECT_TRUE(ReadBlock(fv(), buffer, 80, 20, OnFailure::kReturnShort));
  EXPECT_EQ(LastIoError, 0);
}

TEST_F(BlockIoTest, ShortReadPastTheEndRepairsOnceRetriesOnceAndReports100) {
  std::vector<uint8_t> before = ReadBytes(path);
  std::vector<uint8_t> buffer(20);
  uint32_t pauses = PauseCalls;
  EXPECT_EQ(HaltCode([&] { ReadBlock(fv(), buffer.data(), 90, 20); }), 2);
  EXPECT_EQ(LastIoError, 100);
  EXPECT_EQ(env.output, "READ Error 100 on file " + path + "\n");
  EXPECT_EQ(PauseCalls, pauses);
  // One repair: a second handle on the same name, both sizes measured, the handle closed.
  ASSERT_EQ(env.Count(Op::kRead), 2);
  ASSERT_EQ(env.Count(Op::kOpen), 1);
  EXPECT_EQ(env.Calls(Op::kOpen)[0].name, path);
  EXPECT_EQ(env.Count(Op::kFileSize), 2);
  ASSERT_EQ(env.Count(Op::kClose), 1);
  EXPECT_NE(env.Calls(Op::kClose)[0].handle, fv().Handle);
  // The repair never writes.
  EXPECT_EQ(env.Count(Op::kWrite), 0);
  EXPECT_EQ(ReadBytes(path), before);
}

TEST_F(BlockIoTest, RepairWithoutASecondHandleStillEndsWithTheShortRead) {
  env.fault = [](const FakeEnv::Call& c) -> std::optional<DosCode> {
    if (c.op == Op::kOpen) return dos::kTooManyOpenFiles;
    return std::nullopt;
  };
  uint8_t buffer[20];
  EXPECT_EQ(HaltCode([&] { ReadBlock(fv(), buffer, 95, 20); }), 2);
  EXPECT_EQ(env.Count(Op::kRead), 2);
  EXPECT_EQ(env.Count(Op::kFileSize), 1);
  EXPECT_EQ(env.Count(Op::kClose), 0);
  EXPECT_EQ(env.output, "READ Error 100 on file " + path + "\n");
}

// A short read on a handle that lagged behind another node's growth of the file: the retry
// reads what the file holds at that moment, including a change the other node made after the
// growth, and nothing of the tail is written back over it.
TEST_F(BlockIoTest, RetryAfterRepairReadsTheCurrentTailAndWritesNothing) {
  bool first = true;
  env.fault = [&](const FakeEnv::Call& c) -> std::optional<DosCode> {
    if (c.op != Op::kRead || !first) return std::nullopt;
    first = false;
    // Meanwhile another node grows the file, then changes the new bytes once more.
    std::vector<uint8_t> bytes = ReadBytes(path);
    bytes.resize(130, 0x11);
    WriteBytes(path, bytes);
    std::fill(bytes.begin() + 100, bytes.end(), 0x22);
    WriteBytes(path, bytes);
    return dos::kShortRead;
  };
  std::vector<uint8_t> buffer(30);
  ReadBlock(fv(), buffer.data(), 100, 30);
  EXPECT_EQ(LastIoError, 0);
  EXPECT_EQ(buffer, std::vector<uint8_t>(30, 0x22));
  EXPECT_EQ(env.Count(Op::kRead), 2);
  EXPECT_EQ(env.Count(Op::kWrite), 0);
  EXPECT_EQ(env.output, "");
}

TEST_F(BlockIoTest, RepairEndsTheProgramWhenASizeQueryOrTheCloseFails) {
  struct Case {
    Op op;
    int nth;  // which call of that kind fails, from 1
  };
  for (Case c : {Case{Op::kFileSize, 1}, Case{Op::kFileSize, 2}, Case{Op::kClose, 1}}) {
    SCOPED_TRACE(int(c.op) * 10 + c.nth);
    int seen = 0;
    env.fault = [&](const FakeEnv::Call& call) -> std::optional<DosCode> {
      if (call.op == c.op && ++seen == c.nth) return dos::kGeneralFailure;
      return std::nullopt;
    };
    ClearCalls();
    uint8_t buffer[20];
    EXPECT_EQ(HaltCode([&] { ReadBlock(fv(), buffer, 95, 20); }), dos::kGeneralFailure);
    EXPECT_EQ(env.Count(Op::kRead), 1);  // no retry after a run-time error
    if (c.op == Op::kFileSize && c.nth == 2) {
      EXPECT_EQ(env.Count(Op::kClose), 1);  // the second handle is not left behind
    }
  }
}

TEST_F(BlockIoTest, ZeroByteTransfersChangeNothing) {
  uint8_t byte = 0x5A;
  ReadBlock(fv(), &byte, 500, 0);
  EXPECT_EQ(LastIoError, 0);
  WriteBlock(fv(), &byte, 50, 0);   // inside the file: no truncation
  WriteBlock(fv(), &byte, 500, 0);  // past the end: no growth
  EXPECT_EQ(LastIoError, 0);
  EXPECT_EQ(byte, 0x5A);
  EXPECT_EQ(env.Count(Op::kRead), 1);
  EXPECT_EQ(env.Count(Op::kWrite), 2);
  EXPECT_EQ(std::filesystem::file_size(path), 100u);
  EXPECT_EQ(env.output, "");
}

TEST_F(BlockIoTest, WritePastTheEndExtendsTheFile) {
  std::vector<uint8_t> record = RecordBytes(9, 10);
  WriteBlock(fv(), record.data(), 130, 10);
  EXPECT_EQ(LastIoError, 0);
  std::vector<uint8_t> bytes = ReadBytes(path);
  ASSERT_EQ(bytes.size(), 140u);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 100, bytes.begin() + 130),
            std::vector<uint8_t>(30, 0));
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 130, bytes.end()), record);
  std::vector<uint8_t> back(10);
  ReadBlock(fv(), back.data(), 130, 10);
  EXPECT_EQ(back, record);
  EXPECT_EQ(env.Calls(Op::kWrite)[0].position, 130);
}

}  // namespace
}  // namespace tambix::testing
