// Loading and releasing a directory: cache or tree, the cache file's bytes and time stamp,
// write-back and re-stamp on release, damaged directories.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "subboards_fixture.h"

namespace tambix::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Record numbers follow the order given; sorted: BULLETIN 2, GENERAL 4, MAIL 3, SALES 1.
const std::vector<AreaSpec> kAreas = {{"SALES", "", 0x31, 0x01000031},
                                      {"BULLETIN", "", 0x32, 0x02000032},
                                      {"MAIL", "", 0x33, 0x03000033},
                                      {"GENERAL", "", 0x34, 0x04000034}};
// Directory files that a test has just written carry the current time, so a cache stamped with
// this date counts as older than such a directory. Tests that want a fresh cache set the directory
// to this stamp as well.
const uint32_t kT2020 = DosPackedTime(2020, 1, 1, 12, 0, 0);

// The same areas with other attributes: an index that shows it came from a cache file.
std::vector<AreaSpec> CacheMarked() {
  std::vector<AreaSpec> areas = kAreas;
  // Names, record numbers and entry count stay as in kAreas, so this cache has the right size and
  // only the attribute byte tells the two sources apart: 0xEE from the cache, 0x31 to 0x34 from
  // the tree.
  for (AreaSpec& a : areas) a.attr_byte = 0xEE;
  return areas;
}

// The tail must not exceed the size: the subtraction is unsigned and would wrap. The largest cut
// used here, 64, is exactly the four entries of 16 bytes.
Bytes Without(Bytes bytes, size_t tail) {
  bytes.resize(bytes.size() - tail);
  return bytes;
}

class LoadTest : public SubboardsTest {
 protected:
  // The stamp is set after the bytes, because writing the file moves its time to now.
  void WriteCache(const Bytes& bytes, uint32_t stamp) {
    WriteFileBytes(CachePath(), bytes);
    SetFileDosTime(CachePath(), stamp);
  }
  // Writes record 1 of the loaded directory back unchanged: the file's time moves on.
  // A write to the directory file while it is loaded (the load itself only reads it).
  void TouchDirectoryRecord() {
    // A separate DataFile on the same path is used, so the handle and state of the loaded list are
    // not involved. Record 1 is read and written back, which changes the directory's time but
    // leaves its tree and areas as they were.
    DataFile writer;
    InitDataFile(writer);
    AssignFile(writer.File, DirPath());
    // A failed ASSERT leaves this helper only; the calling test goes on, with the failure
    // recorded.
    ASSERT_TRUE(OpenDataFile(writer));
    uint8_t record[kDirRecordBuffer] = {};
    ReadRecord(writer, 1, record);
    WriteRecord(writer, 1, record);
    CloseDataFile(writer);
  }
  // Changes the loaded entry of MAIL through the call under test. Byte 0 becomes the attribute
  // byte and bytes 2 to 5, low byte first, the attribute set: 9, 8, 7, 6 give 0x06070809.
  // MailUpdated holds the matching expectation, so the two must change together.
  static void UpdateMail() {
    uint8_t header[128] = {};
    header[0] = 0x5A;
    header[1] = 0x77;  // not copied
    header[2] = 9, header[3] = 8, header[4] = 7, header[5] = 6;
    UpdateSubboardEntry("MAIL", header);
  }
  // The areas as they should read after UpdateMail. Position 2 is MAIL in the record order of
  // kAreas; in the sorted index MAIL also happens to come third.
  static std::vector<AreaSpec> MailUpdated() {
    std::vector<AreaSpec> areas = kAreas;
    areas[2].attr_byte = 0x5A;
    areas[2].attr_set = 0x06070809;
    return areas;
  }
  // The directory of kAreas in the tree shape given.
  void WriteAreasShaped(const TreeShape& shape) {
    DirectoryOptions options;
    options.shape = shape;
    WriteAreas(kAreas, options);
  }
};

// A LoadTest over a table of cases.
template <typename Case>
class LoadCaseTest : public LoadTest, public ::testing::WithParamInterface<Case> {};

// ---- Cache or tree -------------------------------------------------------------------------

struct FreshnessCase {
  const char* what;
  uint32_t directory_time;
  uint32_t cache_time;
  // True when the load should take its index from the cache file, false when it should walk the
  // tree and rewrite the cache.
  bool from_cache;
};
// GoogleTest finds this overload when it prints a parameter; without it a failure would show the
// raw bytes of the struct.
void PrintTo(const FreshnessCase& c, std::ostream* os) { *os << c.what; }

using FreshnessTest = LoadCaseTest<FreshnessCase>;

// The directory holds kAreas and the cache the marked copy, so the attribute bytes of the loaded
// index prove which one was used. The count of record reads confirms it from the other side: none
// for the cache, some for the tree.
TEST_P(FreshnessTest, CacheServesWhileNotOlderThanTheDirectory) {
  const FreshnessCase& c = GetParam();
  WriteAreas(kAreas);
  SetFileDosTime(DirPath(), c.directory_time);
  // The cache comes after the directory, but both times are set explicitly, so the order of the
  // two writes has no effect on the outcome.
  WriteCache(IndexCacheBytes(CacheMarked()), c.cache_time);

  ASSERT_TRUE(LoadSubboards(kMessageAreas, ""));
  if (c.from_cache) {
    EXPECT_EQ(IndexBytesOf(kMessageAreas), IndexCacheBytes(CacheMarked()));
    EXPECT_EQ(RecordReads(), 0);
    // CacheTime is a signed number, hence the cast before comparing it with the unsigned stamp. A
    // load from the cache must also leave the file's own time alone.
    EXPECT_EQ(uint32_t(SubboardLists[kMessageAreas].CacheTime), c.cache_time);
    EXPECT_EQ(FileDosTime(CachePath()), c.cache_time);
  } else {
    EXPECT_EQ(IndexBytesOf(kMessageAreas), IndexCacheBytes(kAreas));
    EXPECT_GT(RecordReads(), 0);
    EXPECT_EQ(ReadFileBytes(CachePath()), IndexCacheBytes(kAreas));
  }
  EXPECT_THAT(env_.output, IsEmpty());
}

