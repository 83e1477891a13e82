// Record files: open and refusal, record addressing, counting, close of a locked file, commit.
#include <filesystem>

#include "fixture.h"
#include "program/diagnosis.h"
#include "program/runtime.h"

namespace tambix::testing {
namespace {

using DataFileTest = RecordFileTest;

// The open fails with the DOS code for a missing file and must not create it as a side effect. The
// calls are cleared after the open, so the empty list below speaks for the close alone.
TEST_F(DataFileTest, MissingFileIsNotOpenedAndCloseDoesNothing) {
  InitDataFile(f);
  AssignFile(f.File, folder.Path("NONE.DAT"));
  EXPECT_FALSE(OpenDataFile(f));
  EXPECT_EQ(LastIoError, dos::kFileNotFound);
  EXPECT_FALSE(f.IsOpen());
  EXPECT_FALSE(std::filesystem::exists(folder.Path("NONE.DAT")));
  ClearCalls();
  CloseDataFile(f);
  EXPECT_TRUE(env.calls.empty());
  // The close leaves the code of the failed open in place, so a caller can still read the cause
  // afterwards.
  EXPECT_EQ(LastIoError, dos::kFileNotFound);
}

TEST_F(DataFileTest, OpenTakesRecordSizeAndOffsetFromTheHeaderBlock) {
  std::string path = folder.Path("MAIL.HDR");
  WriteRecordFile(path, 100, 140, 3);
  InitDataFile(f);
  AssignFile(f.File, path);
  f.RecordSize = 7;  // values set before the open do not survive it
  f.DataOffset = 9999;
  ASSERT_TRUE(OpenDataFile(f));
  EXPECT_TRUE(f.IsOpen());
  EXPECT_EQ(LastIoError, 0);
  EXPECT_EQ(f.RecordSize, 100);
  EXPECT_EQ(f.DataOffset, 140);
  EXPECT_EQ(f.LockDepth, 0);
  std::vector<uint8_t> bytes = ReadBytes(path);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 12, f.Header.Bytes));
  // One read of 12 bytes at position 0 has to supply both values; a second read or a seek into the
  // records would break this expectation.
  ASSERT_EQ(env.Count(Op::kRead), 1);
  EXPECT_EQ(env.Calls(Op::kRead)[0].position, 0);
  EXPECT_EQ(env.Calls(Op::kRead)[0].count, 12u);
}

// Three unusable headers: a record size of 0, an offset of 4 that falls inside the 12-byte header
// block, and a negative offset. The refusal happens after the DOS open succeeded, so the handle
// has to be given back, which the count of one close checks.
TEST_F(DataFileTest, UnusableHeaderBlockIsRefusedAndTheFileClosed) {
  struct Case {
    uint16_t size;
    int32_t offset;
  };
  for (Case c : {Case{0, 140}, Case{100, 4}, Case{100, -1000}}) {
    SCOPED_TRACE(std::to_string(c.size) + "/" + std::to_string(c.offset));
    std::string path = folder.Path("BAD.DAT");
    // The file is first laid out with the valid offset 12; the four bytes at position 4 are then
    // overwritten, which puts the bad offset in the header block without building a file around
    // it.
    WriteRecordFile(path, c.size, 12, 0);
    std::vector<uint8_t> bytes = ReadBytes(path);
    PutI32(bytes.data() + 4, c.offset);
    WriteBytes(path, bytes);
    InitDataFile(f);
    AssignFile(f.File, path);
    ClearCalls();
    EXPECT_FALSE(OpenDataFile(f));
    EXPECT_EQ(LastIoError, dos::kInvalidData);
    EXPECT_FALSE(f.IsOpen());
    EXPECT_EQ(f.File.Mode, FileMode::kClosed);
    // This holds for the two cases with size 100 as well: a refused header leaves no record size
    // behind.
    EXPECT_EQ(f.RecordSize, 0);
    EXPECT_EQ(env.Count(Op::kClose), 1);
    EXPECT_EQ(RecordCount(f), 0);  // nothing is divided by a record size of 0
    EXPECT_EQ(ReadBytes(path), bytes);
  }
}

