// The header file (chains, pattern, base header), the comparison helpers, whole hosts and the
// demo host program, decoded with plain byte reads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <stdexcept>

#include "decode.h"
#include "support/child_lock.h"
#include "support/host_writer.h"
#include "support/run_child.h"

namespace tambix::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// FirstMessage of every member by name, read record by record (no tree involved).
std::map<std::string, int32_t> FirstMessages(const Bytes& mbr) {
  std::map<std::string, int32_t> result;
  // Record size and start come from the file's own header block, so the reader follows whatever
  // sizes were written. The size must not be zero, or the loop would not advance.
  size_t size = Le(mbr, 2, 2), offset = Le(mbr, 4, 4);
  // An incomplete record at the end is not read.
  for (size_t at = offset; at + size <= mbr.size(); at += size) {
    // The name's length byte is at 17 and its text starts at 18; the first message number is at
    // 53. If a name occurs twice, the later record wins.
    result[std::string(mbr.begin() + at + 18, mbr.begin() + at + 18 + mbr[at + 17])] =
        Le32(mbr, at + 53);
  }
  return result;
}

// Follows NextMessage from first; stops at 0, past the file's end or after `limit` steps.
std::vector<int32_t> FollowChain(const Bytes& hdr, int32_t first, size_t limit = 1000) {
  size_t size = Le(hdr, 2, 2), offset = Le(hdr, 4, 4);
  std::vector<int32_t> chain;
  // Record numbers start at 1, so record n begins at offset + (n - 1) * size and its link is 240
  // bytes further on. With 8320 and 256, the link of record 2 is at 8816. The limit is what ends a
  // looping chain.
  for (int32_t n = first; n >= 1 && chain.size() < limit;
       n = Le32(hdr, offset + (n - 1) * size + 240)) {
    // The number is stored before the size check, so a link past the end still shows up as the
    // chain's last entry. The break then keeps the loop from reading that record's link.
    chain.push_back(n);
    if (offset + size_t(n) * size > hdr.size()) break;  // record n is not in the file
  }
  return chain;
}

TEST(HeaderFileBytes, ChainsLinkMessageToMessage) {
  // The chains share no message: 4, then 5 to 7, 12 down to 9, 13 to 21 shuffled, and 22 to 24.
  // Messages 1 to 3 stay unused. In LOOP the third value is left unset and the fourth, 23, is the
  // message that the last one links back to.
  std::vector<MemberSpec> members = {
      {"ONE", {4}},
      {"SEQUENTIAL", Chain::Sequential(5, 3)},
      {"REVERSED", Chain::Reversed(12, 4)},
      {"SHUFFLED", Chain::Shuffled(13, 9, 42)},
      {"NONE", {}},
      {"LOOP", {22, 23, 24}, std::nullopt, 23},
  };
  HeaderFileOptions options;
  Bytes hdr = HeaderFileBytes(members, options);
  // No record count is set, so the highest number in a chain, 24, decides it.
  EXPECT_EQ(HeaderRecordCount(members, options), 24);
  ASSERT_EQ(hdr.size(), 8320u + 24 * 256);
  Bytes mbr = MemberFileBytes(members);
  std::map<std::string, int32_t> first = FirstMessages(mbr);
  for (const MemberSpec& m : members) {
    // This chain never reaches 0, so it is followed separately with a step limit.
    if (m.name == "LOOP") continue;
    EXPECT_EQ(FollowChain(hdr, first[m.name]), m.chain) << m.name;
  }
  // After 24 the link goes back to 23, not to the chain's start at 22.
  EXPECT_THAT(FollowChain(hdr, first["LOOP"], 6), ElementsAre(22, 23, 24, 23, 24, 23));
  for (int32_t n : {1, 2, 3}) {  // in no chain
    EXPECT_EQ(Le32(hdr, HeaderRecordOffset(options, n) + 240), 0) << n;
  }
}

