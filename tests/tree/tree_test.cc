// Name trees on real files: the tree header, the search and its result table, the in-order
// walk, and the guards against damaged trees and oversized records.
#include "tree/tree.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/fake_env.h"
#include "support/host_writer.h"

namespace tambix {
namespace {

using testing::Bytes;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::MemberFileOptions;
using testing::MemberSpec;
using testing::TreeShape;

constexpr size_t kKeyCapacity = 128;
constexpr size_t kNameOffset = 17;

// The member-file order: unsigned bytes over the shorter name, then the shorter first.
uint8_t CompareNames(const uint8_t* key, const uint8_t* stored) {
  uint8_t key_length = key[kNameOffset], stored_length = stored[kNameOffset];
  int common = std::min(key_length, stored_length);
  int order = std::memcmp(key + kNameOffset + 1, stored + kNameOffset + 1, common);
  if (order == 0) order = int(key_length) - int(stored_length);
  return order < 0 ? 0 : order == 0 ? 1 : 2;
}

std::vector<MemberSpec> Members(const std::vector<std::string>& names) {
  std::vector<MemberSpec> members;
  for (const std::string& name : names) members.push_back({name, {}});
  return members;
}

// Sorted input, balanced shape: HILL (4) is the root, DAVIS (2) and LANE (6) its children,
// BAKER (1), FOX (3), JONES (5) and MOORE (7) the leaves.
const std::vector<std::string> kSevenNames = {"BAKER", "DAVIS", "FOX",  "HILL",
                                              "JONES", "LANE",  "MOORE"};

struct SearchResult {
  uint8_t outcome;
  int32_t number;
  int32_t parent;
};

class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::MakeTempDir("tree");
    path_ = dir_ + "TREE.MBR";
    InitDataFile(file_);
  }
  void TearDown() override {
    CloseDataFile(file_);
    testing::RemoveTree(dir_);
  }

  void Open(const Bytes& image) {
    testing::WriteFileBytes(path_, image);
    CloseDataFile(file_);
    AssignFile(file_.File, path_);
    ASSERT_TRUE(OpenDataFile(file_));
  }
  void OpenMembers(const std::vector<std::string>& names, const MemberFileOptions& options = {}) {
    Open(testing::MemberFileBytes(Members(names), options));
  }
  // Three records A, B, C with the links given; root as given.
  void OpenExplicit(int32_t root, std::vector<std::pair<int32_t, int32_t>> links) {
    MemberFileOptions options;
    options.shape.kind = TreeShape::kExplicit;
    options.shape.root = root;
    options.shape.links = std::move(links);
    OpenMembers({"A", "B", "C"}, options);
  }

  static Bytes Key(const std::string& name, size_t size = kKeyCapacity) {
    Bytes key(size, 0xEE);
    key[kNameOffset] = uint8_t(name.size());
    std::copy(name.begin(), name.end(), key.begin() + kNameOffset + 1);
    return key;
  }
  SearchResult Search(Bytes& key, size_t capacity = kKeyCapacity) {
    SearchResult r{99, -1, -1};
    damage_ = TreeSearch(file_, key.data(), Capacity(capacity), CompareNames, r.number, r.parent,
                         r.outcome);
    return r;
  }
  Bytes StoredRecord(int32_t n) {
    Bytes image = testing::ReadFileBytes(path_);
    auto start = image.begin() + RecordPosition(file_, n);
    return Bytes(start, start + file_.RecordSize);
  }
  // Searches for name and expects nothing found: outcome, record and parent 0, and the key
  // buffer as it was.
  void ExpectNothingFound(const std::string& name) {
    Bytes key = Key(name);
    const Bytes before = key;
    const SearchResult r = Search(key);
    EXPECT_EQ(r.outcome, 0);
    EXPECT_EQ(r.number, 0);
    EXPECT_EQ(r.parent, 0);
    EXPECT_EQ(key, before);
  }