// Two seconds is the smallest step a DOS stamp can express, so the newer and older cases sit right
// at the border. The year is kept from 1980 in the top seven bits: 2044 gives 64, which sets the
// sign bit, and 2050 gives 70, so its stamp is negative and sorts before 2020.
INSTANTIATE_TEST_SUITE_P(
    Stamps, FreshnessTest,
    ::testing::Values(
        FreshnessCase{"equal", kT2020, kT2020, true},
        FreshnessCase{"cache_newer", kT2020, DosPackedTime(2020, 1, 1, 12, 0, 2), true},
        FreshnessCase{"cache_older", DosPackedTime(2020, 1, 1, 12, 0, 2), kT2020, false},
        // Stamps compare as signed numbers: from 2044 on the packed date is negative.
        FreshnessCase{"directory_2050_signed_older", DosPackedTime(2050, 6, 1, 0, 0, 0), kT2020,
                      true},
        FreshnessCase{"cache_2050_signed_older", kT2020, DosPackedTime(2050, 6, 1, 0, 0, 0),
                      false}),
    kCaseName);

struct ShapeCase {
  const char* what;
  TreeShape shape;
};
void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.what; }

using WalkTest = LoadCaseTest<ShapeCase>;

// Whatever the shape of the tree, the walk must give the same sorted index, and the file written
// from it must hold the same bytes. The shapes differ in how links are followed, not in the areas.
TEST_P(WalkTest, NoCacheWalksInNameOrderAndWritesTheCache) {
  WriteAreasShaped(GetParam().shape);

  ASSERT_TRUE(LoadSubboards(kMessageAreas, ""));
  const SubboardList& list = SubboardLists[kMessageAreas];
  EXPECT_EQ(list.Count, 4);
  EXPECT_EQ(IndexBytesOf(kMessageAreas), IndexCacheBytes(kAreas));
  EXPECT_EQ(ReadFileBytes(CachePath()), IndexCacheBytes(kAreas));
  EXPECT_EQ(uint32_t(list.CacheTime), FileDosTime(CachePath()));
  // Both sides are cast to signed because the load compares stamps that way. If the new cache were
  // older than the directory, the next load would walk the tree again.
  EXPECT_GE(int32_t(FileDosTime(CachePath())), int32_t(FileDosTime(DirPath())));
  EXPECT_THAT(StrayFiles({"SUBBOARD.QV2", "SUBBOARD.SQX"}), IsEmpty());  // no temporary file
  EXPECT_THAT(env_.output, IsEmpty());

  // The written cache is fresh: the next load reads it and no record.
  env_.calls.clear();
  // The list is still loaded here, so this call first releases it. Nothing was changed in between,
  // and the index must come back from the file alone.
  ASSERT_TRUE(LoadSubboards(kMessageAreas, ""));
  EXPECT_EQ(RecordReads(), 0);
  EXPECT_EQ(IndexBytesOf(kMessageAreas), IndexCacheBytes(kAreas));
}

// Builds a tree by hand. Element i of links holds the left and right child of record i + 1, and 0
// stands for no child. So a root of 4 with {2, 1} as the fourth pair puts record 2 to the left of
// record 4 and record 1 to its right.
TreeShape Explicit(int32_t root, std::vector<std::pair<int32_t, int32_t>> links) {
  TreeShape shape;
  shape.kind = TreeShape::kExplicit;
  shape.root = root;
  shape.links = std::move(links);
  return shape;
}

// The hand-made shapes keep name order: in the zigzag tree the walk goes from GENERAL (4) left to
// BULLETIN (2), back to 4, then right to SALES (1) and its left child MAIL (3), giving 2, 4, 3, 1.
INSTANTIATE_TEST_SUITE_P(
    Shapes, WalkTest,
    ::testing::Values(ShapeCase{"balanced", TreeShape{}},
                      ShapeCase{"right_list", TreeShape{TreeShape::kDegenerate, {}, 0, {}}},
                      // SALES <- MAIL <- GENERAL <- BULLETIN: every record re-read after its
                      // left subtree.
                      ShapeCase{"left_list", Explicit(1, {{3, 0}, {0, 0}, {4, 0}, {2, 0}})},
                      // GENERAL with BULLETIN left and SALES right; MAIL left of SALES.
                      ShapeCase{"zigzag", Explicit(4, {{3, 0}, {0, 0}, {0, 0}, {2, 1}})}),
    kCaseName);

struct BadCacheCase {
  const char* what;
  size_t drop;   // bytes cut from the end
  size_t extra;  // bytes added at the end
  // When set, the file itself is sound and the failure is injected into its read-only open.
  bool unopenable;
};
void PrintTo(const BadCacheCase& c, std::ostream* os) { *os << c.what; }

using BadCacheTest = LoadCaseTest<BadCacheCase>;

// The stamp equals that of the directory, so freshness cannot be the reason for the rebuild; only
// the size or the failed open can. The marked attribute bytes would show up in the index if the
// bad cache were used after all.
TEST_P(BadCacheTest, IsNotTrustedButRebuiltFromTheTree) {
  const BadCacheCase& c = GetParam();
  WriteAreas(kAreas);
  SetFileDosTime(DirPath(), kT2020);
  Bytes cache = Without(IndexCacheBytes(CacheMarked()), c.drop);
  cache.insert(cache.end(), c.extra, 0xEE);
  WriteCache(cache, kT2020);  // fresh by its stamp
  if (c.unopenable) FailOn(FakeEnv::Op::kOpenReadOnly, "SUBBOARD.SQX", dos::kAccessDenied);

  ASSERT_TRUE(LoadSubboards(kMessageAreas, ""));
  EXPECT_EQ(IndexBytesOf(kMessageAreas), IndexCacheBytes(kAreas));
  EXPECT_GT(RecordReads(), 0);
  EXPECT_EQ(ReadFileBytes(CachePath()), IndexCacheBytes(kAreas));  // replaced by a sound one
  EXPECT_EQ(uint32_t(SubboardLists[kMessageAreas].CacheTime), FileDosTime(CachePath()));
}