TEST(HeaderFileBytes, PatternBaseHeaderAndProtectedBytes) {
  std::vector<MemberSpec> members = {{"A", {3, 1}}};
  // Sizes and offsets differ from the defaults, so a writer or helper with a fixed 256 or 8320
  // would fail here.
  HeaderFileOptions options{.record_size = 300,
                            .data_offset = 200,
                            .attr_byte = 0x42,
                            .attr_set = 0xCAFEBABE,
                            .initial_protected = 2,
                            .protected_bytes = {{1, 0}, {9, 5}}};
  Bytes hdr = HeaderFileBytes(members, options);
  // The highest message in the chain is 3, so there are three records and 1100 bytes in all. The
  // protected byte given for record 9 does not lengthen the file.
  ASSERT_EQ(hdr.size(), 200u + 3 * 300);
  EXPECT_EQ(Le(hdr, 2, 2), 300u);
  EXPECT_EQ(Le(hdr, 4, 4), 200u);
  EXPECT_EQ(hdr[12], 0x42);
  EXPECT_EQ(Le(hdr, 14, 4), 0xCAFEBABEu);
  for (size_t i = 0; i < 200; ++i) {
    // Skips the fields: record size at 2, data offset at 4, the attribute byte at 12 and the four
    // attribute bytes at 14.
    if (i == 2 || i == 3 || (i >= 4 && i < 8) || i == 12 || (i >= 14 && i < 18)) continue;
    ASSERT_EQ(hdr[i], PatternByte(0, uint32_t(i))) << "file offset " << i;
  }
  for (int32_t n = 1; n <= 3; ++n) {
    size_t at = size_t(HeaderRecordOffset(options, n));
    EXPECT_EQ(at, 200u + (n - 1) * 300u);
    for (size_t i = 0; i < 300; ++i) {
      // Within a record only the protected byte at 196 and the four link bytes from 240 differ
      // from the pattern. Message 2 is in no chain, yet its record is filled like the others.
      if (i == 196 || (i >= 240 && i < 244)) continue;
      ASSERT_EQ(hdr[at + i], PatternByte(n, uint32_t(i))) << "record " << n << " offset " << i;
    }
  }
  // Record 1 has its own entry, and that wins over the initial value 2 even though it is 0.
  EXPECT_EQ(ProtectedByte(hdr, options, 1), 0);
  EXPECT_EQ(ProtectedByte(hdr, options, 2), 2);
  EXPECT_EQ(ProtectedByte(hdr, options, 3), 2);
  // Valid record numbers here are 1 to 3, so both neighbours must throw instead of reading other
  // bytes.
  EXPECT_THROW(ProtectedByte(hdr, options, 4), std::out_of_range);
  EXPECT_THROW(ProtectedByte(hdr, options, 0), std::out_of_range);
  // The chain is 3, 1: record 3 links to 1, and record 1 ends it with 0.
  EXPECT_EQ(Le32(hdr, HeaderRecordOffset(options, 3) + 240), 1);
  EXPECT_EQ(Le32(hdr, HeaderRecordOffset(options, 1) + 240), 0);
}

TEST(HeaderFileBytes, ExplicitRecordCountLetsALinkPointPastTheEnd) {
  std::vector<MemberSpec> members = {{"A", {1, 2, 50}}, {"B", {0, 3}}};
  HeaderFileOptions options{.records = 3};
  Bytes hdr = HeaderFileBytes(members, options);
  ASSERT_EQ(hdr.size(), 8320u + 3 * 256);
  // Message 50 has no record in a file of three, but the link to it in record 2 is written as
  // given.
  EXPECT_EQ(Le32(hdr, HeaderRecordOffset(options, 2) + 240), 50);
  EXPECT_EQ(Le32(hdr, HeaderRecordOffset(options, 3) + 240), 0);
  // With default options the same chains need 50 records.
  EXPECT_EQ(HeaderRecordCount(members, {}), 50);
  // A loop target is only a link: it does not make the file longer.
  std::vector<MemberSpec> past_end = {{"A", {1, 2}, std::nullopt, 9}};
  Bytes short_file = HeaderFileBytes(past_end, {});
  EXPECT_EQ(short_file.size(), 8320u + 2 * 256);
  // Record 2 starts at 8320 + 256 and is the last one; its link names message 9, which the file
  // does not hold.
  EXPECT_EQ(Le32(short_file, 8320 + 256 + 240), 9);
  // Without members only the part before the first record remains.
  EXPECT_EQ(HeaderFileBytes({}, {}).size(), 8320u);
}