  // The rule of a caller whose buffer holds `capacity` bytes.
  static RecordSizes Capacity(size_t capacity) { return {.largest = uint16_t(capacity)}; }

  std::string dir_, path_;
  DataFile file_;
  LinkDamage damage_;  // what the last search or walk found
};

// --- Tree header ---------------------------------------------------------------------------

TEST_F(TreeTest, RootAndCountComeFromTheHeaderAndAreReadAfreshEachTime) {
  MemberFileOptions options;
  options.shape.count = 9;  // the stored count, whatever the records
  OpenMembers(kSevenNames, options);
  EXPECT_EQ(TreeRoot(file_), 4);
  EXPECT_EQ(TreeCount(file_), 9);
  TreeHeader header;
  ReadTreeHeader(file_, header);
  EXPECT_EQ(header.RootRecord, 4);
  EXPECT_EQ(header.Unused, GetI32(testing::ReadFileBytes(path_).data() + 16));
  EXPECT_EQ(header.TreeRecords, 9);

  // Another node rewrites the tree header while the file is open.
  Bytes image = testing::ReadFileBytes(path_);
  PutI32(&image[12], 6);
  PutI32(&image[20], 70000);
  testing::WriteFileBytes(path_, image);
  EXPECT_EQ(TreeRoot(file_), 6);
  EXPECT_EQ(TreeCount(file_), 70000);
}

TEST_F(TreeTest, ZeroFilledTreeHeaderIsAnEmptyTree) {
  Bytes image = testing::MemberFileBytes(Members(kSevenNames));
  std::fill(image.begin() + 12, image.begin() + 24, 0);
  Open(image);
  EXPECT_EQ(TreeRoot(file_), 0);
  EXPECT_EQ(TreeCount(file_), 0);
  ExpectNothingFound("HILL");
  EXPECT_FALSE(damage_);
}

// --- Search --------------------------------------------------------------------------------

TEST_F(TreeTest, EmptyTreeFindsNothing) {
  OpenMembers({});
  ExpectNothingFound("ANYONE");
  EXPECT_FALSE(damage_);
  EXPECT_EQ(DamageLine(damage_), "");
}

TEST_F(TreeTest, OneRecordMatchReturnsTheRootWithParentZeroAndCopiesTheRecord) {
  OpenMembers({"JOHN DOE"});
  Bytes key = Key("JOHN DOE");
  SearchResult r = Search(key);
  EXPECT_EQ(r.outcome, 1);
  EXPECT_EQ(r.number, 1);
  EXPECT_EQ(r.parent, 0);
  EXPECT_EQ(key, StoredRecord(1));  // the whole record, pattern bytes included
  EXPECT_FALSE(damage_);
}

TEST_F(TreeTest, MatchesReturnTheRecordAndItsParent) {
  OpenMembers(kSevenNames);
  const struct {
    const char* name;
    int32_t number, parent;
  } cases[] = {{"HILL", 4, 0}, {"DAVIS", 2, 4}, {"BAKER", 1, 2}, {"FOX", 3, 2},
               {"LANE", 6, 4}, {"JONES", 5, 6}, {"MOORE", 7, 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes key = Key(c.name);
    SearchResult r = Search(key);
    EXPECT_EQ(r.outcome, 1);
    EXPECT_EQ(r.number, c.number);
    EXPECT_EQ(r.parent, c.parent);
    EXPECT_EQ(key, StoredRecord(c.number));
  }
}

TEST_F(TreeTest, MissReturnsTheLeafWhereTheKeyWouldHang) {
  OpenMembers(kSevenNames);
  const struct {
    const char* name;
    uint8_t outcome;
    int32_t leaf;
  } cases[] = {
      {"ADAMS", 0, 1},  // before everything: left of BAKER
      {"CLARK", 2, 1},  // right of BAKER
      {"ELLIS", 0, 3},  // left of FOX
      {"HIL", 2, 3},    // a prefix sorts before the longer name: right of FOX
      {"KING", 2, 5},   // right of JONES
      {"LANES", 0, 7},  // left of MOORE
      {"ZED", 2, 7},    // after everything
      {"", 0, 1},       // the empty name sorts first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes key = Key(c.name);
    Bytes before = key;
    SearchResult r = Search(key);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.number, c.leaf);
    EXPECT_EQ(r.parent, c.leaf);
    EXPECT_EQ(key, before);
    EXPECT_FALSE(damage_);
  }
}