// Four areas need 4 * 16 = 64 bytes. The cases give 48, 63, 0 and 80 bytes. Since 48 and 80 are
// whole numbers of entries, a check for divisibility by 16 would let them pass; the size has to
// match the directory's count.
INSTANTIATE_TEST_SUITE_P(Caches, BadCacheTest,
                         ::testing::Values(BadCacheCase{"one_entry_short", 16, 0, false},
                                           BadCacheCase{"one_byte_short", 1, 0, false},
                                           BadCacheCase{"empty", 64, 0, false},
                                           BadCacheCase{"one_entry_long", 0, 16, false},
                                           BadCacheCase{"unopenable", 0, 0, true}),
                         kCaseName);

TEST_F(LoadTest, EmptyTreeGivesEmptyIndexAndEmptyCacheFile) {
  WriteAreas({});
  ASSERT_TRUE(LoadSubboards(kMessageAreas, ""));
  EXPECT_EQ(SubboardLists[kMessageAreas].Count, 0);
  // An empty index is a null pointer with a count of 0, so code that uses Index must look at Count
  // first. The lookup of an empty name below must give null here too.
  EXPECT_EQ(SubboardLists[kMessageAreas].Index, nullptr);
  ASSERT_TRUE(std::filesystem::exists(CachePath()));
  EXPECT_EQ(std::filesystem::file_size(CachePath()), 0u);
  EXPECT_EQ(uint32_t(SubboardLists[kMessageAreas].CacheTime), FileDosTime(CachePath()));
  EXPECT_EQ(FindSubboard("", kMessageAreas), nullptr);

  // The empty cache file is fresh and of the right size: read, not rebuilt.
  env_.calls.clear();
  ASSERT_TRUE(LoadSubboards(kMessageAreas, ""));
  // A count of 0 calls for a file of 0 bytes, so the empty cache is valid. Were it taken for a bad
  // one, each load of an empty directory would write it again.
  EXPECT_EQ(CallsOn(FakeEnv::Op::kCreateReplacement, "SUBBOARD.SQX"), 0);
  EXPECT_EQ(CallsOn(FakeEnv::Op::kOpenReadOnly, "SUBBOARD.SQX"), 1);  // only read
  EXPECT_EQ(CallsOn(FakeEnv::Op::kOpen, "SUBBOARD.SQX"), 0);
}

TEST_F(LoadTest, FileAreasUseTheirOwnFiles) {
  WriteAreas(kAreas, {}, kFileAreas);
  ASSERT_TRUE(LoadSubboards(kFileAreas, ""));
  EXPECT_EQ(ReadFileBytes(CachePath(kFileAreas)), IndexCacheBytes(kAreas));
  // Each kind has its own directory and cache file, and a load must not create files for the other
  // kind.
  EXPECT_FALSE(std::filesystem::exists(CachePath(kMessageAreas)));
  EXPECT_FALSE(LoadSubboards(kMessageAreas, ""));  // no SUBBOARD.QV2
  EXPECT_EQ(SubboardLists[kFileAreas].Count, 4);   // the other kind is untouched
}

TEST_F(LoadTest, MissingDirectoryFailsAndLeavesTheListReleased) {
  EXPECT_FALSE(LoadSubboards(kMessageAreas, ""));
  // The caller learns the cause from LastIoError, while the list must look as it does after a
  // release: no open file and no index.
  EXPECT_EQ(LastIoError, dos::kFileNotFound);
  EXPECT_FALSE(SubboardLists[kMessageAreas].DirFile.IsOpen());
  EXPECT_EQ(SubboardLists[kMessageAreas].Index, nullptr);
  // With no names expected, the folder must be empty: the failed load may leave neither a
  // directory file, nor a cache, nor a temporary file.
  EXPECT_THAT(StrayFiles({}), IsEmpty());
}

// 0 and 3 lie just outside the valid kinds on either side. The kind selects an element of
// SubboardLists, so each entry point has to check it before using it.
TEST_F(LoadTest, KindsOtherThanOneAndTwoAreRefused) {
  WriteAreas(kAreas);
  EXPECT_FALSE(LoadSubboards(0, ""));
  EXPECT_FALSE(LoadSubboards(3, ""));
  ReleaseSubboards(3);
  // Entry numbers count from 1, which leaves 0 free to mean that nothing was found.
  EXPECT_EQ(FindIndexEntry("MAIL", 3), 0);
  EXPECT_EQ(FindSubboard("MAIL", 3), nullptr);
}

// ---- Release: re-stamp or write back -----------------------------------------------------

TEST_F(LoadTest, WriteToDirectoryRestampsTheCacheOnRelease) {
  WriteAreas(kAreas);
  SetFileDosTime(DirPath(), kT2020);
  // The cache has the right content and the directory's own stamp, so the load uses it and has no
  // reason to write it.
  WriteCache(IndexCacheBytes(kAreas), kT2020);
  ASSERT_TRUE(LoadSubboards(kMessageAreas, ""));
  // The directory is now newer than the cache although the index still describes it correctly.
  // Without a new stamp on release, the next load would walk the tree for nothing.
  TouchDirectoryRecord();

  ReleaseSubboards(kMessageAreas);
  EXPECT_NE(FileDosTime(DirPath()), kT2020);
  // The cache takes exactly the directory's time, and an equal stamp counts as fresh.
  EXPECT_EQ(FileDosTime(CachePath()), FileDosTime(DirPath()));
  EXPECT_EQ(ReadFileBytes(CachePath()), IndexCacheBytes(kAreas));
  EXPECT_EQ(CallsOn(FakeEnv::Op::kCreateReplacement, "SUBBOARD.SQX"), 0);  // only re-stamped
  EXPECT_EQ(SubboardLists[kMessageAreas].Index, nullptr);
  EXPECT_FALSE(SubboardLists[kMessageAreas].DirFile.IsOpen());

  env_.calls.clear();
  ASSERT_TRUE(LoadSubboards(kMessageAreas, ""));
  EXPECT_EQ(RecordReads(), 0);
}