TEST(ForeignDifferences, OnlyProtectedBytesMayChange) {
  // Six records but a chain of three, so records outside any chain are compared as well.
  HeaderFileOptions options{.records = 6};
  const Bytes before = HeaderFileBytes({{"A", {1, 2, 3}}}, options);
  // Edits a fresh copy on each call, so no edit carries over into the next check.
  auto changed = [&](auto edit) {
    Bytes after = before;
    edit(after);
    return ForeignDifferences(before, after, options);
  };
  // File offset of a byte inside record n.
  auto at = [&](int32_t n, size_t offset) {
    return size_t(HeaderRecordOffset(options, n)) + offset;
  };
  EXPECT_THAT(changed([](Bytes&) {}), IsEmpty());
  // Offset 196 is the one byte of a record that may change, whether or not the record is in a
  // chain.
  EXPECT_THAT(changed([&](Bytes& b) { b[at(1, 196)] = 1, b[at(6, 196)] = 9; }), IsEmpty());
  EXPECT_THAT(changed([&](Bytes& b) { b[at(2, 0)] ^= 1; }), ElementsAre(2));
  // Each damaged record is named once, in ascending order.
  EXPECT_THAT(changed([&](Bytes& b) { b[at(3, 240)] = 7, b[at(5, 255)] ^= 1; }), ElementsAre(3, 5));
  // The byte right after the protected one already counts as foreign.
  EXPECT_THAT(changed([&](Bytes& b) { b[at(4, 197)] ^= 1; }), ElementsAre(4));
  EXPECT_THAT(changed([&](Bytes& b) { b[13] ^= 1; }), ElementsAre(-1));
  // -1 stands for a difference outside the records. Two such bytes, the first of the file and the
  // last before record 1, still give a single -1.
  EXPECT_THAT(changed([&](Bytes& b) { b[0] ^= 1, b[8319] ^= 1; }), ElementsAre(-1));
  // A changed file size is also reported as -1, even when all six records are intact.
  EXPECT_THAT(changed([&](Bytes& b) { b.push_back(0); }), ElementsAre(-1));
  // Dropping the last 256 bytes changes the size and removes record 6, so both are reported.
  EXPECT_THAT(changed([&](Bytes& b) { b.resize(b.size() - 256); }), ElementsAre(-1, 6));
  // With one byte missing, record 6 is incomplete and counts as changed. The edit in record 1
  // shows that the remaining records are still compared when the sizes differ.
  EXPECT_THAT(changed([&](Bytes& b) { b.resize(b.size() - 1), b[at(1, 0)] ^= 1; }),
              ElementsAre(-1, 1, 6));
}

// Gives each test its own folder to write hosts into and removes it afterwards.
class HostTest : public ::testing::Test {
 protected:
  void TearDown() override { RemoveTree(dir_); }
  std::string dir_ = MakeTempDir("hw");
};

// Reads a string stored as a length byte and its text; the text must lie within the buffer.
std::string Field(const Bytes& b, size_t at) {
  return std::string(b.begin() + at + 1, b.begin() + at + 1 + b.at(at));
}

TEST_F(HostTest, WritesEveryFileWithTheFolderAsItsPaths) {
  HostSpec plan;
  plan.members = {{"JOHN DOE", Chain::Sequential(1, 3)}, {"MARY ANN SMITH", {7, 5}}};
  // Makes the last message of the chain 7, 5 link back to 7.
  plan.loops = {{"MARY ANN SMITH", 7}};
  plan.config.node_count = 2;
  // The folder does not exist yet and is passed without a final slash; the returned layout has the
  // slash added.
  HostLayout layout = WriteHost(dir_ + "host", plan);
  EXPECT_EQ(layout.dir, dir_ + "host/");
  EXPECT_EQ(layout.config, layout.dir + "CONFIG.QV2");
  EXPECT_EQ(layout.header, layout.dir + "MAIL.HDR");
  // Filled in from the highest message number in use, so the layout's options describe the file as
  // it was written.
  EXPECT_EQ(layout.header_options.records, 7);

  Bytes config = ReadFileBytes(layout.config);
  ASSERT_EQ(config.size(), 6858u);
  EXPECT_EQ(Field(config, 155), layout.dir);
  EXPECT_EQ(Le(config, 59, 2), 2u);

  Bytes directory = ReadFileBytes(layout.directory);
  // The comparison uses the layout's areas and not the plan's, because the plan names none and the
  // defaults are filled in while writing.
  EXPECT_EQ(directory, DirectoryBytes(layout.areas, plan.directory));
  ASSERT_EQ(layout.areas.size(), 4u);
  // Directory records are 160 bytes from offset 24 on, with the path's length byte at 26 in each.
  for (size_t n = 1; n <= 4; ++n) EXPECT_EQ(Field(directory, 24 + (n - 1) * 160 + 26), layout.dir);
  EXPECT_EQ(Field(directory, 24 + 2 * 160 + 17), "MAIL");

  Bytes hdr = ReadFileBytes(layout.header);
  EXPECT_EQ(hdr, HeaderFileBytes(layout.members, layout.header_options));
  std::map<std::string, int32_t> first = FirstMessages(ReadFileBytes(layout.member));
  EXPECT_THAT(FollowChain(hdr, first["JOHN DOE"]), ElementsAre(1, 2, 3));
  // Without the limit of 4 this loop would be followed for 1000 steps.
  EXPECT_THAT(FollowChain(hdr, first["MARY ANN SMITH"], 4), ElementsAre(7, 5, 7, 5));
  struct stat st;
  EXPECT_NE(stat(layout.index_cache.c_str(), &st), 0);  // not asked for
}