// The opener's rule is checked once, at open: a size outside it closes the file again with one
// screen line and one note in the opener's words, and leaves no DOS code behind.
TEST_F(DataFileTest, RecordSizeOutsideTheOpenersRuleIsRefusedAtOpen) {
  const RecordSizes rule{.smallest = 57,
                         .largest = 128,
                         .what = "cannot search the files",
                         .remedy = "try another host"};
  std::string path = folder.Path("RULE.DAT");
  // Both limits are inclusive, so the sizes tried are each limit and its neighbour outside: 56 and
  // 129 are refused, 57 and 128 accepted.
  for (uint16_t size : {uint16_t(56), uint16_t(57), uint16_t(128), uint16_t(129)}) {
    SCOPED_TRACE(size);
    const bool accepted = size == 57 || size == 128;
    WriteRecordFile(path, size, 24, 2);
    InitDataFile(f);
    AssignFile(f.File, path);
    ClearCalls();
    env.output.clear();
    env.errors.clear();
    EXPECT_EQ(OpenDataFile(f, rule), accepted);
    EXPECT_EQ(f.IsOpen(), accepted);
    EXPECT_EQ(LastIoError, 0);
    // Unlike an unusable header block, a size refused by the rule stays in the variable after the
    // close.
    EXPECT_EQ(f.RecordSize, size);
    if (accepted) {
      EXPECT_EQ(env.output, "");
      EXPECT_EQ(env.Count(Op::kClose), 0);
      CloseDataFile(f);
      continue;
    }
    EXPECT_EQ(env.Count(Op::kClose), 1);
    EXPECT_EQ(env.output, "Record size " + std::to_string(size) + " not supported on file " + path +
                              ": its records are " + std::to_string(size) +
                              " bytes long, this program handles 57 to 128.\n");
    // The screen line is already out at this point; the note with the opener's words reaches the
    // error output through this call.
    SayFailures(0);
    EXPECT_EQ(env.errors, "tambix: cannot search the files: " + path + ": its records are " +
                              std::to_string(size) +
                              " bytes long, this program handles 57 to 128; try another host\n");
  }
  // Without a rule every size the header block may give is taken.
  WriteRecordFile(path, UINT16_MAX, 24, 0);
  AssignFile(f.File, path);
  EXPECT_TRUE(OpenDataFile(f));
  CloseDataFile(f);
}

// Five bytes cannot fill the 12-byte block, so this is a failed read and not a refusal: the
// program halts with code 2 instead of the open returning false.
TEST_F(DataFileTest, HeaderBlockShorterThan12BytesEndsTheProgramWithReadError100) {
  std::string path = folder.Path("SHORT.DAT");
  WriteBytes(path, {1, 2, 3, 4, 5});
  InitDataFile(f);
  AssignFile(f.File, path);
  EXPECT_EQ(HaltCode([&] { OpenDataFile(f); }), 2);
  EXPECT_EQ(env.output, "READ Error 100 on file " + path + "\n");
  EXPECT_TRUE(f.IsOpen());  // so that an exit procedure closes it normally
  ClearCalls();
  CloseDataFile(f);
  EXPECT_EQ(env.Count(Op::kClose), 1);
  EXPECT_FALSE(f.IsOpen());
}

// The position is offset + (n - 1) * size, with records numbered from 1: 140 + 2 * 100 = 340. The
// last case, 12 + 32768 * 65535 = 2147450892, is close to the 32-bit limit, and the product needs
// more than 16-bit arithmetic. The two fields are enough; no file is opened.
TEST_F(DataFileTest, RecordPosition) {
  struct Case {
    uint16_t size;
    int32_t offset, n, position;
  };
  for (Case c : {Case{100, 140, 1, 140}, Case{100, 140, 3, 340}, Case{128, 12, 2, 140},
                 Case{65535, 12, 32769, 2147450892}}) {
    f.RecordSize = c.size;
    f.DataOffset = c.offset;
    EXPECT_EQ(RecordPosition(f, c.n), c.position) << c.size << " " << c.n;
  }
}

