// Member lookup by name in the MAIL member file, and the name order of member files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "config/config.h"
#include "console/console.h"
#include "datafile/datafile.h"
#include "msgbase/host_fixture.h"
#include "msgbase/msgbase.h"
#include "program/runtime.h"
#include "subboards/subboards.h"
#include "support/fake_env.h"
#include "support/host_writer.h"
#include "tree/tree.h"

namespace tambix {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::MemberSpec;

// A member record (exactly 128 bytes on the heap, so a read past it shows under the sanitizer)
// whose name field holds the bytes given, with a length byte that may be set apart.
std::vector<uint8_t> NameRecord(const std::string& name, int length = -1) {
  std::vector<uint8_t> record(kMemberRecordSize, 0x5A);
  record[member_field::kName] = uint8_t(length < 0 ? name.size() : length);
  std::memcpy(&record[member_field::kName + 1], name.data(),
              std::min<size_t>(name.size(), member_field::kNameMax));
  return record;
}

TEST(CompareMemberNamesTest, UnsignedBytesThenTheShorterFirst) {
  struct Case {
    std::string key, stored;
    uint8_t expected;
  };
  const Case cases[] = {
      {"MARY", "MARY", 1},
      {"MARY", "MARYANN", 0},  // a prefix sorts before
      {"MARYANN", "MARY", 2},
      {"", "A", 0},  // the empty name sorts before every name
      {"", "", 1},
      {"A", "", 2},
      {"JOHN", "JOAN", 2},  // the first differing byte decides
      {"B", "A\xFF", 2},    // ... whatever follows
      {"a", "B", 2},        // no case folding: 97 after 66
      {"\x80", "ZZZZ", 2},  // bytes above 127 after every ASCII character
      {"~", "\x80", 0},
      {"\xC9MILE", "\xE9MILE", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("key '" + c.key + "' stored '" + c.stored + "'");
    EXPECT_EQ(CompareMemberNames(NameRecord(c.key).data(), NameRecord(c.stored).data()),
              c.expected);
  }
}

TEST(CompareMemberNamesTest, ALengthByteAboveTheFieldCountsAsTheWholeField) {
  const std::string name25 = "ABCDEFGHIJKLMNOPQRSTUVWXY";
  // The damaged length bytes must not make the comparison read past the 128-byte records.
  EXPECT_EQ(CompareMemberNames(NameRecord(name25).data(), NameRecord(name25, 200).data()), 1);
  EXPECT_EQ(CompareMemberNames(NameRecord(name25, 255).data(), NameRecord(name25).data()), 1);
  EXPECT_EQ(CompareMemberNames(NameRecord("ABC").data(), NameRecord(name25, 255).data()), 0);
  EXPECT_EQ(CompareMemberNames(NameRecord(name25, 255).data(), NameRecord(name25, 200).data()), 1);
}

class FindMemberTest : public HostFolderTest {
 protected:
  FindMemberTest() : HostFolderTest("members") {}

  // Writes a host with these members and opens its MAIL subboard as the program does.
  HostLayout Open(const std::vector<MemberSpec>& members,
                  const testing::MemberFileOptions& options = {}) {
    HostSpec plan;
    plan.members = members;
    plan.member_file = options;
    HostLayout layout = testing::WriteHost(dir_, plan);
    ConfigDir = dir_;
    EXPECT_TRUE(LoadConfig(kLoadConfigRecord));
    EXPECT_TRUE(LoadSubboards(kMessageAreas, ""));
    EXPECT_TRUE(OpenMessageBase("MAIL", ActiveBase, kOpenHeaderFile | kOpenMemberFile));
    env_.calls.clear();
    env_.output.clear();
    return layout;
  }

  FakeEnv env_;
};

const std::vector<MemberSpec> kMembers = {
    {"JOHN DOE", {3}},
    {"MARY", {5}},
    {"MARYANN", {7}},
    {"john smith", {9}},
    {"ABCDEFGHIJKLMNOPQRSTUVWXY", {11}},
    {"\xC9MILE", {13}},
    {"ZED", {15}},
    {"Mixed Case", {17}},
};

TEST_F(FindMemberTest, NamesAreUpperCasedCutTo25AndComparedExactly) {
  HostLayout host = Open(kMembers);
  const Bytes file = testing::ReadFileBytes(host.member);
  struct Case {
    std::string name;
    int32_t first_message;  // 0: not found
  };
  const Case cases[] = {
      {"JOHN DOE", 3},
      {"john doe", 3},  // typed in lower case
      {"John Doe", 3},
      {"john smith", 0},  // stored in lower case: never found
      {"JOHN SMITH", 0},
      {"Mixed Case", 0},
      {"MIXED CASE", 0},
      {"mary", 5},
      {"maryann", 7},
      {"MARYAN", 0},
      {"abcdefghijklmnopqrstuvwxyz123", 11},  // only the first 25 characters count
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", 11},
      {"ABCDEFGHIJKLMNOPQRSTUVWX", 0},
      {"\xC9mile", 13},  // bytes above 127 are not folded; the rest is
      {"\xE9MILE", 0},
      {"ZED", 15},
      {"JOHN DOE ", 0},
      {"", 0},  // no record holds an empty name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.name + "'");
    MemberRecord record;
    std::memset(record.Bytes, 0xEE, sizeof record.Bytes);
    int32_t number = -1;
    FindMember(c.name, record, number);
    if (c.first_message == 0) {
      EXPECT_EQ(number, 0);
      EXPECT_EQ(record.Bytes[0], 0xEE);  // left as it was
      EXPECT_EQ(record.Bytes[kMemberRecordSize - 1], 0xEE);
      continue;
    }
    ASSERT_GE(number, 1);
    EXPECT_EQ(record.FirstMessage(), c.first_message);
    // The caller's record is the stored record, byte for byte.
    const size_t at = size_t(RecordPosition(ActiveBase.MemberFile, number));
    ASSERT_LE(at + kMemberRecordSize, file.size());
    EXPECT_EQ(Bytes(record.Bytes, record.Bytes + kMemberRecordSize),
              Bytes(file.begin() + at, file.begin() + at + kMemberRecordSize));
  }
  EXPECT_THAT(env_.output, IsEmpty());
}

TEST_F(FindMemberTest, AnEmptyNameIsFoundOnlyInARecordWithAnEmptyName) {
  Open({{"A", {22}}, {"", {21}}, {"B", {23}}});
  MemberRecord record;
  int32_t number = 0;
  FindMember("", record, number);
  EXPECT_EQ(number, 2);
  EXPECT_EQ(record.FirstMessage(), 21);
}

TEST_F(FindMemberTest, AnEmptyTreeFindsNobody) {
  Open({});
  MemberRecord record;
  int32_t number = -1;
  FindMember("JOHN DOE", record, number);
  EXPECT_EQ(number, 0);
  EXPECT_THAT(env_.output, IsEmpty());
}

TEST_F(FindMemberTest, AClosedMemberFileFindsNobodyAndReadsNothing) {
  Open(kMembers);
  CloseMessageBase(ActiveBase);
  env_.calls.clear();
  MemberRecord record;
  int32_t number = -1;
  FindMember("JOHN DOE", record, number);
  EXPECT_EQ(number, 0);
  EXPECT_EQ(env_.Count(FakeEnv::Op::kRead), 0);
}

TEST_F(FindMemberTest, ADamagedTreeFindsNobodyAndSaysSo) {
  struct Case {
    const char* what;
    std::vector<std::pair<int32_t, int32_t>> links;
  };
  const Case cases[] = {
      {"loop", {{0, 2}, {0, 1}}},  // A -> B -> A
      {"link past the end", {{0, 99}, {0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    testing::MemberFileOptions options;
    options.shape.kind = testing::TreeShape::kExplicit;
    options.shape.links = c.links;
    options.shape.root = 1;
    HostLayout host = Open({{"A", {1}}, {"B", {2}}}, options);

    Write("Searching for C...");
    MemberRecord record;
    std::memset(record.Bytes, 0xEE, sizeof record.Bytes);
    int32_t number = -1;
    FindMember("C", record, number);

    EXPECT_EQ(number, 0);
    EXPECT_EQ(record.Bytes[0], 0xEE);
    // The line in progress is ended before the report, which names the file.
    EXPECT_THAT(env_.output, HasSubstr("Searching for C...\n"));
    EXPECT_THAT(env_.output, HasSubstr(host.member));
    EXPECT_EQ(WhereX(), 1);
  }
}

// A member file opened past OpenMessageBase's check: the lookup still never reads more than
// the 128 bytes of a MemberRecord.
TEST_F(FindMemberTest, AMemberFileWithOversizedRecordsIsNotSearched) {
  HostLayout host = Open(kMembers);
  CloseMessageBase(ActiveBase);
  Bytes bytes = testing::ReadFileBytes(host.member);
  PutU16(&bytes[2], 200);
  testing::WriteFileBytes(host.member, bytes);
  ASSERT_TRUE(OpenDataFile(ActiveBase.MemberFile));
  ASSERT_EQ(ActiveBase.MemberFile.RecordSize, 200);
  env_.output.clear();

  MemberRecord record;
  std::memset(record.Bytes, 0xEE, sizeof record.Bytes);
  int32_t number = -1;
  FindMember("JOHN DOE", record, number);
  EXPECT_EQ(number, 0);
  EXPECT_EQ(record.Bytes[kMemberRecordSize - 1], 0xEE);
  EXPECT_THAT(env_.output, HasSubstr("Record size 200 not supported on file " + host.member));

  ReadMemberRecord(record, 1);  // refused as well
  EXPECT_EQ(record.Bytes[0], 0xEE);
}

TEST_F(FindMemberTest, ReadMemberRecordReadsOnlyRecordsFromOne) {
  HostLayout host = Open(kMembers);
  MemberRecord record;
  std::memset(record.Bytes, 0xEE, sizeof record.Bytes);
  for (int32_t n : {0, -1}) {
    ReadMemberRecord(record, n);
    EXPECT_EQ(record.Bytes[0], 0xEE);
  }
  EXPECT_EQ(env_.Count(FakeEnv::Op::kRead), 0);
  ReadMemberRecord(record, 2);
  EXPECT_EQ(record.FirstMessage(), 5);  // MARY, the second record written
}

}  // namespace
}  // namespace tambix