TEST_F(HostTest, IndexCacheIsFreshOrStampedAsAsked) {
  HostSpec plan;
  plan.write_index_cache = true;
  HostLayout layout = WriteHost(dir_, plan);
  EXPECT_EQ(ReadFileBytes(layout.index_cache), IndexCacheBytes(layout.areas));
  struct stat dir_stat, cache_stat;
  ASSERT_EQ(stat(layout.directory.c_str(), &dir_stat), 0);
  ASSERT_EQ(stat(layout.index_cache.c_str(), &cache_stat), 0);
  EXPECT_EQ(cache_stat.st_mtim.tv_sec, dir_stat.st_mtim.tv_sec);
  // Nanoseconds must match too, or the cache could look older than the directory by a fraction of
  // a second.
  EXPECT_EQ(cache_stat.st_mtim.tv_nsec, dir_stat.st_mtim.tv_nsec);

  plan.directory_time = DosPackedTime(2021, 6, 1, 12, 0, 10);
  WriteHost(dir_, plan);
  // Setting only the directory's time stamps the cache with the same time, so the cache stays
  // fresh.
  EXPECT_EQ(FileDosTime(layout.directory), *plan.directory_time);
  EXPECT_EQ(FileDosTime(layout.index_cache), *plan.directory_time);

  // Two seconds is the smallest step a DOS time can express, so this is just one step older.
  plan.index_cache_time = DosPackedTime(2021, 6, 1, 12, 0, 8);  // older: stale
  WriteHost(dir_, plan);
  EXPECT_EQ(FileDosTime(layout.index_cache), *plan.index_cache_time);
}

TEST_F(HostTest, OptionsForDamagedAndUnusualHosts) {
  HostSpec plan;
  plan.lower_case_names = true;
  plan.write_header_file = false;
  plan.data_path_is_host_folder = false;
  plan.areas = {{"MAIL", "C:\\MAIL\\"}};
  HostLayout layout = WriteHost(dir_, plan);
  EXPECT_EQ(layout.config, dir_ + "config.qv2");
  EXPECT_EQ(layout.directory, dir_ + "subboard.qv2");
  EXPECT_EQ(layout.member, dir_ + "mail.mbr");
  // The data path is left empty here instead of naming the host's folder.
  EXPECT_EQ(Field(ReadFileBytes(layout.config), 155), "");
  // An area with a path of its own keeps it, and the lower-case option changes only file names.
  EXPECT_EQ(Field(ReadFileBytes(layout.directory), 24 + 26), "C:\\MAIL\\");
  // Checks both spellings, since the header file must not appear under either name.
  EXPECT_TRUE(ReadFileBytes(dir_ + "mail.hdr").empty());
  EXPECT_TRUE(ReadFileBytes(dir_ + "MAIL.HDR").empty());
  // No members were planned, so the file ends after its 24 header bytes.
  EXPECT_EQ(ReadFileBytes(layout.member).size(), 24u);

  HostSpec loop;
  // A loop must name a member of the plan.
  loop.loops = {{"NOBODY", 1}};
  EXPECT_THROW(WriteHost(dir_, loop), std::runtime_error);
  // The folder doubles as the data path, and 50 more characters push it past the limit of 45.
  EXPECT_THROW(WriteHost(dir_ + std::string(50, 'd'), HostSpec{}), std::runtime_error);
}