TEST_F(DataFileTest, RecordCountCountsWholeRecordsOnly) {
  struct Case {
    size_t file_size;
    int32_t count;
  };
  std::string path = folder.Path("COUNT.DAT");
  WriteRecordFile(path, 100, 140, 0);
  Open(f, path);
  // The count is (file size - offset) / record size, cut toward zero: 439 gives 299 / 100 = 2. A
  // file that ends before its first record gives -40 / 100 = 0 at 100 bytes but -120 / 100 = -1 at
  // 20 bytes, so callers can meet a negative count.
  for (Case c :
       {Case{140, 0}, Case{240, 1}, Case{390, 2}, Case{439, 2}, Case{100, 0}, Case{20, -1}}) {
    // The size changes while the file is open, so the count must come from the present size and
    // not from one remembered at open.
    std::filesystem::resize_file(path, c.file_size);
    EXPECT_EQ(RecordCount(f), c.count) << c.file_size;
  }
}

// Record positions are signed 32-bit: the last record is the last whose position fits, and the
// bytes of a larger file (sparse here) beyond it hold no record, so the count stops there.
TEST_F(DataFileTest, RecordsEndWhereTheirPositionsNoLongerFit32Bits) {
  struct Case {
    uint16_t size;
    int32_t offset;
    int64_t file_size;
    int32_t last;  // its position: offset + (last - 1) * size <= 2^31 - 1 < the next one's
  };
  const int64_t five_gib = int64_t(5) << 30;
  // For 256 bytes at 652, (2147483647 - 652) / 256 is 8388605 whole steps, plus one for the first
  // record: 8388606. The file sizes lie beyond that last record, so the limit decides the count
  // and not the end of the file.
  for (Case c : {Case{256, 652, five_gib, 8388606}, Case{128, 24, five_gib, 16777216},
                 Case{1, 12, five_gib, 2147483636}, Case{65535, 12, five_gib, 32769},
                 Case{100, 140, int64_t(3) << 30, 21474836}}) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes at " + std::to_string(c.offset));
    CloseDataFile(f);
    const std::string path = folder.Path("BIG.DAT");
    WriteRecordFile(path, c.size, c.offset, 2);
    std::error_code error;
    std::filesystem::resize_file(path, uintmax_t(c.file_size), error);
    if (error) GTEST_SKIP() << "no sparse file of " << c.file_size << " bytes here: " << error;
    Open(f, path);
    EXPECT_EQ(LastAddressableRecord(f), c.last);
    // Both sums are taken in 64 bits, because the second one is meant to exceed the 32-bit range.
    EXPECT_LE(int64_t(c.offset) + int64_t(c.last - 1) * c.size, INT32_MAX);
    EXPECT_GT(int64_t(c.offset) + int64_t(c.last) * c.size, INT32_MAX);
    EXPECT_EQ(RecordCount(f), c.last);
  }
  DataFile never_opened;
  EXPECT_EQ(LastAddressableRecord(never_opened), 0);  // no record size to divide by
}

TEST_F(DataFileTest, RecordCountEndsTheProgramWhenTheSizeQueryFails) {
  std::string path = folder.Path("COUNT.DAT");
  WriteRecordFile(path, 100, 140, 2);
  Open(f, path);
  env.fault = [](const FakeEnv::Call& c) -> std::optional<DosCode> {
    if (c.op == Op::kFileSize) return dos::kInvalidHandle;
    return std::nullopt;
  };
  // The halt code is the DOS code of the failed query itself, where a failed header read halts
  // with 2.
  EXPECT_EQ(HaltCode([&] { RecordCount(f); }), dos::kInvalidHandle);
}

TEST_F(DataFileTest, ClosingAFileLockedThreeDeepFlushesOnceAndUnlocksOnce) {
  std::string path = folder.Path("MAIL.HDR");
  WriteRecordFile(path, 100, 140, 20);
  Open(f, path);
  MultiNode = true;
  ASSERT_TRUE(LockDataFile(f, 15));
  ASSERT_TRUE(LockDataFile(f, 15));
  ASSERT_TRUE(LockDataFile(f, 15));
  std::vector<uint8_t> record(100);
  ReadRecord(f, 5, record.data());
  // The flipped byte makes the record differ from the one on disk, so the final comparison proves
  // that the write arrived.
  record[0] ^= 0xFF;
  WriteRecord(f, 5, record.data());
  ClearCalls();
  CloseDataFile(f);
  // The changed record was held back until now. It must be written while the region is still
  // locked, then one unlock ends all three levels, and the handle goes last. Record 5 lies at 140
  // + 4 * 100 = 540.
  ASSERT_EQ(env.calls.size(), 3u);
  EXPECT_EQ(env.calls[0].op, Op::kWrite);
  EXPECT_EQ(env.calls[0].position, 540);
  EXPECT_EQ(env.calls[1].op, Op::kUnlock);
  EXPECT_EQ(env.calls[2].op, Op::kClose);
  EXPECT_FALSE(f.IsOpen());
  EXPECT_EQ(f.LockDepth, 0);
  EXPECT_EQ(CacheCapacity(f), 0);
  EXPECT_EQ(f.Cache, nullptr);
  std::vector<uint8_t> bytes = ReadBytes(path);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 540, bytes.begin() + 640), record);
}

