// The configuration record, the record files' header block, DOS time stamps, the folder and
// file helpers and the chain builders, checked by decoding the bytes independently.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <set>
#include <stdexcept>

#include "decode.h"
#include "support/host_writer.h"

namespace tambix::testing {
namespace {

// Reads a string stored as a length byte at offset at, followed by that many characters. Only the
// length byte is bounds-checked, by b.at(); the caller must know that the text itself lies inside
// the buffer.
std::string LengthString(const Bytes& b, size_t at) {
  return std::string(b.begin() + at + 1, b.begin() + at + 1 + b.at(at));
}

TEST(ConfigBytes, FieldsAtTheirOffsetsAndPatternEverywhereElse) {
  ConfigSpec plan{.node_number = 3,
                  .node_count = -2,
                  .version = 201,
                  .data_path = "C:\\BBS\\DATA\\",
                  .chat_path = "/srv/chat/",
                  .timing_method = 2,
                  .text_color = 0x9E};
  Bytes bytes = ConfigBytes(plan);
  ASSERT_EQ(bytes.size(), 6858u);
  EXPECT_EQ(Le(bytes, 57, 2), 3u);
  // -2 in two bytes is 0x10000 - 2, which reads back as 0xFFFE.
  EXPECT_EQ(Le(bytes, 59, 2), 0xFFFEu);
  EXPECT_EQ(Le(bytes, 61, 2), 201u);
  EXPECT_EQ(LengthString(bytes, 155), "C:\\BBS\\DATA\\");
  EXPECT_EQ(LengthString(bytes, 201), "/srv/chat/");
  EXPECT_EQ(bytes[816], 2);
  EXPECT_EQ(bytes[2147], 0x9E);
  // Offsets that belong to a field and so need not match the pattern. The loops below add each
  // path's length byte and text: 12 characters make 155 to 167, 10 make 201 to 211. With the 8
  // offsets listed here that is 32, which leaves 6826 pattern bytes. Bytes after a path's text are
  // not listed, so they must still hold the pattern.
  std::set<size_t> fields = {57, 58, 59, 60, 61, 62, 816, 2147};
  for (size_t i = 155; i <= 155 + 12; ++i) fields.insert(i);
  for (size_t i = 201; i <= 201 + 10; ++i) fields.insert(i);
  int pattern_bytes = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (fields.count(i)) continue;
    // ASSERT stops at the first mismatch; a shifted layout would otherwise report thousands of
    // lines.
    ASSERT_EQ(bytes[i], PatternByte(0, uint32_t(i))) << "offset " << i;
    ++pattern_bytes;
  }
  EXPECT_EQ(pattern_bytes, 6858 - int(fields.size()));
}

TEST(ConfigBytes, DamagedSizesAndPathLimits) {
  EXPECT_EQ(ConfigBytes({.size = 6857}).size(), 6857u);
  EXPECT_EQ(ConfigBytes({.size = 6859}).size(), 6859u);
  Bytes tiny = ConfigBytes({.size = 60});  // fields past the end are left out
  EXPECT_EQ(tiny.size(), 60u);
  // At 60 bytes the node number at 57 and 58 still fits. The node count would need 59 and 60, so
  // it is dropped whole and offset 59 keeps its pattern byte.
  EXPECT_EQ(Le(tiny, 57, 2), 1u);
  EXPECT_EQ(tiny[59], PatternByte(0, 59));
  std::string path45(45, 'p');
  // The length byte at 155 and 45 characters fill everything up to 200. One more character would
  // run into the chat path's length byte at 201.
  EXPECT_EQ(LengthString(ConfigBytes({.data_path = path45}), 155), path45);
  EXPECT_THROW(ConfigBytes({.data_path = path45 + "p"}), std::runtime_error);
  // No data path: a zero length byte.
  EXPECT_EQ(ConfigBytes({}).at(155), 0);
}

TEST(DataFileHeaderBytes, SizeAndOffsetBetweenPatternBytes) {
  Bytes header = DataFileHeaderBytes(0xBEEF, -5);
  ASSERT_EQ(header.size(), 12u);
  EXPECT_EQ(Le(header, 2, 2), 0xBEEFu);
  EXPECT_EQ(Le(header, 4, 4), uint32_t(-5));
  // Offsets 2 to 7 hold the two fields; these six are what remains of the 12 bytes.
  for (uint32_t i : {0u, 1u, 8u, 9u, 10u, 11u}) EXPECT_EQ(header[i], PatternByte(0, i));
}

TEST(PatternByte, TellsRecordsAndOffsetsApart) {
  // A record copied into another slot, or shifted by a few bytes, must not look intact.
  for (int32_t record = 0; record < 4; ++record) {
    Bytes a, b, shifted;
    for (uint32_t i = 0; i < 256; ++i) {
      a.push_back(PatternByte(record, i));
      b.push_back(PatternByte(record + 1, i));
      shifted.push_back(PatternByte(record, i + 1));
    }
    EXPECT_NE(a, b);
    EXPECT_NE(a, shifted);
    // A constant or quickly repeating pattern would hide a misplaced byte, so many different
    // values are needed.
    EXPECT_GT(std::set<uint8_t>(a.begin(), a.end()).size(), 100u);
  }
}

struct LocalTime {
  int year, month, day, hour, minute, second;
};

LocalTime MtimeOf(const std::string& path) {
  struct stat st;
  // EXPECT and not ASSERT, because gtest's fatal checks work only in functions that return void.
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  std::tm tm{};
  localtime_r(&st.st_mtime, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

// Gives each test a temporary folder of its own. TearDown also runs after a failed ASSERT, so the
// folder is removed then too.
class FolderTest : public ::testing::Test {
 protected:
  void TearDown() override { RemoveTree(dir_); }
  std::string dir_ = MakeTempDir("hw");
};

TEST_F(FolderTest, DosTimeStampsAreLocalTimeInTwoSecondSteps) {
  // The year counts from 1980, so 2024 gives 44. Seconds are stored halved: 59 becomes 29, and the
  // odd second is lost.
  EXPECT_EQ(DosPackedTime(2024, 2, 29, 13, 45, 59),
            uint32_t(44) << 25 | 2u << 21 | 29u << 16 | 13u << 11 | 45u << 5 | 29u);
  EXPECT_EQ(DosPackedTime(1980, 1, 1, 0, 0, 1), DosPackedTime(1980, 1, 1, 0, 0, 0));
  std::string file = dir_ + "STAMP";
  WriteFileBytes(file, {1, 2, 3});
  // The seconds are even, so each time survives the round trip unchanged.
  const LocalTime cases[] = {{2024, 2, 29, 13, 45, 58},
                             {1999, 12, 31, 23, 59, 58},
                             {2010, 7, 4, 2, 30, 0},
                             {1980, 1, 2, 0, 0, 2}};
  for (const LocalTime& t : cases) {
    uint32_t packed = DosPackedTime(t.year, t.month, t.day, t.hour, t.minute, t.second);
    SetFileDosTime(file, packed);
    LocalTime got = MtimeOf(file);
    EXPECT_EQ(std::tie(got.year, got.month, got.day, got.hour, got.minute, got.second),
              std::tie(t.year, t.month, t.day, t.hour, t.minute, t.second));
    EXPECT_EQ(FileDosTime(file), packed);
  }
  SetFileUnixTime(file, 1700000001);
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1700000001);
  LocalTime odd = MtimeOf(file);
  // 1700000001 is 21 seconds past a full minute, so in a zone with a whole-minute offset the stamp
  // rounds down to second 20.
  EXPECT_EQ(FileDosTime(file),
            DosPackedTime(odd.year, odd.month, odd.day, odd.hour, odd.minute, odd.second - 1));
  EXPECT_EQ(FileDosTime(dir_ + "MISSING"), 0u);
}

TEST_F(FolderTest, FilesAndFolders) {
  EXPECT_EQ(dir_.back(), '/');
  EXPECT_LE(dir_.size(), 45u);  // short enough to be stored as a data path
  std::string other = MakeTempDir("hw");
  EXPECT_NE(other, dir_);
  RemoveTree(other);
  MakeFolders(dir_ + "a/b/c");
  WriteFileBytes(dir_ + "a/b/c/FILE", {0, 255, 7});
  EXPECT_EQ(ReadFileBytes(dir_ + "a/b/c/FILE"), (Bytes{0, 255, 7}));
  // Writing nothing must also cut off the three old bytes.
  WriteFileBytes(dir_ + "a/b/c/FILE", {});
  EXPECT_TRUE(ReadFileBytes(dir_ + "a/b/c/FILE").empty());
  // A missing file reads the same as an empty one; only stat can tell them apart.
  EXPECT_TRUE(ReadFileBytes(dir_ + "NOTHERE").empty());
  EXPECT_THROW(WriteFileBytes(dir_ + "no/such/FILE", {1}), std::runtime_error);
  RemoveTree(dir_ + "a");
  struct stat st;
  EXPECT_NE(stat((dir_ + "a").c_str(), &st), 0);
}

TEST(ChainBuilders, OrdersAndShuffles) {
  EXPECT_THAT(Chain::Sequential(4, 3), ::testing::ElementsAre(4, 5, 6));
  EXPECT_THAT(Chain::Reversed(9, 4), ::testing::ElementsAre(9, 8, 7, 6));
  EXPECT_TRUE(Chain::Sequential(1, 0).empty());
  std::vector<int32_t> shuffled = Chain::Shuffled(10, 50, 7);
  EXPECT_EQ(shuffled, Chain::Shuffled(10, 50, 7));
  EXPECT_NE(shuffled, Chain::Shuffled(10, 50, 8));
  EXPECT_NE(shuffled, Chain::Sequential(10, 50));
  // Once sorted, the numbers must be exactly 10 to 59, so the shuffle neither lost nor repeated
  // one.
  std::sort(shuffled.begin(), shuffled.end());
  EXPECT_EQ(shuffled, Chain::Sequential(10, 50));
}

}  // namespace
}  // namespace tambix::testing