struct ChildRun {
  // Stays -1 when the program did not end through a normal exit, for example after a signal.
  int exit_code = -1;
  std::string out, err;
};

// Runs the demo program in a child process and collects its exit code and output. Both streams go
// to files in scratch, which must be an existing folder with a final slash; each run overwrites
// the files of the one before.
ChildRun RunDemo(const std::vector<std::string>& args, const std::string& scratch) {
  std::string out = scratch + "stdout", err = scratch + "stderr";
  pid_t pid = fork();
  if (pid == 0) {
    // The first entry is the program itself, and execv needs a null pointer at the end of the
    // list. The entries point into args, which stays alive until the call.
    std::vector<char*> argv = {const_cast<char*>(TAMBIX_DEMO_HOST)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The streams are redirected before execv, so the new program inherits them.
    if (!freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr)) _exit(127);
    execv(argv[0], argv.data());
    // Reached only if execv fails. _exit ends the child at once, without running the test
    // program's exit handlers or flushing its copied buffers.
    _exit(127);
  }
  int status = 0;
  // The output files are complete only once the child has ended, so the wait must come before
  // reading them.
  waitpid(pid, &status, 0);
  ChildRun run;
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  Bytes o = ReadFileBytes(out), e = ReadFileBytes(err);
  run.out.assign(o.begin(), o.end());
  run.err.assign(e.begin(), e.end());
  return run;
}

// The usage names the writer as it was called; its error lines by the last part of that name.
const std::string kDemoUsage = std::string("usage: ") + TAMBIX_DEMO_HOST +
                               " [--nodes N] [--messages N [--order ORDER]] FOLDER\n";
std::string DemoName() {
  const std::string called = TAMBIX_DEMO_HOST;
  return called.substr(called.rfind('/') + 1);
}
const std::string kJuergenMueller =
    "J\x9A"
    "RGEN M\x9A"
    "LLER";  // as code page 437 stores it

TEST_F(HostTest, DemoHostProgramWritesASampleHostSilently) {
  for (int round = 0; round < 2; ++round) {  // a second run writes over the first
    ChildRun run = RunDemo({dir_ + "demo/host"}, dir_);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
  }
  std::string host = dir_ + "demo/host/";
  Bytes config = ReadFileBytes(host + "CONFIG.QV2");
  ASSERT_EQ(config.size(), 6858u);
  EXPECT_EQ(Field(config, 155), host);
  EXPECT_GE(Le(config, 61, 2), 200u);
  EXPECT_EQ(Le(config, 59, 2), 1u);  // one node unless asked

  Bytes directory = ReadFileBytes(host + "SUBBOARD.QV2");
  std::vector<std::string> areas;
  for (size_t at = 24; at + 160 <= directory.size(); at += 160) {
    areas.push_back(Field(directory, at + 17));
    EXPECT_EQ(Field(directory, at + 26), host);
  }
  EXPECT_GE(areas.size(), 4u);
  EXPECT_THAT(areas, ::testing::Contains("MAIL"));
  EXPECT_EQ(ReadFileBytes(host + "SUBBOARD.SQX").size(), areas.size() * 16);
  EXPECT_GE(FileDosTime(host + "SUBBOARD.SQX"), FileDosTime(host + "SUBBOARD.QV2"));

  Bytes hdr = ReadFileBytes(host + "MAIL.HDR");
  EXPECT_EQ(hdr.size(), 8320u + 25 * 256);
  std::map<std::string, std::vector<int32_t>> chains;
  for (auto [name, first] : FirstMessages(ReadFileBytes(host + "MAIL.MBR"))) {
    std::string upper = name;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    EXPECT_EQ(name, upper);
    chains[name] = FollowChain(hdr, first);
  }
  EXPECT_EQ(chains.size(), 6u);
  EXPECT_THAT(chains["JOHN DOE"], ElementsAre(2, 7, 11));
  EXPECT_EQ(chains["MARY ANN SMITH"].size(), 12u);
  EXPECT_THAT(chains["PETER JONES"], ElementsAre(5));
  EXPECT_THAT(chains["SUSAN MILLER"], IsEmpty());
  EXPECT_THAT(chains["ALICE BROWN"], ElementsAre(21, 20, 19, 18));
  EXPECT_THAT(chains[kJuergenMueller], ElementsAre(23, 24, 25));
  std::vector<int32_t> used;
  for (const auto& [name, chain] : chains) used.insert(used.end(), chain.begin(), chain.end());
  std::sort(used.begin(), used.end());
  std::vector<int32_t> chained(25);  // every message but 15 and 22, which are in no chain
  std::iota(chained.begin(), chained.end(), 1);
  chained.erase(
      std::remove_if(chained.begin(), chained.end(), [](int32_t n) { return n == 15 || n == 22; }),
      chained.end());
  EXPECT_EQ(used, chained);
}

