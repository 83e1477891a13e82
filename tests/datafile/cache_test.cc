// The record cache, observed through the transfers it makes and their positions.
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "datafile/datafile_internal.h"
#include "fixture.h"

namespace tambix::testing {
namespace {

// 200 records of 100 bytes at offset 140: record n lies at 40 + 100 n.
class CacheTest : public RecordFileTest {
 protected:
  void SetUp() override {
    RecordFileTest::SetUp();
    path = OpenNew(f, "MAIL.HDR", 100, 140, 200);
    ClearCalls();
  }
  static int32_t At(int32_t n) { return 40 + 100 * n; }
  std::vector<uint8_t> Read(int32_t n) {
    std::vector<uint8_t> record(f.RecordSize);
    ReadRecord(f, n, record.data());
    return record;
  }
  // Changes record n (as read through the cache) and writes it back; returns the new bytes.
  std::vector<uint8_t> Change(int32_t n) {
    std::vector<uint8_t> record = Read(n);
    for (uint8_t& b : record) b = uint8_t(~b);
    WriteRecord(f, n, record.data());
    return record;
  }
  std::vector<uint8_t> OnDisk(int32_t n) {
    std::vector<uint8_t> bytes = ReadBytes(path);
    return std::vector<uint8_t>(bytes.begin() + At(n), bytes.begin() + At(n) + 100);
  }
  void ExpectTransfer(const FakeEnv::Call& call, int32_t position, uint32_t count) {
    EXPECT_EQ(call.position, position);
    EXPECT_EQ(call.count, count);
  }
  // HUGE.HDR: 20 records of 256 bytes at offset 652 in a sparse file that reaches on past 4 GiB
  // (to record 16777226); returns its path, or nothing where the file system cannot hold it.
  std::optional<std::string> WriteHugeFile() {
    const std::string big = folder.Path("HUGE.HDR");
    WriteRecordFile(big, 256, 652, 20);
    std::filesystem::resize_file(big, uintmax_t(652) + uintmax_t(16777226) * 256, huge_error);
    if (huge_error) return std::nullopt;
    return big;
  }
  std::error_code huge_error;  // why WriteHugeFile could not
  std::string path;
};

TEST_F(CacheTest, CapacityFromTheRequestAndTheHeap) {
  struct Case {
    int16_t request;
    uint16_t record_size;
    int32_t largest, free;
    int16_t capacity;
  };
  const int32_t ample = 4 << 20;
  const int32_t five = 5 * 105;  // five slots of 100-byte records
  for (Case c : {Case{15, 100, ample, ample, 15}, Case{4, 100, ample, ample, 0},
                 Case{0, 100, ample, ample, 0}, Case{-2, 100, ample, ample, 0},
                 Case{15, 100, ample, 17408 + five - 1, 0}, Case{15, 100, ample, 17408 + five, 5},
                 Case{15, 100, five - 1, ample, 0}, Case{15, 100, 6 * 105, ample, 6},
                 Case{15, 10000, ample, ample, 6}, Case{1000, 100, ample, ample, 619}}) {
    SCOPED_TRACE(std::to_string(c.request) + " " + std::to_string(c.record_size) + " " +
                 std::to_string(c.largest) + " " + std::to_string(c.free));
    f.RecordSize = c.record_size;
    env.heap = {c.largest, c.free};
    ASSERT_TRUE(LockDataFile(f, c.request));
    EXPECT_EQ(CacheCapacity(f), c.capacity);
    EXPECT_EQ(CacheCount(f), 0);
    EXPECT_EQ(f.Cache != nullptr, c.capacity > 0);  // its slots, records and index with it
    UnlockDataFile(f);
    EXPECT_EQ(CacheCapacity(f), 0);
    EXPECT_EQ(f.Cache, nullptr);
  }
  EXPECT_TRUE(env.calls.empty());
}

TEST_F(CacheTest, MissReadsAheadTenRecordsInOneTransfer) {
  ASSERT_TRUE(LockDataFile(f, 15));
  EXPECT_EQ(Read(1), RecordBytes(1, 100));
  ASSERT_EQ(Reads().size(), 1u);
  ExpectTransfer(Reads()[0], At(1), 1000);
  EXPECT_EQ(CacheCount(f), 10);
  for (int32_t n = 2; n <= 10; ++n) EXPECT_EQ(Read(n), RecordBytes(n, 100)) << n;
  EXPECT_EQ(Reads().size(), 1u);
  UnlockDataFile(f);
  EXPECT_TRUE(Writes().empty());
}

TEST_F(CacheTest, ReadAheadStopsAtTheEndOfTheFile) {
  ASSERT_TRUE(LockDataFile(f, 15));
  EXPECT_EQ(Read(199), RecordBytes(199, 100));
  EXPECT_EQ(Read(200), RecordBytes(200, 100));
  ASSERT_EQ(Reads().size(), 1u);
  ExpectTransfer(Reads()[0], At(199), 200);
  UnlockDataFile(f);
  ASSERT_TRUE(LockDataFile(f, 15));
  ClearCalls();
  EXPECT_EQ(Read(200), RecordBytes(200, 100));
  ASSERT_EQ(Reads().size(), 1u);
  ExpectTransfer(Reads()[0], At(200), 100);
  EXPECT_EQ(CacheCount(f), 1);
  UnlockDataFile(f);
}

TEST_F(CacheTest, ReadAheadIsBoundedByTheCacheAndTheLargestBlock) {
  ASSERT_TRUE(LockDataFile(f, 6));
  Read(1);
  ExpectTransfer(Reads().back(), At(1), 600);
  env.heap.largest_block = 3 * 101 + 100;  // room for three records and their flags
  Read(50);
  ExpectTransfer(Reads().back(), At(50), 300);
  env.heap.largest_block = 2 * 101 - 1;  // not even two: the record is read alone
  Read(80);
  ExpectTransfer(Reads().back(), At(80), 100);
  EXPECT_EQ(Reads().size(), 3u);
}

// Other record sizes, in a file at offset 12: three reads under a lock make two transfers.
struct RecordSizeCase {
  const char* what;
  uint16_t size;
  int32_t records;
  int32_t reads[3];      // record numbers, in the order read (the first two are checked)
  int32_t transfers[2];  // the positions of the two transfers
  uint32_t count;        // the bytes of each
};
void PrintTo(const RecordSizeCase& c, std::ostream* os) { *os << c.what; }

class RecordSizeTest : public CacheTest, public ::testing::WithParamInterface<RecordSizeCase> {};

TEST_P(RecordSizeTest, ReadAheadTakesWholeRecordsUpTo1024Bytes) {
  const RecordSizeCase& c = GetParam();
  OpenNew(g, "OTHER.DAT", c.size, 12, c.records);
  ClearCalls();
  ASSERT_TRUE(LockDataFile(g, 15));
  std::vector<uint8_t> record(c.size);
  ReadRecord(g, c.reads[0], record.data());
  EXPECT_EQ(record, RecordBytes(c.reads[0], c.size));
  ReadRecord(g, c.reads[1], record.data());
  EXPECT_EQ(record, RecordBytes(c.reads[1], c.size));
  ReadRecord(g, c.reads[2], record.data());
  ASSERT_EQ(Reads().size(), 2u);
  ExpectTransfer(Reads()[0], c.transfers[0], c.count);
  ExpectTransfer(Reads()[1], c.transfers[1], c.count);
  UnlockDataFile(g);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, RecordSizeTest,
    ::testing::Values(
        // Records larger than that are read one by one: 1, 2, then 1 again from the cache.
        RecordSizeCase{"large_records_one_by_one", 1000, 20, {1, 2, 1}, {12, 1012}, 1000},
        // Records 2 to 5, then 6 to 9.
        RecordSizeCase{"four_records_of_256", 256, 30, {2, 5, 6}, {12 + 256, 12 + 5 * 256}, 1024}),
    [](const auto& info) { return std::string(info.param.what); });

// The flush at the unlock, after records 1 to 10 were read (ten slots in use) and some of them
// changed: changes stay in the cache until then, and a run of consecutive changes leaves in one
// transfer when it continues a run, fits within half the slots in use and a run block of at
// least three records can be had.
struct FlushCase {
  const char* what;
  std::vector<int32_t> changed;
  int32_t largest_block;                                // the heap's, as the flush begins
  std::vector<std::pair<int32_t, uint32_t>> transfers;  // record, bytes
};

class FlushTest : public CacheTest, public ::testing::WithParamInterface<FlushCase> {};

TEST_P(FlushTest, ChangedRecordsLeaveAtTheUnlockInRuns) {
  const FlushCase& c = GetParam();
  ASSERT_TRUE(LockDataFile(f, 15));
  Read(1);
  std::map<int32_t, std::vector<uint8_t>> changed;
  for (int32_t n : c.changed) changed[n] = Change(n);
  for (const auto& [n, bytes] : changed) {
    EXPECT_EQ(Read(n), bytes) << n;
    EXPECT_EQ(OnDisk(n), RecordBytes(n, 100)) << n;
  }
  EXPECT_TRUE(Writes().empty());
  env.heap.largest_block = c.largest_block;
  UnlockDataFile(f);
  ASSERT_EQ(Writes().size(), c.transfers.size());
  for (size_t i = 0; i < c.transfers.size(); ++i) {
    ExpectTransfer(Writes()[i], At(c.transfers[i].first), c.transfers[i].second);
  }
  for (int32_t n = 1; n <= 10; ++n) {
    EXPECT_EQ(OnDisk(n), changed.contains(n) ? changed[n] : RecordBytes(n, 100)) << n;
  }
  EXPECT_EQ(Reads().size(), 1u);
}

constexpr int32_t kWholeHeap = 4 * 1024 * 1024;

INSTANTIATE_TEST_SUITE_P(
    Runs, FlushTest,
    ::testing::Values(
        FlushCase{"consecutive_in_one_transfer", {5, 6, 7}, kWholeHeap, {{5, 300}}},
        FlushCase{"apart_separately", {5, 9}, kWholeHeap, {{5, 100}, {9, 100}}},
        // Ten slots in use: a run looks at five of them.
        FlushCase{
            "run_within_half_the_slots", {3, 4, 5, 6, 7, 8}, kWholeHeap, {{3, 500}, {8, 100}}},
        // A run block of three records cannot be had.
        FlushCase{"no_room_for_three", {5, 6, 7}, 299, {{5, 100}, {6, 100}, {7, 100}}}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(CacheTest, FewSlotsInUseWriteOneByOne) {
  ASSERT_TRUE(LockDataFile(f, 15));
  Change(200);  // the last record: read alone, one slot
  std::vector<uint8_t> added = RecordBytes(201, 100);
  WriteRecord(f, 201, added.data());  // a new record is cached without reading the file
  EXPECT_EQ(CacheCount(f), 2);
  EXPECT_EQ(Reads().size(), 1u);
  EXPECT_TRUE(Writes().empty());
  UnlockDataFile(f);
  ASSERT_EQ(Writes().size(), 2u);
  ExpectTransfer(Writes()[0], At(200), 100);
  ExpectTransfer(Writes()[1], At(201), 100);
  EXPECT_EQ(OnDisk(201), added);
}

TEST_F(CacheTest, ReadAheadKeepsChangedRecordsThatAreAlreadyCached) {
  ASSERT_TRUE(LockDataFile(f, 15));
  Read(5);  // 5 to 14
  std::vector<uint8_t> seven = Change(7);
  Read(3);  // 3 to 12 from the file; 5 to 12 are already cached
  ExpectTransfer(Reads().back(), At(3), 1000);
  EXPECT_EQ(CacheCount(f), 12);
  EXPECT_EQ(Read(7), seven);
  EXPECT_EQ(Read(4), RecordBytes(4, 100));
  EXPECT_EQ(Reads().size(), 2u);
  UnlockDataFile(f);
  ASSERT_EQ(Writes().size(), 1u);
  ExpectTransfer(Writes()[0], At(7), 100);
}

// Records read ahead stay where the read-ahead put them until they are asked for: they must
// still be right after many later read-aheads, and after being changed and read back.
TEST_F(CacheTest, RecordsReadAheadLongAgoAreStillRightAndNotReadAgain) {
  OpenNew(g, "OTHER.DAT", 500, 12, 60);  // two records a read-ahead
  ASSERT_TRUE(LockDataFile(g, 60));
  ASSERT_GE(CacheCapacity(g), 40);
  std::vector<uint8_t> record(500);
  for (int32_t n = 1; n <= 39; n += 2) {  // 20 read-aheads: 1-2, 3-4, ..., 39-40
    ReadRecord(g, n, record.data());
    EXPECT_EQ(record, RecordBytes(n, 500)) << n;
  }
  ClearCalls();
  std::vector<uint8_t> changed = RecordBytes(4, 500);
  changed[0] ^= 0xFF;
  WriteRecord(g, 4, changed.data());
  for (int32_t n = 2; n <= 40; n += 2) {
    ReadRecord(g, n, record.data());
    EXPECT_EQ(record, n == 4 ? changed : RecordBytes(n, 500)) << n;
  }
  EXPECT_TRUE(Reads().empty());  // every one from the cache
  UnlockDataFile(g);
  EXPECT_EQ(ReadBytes(folder.Path("OTHER.DAT"))[12 + 3 * 500], changed[0]);
}

// A chain walked out of order: once 32 read-aheads in a row brought nothing but the missed
// record, a read-ahead makes the same transfer but takes one slot; a record it left in its area
// is found there without a transfer, and that find turns full read-aheads back on.
TEST_F(CacheTest, FruitlessReadAheadsKeepTheirTransfersButFillOneSlot) {
  ASSERT_TRUE(LockDataFile(f, 60));
  for (int32_t n = 199; n > 103; n -= 3) Read(n);  // 32 read-aheads, n + 1 and n + 2 unasked
  EXPECT_NE(FindCacheSlot(f, 107), 0);             // the last of them cached all it read
  ClearCalls();
  EXPECT_EQ(Read(103), RecordBytes(103, 100));
  ASSERT_EQ(Reads().size(), 1u);
  ExpectTransfer(Reads()[0], At(103), 1000);  // 103 to 112, as every read-ahead
  EXPECT_NE(FindCacheSlot(f, 103), 0);
  EXPECT_EQ(FindCacheSlot(f, 104), 0);
  EXPECT_EQ(FindCacheSlot(f, 105), 0);
  ClearCalls();
  EXPECT_EQ(Read(104), RecordBytes(104, 100));  // from the area
  EXPECT_TRUE(Reads().empty());
  EXPECT_NE(FindCacheSlot(f, 104), 0);
  std::vector<uint8_t> changed = Change(105);  // from the area too, then changed
  EXPECT_TRUE(Reads().empty());
  EXPECT_EQ(Read(105), changed);
  ClearCalls();
  Read(80);  // reading ahead paid: 80 to 89 fill slots again
  EXPECT_EQ(Reads().size(), 1u);
  EXPECT_NE(FindCacheSlot(f, 85), 0);
  UnlockDataFile(f);
  EXPECT_EQ(OnDisk(105), changed);
}

TEST_F(CacheTest, DirtyVictimIsWrittenBeforeItsSlotIsReused) {
  ASSERT_TRUE(LockDataFile(f, 5));
  Read(1);  // 1 to 5 fill all five slots
  ASSERT_EQ(CacheCount(f), 5);
  std::vector<uint8_t> one = Change(1);
  ClearCalls();
  Read(20);  // 20 to 24 take slots 1 to 5, oldest first
  // The read-ahead (within the size measured at the first miss), then the victim.
  ASSERT_EQ(env.calls.size(), 2u);
  EXPECT_EQ(env.calls[0].op, Op::kRead);
  ExpectTransfer(env.calls[0], At(20), 500);
  EXPECT_EQ(env.calls[1].op, Op::kWrite);
  ExpectTransfer(env.calls[1], At(1), 100);
  EXPECT_EQ(OnDisk(1), one);
  EXPECT_EQ(FindCacheSlot(f, 1), 0);
  EXPECT_EQ(FindCacheSlot(f, 24), 5);
  ClearCalls();
  UnlockDataFile(f);
  EXPECT_TRUE(Writes().empty());
}

TEST_F(CacheTest, ReadAheadMeasuresTheFileOncePerLockAndAgainWhenItWouldReachPastIt) {
  ASSERT_TRUE(LockDataFile(f, 15));
  Read(1);
  Read(50);
  Read(120);
  EXPECT_EQ(env.Count(Op::kFileSize), 1);  // 200 records known after the first miss
  // Another node adds five records; a read-ahead that would pass the known end measures again
  // and so reads the new records too.
  std::vector<uint8_t> bytes = ReadBytes(path);
  for (int32_t n = 201; n <= 205; ++n) {
    std::vector<uint8_t> record = RecordBytes(n, 100);
    bytes.insert(bytes.end(), record.begin(), record.end());
  }
  WriteBytes(path, bytes);
  ClearCalls();
  EXPECT_EQ(Read(195), RecordBytes(195, 100));
  EXPECT_EQ(env.Count(Op::kFileSize), 1);
  ASSERT_EQ(Reads().size(), 1u);
  ExpectTransfer(Reads()[0], At(195), 1000);  // 195 to 204
  EXPECT_EQ(Read(204), RecordBytes(204, 100));
  EXPECT_EQ(Reads().size(), 1u);
  UnlockDataFile(f);
  // A new lock knows nothing of the old one's measurement.
  ASSERT_TRUE(LockDataFile(f, 15));
  ClearCalls();
  Read(50);
  EXPECT_EQ(env.Count(Op::kFileSize), 1);
  UnlockDataFile(f);
}

// On a single-node host no region lock keeps another process from shortening the file between
// two read-aheads: a read-ahead that comes back short counts again and reads what is there,
// before any repair, retry or report.
TEST_F(CacheTest, AShortReadAheadCountsAgainAndReadsTheRecordsThatAreLeft) {
  ASSERT_TRUE(LockDataFile(f, 15));
  Read(1);                                     // 200 records known
  std::filesystem::resize_file(path, At(53));  // another process leaves records 1 to 52
  ClearCalls();
  EXPECT_EQ(Read(50), RecordBytes(50, 100));
  ASSERT_EQ(env.calls.size(), 3u);
  EXPECT_EQ(env.calls[0].op, Op::kRead);
  ExpectTransfer(env.calls[0], At(50), 1000);  // 50 to 59, as the count known under this lock said
  EXPECT_EQ(env.calls[1].op, Op::kFileSize);
  EXPECT_EQ(env.calls[2].op, Op::kRead);
  ExpectTransfer(env.calls[2], At(50), 300);  // 50 to 52
  EXPECT_EQ(Read(52), RecordBytes(52, 100));
  EXPECT_EQ(env.calls.size(), 3u);
  EXPECT_EQ(LastIoError, 0);
  EXPECT_EQ(env.output, "");

  // When the record asked for is gone as well, its own read repairs, retries and reports.
  std::filesystem::resize_file(path, At(41));  // records 1 to 40
  ClearCalls();
  EXPECT_EQ(HaltCode([&] { Read(41); }), 2);
  ASSERT_GE(env.calls.size(), 3u);
  ExpectTransfer(env.calls[0], At(41), 1000);  // 41 to 50, within the 52 records known then
  EXPECT_EQ(env.calls[1].op, Op::kFileSize);
  ExpectTransfer(env.calls[2], At(41), 100);
  EXPECT_EQ(env.output, "READ Error 100 on file " + path + "\n");
  EXPECT_EQ(LastIoError, dos::kShortRead);
}

// Record numbers whose 32-bit position would wrap onto another record (here 16777226 onto 10 in a
// sparse file of more than 4 GiB), or fall before the first record, name no record: nothing is
// read or written there, with or without a cache, and the program ends with the report of a
// record outside the file.
TEST_F(CacheTest, RecordsPastTheLastAddressablePositionAreNeitherReadNorWritten) {
  const std::optional<std::string> huge = WriteHugeFile();
  if (!huge) GTEST_SKIP() << "no sparse file of more than 4 GiB here: " << huge_error;
  const std::string& big = *huge;
  struct Case {
    int32_t n;
    bool write;
    bool locked;
  };
  const std::vector<uint8_t> mine(256, 0x5A);
  for (Case c : {Case{16777226, false, false}, Case{16777226, false, true},
                 Case{16777226, true, false}, Case{16777226, true, true},
                 Case{8388607, false, true}, Case{0, false, false}, Case{-1, true, true}}) {
    SCOPED_TRACE(std::to_string(c.n) + (c.write ? " written" : " read") +
                 (c.locked ? " under a lock" : ""));
    CloseDataFile(g);
    Open(g, big);
    if (c.locked) {
      ASSERT_TRUE(LockDataFile(g, 15));
    }
    ClearCalls();
    env.output.clear();
    env.errors.clear();
    std::vector<uint8_t> record = mine;
    const int code = HaltCode([&] {
      if (c.write) {
        WriteRecord(g, c.n, record.data());
      } else {
        ReadRecord(g, c.n, record.data());
      }
    });
    EXPECT_EQ(code, 2);
    UnlockDataFile(g);  // a write kept in the cache would reach the file here
    EXPECT_TRUE(Reads().empty());
    EXPECT_TRUE(Writes().empty());
    EXPECT_EQ(record, mine);
    EXPECT_EQ(env.output, std::string(c.write ? "WRITE Error 101" : "READ Error 100") +
                              " on file " + big + "\n");
    EXPECT_EQ(LastIoError, c.write ? dos::kShortWrite : dos::kShortRead);
    env.errors.clear();
    SayFailures(code);  // as the program ends: the file and the record it refused
    EXPECT_EQ(env.errors.rfind(
                  std::string("tambix: cannot ") + (c.write ? "write: " : "read: ") + big, 0),
              0u)
        << env.errors;
    EXPECT_NE(env.errors.find(": record " + std::to_string(c.n) + " was not "), std::string::npos)
        << env.errors;
  }
  std::vector<uint8_t> tenth(256);  // record 10, where the wrapped position falls
  std::ifstream in(big, std::ios::binary);
  in.seekg(652 + 9 * 256);
  in.read(reinterpret_cast<char*>(tenth.data()), std::streamsize(tenth.size()));
  EXPECT_EQ(tenth, RecordBytes(10, 256));
}

// The last record whose position fits is an ordinary record, at its exact position.
TEST_F(CacheTest, TheLastAddressableRecordIsReadAndWrittenWhereItLies) {
  const std::optional<std::string> huge = WriteHugeFile();
  if (!huge) GTEST_SKIP() << "no sparse file of more than 4 GiB here: " << huge_error;
  Open(g, *huge);
  const int32_t last = 8388606;
  const int64_t at = 652 + int64_t(last - 1) * 256;
  std::vector<uint8_t> record = RecordBytes(last, 256);
  ASSERT_TRUE(LockDataFile(g, 15));
  WriteRecord(g, last, record.data());
  UnlockDataFile(g);
  ASSERT_EQ(Writes().size(), 1u);
  EXPECT_EQ(Writes()[0].position, at);
  std::vector<uint8_t> back(256);
  ReadRecord(g, last, back.data());
  EXPECT_EQ(back, record);
}

TEST_F(CacheTest, DirtyVictimTakesTheRunThatFollowsIt) {
  ASSERT_TRUE(LockDataFile(f, 10));
  Read(1);  // 1 to 10: full
  std::vector<uint8_t> changed[3] = {Change(1), Change(2), Change(3)};
  ClearCalls();
  Read(50);  // 50 to 59 replace every slot; the first reuse writes 1 to 3 together
  ASSERT_EQ(Writes().size(), 1u);
  ExpectTransfer(Writes()[0], At(1), 300);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(OnDisk(1 + i), changed[i]);
  EXPECT_EQ(FindCacheSlot(f, 59), 10);
  UnlockDataFile(f);
  EXPECT_EQ(Writes().size(), 1u);
}

// A run that passes the last slot is put together apart from the records of the read-ahead
// whose reuse of a changed slot sends it out: both reach their places intact.
TEST_F(CacheTest, ARunPastTheLastSlotLeavesDuringAReadAheadAndBothStayIntact) {
  std::string other = folder.Path("MEMBERS.MBR");
  WriteRecordFile(other, 256, 12, 120);
  Open(g, other);
  auto at = [](int32_t n) { return 12 + (n - 1) * 256; };
  auto read = [&](int32_t n) {
    std::vector<uint8_t> record(256);
    ReadRecord(g, n, record.data());
    return record;
  };
  ASSERT_TRUE(LockDataFile(g, 10));  // ten slots, read-aheads of four records
  read(1);                           // 1 to 4 in slots 1 to 4
  read(5);                           // 5 to 8 in slots 5 to 8
  read(9);                           // 9, 10 in slots 9, 10; 11, 12 reuse slots 1, 2 (clean)
  std::vector<uint8_t> changed[4];
  for (int32_t n = 9; n <= 12; ++n) {
    changed[n - 9] = read(n);
    for (uint8_t& b : changed[n - 9]) b = uint8_t(~b);
    WriteRecord(g, n, changed[n - 9].data());
  }
  read(100);  // 100 to 103 reuse slots 3 to 6
  ClearCalls();
  read(110);  // 110 to 113: the reuse of slot 9 sends 9 to 12 (slots 9, 10, 1, 2) out first
  ASSERT_EQ(env.calls.size(), 2u);
  EXPECT_EQ(env.calls[0].op, Op::kRead);
  ExpectTransfer(env.calls[0], at(110), 1024);
  EXPECT_EQ(env.calls[1].op, Op::kWrite);
  ExpectTransfer(env.calls[1], at(9), 1024);
  std::vector<uint8_t> bytes = ReadBytes(other);
  for (int32_t n = 9; n <= 12; ++n) {
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + at(n), bytes.begin() + at(n) + 256),
              changed[n - 9])
        << n;
  }
  for (int32_t n = 110; n <= 113; ++n) EXPECT_EQ(read(n), RecordBytes(n, 256)) << n;
  EXPECT_EQ(read(100), RecordBytes(100, 256));
  EXPECT_EQ(env.calls.size(), 2u);  // all of them from the cache
  UnlockDataFile(g);
  EXPECT_EQ(env.calls.size(), 2u);  // nothing was left to write
}

TEST_F(CacheTest, WithoutALockEveryCallIsOneTransfer) {
  std::vector<uint8_t> record = Read(7);
  EXPECT_EQ(record, RecordBytes(7, 100));
  record[3] = 0x99;
  WriteRecord(f, 7, record.data());
  EXPECT_EQ(Read(7), record);
  ASSERT_EQ(env.calls.size(), 3u);
  ASSERT_EQ(Reads().size(), 2u);
  ASSERT_EQ(Writes().size(), 1u);
  ExpectTransfer(Reads()[0], At(7), 100);
  ExpectTransfer(Writes()[0], At(7), 100);
  EXPECT_EQ(OnDisk(7), record);
}

}  // namespace
}  // namespace tambix::testing