TEST_F(TreeTest, LargerKeyBufferReceivesOnlyRecordSizeBytes) {
  MemberFileOptions options;
  options.record_size = 100;
  OpenMembers(kSevenNames, options);
  Bytes key = Key("FOX");
  SearchResult r = Search(key);
  ASSERT_EQ(r.outcome, 1);
  EXPECT_EQ(Bytes(key.begin(), key.begin() + 100), StoredRecord(3));
  EXPECT_EQ(Bytes(key.begin() + 100, key.end()), Bytes(28, 0xEE));
}

TEST_F(TreeTest, RecordSizeThatDoesNotFitIsRefusedWithoutTouchingTheKey) {
  for (const uint16_t record_size : {129, 4096, 8}) {
    SCOPED_TRACE(record_size);
    MemberFileOptions options;
    options.record_size = record_size;
    OpenMembers(kSevenNames, options);
    Bytes key = Key("HILL", 256);  // room beyond the capacity given, to catch a wider copy
    Bytes before = key;
    SearchResult r = Search(key, kKeyCapacity);
    EXPECT_EQ(r.outcome, 0);
    EXPECT_EQ(r.number, 0);
    EXPECT_EQ(r.parent, 0);
    EXPECT_EQ(key, before);
    EXPECT_TRUE(damage_);
    EXPECT_EQ(damage_.fault, LinkFault::kRecordSize);
    EXPECT_THAT(DamageLine(damage_), HasSubstr(std::to_string(record_size)));
    EXPECT_THAT(DamageLine(damage_), HasSubstr("this program handles 9 to 128"));
    EXPECT_THAT(DamageLine(damage_), HasSubstr(path_));
  }
}

TEST_F(TreeTest, RecordSizeEqualToTheCapacityIsSearched) {
  OpenMembers(kSevenNames);  // 128-byte records, 128-byte key
  Bytes key = Key("MOORE");
  EXPECT_EQ(Search(key).outcome, 1);
  EXPECT_EQ(key, StoredRecord(7));
}

// A loop on the search path is found at the cost of the path, not of the file: a member file
// of 2 GiB (sparse) counts 16.7 million records, which a count of steps would read through.
TEST_F(TreeTest, ALoopInAHugeFileIsFoundWithinAFewReads) {
  // B (2) is the root; its left is A (1), whose right leads back to B.
  OpenExplicit(2, {{0, 2}, {1, 3}, {0, 0}});
  CloseDataFile(file_);
  std::error_code error;
  std::filesystem::resize_file(path_, uintmax_t(1) << 31, error);
  if (error) GTEST_SKIP() << "no sparse file of 2 GiB here: " << error;
  testing::FakeEnv env;  // counts the transfers of files opened while it is installed
  AssignFile(file_.File, path_);
  ASSERT_TRUE(OpenDataFile(file_));
  Bytes key = Key("AB");  // after A, before B: round and round
  Search(key);
  EXPECT_EQ(damage_.fault, LinkFault::kLoop);
  EXPECT_GT(damage_.records, 16000000);
  EXPECT_LE(env.Count(testing::FakeEnv::Op::kRead), 100);
  EXPECT_EQ(DamageLine(damage_),
            "Damaged tree in file " + path_ +
                ": record 1 links back to record 2, which the search has already passed (the "
                "links form a loop)");
}