// The member file stays a search tree in the host's order with the national letter in it: an
// in-order walk from the root visits every record once, names ascending by unsigned bytes (9A
// after every ASCII letter).
TEST_F(HostTest, DemoHostMemberTreeIsInTheHostsOrder) {
  ASSERT_EQ(RunDemo({dir_ + "demo"}, dir_).exit_code, 0);
  const Bytes mbr = ReadFileBytes(dir_ + "demo/MAIL.MBR");
  const TreeFile file{mbr};
  ASSERT_EQ(file.records(), 6u);
  EXPECT_EQ(file.count(), 6);
  std::vector<std::string> names;
  for (int32_t n : file.InOrder()) names.push_back(file.name(n));
  EXPECT_THAT(names, ElementsAre("ALICE BROWN", "JOHN DOE", kJuergenMueller, "MARY ANN SMITH",
                                 "PETER JONES", "SUSAN MILLER"));
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end(), NameLess));
}

TEST_F(HostTest, DemoHostProgramHelpAndNodes) {
  const std::string host = dir_ + "host";
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    uint32_t nodes;  // 0: no host is written
  } cases[] = {
      {{"--help"}, 0, 0},
      {{"-h", host}, 0, 0},
      {{host, "--help"}, 0, 0},
      {{"--nodes", "2", "--help", host}, 0, 0},
      {{"--nodes", "2", host}, 0, 2},
      {{host, "--nodes=255"}, 0, 255},
      {{"--nodes", "1", host}, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RemoveTree(host);
    ChildRun run = RunDemo(c.args, dir_);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_EQ(run.err, "");
    const Bytes config = ReadFileBytes(host + "/CONFIG.QV2");
    if (c.nodes == 0) {
      EXPECT_THAT(run.out, ::testing::StartsWith(kDemoUsage));
      EXPECT_THAT(run.out, ::testing::HasSubstr("--nodes N"));
      struct stat st;
      EXPECT_NE(lstat(host.c_str(), &st), 0) << "help wrote a folder";
    } else {
      EXPECT_EQ(run.out, "");
      ASSERT_EQ(config.size(), 6858u);
      EXPECT_EQ(Le(config, 59, 2), c.nodes);
    }
  }
}

TEST_F(HostTest, DemoHostProgramReportsMisuseOnStandardError) {
  const std::string host = dir_ + "host";
  struct Case {
    std::vector<std::string> args;
    std::string reason;
  } cases[] = {
      {{}, "no folder given"},
      {{"a", "b"}, "more than one folder given"},
      {{"--", host, "--help"}, "more than one folder given"},  // after --, no option
      {{""}, "the folder's name is empty"},
      {{"--bogus", host}, "unknown option --bogus"},
      {{host, "-x"}, "unknown option -x"},
      {{"--help=yes"}, "unknown option --help=yes"},
      {{host, "--nodes"}, "--nodes needs a number of nodes"},
      {{"--nodes", "0", host}, "--nodes 0: the number of nodes must be 1 to 255"},
      {{"--nodes", "256", host}, "--nodes 256: the number"},
      {{"--nodes=two", host}, "--nodes two: the number"},
      {{"--nodes", "-2", host}, "--nodes -2: the number"},
      {{host, "--messages"}, "--messages needs a number of messages"},
      {{"--messages", "0", host}, "--messages 0: the number of messages must be 1 to 8000000"},
      {{"--messages=8000001", host}, "--messages 8000001: the number"},
      {{"--messages", "10", "--order", "random", host}, "--order random: the order is seq, rev"},
      {{"--order", "rev", host}, "--order needs --messages"},
      {{"--messages", "10", host, "--order"}, "--order needs an order"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ChildRun run = RunDemo(c.args, dir_);
    EXPECT_EQ(run.exit_code, 64);
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, ::testing::StartsWith(DemoName() + ": " + c.reason));
    EXPECT_THAT(run.err, ::testing::HasSubstr(kDemoUsage));
    struct stat st;
    EXPECT_NE(lstat(host.c_str(), &st), 0) << "a refused command line wrote a folder";
  }
  WriteFileBytes(dir_ + "file", {1});
  ChildRun run = RunDemo({dir_ + "file/host"}, dir_);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_THAT(run.err, ::testing::HasSubstr(dir_ + "file"));
}

