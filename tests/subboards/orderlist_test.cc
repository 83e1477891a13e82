// The order list: a text file that cuts a loaded index down to the areas it names, in its order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "subboards_fixture.h"

namespace tambix::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Record numbers 1 to 4 in this order, which is also the sorted order.
const std::vector<AreaSpec> kAreas = {
    {"BULLETIN", ""}, {"GENERAL", ""}, {"MAIL", ""}, {"SALES", ""}};
// Gives the record number expected for a name wherever the list moves it; reordering must not
// renumber records.
const std::map<std::string, uint16_t> kRecordOf = {
    {"BULLETIN", 1}, {"GENERAL", 2}, {"MAIL", 3}, {"SALES", 4}};

class OrderListTest : public SubboardsTest {
 protected:
  // Writes the text byte for byte, so each case supplies its own line ends, and returns the full
  // path to load from.
  std::string WriteList(const std::string& text) {
    std::string path = dir_ + "ORDER.LST";
    WriteFileBytes(path, Bytes(text.begin(), text.end()));
    return path;
  }
  // Returns the load result instead of asserting it, so tests that expect a halt can call this as
  // well.
  bool LoadWithList(AreaKind kind, const std::string& text) {
    WriteAreas(kAreas, {}, kind);
    return LoadSubboards(kind, WriteList(text));
  }
};

// The names are the whole index expected after the load, in order, and reordered is the expected
// IndexReordered flag.
struct OrderCase {
  const char* what;
  AreaKind kind;
  std::string text;
  std::vector<std::string> names;
  bool reordered;
};
// GoogleTest finds this overload through the argument's namespace and prints the case name in
// messages instead of the raw bytes of the struct.
void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.what; }

class OrderCaseTest : public OrderListTest, public ::testing::WithParamInterface<OrderCase> {};

// For message areas with the list "SALES", the index becomes MAIL, BULLETIN, SALES, and entry 3
// must still carry record 4.
TEST_P(OrderCaseTest, IndexHoldsExactlyTheNamedAreasInOrder) {
  const OrderCase& c = GetParam();
  ASSERT_TRUE(LoadWithList(c.kind, c.text));
  const SubboardList& list = SubboardLists[c.kind];
  EXPECT_EQ(IndexNames(c.kind), c.names);
  EXPECT_EQ(list.IndexReordered, c.reordered);
  for (int i = 0; i < list.Count; ++i) {
    EXPECT_EQ(list.Index[i].RecordNumber, kRecordOf.at(c.names[i])) << c.names[i];
  }
  // None of the four names contains another, so a prefix or substring match cannot stand in for an
  // area the list left out.
  for (const auto& [name, record] : kRecordOf) {
    bool listed = std::find(c.names.begin(), c.names.end(), name) != c.names.end();
    EXPECT_EQ(FindSubboard(name, c.kind) != nullptr, listed) << name;
  }
  // Unknown names, comments and overlong lines are passed over without a message.
  EXPECT_THAT(env_.output, IsEmpty());
}

// The index as it stands when no list takes effect: every area, ascending.
const std::vector<std::string> kAll = {"BULLETIN", "GENERAL", "MAIL", "SALES"};

// Message areas put MAIL and BULLETIN first whether listed or not, so even an empty file reorders
// them. File areas have no such names: if the list names no known area, the index stays whole and
// the flag stays false. Unlike a search, the list ignores case and trims blanks, but not tabs. In
// the Ctrl-Z case the escape ends after 1A only because G is no hex digit; a following name that
// began with A to F would be taken into it.
INSTANTIATE_TEST_SUITE_P(
    Lists, OrderCaseTest,
    ::testing::Values(
        OrderCase{"mail_and_bulletin_first", 1, "SALES\r\n", {"MAIL", "BULLETIN", "SALES"}, true},
        OrderCase{
            "messages_nothing_known", 1, "NOWHERE\r\nMAILBOXES\r\n", {"MAIL", "BULLETIN"}, true},
        OrderCase{"messages_empty_file", 1, "", {"MAIL", "BULLETIN"}, true},
        OrderCase{
            "lower_case_between_blanks", 1, "   sales  \r\n", {"MAIL", "BULLETIN", "SALES"}, true},
        OrderCase{"comment", 1, "#SALES\r\n  #GENERAL\r\n", {"MAIL", "BULLETIN"}, true},
        OrderCase{"tab_is_kept", 1, "\tSALES\r\nSALES\t\r\n", {"MAIL", "BULLETIN"}, true},
        OrderCase{"duplicates",
                  1,
                  "SALES\r\nGENERAL\r\nSALES\r\nMAIL\r\nBULLETIN\r\n",
                  {"MAIL", "BULLETIN", "SALES", "GENERAL"},
                  true},
        OrderCase{
            "blank_lines", 1, "\r\n\r\n   \r\nGENERAL\r\n", {"MAIL", "BULLETIN", "GENERAL"}, true},
        OrderCase{
            "ctrl_z_ends_the_file", 1, "SALES\x1AGENERAL\r\n", {"MAIL", "BULLETIN", "SALES"}, true},
        OrderCase{"no_final_line_end",
                  1,
                  "GENERAL\r\nSALES",
                  {"MAIL", "BULLETIN", "GENERAL", "SALES"},
                  true},
        OrderCase{"line_feeds_only",
                  1,
                  "SALES\nGENERAL\n",
                  {"MAIL", "BULLETIN", "SALES", "GENERAL"},
                  true},
        // Only 255 characters of a line count: the name after 300 blanks is skipped, the
        // blanks after a name are cut and trimmed.
        OrderCase{"long_line_cut",
                  1,
                  std::string(300, ' ') + "SALES\r\nGENERAL" + std::string(300, ' ') + "X\r\n",
                  {"MAIL", "BULLETIN", "GENERAL"},
                  true},
        OrderCase{
            "file_areas_list_order_only", 2, "SALES\r\nBULLETIN\r\n", {"SALES", "BULLETIN"}, true},
        OrderCase{"file_areas_mail_not_first", 2, "GENERAL\r\nMAIL\r\n", {"GENERAL", "MAIL"}, true},
        OrderCase{"file_areas_nothing_known", 2, "NOWHERE\r\n", kAll, false},
        OrderCase{"file_areas_empty_file", 2, "", kAll, false}),
    kCaseName);