// A damaged tree of three records A (1), B (2) and C (3) ends the search, finds nothing and
// says where the damage lies.
TEST_F(TreeTest, DamagedTreesEndTheSearchAndAreReported) {
  const struct {
    int32_t root;
    std::vector<std::pair<int32_t, int32_t>> links;
    const char* key;
    LinkFault fault;
    const char* text;
  } cases[] = {
      // B is the root; its left is A, whose right leads back to B: after A, before B, round and
      // round.
      {2,
       {{0, 2}, {1, 3}, {0, 0}},
       "AB",
       LinkFault::kLoop,
       "record 1 links back to record 2, which the search has already passed (the links form a "
       "loop)"},
      // A record that is its own child.
      {1,
       {{1, 0}, {0, 0}, {0, 0}},
       "0",
       LinkFault::kLoop,
       "record 1 links back to record 1, which the search has already passed (the links form a "
       "loop)"},
      {2,
       {{0, 0}, {1, 9}, {0, 0}},
       "Z",
       LinkFault::kLinkOutOfRange,
       "record 2 links to record 9, outside 1 to 3"},
      {2,
       {{0, 0}, {-5, 3}, {0, 0}},
       "A",
       LinkFault::kLinkOutOfRange,
       "record 2 links to record -5, outside 1 to 3"},
      {4,
       {{0, 0}, {1, 3}, {0, 0}},
       "B",
       LinkFault::kLinkOutOfRange,
       "the root is record 4, outside 1 to 3"},
      {-1,
       {{0, 0}, {1, 3}, {0, 0}},
       "B",
       LinkFault::kLinkOutOfRange,
       "the root is record -1, outside 1 to 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    OpenExplicit(c.root, c.links);
    ExpectNothingFound(c.key);
    EXPECT_TRUE(damage_);
    EXPECT_EQ(damage_.fault, c.fault);
    EXPECT_EQ(DamageLine(damage_), "Damaged tree in file " + path_ + ": " + c.text);
  }
  // The next sound search clears the report.
  OpenMembers(kSevenNames);
  Bytes key = Key("JONES");
  EXPECT_EQ(Search(key).outcome, 1);
  EXPECT_FALSE(damage_);
  EXPECT_EQ(DamageLine(damage_), "");
}

// While the search runs, "another node" appends record 3, to which record 1 already links.
std::string append_path;
Bytes appended_record;
uint8_t CompareAndAppend(const uint8_t* key, const uint8_t* stored) {
  if (!appended_record.empty()) {
    Bytes image = testing::ReadFileBytes(append_path);
    image.insert(image.end(), appended_record.begin(), appended_record.end());
    testing::WriteFileBytes(append_path, image);
    appended_record.clear();
  }
  return CompareNames(key, stored);
}

TEST_F(TreeTest, LinkToARecordAddedDuringTheSearchIsFollowed) {
  MemberFileOptions options;
  options.shape.kind = TreeShape::kExplicit;
  options.shape.root = 1;
  options.shape.links = {{0, 3}, {0, 0}, {0, 0}};
  Bytes full = testing::MemberFileBytes(Members({"A", "B", "C"}), options);
  appended_record.assign(full.end() - 128, full.end());
  Open(Bytes(full.begin(), full.end() - 128));  // the file holds records 1 and 2 only
  append_path = path_;

  Bytes key = Key("C");
  SearchResult r{};
  damage_ = TreeSearch(file_, key.data(), Capacity(key.size()), CompareAndAppend, r.number,
                       r.parent, r.outcome);
  EXPECT_FALSE(damage_) << DamageLine(damage_);
  EXPECT_EQ(r.outcome, 1);
  EXPECT_EQ(r.number, 3);
  EXPECT_EQ(r.parent, 1);
}

// Record 33554435 of 128-byte records at data offset 24 would lie, in 32-bit arithmetic, exactly
// on record 3 (C). In a member file of more than 4 GiB (sparse here) a link to it is a link
// outside the file, for the search and for the walk, and never a way to record 3.
TEST_F(TreeTest, LinkPastWhat32BitPositionsAddressIsOutsideTheFile) {
  OpenExplicit(1, {{0, 33554435}, {0, 0}, {0, 0}});  // A's right link: the wrapping number
  CloseDataFile(file_);
  std::error_code error;
  std::filesystem::resize_file(path_, uintmax_t(24) + uintmax_t(33554435) * 128, error);
  if (error) GTEST_SKIP() << "no sparse file of more than 4 GiB here: " << error;
  AssignFile(file_.File, path_);
  ASSERT_TRUE(OpenDataFile(file_));
  const std::string text = "Damaged tree in file " + path_ +
                           ": record 1 links to record 33554435, outside 1 to 16777216";

  Bytes key = Key("C");
  const Bytes before = key;
  const SearchResult r = Search(key);
  EXPECT_TRUE(damage_);
  EXPECT_EQ(damage_.fault, LinkFault::kLinkOutOfRange);
  EXPECT_EQ(r.outcome, 0);
  EXPECT_EQ(r.number, 0);
  EXPECT_EQ(key, before);
  EXPECT_EQ(DamageLine(damage_), text);

  std::vector<std::string> names;
  Bytes buffer(128);
  damage_ = TreeWalkInOrder(
      file_, buffer.data(), Capacity(buffer.size()), [&](int32_t, const uint8_t* record) {
        names.emplace_back(reinterpret_cast<const char*>(record) + 18, record[kNameOffset]);
        return true;
      });
  EXPECT_TRUE(damage_);
  EXPECT_THAT(names, ElementsAre("A"));
  EXPECT_EQ(damage_.fault, LinkFault::kLinkOutOfRange);
  EXPECT_EQ(DamageLine(damage_), text);
}

// --- The guard along a mail chain -------------------------------------------------------------

// The walk along a mail chain follows its links through the same guard as the trees; only the
// loop test and the words differ. The records here stand for three message headers.
TEST_F(TreeTest, TheGuardStopsAMailChainAtALinkOutsideTheFileOrBackToAWalkedMessage) {
  const struct {
    std::vector<int32_t> chain;  // the start, then each link; the last one is refused
    LinkFault fault;
    const char* text;  // after "Damaged mail chain: ", before the full stop
  } cases[] = {
      {{4},
       LinkFault::kLinkOutOfRange,
       "the member record names message 4, outside {} (3 messages)"},
      {{1, 3, -2},
       LinkFault::kLinkOutOfRange,
       "message 3 links to message -2, outside {} (3 messages)"},
      {{1, 2, 3, 2},
       LinkFault::kLoop,
       "message 3 links to message 2, which was already walked (the chain loops)"},
      {{2, 2},
       LinkFault::kLoop,
       "message 2 links to message 2, which was already walked (the chain loops)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    OpenMembers({"A", "B", "C"});
    LinkGuard guard(file_, LinkedRecords::kMailChain);
    int32_t from = 0;
    for (size_t i = 0; i + 1 < c.chain.size(); ++i) {
      ASSERT_TRUE(guard.Follow(from, c.chain[i]));
      from = c.chain[i];
    }
    EXPECT_FALSE(guard.Follow(from, c.chain.back()));
    EXPECT_FALSE(guard.Follow(0, 1));  // a guard that found damage follows nothing more
    std::string text = c.text;
    if (size_t at = text.find("{}"); at != std::string::npos) text.replace(at, 2, path_);
    const LinkDamage& damage = guard.damage();
    EXPECT_EQ(damage.fault, c.fault);
    EXPECT_EQ(DamageLine(damage), "Damaged mail chain: " + text + ".");
    const Failure failure = DamageFailure(damage, "damaged mail chain", "repair it");
    EXPECT_EQ(failure.what, "damaged mail chain");
    EXPECT_EQ(failure.host_name, path_);
    EXPECT_EQ(failure.reason, text);
    EXPECT_EQ(failure.remedy, "repair it");
  }
}

TEST_F(TreeTest, TheGuardCountsAgainBeforeCallingALinkPastTheEndDamage) {
  Bytes full = testing::MemberFileBytes(Members({"A", "B", "C"}));
  Open(Bytes(full.begin(), full.end() - 128));  // records 1 and 2 only
  LinkGuard guard(file_, LinkedRecords::kMailChain);
  ASSERT_TRUE(guard.Follow(0, 2));
  testing::WriteFileBytes(path_, full);  // another process appends record 3 and links to it
  EXPECT_TRUE(guard.Follow(2, 3));
  EXPECT_FALSE(guard.damage());
  EXPECT_FALSE(guard.Follow(3, 4));
  EXPECT_EQ(guard.damage().records, 3);
}

// --- In-order walk -------------------------------------------------------------------------

struct Visit {
  int32_t number;
  std::string name;
  Bytes record;
};

class TreeWalkTest : public TreeTest {
 protected:
  bool Walk(size_t capacity = 160, size_t stop_after = SIZE_MAX) {
    buffer_.assign(capacity, 0xEE);
    visits_.clear();
    damage_ = TreeWalkInOrder(
        file_, buffer_.data(), Capacity(capacity), [&](int32_t n, const uint8_t* record) {
          std::string name(reinterpret_cast<const char*>(record) + 18, record[kNameOffset]);
          visits_.push_back({n, name, Bytes(record, record + capacity)});
          return visits_.size() < stop_after;
        });
    return !damage_;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const Visit& v : visits_) names.push_back(v.name);
    return names;
  }
  std::vector<int32_t> Numbers() const {
    std::vector<int32_t> numbers;
    for (const Visit& v : visits_) numbers.push_back(v.number);
    return numbers;
  }

  Bytes buffer_;
  std::vector<Visit> visits_;
};

TEST_F(TreeWalkTest, VisitsEveryRecordInAscendingOrderWithTheRecordInTheBuffer) {
  // Stored out of order, so record numbers and name order differ.
  OpenMembers({"MOORE", "BAKER", "LANE", "DAVIS", "HILL", "FOX", "JONES"});
  EXPECT_TRUE(Walk());
  EXPECT_FALSE(damage_);
  EXPECT_THAT(Names(), ElementsAreArray(kSevenNames));
  EXPECT_THAT(Numbers(), ElementsAre(2, 4, 6, 5, 7, 3, 1));
  for (const Visit& v : visits_) {
    SCOPED_TRACE(v.name);
    Bytes expected = StoredRecord(v.number);
    expected.resize(160, 0);  // the bytes past RecordSize are zero
    EXPECT_EQ(v.record, expected);
  }
}

TEST_F(TreeWalkTest, ReadsEveryRecordOnceAndHandsOverTheRecordAsStored) {
  struct Case {
    const char* what;
    std::vector<std::pair<int32_t, int32_t>> links;  // of A, B, C, D, E
    int32_t root;
  };
  // Every shape where records with a left subtree must come back after it.
  for (const Case& c : {Case{"left list", {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}}, 5},
                        Case{"balanced", {{0, 0}, {1, 3}, {0, 0}, {2, 5}, {0, 0}}, 4},
                        Case{"zigzag", {{0, 4}, {0, 0}, {2, 0}, {3, 0}, {1, 0}}, 5}}) {
    SCOPED_TRACE(c.what);
    testing::FakeEnv env;  // counts the transfers of files opened while it is installed
    MemberFileOptions options;
    options.shape.kind = TreeShape::kExplicit;
    options.shape.root = c.root;
    options.shape.links = c.links;
    OpenMembers({"A", "B", "C", "D", "E"}, options);
    EXPECT_TRUE(Walk());
    EXPECT_THAT(Names(), ElementsAre("A", "B", "C", "D", "E"));
    int record_reads = 0;
    for (const testing::FakeEnv::Call& call : env.Calls(testing::FakeEnv::Op::kRead)) {
      if (call.position >= file_.DataOffset) ++record_reads;
    }
    EXPECT_EQ(record_reads, 5);
    for (const Visit& v : visits_) {
      Bytes expected = StoredRecord(v.number);
      expected.resize(160, 0);
      EXPECT_EQ(v.record, expected) << v.name;
    }
    CloseDataFile(file_);  // while the backend that opened it is still installed
  }
}

