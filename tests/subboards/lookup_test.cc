// Finding areas by name: exact, prefix and substring searches, the result cache, refreshing an
// entry from a message base header.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "subboards_fixture.h"

namespace tambix::testing {
namespace {

using ::testing::ElementsAre;

// Checks how a name typed by a caller becomes a directory record. Tests write a directory, load it
// into an index and search that index; a hit reads the record into the shared FoundRecord and sets
// FoundEntry, CachedKind and CachedEntry, which later searches reuse. These globals outlive a
// single search, so tests reset CachedKind or count record reads to tell a fresh search from a
// cached one. The three names overlap on purpose of the cases: MAIL is a prefix of MAILBOX, BOX
// occurs only inside a name, and L occurs in all three.
const std::vector<AreaSpec> kAreas = {{"BULLETIN", "C:\\BBS\\BUL\\", 1, 0x11},
                                      {"MAIL", "C:\\BBS\\MAIL\\", 2, 0x22},
                                      {"MAILBOX", "C:\\BBS\\BOX\\", 3, 0x33}};

std::string NameOf(const uint8_t* record) { return GetPString(record + dir_field::kName, 8); }
// The limit is the room from the path field to the end of the record buffer, less one for the
// length byte, so a bad length cannot carry the read past the buffer.
std::string PathOf(const uint8_t* record) {
  return GetPString(record + dir_field::kDirPath, kDirRecordBuffer - dir_field::kDirPath - 1);
}

class LookupTest : public SubboardsTest {
 protected:
  // Takes the areas through the real load path, with an order list only if the text is not empty;
  // an empty order_path means no list at all.
  void Load(const std::vector<AreaSpec>& areas, AreaKind kind = kMessageAreas,
            const std::string& order = "") {
    WriteAreas(areas, {}, kind);
    std::string order_path;
    if (!order.empty()) {
      order_path = dir_ + "order.txt";
      WriteFileBytes(order_path, Bytes(order.begin(), order.end()));
    }
    ASSERT_TRUE(LoadSubboards(kind, order_path));
    // Loading reads files too. Clearing the log here makes the read counts in the tests cover
    // searches only.
    env_.calls.clear();
  }
};

// One search and its result. Entries count from 1 in index order, so 0 is free to mean that
// nothing was found.
struct FindCase {
  const char* name;
  const char* found;  // "" for none
  int32_t entry;
};

// FoundEntry is checked for hits and misses alike, since a miss must set it to 0. For a hit, the
// path is compared as well as the name, which shows that the record read belongs to the index
// entry chosen. The ASSERT lines leave this function only, so the caller's loop goes on with its
// next case.
void ExpectFinds(const FindCase& c, AreaKind kind, const std::vector<AreaSpec>& areas) {
  SCOPED_TRACE(std::string("name '") + c.name + "'");
  const uint8_t* record = FindSubboard(c.name, kind);
  EXPECT_EQ(FoundEntry, c.entry);
  if (*c.found == '\0') {
    EXPECT_EQ(record, nullptr);
    return;
  }
  ASSERT_EQ(record, FoundRecord);
  EXPECT_EQ(NameOf(record), c.found);
  auto area = std::find_if(areas.begin(), areas.end(),
                           [&](const AreaSpec& a) { return a.name == c.found; });
  // Must hold before the next line dereferences the iterator.
  ASSERT_NE(area, areas.end());
  EXPECT_EQ(PathOf(record), area->dir_path);
  EXPECT_EQ(CachedKind, kind);
  EXPECT_EQ(CachedEntry, c.entry);
}

// The index is BULLETIN, MAIL, MAILBOX. "MAI" equals no name, is a prefix of entries 2 and 3, and
// yields 2. "L" starts no name but occurs in all three, so the substring pass stops at entry 1.
TEST_F(LookupTest, SortedIndexTriesExactThenPrefixThenSubstring) {
  Load(kAreas);
  const FindCase cases[] = {
      {"MAIL", "MAIL", 2},  // exact, by the binary search
      {"MAILBOX", "MAILBOX", 3},
      {"BULLETIN", "BULLETIN", 1},
      {"MAI", "MAIL", 2},  // first prefix match in ascending order
      {"M", "MAIL", 2},
      {"MAILB", "MAILBOX", 3},
      {"BOX", "MAILBOX", 3},  // substring
      {"ULL", "BULLETIN", 1},
      {"L", "BULLETIN", 1},  // first in index order that contains it
      {"", "BULLETIN", 1},   // the first entry in use
      {"mail", "", 0},       // no case folding
      {"MAILBOXES", "", 0},  // more than 8 characters
      {"XYZ", "", 0},
  };
  for (const FindCase& c : cases) {
    CachedKind = 0;  // each case searches afresh
    ExpectFinds(c, kMessageAreas, kAreas);
  }
}

TEST_F(LookupTest, ReorderedIndexLetsTheListOrderDecideButExactStillWins) {
  // File areas: nothing is placed first, so the index is MAILBOX, MAIL.
  Load(kAreas, kFileAreas, "MAILBOX\r\nMAIL\r\n");
  // The entry numbers below hold only for this order, so a different index ends the test here.
  ASSERT_THAT(IndexNames(kFileAreas), ElementsAre("MAILBOX", "MAIL"));
  const FindCase cases[] = {
      {"MAIL", "MAIL", 2},  // the exact match replaces the earlier prefix match
      {"MAI", "MAILBOX", 1}, {"BOX", "MAILBOX", 1},
      {"", "MAILBOX", 1},    {"BULLETIN", "", 0},  // left out by the list
  };
  for (const FindCase& c : cases) {
    CachedKind = 0;  // each case searches afresh
    ExpectFinds(c, kFileAreas, kAreas);
  }
  // FindIndexEntry has no prefix or substring pass: "MAI" gives 0 here although FindSubboard finds
  // MAILBOX for it. The exact lookup also has to work on names that are not ascending.
  EXPECT_EQ(FindIndexEntry("MAIL", kFileAreas), 2);
  EXPECT_EQ(FindIndexEntry("MAILBOX", kFileAreas), 1);
  EXPECT_EQ(FindIndexEntry("MAI", kFileAreas), 0);
}

TEST_F(LookupTest, ExactMatchWithoutRecordFindsNothingAndPrefixSkipsIt) {
  WriteAreas(kAreas);
  Bytes cache = IndexCacheBytes(kAreas);
  cache[16] = cache[17] = 0;  // MAIL's entry: RecordNumber 0
  WriteFileBytes(CachePath(), cache);
  // Equal times make the loader take the edited cache. If it rebuilt the index from the directory,
  // MAIL would get its record number back and the first search would succeed.
  SetFileDosTime(CachePath(), FileDosTime(DirPath()));
  ASSERT_TRUE(LoadSubboards(kMessageAreas, ""));

  // MAILBOX also starts with "MAIL", but an exact match ends the search even when its entry has no
  // record, so there is no fallback to it.
  EXPECT_EQ(FindSubboard("MAIL", kMessageAreas), nullptr);
  EXPECT_EQ(FoundEntry, 0);
  EXPECT_EQ(CachedKind, 0);
  const uint8_t* record = FindSubboard("MAI", kMessageAreas);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(NameOf(record), "MAILBOX");
}

// The empty name, which otherwise yields the first entry in use, has no entry to yield here.
TEST_F(LookupTest, EmptyIndexFindsNothing) {
  Load({});
  for (const char* name : {"", "MAIL", "A"}) {
    EXPECT_EQ(FindSubboard(name, kMessageAreas), nullptr) << name;
    EXPECT_EQ(FoundEntry, 0);
    EXPECT_EQ(FindIndexEntry(name, kMessageAreas), 0);
  }
  EXPECT_EQ(FindSubboard("MAIL", kFileAreas), nullptr);  // never loaded
  EXPECT_EQ(env_.Count(FakeEnv::Op::kRead), 0);
}

// Bytes from 0x80 up must sort after the letters, which a signed char comparison would put first.
// The index runs A, AB, ABC, B, M, MAIL, Z, ZZZZZZZZ, a, z, then the names starting with 0x80,
// 0xC0 and 0xFF.
TEST_F(LookupTest, BinarySearchComparesUnsignedBytesShorterFirst) {
  std::vector<std::string> names = {"\xFF", "A",     "AB", "ABC",  "B", "\x80",    "Z",
                                    "a",    "\xC0X", "M",  "MAIL", "z", "ZZZZZZZZ"};
  std::vector<AreaSpec> areas;
  for (const std::string& n : names) areas.push_back({n, ""});
  Load(areas);
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end(), [](const std::string& x, const std::string& y) {
    return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end(),
                                        [](char a, char b) { return uint8_t(a) < uint8_t(b); });
  });
  ASSERT_EQ(IndexNames(kMessageAreas), sorted);
  // Looking up each name covers both ends of the search range as well as the middle; the result is
  // the zero-based position plus one.
  for (size_t i = 0; i < sorted.size(); ++i) {
    EXPECT_EQ(size_t(FindIndexEntry(sorted[i], kMessageAreas)), i + 1) << sorted[i];
  }
  // The misses fall before the first name (""), between neighbours ("AA", "\xFE") and after the
  // last one ("\xFF\xFF"), so the search has to stop at either end.
  for (const char* miss : {"", "AA", "ABCD", "\xFE", "ZZZ", "mail", "\xC0", "\xFF\xFF"}) {
    EXPECT_EQ(FindIndexEntry(miss, kMessageAreas), 0) << miss;
  }
  EXPECT_EQ(env_.Count(FakeEnv::Op::kRead), 0);  // the index alone
}

