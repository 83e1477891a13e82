// Directory and member files, and the index cache image, decoded with plain byte reads: record
// positions, every byte of every record, and the tree invariants (an in-order walk from the root
// visits every record once in ascending name order).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>

#include "decode.h"
#include "support/host_writer.h"

namespace tambix::testing {
namespace {

// Checks the bytes outside the records: header block, tree header, the gap before record 1.
void ExpectFilePattern(const TreeFile& file) {
  // Skips record size and data offset at 2 to 7, the root at 12 to 15 and the count at 20 to 23.
  for (size_t i : {0, 1, 8, 9, 10, 11, 16, 17, 18, 19}) {
    EXPECT_EQ(file.bytes[i], PatternByte(0, uint32_t(i))) << "file offset " << i;
  }
  // Runs only when the records start later than 24, the end of the tree header.
  for (size_t i = 24; i < file.data_offset(); ++i) {
    ASSERT_EQ(file.bytes[i], PatternByte(0, uint32_t(i))) << "file offset " << i;
  }
}

// Checks that record n holds the pattern of n except at the given offsets.
void ExpectRecordPattern(const TreeFile& file, int32_t n, const std::set<size_t>& fields) {
  for (size_t i = 0; i < file.record_size(); ++i) {
    if (fields.count(i)) continue;
    // The pattern depends on n, so a record written into the wrong slot fails here.
    ASSERT_EQ(file.bytes[file.at(n) + i], PatternByte(n, uint32_t(i)))
        << "record " << n << " offset " << i;
  }
}

// The offsets from from up to but not including to, added to those in more.
std::set<size_t> Range(size_t from, size_t to, std::set<size_t> more = {}) {
  for (size_t i = from; i < to; ++i) more.insert(i);
  return more;
}

// Names meant to trip a careless sort: prefixes, bytes above 127, duplicates after the 8-byte
// cut, a lower-case name, an empty name.
std::vector<AreaSpec> TrickyAreas() {
  // Both LONGNAME entries become the same eight letters once cut. The attribute values with the
  // top bit set show whether all 32 bits are kept.
  return {{"MAILBOX", "C:\\MAILBOX\\", 1, 0x10},
          {"MAIL", "/srv/mail/", 2, 0x80000001},
          {"\xC4RGER", "", 3, 0},
          {"ZZ", "Z/", 4, 7},
          {"LONGNAME1", "", 5, 0},
          {"LONGNAME2", "", 6, 0},
          {"general", "g/", 7, 0},
          {"", "", 8, 0},
          {"BULLETIN", "b/", 9, 0xFFFFFFFF}};
}

std::vector<AreaSpec> RandomAreas(int count, uint32_t seed) {
  // A fixed seed makes every run use the same names. They have 1 to 8 capital letters, so none is
  // cut.
  std::mt19937 random(seed);
  std::vector<AreaSpec> areas;
  for (int i = 0; i < count; ++i) {
    std::string name;
    for (uint32_t k = 0, length = 1 + random() % 8; k < length; ++k)
      name += char('A' + random() % 26);
    areas.push_back({name, "", uint8_t(random()), uint32_t(random())});
  }
  return areas;
}

// Checks a whole directory file against its areas and options, except for the links: their
// four-byte fields are skipped, so this also works on files whose links form a loop.
void ExpectDirectory(const Bytes& bytes, const std::vector<AreaSpec>& areas,
                     const DirectoryOptions& options) {
  TreeFile file{bytes};
  // These are ASSERTs because every offset below is computed from them.
  ASSERT_EQ(file.record_size(), options.record_size);
  ASSERT_EQ(file.data_offset(), size_t(options.data_offset));
  ASSERT_EQ(bytes.size(),
            std::max<size_t>(24, options.data_offset + areas.size() * options.record_size));
  // A count given in the shape is written as it is, even if it is not the number of areas.
  EXPECT_EQ(file.count(), options.shape.count.value_or(int32_t(areas.size())));
  ExpectFilePattern(file);
  for (int32_t n = 1; n <= int32_t(areas.size()); ++n) {
    const AreaSpec& area = areas[n - 1];
    size_t at = file.at(n);
    std::string name = area.name.substr(0, 8);
    EXPECT_EQ(file.name(n), name);
    // The name field is padded with zeros: MAIL ends at 21, so 22 to 25 must be 0.
    for (size_t i = 18 + name.size(); i < 26; ++i) EXPECT_EQ(bytes[at + i], 0) << "record " << n;
    EXPECT_EQ(file.name(n, 26), area.dir_path);
    EXPECT_EQ(bytes[at + 108], area.attr_byte);
    EXPECT_EQ(Le(bytes, at + 110, 4), area.attr_set);
    // Name and path cover 17 up to the end of the path's text, which starts at 27. The links are
    // at 1 to 8 and the attributes at 108 and 110 to 113. Everything else, including the space
    // after the path, must hold the pattern.
    ExpectRecordPattern(
        file, n,
        Range(17, 27 + area.dir_path.size(), {1, 2, 3, 4, 5, 6, 7, 8, 108, 110, 111, 112, 113}));
  }
}

struct TreeCase {
  const char* label;
  std::vector<AreaSpec> areas;
  TreeShape::Kind kind;
};

TEST(DirectoryBytes, RecordsAndTreeShapes) {
  const TreeCase cases[] = {
      {"empty", {}, TreeShape::kBalanced},
      {"one", {{"MAIL", ""}}, TreeShape::kBalanced},
      {"tricky balanced", TrickyAreas(), TreeShape::kBalanced},
      {"tricky list", TrickyAreas(), TreeShape::kDegenerate},
      {"random balanced", RandomAreas(300, 1), TreeShape::kBalanced},
      {"random list", RandomAreas(64, 2), TreeShape::kDegenerate},
  };
  for (const TreeCase& c : cases) {
    SCOPED_TRACE(c.label);
    DirectoryOptions options{.shape = {.kind = c.kind}};
    Bytes bytes = DirectoryBytes(c.areas, options);
    ExpectDirectory(bytes, c.areas, options);
    TreeFile file{bytes};
    std::vector<int32_t> order = file.InOrder();
    // The right number of entries and no repeats together mean that each record is visited exactly
    // once.
    ASSERT_EQ(order.size(), c.areas.size());
    EXPECT_EQ(std::set<int32_t>(order.begin(), order.end()).size(), order.size());
    for (size_t i = 1; i < order.size(); ++i) {
      // Asks only that no name is less than the one before it, because equal names are allowed.
      EXPECT_FALSE(NameLess(file.name(order[i]), file.name(order[i - 1])))
          << file.name(order[i - 1]) << " before " << file.name(order[i]);
    }
    int height = file.Height(file.root());
    if (c.kind == TreeShape::kBalanced) {
      // For 300 areas log2(301) is about 8.2, so the height may be at most 9.
      EXPECT_LE(height, int(std::floor(std::log2(c.areas.size() + 1))) + 1);
    } else {
      // Every left link is 0, so the tree is one chain to the right and as high as it has records.
      EXPECT_EQ(height, int(c.areas.size()));
      for (int32_t n = 1; n <= int32_t(c.areas.size()); ++n) EXPECT_EQ(file.left(n), 0);
    }
    if (c.areas.empty()) {
      EXPECT_EQ(file.root(), 0);
    }
  }
}

TEST(DirectoryBytes, TrickyNamesSortByUnsignedBytesShorterFirst) {
  Bytes bytes = DirectoryBytes(TrickyAreas());
  TreeFile file{bytes};
  std::vector<std::string> names;
  for (int32_t n : file.InOrder()) names.push_back(file.name(n));
  // Capitals come before lower-case letters, and the byte 0xC4 comes after both.
  EXPECT_THAT(names, ::testing::ElementsAre("", "BULLETIN", "LONGNAME", "LONGNAME", "MAIL",
                                            "MAILBOX", "ZZ", "general", "\xC4RGER"));
}

TEST(DirectoryBytes, ExplicitLinksCountAndOtherRecordSizes) {
  std::vector<AreaSpec> areas = {{"A", ""}, {"B", ""}, {"C", ""}};
  // Links are given as left and right for each record in turn. Record 2 has itself as its right
  // child, and the count of 4096 does not match the three areas; both must be written unchanged.
  DirectoryOptions options{
      .record_size = 200,
      .data_offset = 64,
      .shape = {.kind = TreeShape::kExplicit, .links = {{0, 3}, {1, 2}}, .root = 2, .count = 4096}};
  Bytes bytes = DirectoryBytes(areas, options);
  ExpectDirectory(bytes, areas, options);
  TreeFile file{bytes};
  EXPECT_EQ(file.root(), 2);
  EXPECT_EQ(file.count(), 4096);
  EXPECT_EQ(std::make_pair(file.left(1), file.right(1)), std::make_pair(0, 3));
  EXPECT_EQ(std::make_pair(file.left(2), file.right(2)), std::make_pair(1, 2));  // a loop
  EXPECT_EQ(std::make_pair(file.left(3), file.right(3)), std::make_pair(0, 0));  // not given

  // A record smaller than the fields: cut at its size, the next record right after it.
  Bytes small = DirectoryBytes(areas, {.record_size = 20});
  EXPECT_EQ(small.size(), 24u + 3 * 20);
  // Record 2 starts at 44, so its name's length byte is at 61 and the letter at 62, both within
  // the first 20 bytes that are kept.
  EXPECT_EQ(TreeFile{small}.name(2), "B");
  // A path's text starts at 27 and the attribute byte is at 108, which leaves room for 81
  // characters.
  EXPECT_THROW(DirectoryBytes({{"X", std::string(82, 'p')}}), std::runtime_error);
}

// The cache an in-order walk of the directory file gives, built from the file's bytes.
Bytes CacheFromWalk(const Bytes& directory) {
  TreeFile file{directory};
  Bytes cache;
  // Each entry has 16 bytes: the record number in two, low byte first, then nine for the name with
  // its length byte, one attribute byte and the four attribute bytes as they stand in the file.
  for (int32_t n : file.InOrder()) {
    size_t at = file.at(n);
    cache.push_back(uint8_t(n));
    cache.push_back(uint8_t(n >> 8));
    cache.insert(cache.end(), directory.begin() + at + 17, directory.begin() + at + 26);
    cache.push_back(directory[at + 108]);
    cache.insert(cache.end(), directory.begin() + at + 110, directory.begin() + at + 114);
  }
  return cache;
}

TEST(IndexCacheBytes, SixteenBytesPerEntryAsASortedWalkGives) {
  std::vector<AreaSpec> areas = {
      {"SALES", "", 0x21, 0x01020304}, {"MAIL", "", 0x7F, 0xA0B0C0D0}, {"BULLETIN", ""}};
  Bytes cache = IndexCacheBytes(areas);
  // The areas were given as SALES, MAIL, BULLETIN, so in name order the record numbers run 3, 2,
  // 1. SALES ends with 0x01020304 stored as 04 03 02 01.
  const Bytes expected = {3,   0,   8,   'B',  'U',  'L',  'L',  'E',  'T',  'I',  'N',  0,
                          0,   0,   0,   0,    2,    0,    4,    'M',  'A',  'I',  'L',  0,
                          0,   0,   0,   0x7F, 0xD0, 0xC0, 0xB0, 0xA0, 1,    0,    5,    'S',
                          'A', 'L', 'E', 'S',  0,    0,    0,    0x21, 0x04, 0x03, 0x02, 0x01};
  EXPECT_EQ(cache, expected);
  EXPECT_TRUE(IndexCacheBytes({}).empty());
  // 500 areas also need the high byte of the record number, which stays 0 up to 255.
  for (const auto& list : {TrickyAreas(), RandomAreas(500, 3)}) {
    Bytes walked = CacheFromWalk(DirectoryBytes(list));
    EXPECT_EQ(IndexCacheBytes(list), walked);
    // Both tree shapes must give the same cache, so equal names such as the two LONGNAME records
    // have to keep the same order in each.
    EXPECT_EQ(CacheFromWalk(DirectoryBytes(list, {.shape = {.kind = TreeShape::kDegenerate}})),
              walked);
  }
}

TEST(MemberFileBytes, RecordsTreeAndFirstMessage) {
  std::vector<MemberSpec> members = {
      {"MARY ANN SMITH", {12, 3, 4}},           {"JOHN DOE", {}},  {"john doe", {7}},
      {"A NAME OF MORE THAN TWENTY-FIVE", {2}}, {"JOHN", {5}, 99}, {"\xC9MILE", {}, -1},
  };
  Bytes bytes = MemberFileBytes(members);
  TreeFile file{bytes};
  ASSERT_EQ(file.record_size(), 128u);
  ASSERT_EQ(file.data_offset(), 24u);
  ASSERT_EQ(bytes.size(), 24u + members.size() * 128);
  EXPECT_EQ(file.count(), int32_t(members.size()));
  ExpectFilePattern(file);
  // A first message given explicitly wins, as 99 does over the chain's 5 and -1 over an empty
  // chain. Otherwise it is the chain's first number, or 0 without a chain.
  const int32_t first[] = {12, 0, 7, 2, 99, -1};
  for (int32_t n = 1; n <= int32_t(members.size()); ++n) {
    // Names are cut at 25 characters; the rest of the field up to offset 42 is zero.
    std::string name = members[n - 1].name.substr(0, 25);
    EXPECT_EQ(file.name(n), name);
    for (size_t i = 18 + name.size(); i < 43; ++i) EXPECT_EQ(bytes[file.at(n) + i], 0);
    EXPECT_EQ(Le32(bytes, file.at(n) + 53), first[n - 1]);
    // Besides the links and the name, only the first message number at 53 to 56 may differ from
    // the pattern.
    ExpectRecordPattern(file, n, Range(17, 43, {1, 2, 3, 4, 5, 6, 7, 8, 53, 54, 55, 56}));
  }
  std::vector<std::string> names;
  for (int32_t n : file.InOrder()) names.push_back(file.name(n));
  // JOHN DOE and john doe are separate members, since case counts in the order.
  EXPECT_THAT(names, ::testing::ElementsAre("A NAME OF MORE THAN TWENT", "JOHN", "JOHN DOE",
                                            "MARY ANN SMITH", "john doe", "\xC9MILE"));
  // Three levels hold up to seven records, so six must fit.
  EXPECT_LE(file.Height(file.root()), 3);

  MemberFileOptions list{
      .record_size = 140, .data_offset = 30, .shape = {.kind = TreeShape::kDegenerate}};
  Bytes listed = MemberFileBytes(members, list);
  TreeFile list_file{listed};
  EXPECT_EQ(list_file.Height(list_file.root()), int(members.size()));
  // With records starting at 30, the gap from 24 to 29 is checked as well.
  ExpectFilePattern(list_file);
  // The larger record keeps every field at its offset, and the 12 extra bytes hold the pattern.
  ExpectRecordPattern(list_file, 2, Range(17, 43, {1, 2, 3, 4, 5, 6, 7, 8, 53, 54, 55, 56}));
}

}  // namespace
}  // namespace tambix::testing