TEST_F(TreeWalkTest, ListShapedTreeOfManyRecordsIsWalkedWithoutRecursion) {
  std::vector<std::string> names;
  // append, not "N" + string: GCC 12 at -O3 warns falsely (-Wrestrict) on a literal plus a
  // temporary string.
  for (int i = 0; i < 3000; ++i)
    names.push_back(std::string("N").append(std::to_string(100000 + i)));
  std::vector<std::string> reversed(names.rbegin(), names.rend());
  MemberFileOptions options;
  options.shape.kind = TreeShape::kDegenerate;
  OpenMembers(reversed, options);
  EXPECT_TRUE(Walk());
  EXPECT_EQ(Names(), names);
}

TEST_F(TreeWalkTest, EmptyTreeVisitsNothing) {
  OpenMembers({});
  EXPECT_TRUE(Walk());
  EXPECT_TRUE(visits_.empty());
  EXPECT_FALSE(damage_);
}

TEST_F(TreeWalkTest, VisitorCanEndTheWalk) {
  OpenMembers(kSevenNames);
  EXPECT_TRUE(Walk(160, 3));
  EXPECT_THAT(Names(), ElementsAre("BAKER", "DAVIS", "FOX"));
  EXPECT_FALSE(damage_);
}

TEST_F(TreeWalkTest, RecordSizeAboveTheBufferIsRefusedAndTheBufferLeftAlone) {
  OpenMembers(kSevenNames);  // 128-byte records
  EXPECT_FALSE(Walk(100));
  EXPECT_TRUE(visits_.empty());
  EXPECT_EQ(buffer_, Bytes(100, 0xEE));
  EXPECT_EQ(damage_.fault, LinkFault::kRecordSize);
  EXPECT_THAT(DamageLine(damage_), HasSubstr("Record size 128 not supported on file " + path_ +
                                             ": its records are 128 bytes long"));
}