TEST_F(DataFileTest, CloseIgnoresAFailingClose) {
  std::string path = folder.Path("A.DAT");
  WriteRecordFile(path, 10, 12, 1);
  Open(f, path);
  int fd = f.File.Handle;
  env.fault = [](const FakeEnv::Call& c) -> std::optional<DosCode> {
    if (c.op == Op::kClose) return dos::kInvalidHandle;
    return std::nullopt;
  };
  CloseDataFile(f);
  EXPECT_FALSE(f.IsOpen());
  EXPECT_EQ(LastIoError, 0);
  env.fault = nullptr;
  EXPECT_EQ(CurrentEnv().Close(fd), dos::kOk);  // the staged failure left it open
}

TEST_F(DataFileTest, CommitUsesTheCommitServiceFrom330AndADuplicateBefore) {
  struct Case {
    DosVersionNumber version;
    int commits, duplicates, closes;
  };
  std::string path = folder.Path("SUBBOARD.SQX");
  WriteRecordFile(path, 10, 12, 1);
  Open(f, path);
  // 3.30 is the first version with the commit service. 7.10 has a smaller minor number than 3.30,
  // so it catches a comparison that does not put the major number first.
  for (Case c : {Case{{3, 30}, 1, 0, 0}, Case{{7, 10}, 1, 0, 0}, Case{{3, 10}, 0, 1, 1}}) {
    SCOPED_TRACE(c.version.minor);
    env.version = c.version;
    // The start-up step is repeated after the version changes, so that the choice of method
    // follows the new version.
    InitRecordFiles();
    ClearCalls();
    CommitFile(f.File);
    EXPECT_EQ(env.Count(Op::kCommit), c.commits);
    EXPECT_EQ(env.Count(Op::kDuplicate), c.duplicates);
    EXPECT_EQ(env.Count(Op::kClose), c.closes);
    if (c.closes == 1) {
      // The handle that is closed must be the duplicate; closing the file's own would leave the
      // variable open on a dead handle.
      EXPECT_NE(env.Calls(Op::kClose)[0].handle, f.File.Handle);
    }
  }
  // The file stays usable after the duplicate was closed.
  uint8_t byte;
  ReadBlock(f.File, &byte, 0, 1);
  EXPECT_EQ(LastIoError, 0);
}

TEST_F(DataFileTest, CommitFailuresAreIgnored) {
  std::string path = folder.Path("SUBBOARD.SQX");
  WriteRecordFile(path, 10, 12, 1);
  Open(f, path);
  env.fault = [](const FakeEnv::Call&) -> std::optional<DosCode> { return dos::kAccessDenied; };
  // One version on either side of 3.30, so that both ways of committing meet the failure.
  for (DosVersionNumber version : {DosVersionNumber{6, 22}, DosVersionNumber{3, 20}}) {
    env.version = version;
    InitRecordFiles();
    // The 2 is a marker: the staged failure has another code, and a commit that recorded its
    // result, good or bad, would replace the marker.
    LastIoError = 2;
    CommitFile(f.File);
    EXPECT_EQ(LastIoError, 2);
  }
  EXPECT_EQ(env.Count(Op::kCommit), 1);
  EXPECT_EQ(env.Count(Op::kDuplicate), 1);
  // The counts cover both passes. The duplicate was refused, so there is no second handle to
  // close, and the file's own must not be closed in its place.
  EXPECT_EQ(env.Count(Op::kClose), 0);
  env.fault = nullptr;
  LastIoError = 0;
}

}  // namespace
}  // namespace tambix::testing