// --messages N adds LONG CHAIN with messages 26 to 25+N in the order asked for, the demo's own
// chains as they were; the program walks it whole.
TEST_F(HostTest, DemoHostWritesALongChainInTheOrderAsked) {
  constexpr int32_t kCount = 3000;
  std::vector<int32_t> ascending(kCount);
  std::iota(ascending.begin(), ascending.end(), 26);
  struct Case {
    std::vector<std::string> order;
    bool ascending, descending;
  } cases[] = {{{}, true, false},
               {{"--order", "seq"}, true, false},
               {{"--order=rev"}, false, true},
               {{"--order", "shuffled"}, false, false},
               {{"--order=shuffled"}, false, false}};
  std::vector<int32_t> shuffled;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.order));
    const std::string host = dir_ + "long/";
    RemoveTree(host);
    std::vector<std::string> args = {"--messages", std::to_string(kCount), host};
    args.insert(args.end(), c.order.begin(), c.order.end());
    ASSERT_EQ(RunDemo(args, dir_).exit_code, 0);
    const Bytes hdr = ReadFileBytes(host + "MAIL.HDR");
    EXPECT_EQ(hdr.size(), 8320u + (25 + kCount) * 256);
    std::map<std::string, std::vector<int32_t>> chains;
    for (auto [name, first] : FirstMessages(ReadFileBytes(host + "MAIL.MBR"))) {
      chains[name] = FollowChain(hdr, first, kCount + 1);
    }
    EXPECT_THAT(chains["JOHN DOE"], ElementsAre(2, 7, 11));
    const std::vector<int32_t> chain = chains["LONG CHAIN"];
    std::vector<int32_t> sorted = chain;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, ascending);
    EXPECT_EQ(chain == ascending, c.ascending);
    EXPECT_EQ(std::equal(chain.begin(), chain.end(), ascending.rbegin(), ascending.rend()),
              c.descending);
    if (!c.ascending && !c.descending) {
      if (!shuffled.empty()) {
        EXPECT_EQ(chain, shuffled) << "another shuffle than before";
      }
      shuffled = chain;
      ChildOptions options;
      options.cwd = host;
      const ChildResult r = RunTambix({"-n", "P", "Long", "Chain"}, options);
      EXPECT_EQ(r.exit_code, 0) << r.errors;
      EXPECT_THAT(r.output, ::testing::HasSubstr("Messages in the chain: 3000 (first " +
                                                 std::to_string(chain.front()) + ", last " +
                                                 std::to_string(chain.back()) + ")"));
    }
  }
  ASSERT_FALSE(shuffled.empty());
}

// With --nodes 2 the program takes the header file's lock, so another node's lock on bytes 0 to
// 11 keeps it out; a one-node host takes no lock, as the host itself does.
TEST_F(HostTest, DemoHostOfTwoNodesIsLockedOutByAnotherNode) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
  } cases[] = {{{"--nodes", "2"}, 75}, {{}, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const std::string host = dir_ + "host" + std::to_string(c.exit_code) + "/";
    std::vector<std::string> args = c.args;
    args.push_back(host);
    ASSERT_EQ(RunDemo(args, dir_).exit_code, 0);
    const Bytes before = ReadFileBytes(host + "MAIL.HDR");
    ChildLock other(host + "MAIL.HDR");
    ASSERT_TRUE(other.held());
    ChildOptions options;
    options.cwd = host;
    const ChildResult r = RunTambix({"--no-wait", "P", "John", "Doe"}, options);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.output << r.errors;
    const Bytes after = ReadFileBytes(host + "MAIL.HDR");
    HeaderFileOptions layout{.records = 25};
    EXPECT_THAT(ForeignDifferences(before, after, layout), IsEmpty());
    for (int32_t n : {2, 7, 11}) {
      EXPECT_EQ(ProtectedByte(after, layout, n), c.exit_code == 0 ? 1 : 0) << n;
    }
  }
}

}  // namespace
}  // namespace tambix::testing