TEST_F(TreeWalkTest, DamagedTreesEndTheWalkAndAreReported) {
  const struct {
    int32_t root;
    std::vector<std::pair<int32_t, int32_t>> links;
    LinkFault fault;
    std::vector<std::string> visited;  // before the damage was found
    const char* text;
  } cases[] = {
      // A -> B -> back to A through right links.
      {1,
       {{0, 2}, {0, 1}, {0, 0}},
       LinkFault::kLoop,
       {"A", "B"},
       "record 2 links back to record 1, which the walk has already passed"},
      // B's left subtree leads back to B.
      {2,
       {{0, 2}, {1, 3}, {0, 0}},
       LinkFault::kLoop,
       {"A"},
       "record 1 links back to record 2, which the walk has already passed"},
      // Both of B's links name A: A would be listed twice.
      {2,
       {{0, 0}, {1, 1}, {0, 0}},
       LinkFault::kLoop,
       {"A", "B"},
       "record 2 links back to record 1, which the walk has already passed"},
      {2,
       {{0, 0}, {1, 7}, {0, 0}},
       LinkFault::kLinkOutOfRange,
       {"A", "B"},
       "record 2 links to record 7, outside 1 to 3"},
      {2,
       {{0, 0}, {-3, 3}, {0, 0}},
       LinkFault::kLinkOutOfRange,
       {},
       "record 2 links to record -3, outside 1 to 3"},
      {5, {}, LinkFault::kLinkOutOfRange, {}, "the root is record 5, outside 1 to 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    OpenExplicit(c.root, c.links);
    EXPECT_FALSE(Walk());
    EXPECT_TRUE(damage_);
    EXPECT_EQ(damage_.fault, c.fault);
    EXPECT_EQ(Names(), c.visited);
    EXPECT_EQ(DamageLine(damage_), "Damaged tree in file " + path_ + ": " + c.text);
  }
}

}  // namespace
}  // namespace tambix