// A changed entry makes the file's content out of date, so a new stamp would not be enough here:
// the release has to write the bytes again.
TEST_F(LoadTest, UpdatedEntryRewritesTheCacheOnRelease) {
  WriteAreas(kAreas);
  SetFileDosTime(DirPath(), kT2020);
  WriteCache(IndexCacheBytes(kAreas), kT2020);
  ASSERT_TRUE(LoadSubboards(kMessageAreas, ""));
  UpdateMail();
  EXPECT_TRUE(SubboardLists[kMessageAreas].IndexChanged);

  ReleaseSubboards(kMessageAreas);
  EXPECT_EQ(ReadFileBytes(CachePath()), IndexCacheBytes(MailUpdated()));
  EXPECT_NE(FileDosTime(CachePath()), kT2020);
  // The list still holds the time of the cache it wrote after the release, and it must agree with
  // the file.
  EXPECT_EQ(SubboardLists[kMessageAreas].CacheTime, int32_t(FileDosTime(CachePath())));
  EXPECT_THAT(StrayFiles({"SUBBOARD.QV2", "SUBBOARD.SQX"}), IsEmpty());
}

TEST_F(LoadTest, UpdateOfAnUnknownNameStillRewritesTheCache) {
  WriteAreas(kAreas);
  ASSERT_TRUE(LoadSubboards(kMessageAreas, ""));
  // The load has just written the cache itself; clearing the log leaves only the calls of the
  // release to be counted.
  env_.calls.clear();
  uint8_t header[128] = {1, 2, 3, 4, 5, 6};
  UpdateSubboardEntry("NOWHERE", header);
  EXPECT_EQ(IndexBytesOf(kMessageAreas), IndexCacheBytes(kAreas));
  ReleaseSubboards(kMessageAreas);
  // The update marks the index as changed even when no entry has the name, so the release replaces
  // the file once, with the same bytes as before.
  EXPECT_EQ(CallsOn(FakeEnv::Op::kReplace, "SUBBOARD.SQX"), 1);
  EXPECT_EQ(ReadFileBytes(CachePath()), IndexCacheBytes(kAreas));
}

// Both reasons to touch the cache are present at release, a newer directory and a changed entry,
// and the reordering must override both. The cache has to hold the full sorted index, which a
// reordered one no longer is.
TEST_F(LoadTest, ReorderedIndexIsNeitherWrittenNorRestamped) {
  WriteAreas(kAreas);
  SetFileDosTime(DirPath(), kT2020);
  WriteCache(IndexCacheBytes(kAreas), kT2020);
  WriteFileBytes(dir_ + "order.txt", {'S', 'A', 'L', 'E', 'S', '\r', '\n'});
  ASSERT_TRUE(LoadSubboards(kMessageAreas, dir_ + "order.txt"));
  ASSERT_TRUE(SubboardLists[kMessageAreas].IndexReordered);
  TouchDirectoryRecord();
  UpdateMail();

  env_.calls.clear();
  ReleaseSubboards(kMessageAreas);
  EXPECT_EQ(ReadFileBytes(CachePath()), IndexCacheBytes(kAreas));
  EXPECT_EQ(FileDosTime(CachePath()), kT2020);
  // The stamp would be set through a write open, so the absence of one shows that the release did
  // not even begin to do so.
  EXPECT_EQ(CallsOn(FakeEnv::Op::kOpen, "SUBBOARD.SQX"), 0);
  EXPECT_EQ(env_.Count(FakeEnv::Op::kCreateReplacement), 0);
  EXPECT_EQ(env_.Count(FakeEnv::Op::kSetTime), 0);
}

TEST_F(LoadTest, OrderListRunsAfterTheCacheWasWritten) {
  WriteAreas(kAreas);
  WriteFileBytes(dir_ + "order.txt", {'S', 'A', 'L', 'E', 'S'});
  ASSERT_TRUE(LoadSubboards(kMessageAreas, dir_ + "order.txt"));
  // The order list leaves three names, out of name order, from four areas. Were this index saved,
  // a later load without an order list would lack GENERAL and search entries that are not sorted.
  EXPECT_THAT(IndexNames(kMessageAreas), ElementsAre("MAIL", "BULLETIN", "SALES"));
  EXPECT_EQ(ReadFileBytes(CachePath()), IndexCacheBytes(kAreas));  // the sorted, full index
}

TEST_F(LoadTest, LoadingTwiceReleasesAndWritesBackTheFirstLoad) {
  WriteAreas(kAreas);
  ASSERT_TRUE(LoadSubboards(kMessageAreas, ""));
  UpdateMail();
  env_.calls.clear();

  // The release inside this call must come before the cache is read. Only then does the second
  // load see the changed MAIL entry, which exists in the index and the cache but was not written
  // to the directory.
  ASSERT_TRUE(LoadSubboards(kMessageAreas, ""));
  EXPECT_EQ(ReadFileBytes(CachePath()), IndexCacheBytes(MailUpdated()));
  EXPECT_EQ(IndexBytesOf(kMessageAreas), IndexCacheBytes(MailUpdated()));  // read back
  EXPECT_EQ(RecordReads(), 0);
  EXPECT_FALSE(SubboardLists[kMessageAreas].IndexChanged);
  EXPECT_EQ(CallsOn(FakeEnv::Op::kOpenReadOnly, "SUBBOARD.QV2"), 1);  // only read
  EXPECT_EQ(CallsOn(FakeEnv::Op::kClose, "SUBBOARD.QV2"), 1);         // the first load's handle
}