// A missing list differs from an empty one: MAIL and BULLETIN are not moved to the front, and the
// load still succeeds without a message.
TEST_F(OrderListTest, MissingListLeavesTheIndexSortedAndComplete) {
  WriteAreas(kAreas);
  ASSERT_TRUE(LoadSubboards(kMessageAreas, dir_ + "NOLIST.TXT"));
  EXPECT_EQ(IndexNames(kMessageAreas), kAll);
  EXPECT_FALSE(SubboardLists[kMessageAreas].IndexReordered);
  EXPECT_THAT(env_.output, IsEmpty());
}

TEST_F(OrderListTest, NameIsUsedAsPassedWithoutTheDataPath) {
  WriteAreas(kAreas);
  WriteList("SALES\r\n");  // in the data folder, but the name below is relative
  ASSERT_TRUE(LoadSubboards(kMessageAreas, "ORDER.LST"));
  EXPECT_EQ(IndexNames(kMessageAreas), kAll);
  // The order list is opened by the name given; the other read-only opens are the directory's.
  std::vector<std::string> lists;
  // Leaves out the opens of the directory itself, so what remains is every name tried for the
  // list.
  for (const FakeEnv::Call& call : env_.Calls(FakeEnv::Op::kOpenReadOnly)) {
    if (!EndsWith(call.name, "SUBBOARD.QV2")) lists.push_back(call.name);
  }
  // Exactly one entry means that no second attempt was made with the data path in front.
  EXPECT_EQ(lists, std::vector<std::string>{"ORDER.LST"});
}

TEST_F(OrderListTest, ListIsOpenedReadOnly) {
  ASSERT_TRUE(LoadWithList(kMessageAreas, "SALES\r\n"));
  EXPECT_EQ(CallsOn(FakeEnv::Op::kOpenReadOnly, "ORDER.LST"), 1);
  EXPECT_EQ(CallsOn(FakeEnv::Op::kOpen, "ORDER.LST"), 0);
}

// The first search leaves GENERAL cached under its exact name. If the cache outlived the
// reordering, the second search would return that record although the index no longer has the
// area. SALES was entry 4 and is now entry 3, behind MAIL and BULLETIN.
TEST_F(OrderListTest, ApplyingDropsAResultThatMayHaveBeenLeftOut) {
  WriteAreas(kAreas);
  ASSERT_TRUE(LoadSubboards(kMessageAreas, ""));
  ASSERT_NE(FindSubboard("GENERAL", kMessageAreas), nullptr);
  ApplyOrderList(WriteList("SALES\r\n"), kMessageAreas);
  EXPECT_EQ(FindSubboard("GENERAL", kMessageAreas), nullptr);
  const uint8_t* sales = FindSubboard("SALES", kMessageAreas);
  ASSERT_NE(sales, nullptr);
  EXPECT_EQ(FoundEntry, 3);
}

// The code serves twice: it is the error injected into the operation and the halt code expected
// from it.
struct ListFaultCase {
  const char* what;
  FakeEnv::Op op;
  DosCode code;
};
void PrintTo(const ListFaultCase& c, std::ostream* os) { *os << c.what; }

class ListFaultTest : public OrderListTest, public ::testing::WithParamInterface<ListFaultCase> {};

// Unlike a missing list, one that opens but then fails to read or close halts the program. The
// fault is tied to the list's name, so the directory still loads normally, and it has to be set
// before the load starts.
TEST_P(ListFaultTest, IsARunTimeError) {
  const ListFaultCase& c = GetParam();
  FailOn(c.op, "ORDER.LST", c.code);
  EXPECT_EQ(HaltCode([this] { LoadWithList(kMessageAreas, "SALES\r\n"); }), c.code);
}

INSTANTIATE_TEST_SUITE_P(Faults, ListFaultTest,
                         ::testing::Values(ListFaultCase{"read", FakeEnv::Op::kRead, 30},
                                           ListFaultCase{"close", FakeEnv::Op::kClose, 6}),
                         kCaseName);

// The unknown names take up 24,890 bytes, so the two real ones are reached only if reading
// continues block after block and lines that cross a block boundary are joined. The last name has
// no line end, which tests the end of the file too. File areas are used because nothing is placed
// first there.
TEST_F(OrderListTest, ListLongerThanOneReadBlockIsReadWhole) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "NOWHERE" + std::to_string(i) + "\r\n";
  text += "sales\r\nGENERAL";  // well past the first few kilobytes
  ASSERT_TRUE(LoadWithList(kFileAreas, text));
  EXPECT_THAT(IndexNames(kFileAreas), ElementsAre("SALES", "GENERAL"));
}

}  // namespace
}  // namespace tambix::testing