// ---- Result cache ----------------------------------------------------------------------------

TEST_F(LookupTest, SameExactNameTwiceReadsOnce) {
  Load(kAreas);
  ASSERT_NE(FindSubboard("MAIL", kMessageAreas), nullptr);
  EXPECT_EQ(RecordReads(), 1);
  // 99 is no valid position here, so the 2 expected below shows that a cached hit sets FoundEntry
  // again.
  FoundEntry = 99;
  const uint8_t* again = FindSubboard("MAIL", kMessageAreas);
  EXPECT_EQ(again, FoundRecord);
  EXPECT_EQ(RecordReads(), 1);
  EXPECT_EQ(FoundEntry, 2);

  // A search that finds nothing leaves the cache as it was.
  EXPECT_EQ(FindSubboard("XYZ", kMessageAreas), nullptr);
  EXPECT_EQ(CachedKind, kMessageAreas);
  ASSERT_NE(FindSubboard("MAIL", kMessageAreas), nullptr);
  EXPECT_EQ(RecordReads(), 1);
}

// A cached record serves only a request for its full name. "MAI" differs from the MAIL it found,
// so both searches read. BOX then overwrites FoundRecord with MAILBOX, which makes the exact MAIL
// the fourth read.
TEST_F(LookupTest, PrefixNameIsReadEveryTime) {
  Load(kAreas);
  ASSERT_NE(FindSubboard("MAI", kMessageAreas), nullptr);
  ASSERT_NE(FindSubboard("MAI", kMessageAreas), nullptr);  // FoundRecord holds MAIL
  EXPECT_EQ(RecordReads(), 2);
  ASSERT_NE(FindSubboard("BOX", kMessageAreas), nullptr);
  ASSERT_NE(FindSubboard("MAIL", kMessageAreas), nullptr);  // replaced by MAILBOX meanwhile
  EXPECT_EQ(RecordReads(), 4);
}