TEST_F(LoadTest, ReleaseOfAListNeverLoadedDoesNothing) {
  // The exit procedure releases both kinds even if just one was loaded, so a release without a
  // load has to be harmless and make no file calls.
  ReleaseSubboards(kMessageAreas);
  ReleaseSubboards(kFileAreas);
  EXPECT_TRUE(env_.calls.empty());
}

TEST_F(LoadTest, IndexNeverFilledIsNeverWrittenBack) {
  EXPECT_FALSE(LoadSubboards(kMessageAreas, ""));  // no directory file
  uint8_t header[128] = {};
  UpdateSubboardEntry("MAIL", header);
  // The update sets the flag although there is no index. The flag alone must therefore not lead to
  // a write back, or the release would create a cache for a directory that does not exist.
  EXPECT_TRUE(SubboardLists[kMessageAreas].IndexChanged);
  ReleaseSubboards(kMessageAreas);
  ExitSubboards();
  EXPECT_FALSE(std::filesystem::exists(CachePath()));
  EXPECT_EQ(env_.Count(FakeEnv::Op::kCreateReplacement), 0);
}

// ---- Exit chain ----------------------------------------------------------------------------

bool previous_ran = false;
// Kept at file level because an exit procedure is a plain function without arguments and has no
// other way to report to the test.
bool index_released_before_previous = false;
// Stands for a procedure registered before the first load. It notes whether the message index was
// already gone when its turn came.
void PreviousExit() {
  previous_ran = true;
  index_released_before_previous = SubboardLists[kMessageAreas].Index == nullptr;
}