TEST_F(LookupTest, OtherKindIsNotServedFromTheCache) {
  std::vector<AreaSpec> files = {{"MAIL", "D:\\FILES\\MAIL\\"}};
  WriteAreas(files, {}, kFileAreas);
  // The file areas are loaded before Load, which clears the call log last.
  ASSERT_TRUE(LoadSubboards(kFileAreas, ""));
  Load(kAreas);
  // Both kinds have a MAIL, at entry 2 here and at entry 1 among the file areas. With one
  // FoundRecord for both, the name alone cannot identify a cached result; the kind has to match
  // too.
  ASSERT_NE(FindSubboard("MAIL", kMessageAreas), nullptr);
  const uint8_t* record = FindSubboard("MAIL", kFileAreas);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(PathOf(record), "D:\\FILES\\MAIL\\");
  EXPECT_EQ(RecordReads(kFileAreas), 1);
  EXPECT_EQ(CachedKind, kFileAreas);
  EXPECT_EQ(CachedEntry, 1);
}

// The cache is shared by both kinds, so releasing the file areas also drops a message result, and
// the next search reads a second time.
TEST_F(LookupTest, ReleaseOfEitherKindEmptiesTheCache) {
  WriteAreas(kAreas, {}, kFileAreas);
  ASSERT_TRUE(LoadSubboards(kFileAreas, ""));
  Load(kAreas);
  ASSERT_NE(FindSubboard("MAIL", kMessageAreas), nullptr);
  ReleaseSubboards(kFileAreas);
  EXPECT_EQ(CachedKind, 0);
  ASSERT_NE(FindSubboard("MAIL", kMessageAreas), nullptr);
  EXPECT_EQ(RecordReads(), 2);
}