TEST_F(LoadTest, ExitProcedureReleasesBothListsBeforeTheOneRegisteredBefore) {
  WriteAreas(kAreas);
  WriteAreas(kAreas, {}, kFileAreas);
  // The flags outlive a single test, so they are reset in case the test is repeated in one
  // process.
  previous_ran = index_released_before_previous = false;
  // This must come before the load: the first load puts ExitSubboards in front, and the procedure
  // registered here has to run after it.
  RegisterExitProc(PreviousExit);
  // The body ends without releasing anything, so the write back of the changed MAIL entry and the
  // closing of both directories are the work of the exit chain. An ASSERT inside the body leaves
  // just the lambda.
  int code = RunProgram([] {
    ASSERT_TRUE(LoadSubboards(kMessageAreas, ""));
    EXPECT_EQ(RegisteredExitProc(), &ExitSubboards);
    ASSERT_TRUE(LoadSubboards(kFileAreas, ""));
    UpdateMail();
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(previous_ran);
  EXPECT_TRUE(index_released_before_previous);
  EXPECT_EQ(ReadFileBytes(CachePath()), IndexCacheBytes(MailUpdated()));
  EXPECT_FALSE(SubboardLists[kFileAreas].DirFile.IsOpen());
  // The chain has been used up: neither ExitSubboards nor the earlier procedure stays registered.
  EXPECT_EQ(RegisteredExitProc(), nullptr);
}

// ---- Failures --------------------------------------------------------------------------------

struct IoFaultCase {
  const char* what;
  FakeEnv::Op op;
  // The error code the faked call reports; the read tests look for the same number in the line.
  DosCode code;
  const char* line = "";  // what the line says failed
};
void PrintTo(const IoFaultCase& c, std::ostream* os) { *os << c.what; }

// The cache is only a copy: no failure on it stops a run. The index is read from the directory
// instead, the old cache stays as it was, and one line says what failed, also when the run
// then succeeds.
class CacheFaultTest : public LoadCaseTest<IoFaultCase> {
 protected:
  // What the run says on standard error at its end, with exit code 0.
  std::string LinesAtExit() {
    // Failures are collected during the run and written when it ends, so env_.errors is complete
    // only after this call.
    SayFailures(0);
    return env_.errors;
  }
};

using CacheReadFaultTest = CacheFaultTest;

// A failure at any stage counts, the close included: even when the bytes have already been read,
// the index must come from the directory. The marked attribute bytes would betray the use of the
// cache.
TEST_P(CacheReadFaultTest, ReadsTheDirectoryInsteadAndSaysSo) {
  const IoFaultCase& c = GetParam();
  WriteAreas(kAreas);
  SetFileDosTime(DirPath(), kT2020);
  WriteCache(IndexCacheBytes(CacheMarked()), kT2020);  // fresh, but any fault makes it unused
  FailOn(c.op, "SUBBOARD.SQX", c.code);
  ASSERT_TRUE(LoadSubboards(kMessageAreas, ""));
  EXPECT_EQ(IndexBytesOf(kMessageAreas), IndexCacheBytes(kAreas));  // from the directory
  EXPECT_GT(RecordReads(), 0);
  const std::string errors = LinesAtExit();
  EXPECT_THAT(errors, HasSubstr("tambix: cannot read the index cache: " + CachePath()));
  EXPECT_THAT(errors, HasSubstr("(code " + std::to_string(c.code) + ")"));
  EXPECT_THAT(errors, HasSubstr("is only a copy of the directory's index"));
  EXPECT_THAT(env_.output, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Faults, CacheReadFaultTest,
                         ::testing::Values(IoFaultCase{"read", FakeEnv::Op::kRead, 30},
                                           IoFaultCase{"size", FakeEnv::Op::kFileSize, 5},
                                           IoFaultCase{"close", FakeEnv::Op::kClose, 6}),
                         kCaseName);

using CacheWriteFaultTest = CacheFaultTest;

TEST_P(CacheWriteFaultTest, LeavesTheOldCacheInPlaceAndTheRunGoesOn) {
  const IoFaultCase& c = GetParam();
  WriteAreas(kAreas);
  const Bytes old_cache = IndexCacheBytes(CacheMarked());
  WriteCache(old_cache, kT2020);  // older than the directory: rebuilt and written
  FailOn(c.op, "SUBBOARD.SQX", c.code);
  ASSERT_TRUE(LoadSubboards(kMessageAreas, ""));
  EXPECT_EQ(IndexBytesOf(kMessageAreas), IndexCacheBytes(kAreas));
  // No cache was written, so there is no stamp to remember. A time kept here would claim that the
  // old file matches the index.
  EXPECT_EQ(SubboardLists[kMessageAreas].CacheTime, 0);
  ReleaseSubboards(kMessageAreas);  // the write back fails the same way
  EXPECT_EQ(ReadFileBytes(CachePath()), old_cache);
  EXPECT_EQ(FileDosTime(CachePath()), kT2020);  // still older: the next load rebuilds
  EXPECT_THAT(StrayFiles({"SUBBOARD.QV2", "SUBBOARD.SQX"}), IsEmpty());
  // The old cache has the right size but other attributes. With a new stamp it would pass as fresh
  // and the next load would trust it.
  EXPECT_EQ(env_.Count(FakeEnv::Op::kSetTime), 0);
  const std::string errors = LinesAtExit();
  EXPECT_THAT(errors, HasSubstr(std::string("tambix: ") + c.line + ": " + CachePath()));
  EXPECT_THAT(errors, HasSubstr("SUBBOARD.SQX was left as it was; it is only a copy"));
  // The load and the release both fail with the same message, yet the user should see it once.
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1);  // the same line once
}

// The cases follow the steps of a rewrite: create the replacement, write it, commit it, rename it
// over the old file. Write and commit share one wording, while creating and renaming have their
// own.
INSTANTIATE_TEST_SUITE_P(
    Faults, CacheWriteFaultTest,
    ::testing::Values(
        IoFaultCase{"create", FakeEnv::Op::kCreateReplacement, 5, "cannot renew the index cache"},
        IoFaultCase{"write", FakeEnv::Op::kWrite, 29, "cannot write the index cache"},
        IoFaultCase{"disk_full", FakeEnv::Op::kWrite, 101, "cannot write the index cache"},
        IoFaultCase{"commit", FakeEnv::Op::kCommit, 101, "cannot write the index cache"},
        IoFaultCase{"rename", FakeEnv::Op::kReplace, 5, "cannot replace the index cache"}),
    kCaseName);

TEST_F(LoadTest, FailedRestampIsSaidAndTheRunGoesOn) {
  WriteAreas(kAreas);
  SetFileDosTime(DirPath(), kT2020);
  WriteCache(IndexCacheBytes(kAreas), kT2020);
  ASSERT_TRUE(LoadSubboards(kMessageAreas, ""));
  TouchDirectoryRecord();
  // The fault is set after the load, so that it hits the re-stamp in the release.
  FailOn(FakeEnv::Op::kSetTime, "SUBBOARD.SQX", dos::kAccessDenied);
  ReleaseSubboards(kMessageAreas);
  // The cache stays older than the directory, which costs the next load a walk of the tree but
  // gives no wrong index.
  EXPECT_EQ(FileDosTime(CachePath()), kT2020);
  SayFailures(0);
  EXPECT_THAT(env_.errors,
              HasSubstr("tambix: cannot set the time stamp of the index cache: " + CachePath()));
}

// ---- Damaged or oversized directories ------------------------------------------------------

using DamagedTreeTest = LoadCaseTest<ShapeCase>;

// The damaged tree is reached because the cache is older than the directory. The load has to stop
// with a line, drop the partly built index and leave the old cache alone.
TEST_P(DamagedTreeTest, FailsTheLoadWithALineAndTouchesNoCache) {
  WriteAreasShaped(GetParam().shape);
  const Bytes stale = IndexCacheBytes(CacheMarked());
  WriteCache(stale, kT2020);

  EXPECT_FALSE(LoadSubboards(kMessageAreas, ""));
  EXPECT_THAT(env_.output, HasSubstr("Damaged tree in file"));
  EXPECT_THAT(env_.output, HasSubstr("SUBBOARD.QV2"));
  const SubboardList& list = SubboardLists[kMessageAreas];
  EXPECT_FALSE(list.DirFile.IsOpen());
  EXPECT_EQ(list.Index, nullptr);
  EXPECT_EQ(list.Count, 0);
  // An intact walk reads a record at most twice, on the way down and again after its left subtree.
  // Four records allow 8 reads, so a walk that went round a loop would exceed the limit.
  EXPECT_LE(RecordReads(), 2 * 4);  // every record at most twice

  // The exit procedure gets its chance to write as well, and after a failed load it must not use
  // it.
  ExitSubboards();
  EXPECT_EQ(ReadFileBytes(CachePath()), stale);
  EXPECT_EQ(FileDosTime(CachePath()), kT2020);
  EXPECT_EQ(env_.Count(FakeEnv::Op::kCreateReplacement), 0);
}

// In the first case 4 leads to 1, 1 to 3, and 3 back to 4; in the third, 1 and 3 point at each
// other. The other links leave the file: with four records, 9, -3 and a root of 5 name no record.
INSTANTIATE_TEST_SUITE_P(
    Shapes, DamagedTreeTest,
    ::testing::Values(ShapeCase{"loop", Explicit(4, {{3, 0}, {0, 0}, {0, 4}, {2, 1}})},
                      ShapeCase{"self_loop", Explicit(2, {{0, 0}, {0, 2}})},
                      ShapeCase{"left_loop", Explicit(1, {{3, 0}, {0, 0}, {1, 0}})},
                      ShapeCase{"link_past_end", Explicit(4, {{0, 0}, {9, 0}, {0, 0}, {2, 1}})},
                      ShapeCase{"negative_link", Explicit(4, {{0, -3}, {0, 0}, {0, 0}, {2, 1}})},
                      ShapeCase{"root_past_end", Explicit(5, {})}),
    kCaseName);

struct CountCase {
  const char* what;
  // The count written to the directory's header. The tree itself holds the four areas of kAreas in
  // each case, so the two may disagree.
  int32_t count;
  uint16_t loaded;                 // Count of the index
  std::vector<std::string> names;  // the filled entries
  const char* line;                // part of the line the load writes, or "" for none
};
void PrintTo(const CountCase& c, std::ostream* os) { *os << c.what; }

using CountTest = LoadCaseTest<CountCase>;

// The header's count fixes the size of the index, and the walk must not fill more entries than
// that. Areas that find no room are reported; entries without an area stay blank.
TEST_P(CountTest, IndexNeverOverflowsAndTheLoadSaysWhatWasLeftOut) {
  const CountCase& c = GetParam();
  DirectoryOptions options;
  options.shape.count = c.count;
  WriteAreas(kAreas, options);

  ASSERT_TRUE(LoadSubboards(kMessageAreas, ""));
  const SubboardList& list = SubboardLists[kMessageAreas];
  // An ASSERT, because the loop below reads entries of the index and relies on its size.
  ASSERT_EQ(list.Count, c.loaded);
  std::vector<std::string> names = IndexNames(kMessageAreas);
  for (size_t i = 0; i < names.size(); ++i) {
    if (i < c.names.size()) {
      EXPECT_EQ(names[i], c.names[i]);
    } else {
      EXPECT_EQ(list.Index[i].RecordNumber, 0) << i;
      EXPECT_EQ(names[i], "") << i;
    }
  }
  // The blank entries are saved too, since the file has to have the size that the count calls for.
  EXPECT_EQ(ReadFileBytes(CachePath()), IndexBytesOf(kMessageAreas));
  if (*c.line == '\0') {
    EXPECT_THAT(env_.output, IsEmpty());
  } else {
    EXPECT_THAT(env_.output, HasSubstr(c.line));
  }
}

// A count of 65539 keeps its low 16 bits, 3, so SALES finds no room. A count of 6 leaves two blank
// entries after the four areas. A count of 5000 is cut to 4095, of which 4091 stay blank; at 16
// bytes each, 4095 entries take 65520 bytes, just under 65536.
INSTANTIATE_TEST_SUITE_P(
    Counts, CountTest,
    ::testing::Values(
        CountCase{"tree_holds_more", 2, 2, {"BULLETIN", "GENERAL"}, "its count of 2"},
        CountCase{"count_zero", 0, 0, {}, "its count of 0"},
        CountCase{"count_above_records", 6, 6, {"BULLETIN", "GENERAL", "MAIL", "SALES"}, ""},
        CountCase{"low_16_bits", 65536 + 3, 3, {"BULLETIN", "GENERAL", "MAIL"}, "its count of 3"},
        CountCase{"above_4095",
                  5000,
                  4095,
                  {"BULLETIN", "GENERAL", "MAIL", "SALES"},
                  "counts 5000 areas"}),
    kCaseName);

struct RecordSizeCase {
  uint16_t size;
  bool loads;
};
void PrintTo(const RecordSizeCase& c, std::ostream* os) { *os << c.size; }

using RecordSizeTest = LoadCaseTest<RecordSizeCase>;

// Records are read into a buffer of fixed size, so a larger record has to be refused before the
// first read. The refusal names the file and the size, closes the directory and creates no cache.
TEST_P(RecordSizeTest, DirectoryRecordsMustFitTheBuffer) {
  DirectoryOptions options;
  options.record_size = GetParam().size;
  WriteAreas(kAreas, options);
  if (GetParam().loads) {
    ASSERT_TRUE(LoadSubboards(kMessageAreas, ""));
    EXPECT_EQ(IndexBytesOf(kMessageAreas), IndexCacheBytes(kAreas));
  } else {
    EXPECT_FALSE(LoadSubboards(kMessageAreas, ""));
    EXPECT_THAT(env_.output, HasSubstr("SUBBOARD.QV2"));
    EXPECT_THAT(env_.output, HasSubstr(std::to_string(GetParam().size) + " bytes"));
    EXPECT_EQ(RecordReads(), 0);
    EXPECT_FALSE(SubboardLists[kMessageAreas].DirFile.IsOpen());
    EXPECT_FALSE(std::filesystem::exists(CachePath()));
  }
}

// The sizes 160 and 161 mark the border between accepted and refused. The case names are made from
// the size, as this struct has no text field.
INSTANTIATE_TEST_SUITE_P(Sizes, RecordSizeTest,
                         ::testing::Values(RecordSizeCase{114, true}, RecordSizeCase{160, true},
                                           RecordSizeCase{161, false}, RecordSizeCase{512, false}),
                         [](const auto& info) { return std::to_string(info.param.size); });

TEST_F(LoadTest, RecordsTooSmallForTheLinksAreRefused) {
  Bytes image = DirectoryBytes(kAreas);
  // Bytes 2 and 3 of the header hold the record size, low byte first. The two links fill bytes 1
  // to 8 of a record, so at least 9 bytes are needed and 8 is the largest size that must be
  // refused.
  image[2] = 8, image[3] = 0;
  WriteFileBytes(DirPath(), image);
  EXPECT_FALSE(LoadSubboards(kMessageAreas, ""));
  EXPECT_THAT(env_.output, HasSubstr(" 8 bytes"));
  EXPECT_EQ(RecordReads(), 0);
  EXPECT_FALSE(std::filesystem::exists(CachePath()));
}

// Index entries keep 16 bits of a record number: record 65537 would be taken for record 1.
// Such areas are left out, named on one line of standard error, and the rest is loaded.
TEST_F(LoadTest, AreasNumberedBeyondSixteenBitsAreLeftOutAndTheRestLoads) {
  constexpr int32_t kRecords = 70000;
  constexpr uint16_t kSize = 30;
  Bytes image = DataFileHeaderBytes(kSize, 24);
  // The header takes 24 bytes and the records follow without gaps. The zero fill makes the unused
  // records blank and gives those set below no children unless they name some.
  image.resize(24 + size_t(kRecords) * kSize, 0);
  // In name order: BULLETIN 1, FAR 65536, MAIL 2, SALES 65537, ZED 70000; MAIL is the root.
  auto area = [&](int32_t n, const char* name, int32_t left, int32_t right) {
    // Record numbers count from 1: record 2 starts at 24 + 1 * 30 = 54. The image already has its
    // full size, so the pointer stays valid while the fields are set.
    uint8_t* r = &image[24 + size_t(n - 1) * kSize];
    PutI32(r + 1, left);
    PutI32(r + 5, right);
    r[17] = uint8_t(std::strlen(name));
    std::memcpy(r + 18, name, r[17]);
    // A mark for telling records apart: the low byte is 2 for record 2 but 1 for record 65537. The
    // test reads it at the end to see which record the lookup fetched. Names may have at most 11
    // characters, or they would run into it.
    r[29] = uint8_t(n);  // past the name: never read into the index
  };
  // From the root MAIL the walk goes left to BULLETIN, whose right child is FAR, then right to
  // SALES and on to ZED. The areas to be left out thus lie between and after those kept, and a
  // skipped record's own right link must still be followed.
  area(2, "MAIL", 1, 65537);
  area(1, "BULLETIN", 0, 65536);
  area(65536, "FAR", 0, 0);
  area(65537, "SALES", 0, 70000);
  area(70000, "ZED", 0, 0);
  PutI32(&image[12], 2);  // root
  PutI32(&image[20], 5);  // count
  WriteFileBytes(DirPath(), image);

  ASSERT_TRUE(LoadSubboards(kMessageAreas, ""));
  // The index keeps the five entries of the header's count. The areas kept move together at the
  // front and the three left out become blanks at the end, not gaps in the middle, as the sorted
  // search requires.
  EXPECT_THAT(IndexNames(kMessageAreas), ElementsAre("BULLETIN", "MAIL", "", "", ""));
  const SubboardList& list = SubboardLists[kMessageAreas];
  // Cut to 16 bits, 65537 would also give 1, and SALES would lead to the record of BULLETIN.
  EXPECT_EQ(list.Index[0].RecordNumber, 1);
  EXPECT_EQ(list.Index[1].RecordNumber, 2);
  EXPECT_EQ(list.Index[2].RecordNumber, 0);
  SayFailures(0);  // the line is said as the run ends, one that succeeds included
  EXPECT_EQ(env_.errors,
            "tambix: " + DirPath() +
                ": left out 3 areas numbered above record 65535, which the index cannot hold: "
                "FAR (record 65536), SALES (record 65537), ZED (record 70000); the other areas "
                "are loaded.\n");
  EXPECT_THAT(env_.output, IsEmpty());
  EXPECT_EQ(ReadFileBytes(CachePath()), IndexBytesOf(kMessageAreas));
  // The sorted search still finds the areas before the empty tail, and nothing that was left
  // out is taken for another area.
  EXPECT_EQ(FindIndexEntry("MAIL", kMessageAreas), 2);
  EXPECT_EQ(FindIndexEntry("BULLETIN", kMessageAreas), 1);
  EXPECT_EQ(FindSubboard("ZED", kMessageAreas), nullptr);
  const uint8_t* mail = FindSubboard("MAIL", kMessageAreas);
  ASSERT_NE(mail, nullptr);
  // The mark of record 2 shows that the lookup fetched the record of MAIL itself.
  EXPECT_EQ(mail[29], 2);
}

TEST_F(LoadTest, TheLineNamesTenAreasAndCountsTheRest) {
  constexpr int32_t kFirst = 65536, kBeyond = 14;
  constexpr uint16_t kSize = 30;
  Bytes image = DataFileHeaderBytes(kSize, 24);
  // The last record is 65536 + 14 - 1 = 65549, so the file ends right after the last area.
  image.resize(24 + size_t(kFirst + kBeyond - 1) * kSize, 0);
  // A list-shaped tree: MAIL (record 1), then A00 .. A13 on right links, all above 65535.
  auto area = [&](int32_t n, const std::string& name, int32_t right) {
    // The left link is not set and stays 0 from the fill, so the tree is a plain chain to the
    // right.
    uint8_t* r = &image[24 + size_t(n - 1) * kSize];
    PutI32(r + 5, right);
    r[17] = uint8_t(name.size());
    std::memcpy(r + 18, name.data(), name.size());
  };
  area(1, "A", kFirst);
  // The numbers in the names run from 10 to 23, two digits throughout, so the chain is in name
  // order. The last area gets a right link of 0 to end it.
  for (int32_t i = 0; i < kBeyond; ++i) {
    area(kFirst + i, "B" + std::to_string(10 + i), i + 1 < kBeyond ? kFirst + i + 1 : 0);
  }
  PutI32(&image[12], 1);
  PutI32(&image[20], 1 + kBeyond);
  WriteFileBytes(DirPath(), image);
  ASSERT_TRUE(LoadSubboards(kMessageAreas, ""));
  EXPECT_EQ(IndexNames(kMessageAreas)[0], "A");
  SayFailures(0);
  EXPECT_THAT(env_.errors, HasSubstr(": left out 14 areas numbered above record 65535"));
  // B10 to B19 are the ten that are named; B19 has i = 9 and so record 65545. The remaining 14 -
  // 10 = 4 are only counted.
  EXPECT_THAT(env_.errors, HasSubstr("B19 (record 65545) and 4 more; "));
  EXPECT_THAT(env_.errors, Not(HasSubstr("B20")));
  EXPECT_EQ(std::count(env_.errors.begin(), env_.errors.end(), '\n'), 1);
}

TEST_F(LoadTest, RecordSizeZeroIsRefusedByTheRecordFileLayer) {
  Bytes image = DirectoryBytes(kAreas);
  // With a size of 0 the start of a record could not be told from that of another. The open itself
  // fails here and reports it through LastIoError, before the load gets to its own check of the
  // size.
  image[2] = image[3] = 0;
  WriteFileBytes(DirPath(), image);
  EXPECT_FALSE(LoadSubboards(kMessageAreas, ""));
  EXPECT_EQ(LastIoError, dos::kInvalidData);
  EXPECT_FALSE(SubboardLists[kMessageAreas].DirFile.IsOpen());
  EXPECT_FALSE(std::filesystem::exists(CachePath()));
}

}  // namespace
}  // namespace tambix::testing