TEST_F(LookupTest, UpdateRefreshesTheEntryAndDropsItFromTheCache) {
  Load(kAreas);
  ASSERT_NE(FindSubboard("MAIL", kMessageAreas), nullptr);
  uint8_t header[128];
  // Every byte gets a different value that tells its offset, so the checks below show where each
  // field is taken from: AttrByte from offset 0, AttrSet from offsets 2 to 5.
  for (int i = 0; i < 128; ++i) header[i] = uint8_t(0xA0 + i);

  UpdateSubboardEntry("BULLETIN", header);  // another entry: the cache stays
  EXPECT_EQ(CachedKind, kMessageAreas);
  UpdateSubboardEntry("MAIL", header);
  EXPECT_EQ(CachedKind, 0);
  EXPECT_EQ(CachedEntry, 0);

  // Index counts from 0, so Index[1] is entry 2, MAIL.
  const SubboardIndexEntry& mail = SubboardLists[kMessageAreas].Index[1];
  EXPECT_EQ(mail.AttrByte, 0xA0);
  EXPECT_THAT(mail.AttrSet, ElementsAre(0xA2, 0xA3, 0xA4, 0xA5));
  EXPECT_EQ(mail.RecordNumber, 2);
  const SubboardIndexEntry& box = SubboardLists[kMessageAreas].Index[2];
  EXPECT_EQ(box.AttrByte, 3);  // untouched

  ASSERT_NE(FindSubboard("MAIL", kMessageAreas), nullptr);
  EXPECT_EQ(RecordReads(), 2);  // read again
}

// Updating needs an exact name: "mail" would reach MAIL if case were folded. IndexChanged is set
// regardless of whether an entry matched.
TEST_F(LookupTest, UpdateOfAnUnknownNameChangesNoEntryButMarksTheIndex) {
  Load(kAreas);
  Bytes before = IndexBytesOf(kMessageAreas);
  uint8_t header[128] = {0x7F, 0, 1, 2, 3, 4};
  UpdateSubboardEntry("MAILBOXES", header);
  UpdateSubboardEntry("mail", header);
  EXPECT_EQ(IndexBytesOf(kMessageAreas), before);
  EXPECT_TRUE(SubboardLists[kMessageAreas].IndexChanged);
}

// UpdateSubboardEntry takes no kind. Only file areas are loaded here, so their MAIL must stay as
// it is while the empty message list still gets marked as changed.
TEST_F(LookupTest, UpdateWorksOnMessageSubboardsOnly) {
  Load(kAreas, kFileAreas);
  Bytes before = IndexBytesOf(kFileAreas);
  uint8_t header[128] = {0x7F, 0, 1, 2, 3, 4};
  UpdateSubboardEntry("MAIL", header);
  EXPECT_EQ(IndexBytesOf(kFileAreas), before);
  EXPECT_FALSE(SubboardLists[kFileAreas].IndexChanged);
  EXPECT_TRUE(SubboardLists[kMessageAreas].IndexChanged);
}

}  // namespace
}  // namespace tambix::testing
