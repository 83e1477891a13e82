// The host configuration on real files: where CONFIG.QV2 is found, the size and version stop,
// the fields that reach their owners, and the extension of NODES.QV2 and CHAT.QV2.
#include "config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "console/console.h"
#include "datafile/datafile.h"
#include "program/runtime.h"
#include "support/fake_env.h"
#include "support/halt_code.h"
#include "support/host_writer.h"
#include "timing/timing.h"

namespace tambix {
namespace {

using testing::Bytes;
using testing::ConfigSpec;
using testing::FakeEnv;
using testing::HaltCode;
using ::testing::HasSubstr;

// Compared with the whole output, so nothing else may be shown before or after it, and the line
// end counts too.
constexpr const char* kMismatch = "Version mismatch -- Please run CONFIG program\n";

// Asks the host directly instead of going through env_, so a check does not add to the calls a
// test counts. Any failure of stat reads as "not there".
bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// n records of `size` bytes, each byte telling its record and offset apart from zero.
Bytes PatternRecords(int n, size_t size, size_t extra = 0) {
  // The values run from 1 to 251, so no pattern byte can be mistaken for the zeros of an added
  // record. The i / size term shifts each record: with 128-byte records, record 0 starts with 1
  // and record 1 with 1 + (896 + 1) % 251 = 145. `extra` leaves an incomplete record at the end.
  Bytes bytes(n * size + extra);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(1 + (i * 7 + i / size) % 251);
  return bytes;
}

// Does not check its range: from + count must not pass the end of bytes, which is why tests whose
// file may have grown assert its size first.
Bytes Slice(const Bytes& bytes, size_t from, size_t count) {
  return Bytes(bytes.begin() + from, bytes.begin() + from + count);
}

class ConfigTest : public ::testing::Test {
 protected:
  // Each test gets its own tree and runs with cwd/ as the current folder, because an empty
  // ConfigDir makes the load look for a bare CONFIG.QV2 there. The settings a load changes are
  // process-wide, so they are put back here and do not carry over from the test before.
  void SetUp() override {
    ResetConsole();
    ResetRuntime();
    root_ = testing::MakeTempDir("c");  // short: DataPath holds at most 45 characters
    cwd_ = MakeDir("cwd");
    host_ = MakeDir("host");
    data_ = MakeDir("data");
    char saved[PATH_MAX];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    saved_cwd_ = saved;
    ASSERT_EQ(chdir(cwd_.c_str()), 0);
    // A value from the developer's own shell would otherwise send the second search to a real
    // folder.
    unsetenv("RIZUV");
    InitConfig();
    MultiNode = false;
    TimingMethod = kDosClock;
  }
  // The files are closed and the current folder is left before the tree holding both is removed.
  void TearDown() override {
    CloseConfig();
    unsetenv("RIZUV");
    EXPECT_EQ(chdir(saved_cwd_.c_str()), 0);
    testing::RemoveTree(root_);
  }

  // The result ends in a slash, so callers append a file name directly. root_ must end in one as
  // well, since name is joined to it without a separator.
  std::string MakeDir(const std::string& name) {
    std::string path = root_ + name + "/";
    EXPECT_EQ(mkdir(path.c_str(), 0755), 0);
    return path;
  }
  // The smallest plan the tests share: DataPath names this test's data folder and the other fields
  // keep the defaults of ConfigSpec. A test sets only the fields it is about.
  ConfigSpec BasePlan() {
    ConfigSpec cfg;
    cfg.data_path = data_;
    return cfg;
  }
  // Forget the previous case of a table.
  void Restart() {
    // Closing comes first so that handles left by an accepted case are released before InitConfig
    // resets the state. The files on disk and the call counts in env_ stay, so a table case must
    // write its own files and cannot rely on absolute counts.
    CloseConfig();
    InitConfig();
    ResetConsole();
    env_.output.clear();
  }
  // Counts from the start of the test. Looking for CONFIG.QV2 costs one find per folder tried, so
  // the number tells how far the search went.
  int Finds() const { return env_.Count(FakeEnv::Op::kFind); }

  FakeEnv env_;
  std::string root_, cwd_, host_, data_, saved_cwd_;
};

// --- Finding CONFIG.QV2 --------------------------------------------------------------------

TEST_F(ConfigTest, CurrentFolderIsSearchedFirstAndFieldsReachTheirOwners) {
  // Both folders hold a valid file, with colour 14 here and 9 in the RIZUV folder. Reading 14
  // after a single find shows that the search ended in the current folder.
  ConfigSpec cfg = BasePlan();
  cfg.text_color = 14;
  cfg.timing_method = 2;
  cfg.node_number = 3;
  cfg.node_count = 5;
  cfg.version = 201;
  cfg.chat_path = "X:\\CHAT\\";
  testing::WriteConfig(cwd_ + "CONFIG.QV2", cfg);
  ConfigSpec other = BasePlan();
  other.text_color = 9;
  testing::WriteConfig(host_ + "CONFIG.QV2", other);
  setenv("RIZUV", host_.c_str(), 1);

  ASSERT_TRUE(LoadConfig(kLoadConfigRecord));
  EXPECT_EQ(ConfigDir, "");
  EXPECT_EQ(Finds(), 1);
  EXPECT_EQ(env_.Calls(FakeEnv::Op::kFind)[0].name, "CONFIG.QV2");
  EXPECT_TRUE(ConfigFile.IsOpen());
  EXPECT_FALSE(NodesFile.IsOpen());
  EXPECT_FALSE(ChatFile.IsOpen());
  EXPECT_EQ(Bytes(ConfigRecord, ConfigRecord + kConfigRecordSize), testing::ConfigBytes(cfg));
  EXPECT_EQ(TextColorSetting(), 14);
  EXPECT_EQ(TimingMethod, 2);
  EXPECT_TRUE(MultiNode);
  EXPECT_EQ(ConfigVersion, 201);
  EXPECT_EQ(NodeNumber, 3);
  EXPECT_EQ(NodeCount, 5);
  EXPECT_EQ(DataPath(), data_);
  EXPECT_EQ(ChatPath(), "X:\\CHAT\\");
  EXPECT_EQ(env_.output, "");
}

TEST_F(ConfigTest, RizuvWithoutTrailingSeparatorGetsABackslashAndServesNodesToo) {
  ConfigSpec cfg = BasePlan();  // DataPath holds no NODES.QV2
  cfg.node_count = 1;
  cfg.node_number = 1;
  testing::WriteConfig(host_ + "CONFIG.QV2", cfg);
  Bytes nodes = PatternRecords(2, 128);
  testing::WriteFileBytes(host_ + "NODES.QV2", nodes);
  // Cuts the slash that MakeDir put at the end, so the load has to add the separator itself. It
  // adds a backslash even to a path written with forward slashes, and the file is still found.
  std::string rizuv = host_.substr(0, host_.size() - 1);
  setenv("RIZUV", rizuv.c_str(), 1);

  ASSERT_TRUE(LoadConfig(kLoadConfigRecord | kLoadNodeFile));
  EXPECT_EQ(ConfigDir, rizuv + "\\");
  // The first find is the miss in the current folder, the second the hit under RIZUV. Locating
  // NODES.QV2 adds none to the count.
  EXPECT_EQ(Finds(), 2);
  EXPECT_EQ(env_.Calls(FakeEnv::Op::kFind)[1].name, rizuv + "\\CONFIG.QV2");
  EXPECT_TRUE(NodesFile.IsOpen());
  // NodeNumber 1 selects the record at offset 1 * 128, the second in the file, as records count
  // from 0.
  EXPECT_EQ(Bytes(CurrentNode, CurrentNode + 128), Slice(nodes, 128, 128));
  EXPECT_FALSE(Exists(data_ + "NODES.QV2"));  // never created
  EXPECT_EQ(testing::ReadFileBytes(host_ + "NODES.QV2"), nodes);
}

TEST_F(ConfigTest, NodesInDataPathComeBeforeTheConfigFolder) {
  ConfigSpec cfg = BasePlan();
  cfg.node_count = 2;
  cfg.node_number = 2;
  testing::WriteConfig(cwd_ + "CONFIG.QV2", cfg);
  // The two files differ in content, so the record in CurrentNode tells which one was opened.
  // Three records are just enough for NodeCount 2, hence neither file should change.
  Bytes in_data = PatternRecords(3, 128);
  Bytes in_cwd(3 * 128, 0x55);
  testing::WriteFileBytes(data_ + "NODES.QV2", in_data);
  testing::WriteFileBytes(cwd_ + "NODES.QV2", in_cwd);

  ASSERT_TRUE(LoadConfig(kLoadConfigRecord | kLoadNodeFile));
  EXPECT_EQ(Bytes(CurrentNode, CurrentNode + 128), Slice(in_data, 256, 128));
  EXPECT_EQ(testing::ReadFileBytes(cwd_ + "NODES.QV2"), in_cwd);
}

TEST_F(ConfigTest, ConfigDirAlreadySetIsSearchedAloneWithoutRizuv) {
  testing::WriteConfig(host_ + "CONFIG.QV2", BasePlan());
  setenv("RIZUV", host_.c_str(), 1);
  // A folder set before the load replaces the whole search: one find, no look in the current
  // folder and no fallback to RIZUV, although a valid file waits there. The backslash is added to
  // ConfigDir even though the load fails.
  ConfigDir = root_ + "data";

  EXPECT_FALSE(LoadConfig(kLoadConfigRecord));
  EXPECT_EQ(ConfigDir, root_ + "data\\");
  EXPECT_EQ(Finds(), 1);
  EXPECT_FALSE(ConfigFile.IsOpen());
  EXPECT_EQ(env_.output, "");
}

TEST_F(ConfigTest, NotFoundAnywhereIsFalseWithoutAMessage) {
  // With RIZUV unset the second search has an empty folder, which is the current one again; hence
  // two finds for the same name.
  EXPECT_FALSE(LoadConfig(kLoadConfigRecord));  // RIZUV not set: searched again in the cwd
  EXPECT_EQ(ConfigDir, "");
  EXPECT_EQ(Finds(), 2);

  // ConfigDir is still empty after the first failure, so this load goes through the full search
  // and reads RIZUV anew.
  setenv("RIZUV", (root_ + "nowhere").c_str(), 1);
  EXPECT_FALSE(LoadConfig(kLoadConfigRecord));
  EXPECT_EQ(ConfigDir, root_ + "nowhere\\");
  EXPECT_FALSE(ConfigFile.IsOpen());
  EXPECT_EQ(env_.output, "");
}

TEST_F(ConfigTest, OnlyTheFirstSixtyCharactersOfRizuvAreUsed) {
  ASSERT_LT(root_.size(), 50u);
  // Padded so that the folder's path is exactly 60 characters long. RIZUV then has 65, and cutting
  // it at 60 drops "/more" and leaves the folder that holds the file. A cut one character earlier
  // or later would not give the expected ConfigDir.
  std::string sixty = root_ + std::string(60 - root_.size(), 'r');
  ASSERT_EQ(mkdir(sixty.c_str(), 0755), 0);
  testing::WriteConfig(sixty + "/CONFIG.QV2", BasePlan());
  setenv("RIZUV", (sixty + "/more").c_str(), 1);

  ASSERT_TRUE(LoadConfig(kLoadConfigRecord));
  EXPECT_EQ(ConfigDir, sixty + "\\");
}

// --- The size and version stop -------------------------------------------------------------

TEST_F(ConfigTest, WrongSizeOrOldVersionStopsWithExitCodeOne) {
  // The size must be exactly 6858, so one byte less and one more both stop. Version 200 is the
  // lowest accepted and 199 the highest refused here; -200 shows that the field is compared as a
  // signed number.
  const struct {
    size_t size;
    int16_t version;
    bool accepted;
  } cases[] = {{6857, 200, false},  {6859, 200, false}, {6858, 199, false},
               {6858, -200, false}, {6858, 200, true},  {6858, 32767, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.size) + " bytes, version " +
                 ::testing::PrintToString(c.version));
    Restart();
    ConfigSpec cfg = BasePlan();
    cfg.size = c.size;
    cfg.version = c.version;
    testing::WriteConfig(cwd_ + "CONFIG.QV2", cfg);
    if (c.accepted) {
      EXPECT_TRUE(LoadConfig(kLoadConfigRecord));
      EXPECT_EQ(env_.output, "");
      continue;
    }
    // Unlike a missing file, which makes the load return false, a bad one ends the program. The
    // file has been opened by then and must be closed before the halt.
    EXPECT_EQ(HaltCode([] { LoadConfig(kLoadConfigRecord); }), 1);
    EXPECT_EQ(env_.output, kMismatch);
    EXPECT_FALSE(ConfigFile.IsOpen());
  }
}

TEST_F(ConfigTest, FailedReadOfTheRecordIsARunTimeError) {
  testing::WriteConfig(cwd_ + "CONFIG.QV2", BasePlan());
  // Fails each read and leaves the other calls alone, so the file is found and opened before the
  // error. The DOS code, 30, becomes the exit code.
  env_.fault = [](const FakeEnv::Call& call) -> std::optional<DosCode> {
    if (call.op == FakeEnv::Op::kRead) return dos::kReadFault;
    return std::nullopt;
  };
  EXPECT_EQ(HaltCode([] { LoadConfig(kLoadConfigRecord); }), dos::kReadFault);
  EXPECT_THAT(env_.output, HasSubstr("Runtime error 30"));
}

// --- Multinode -----------------------------------------------------------------------------

TEST_F(ConfigTest, MultiNodeOnlyAboveOneNode) {
  // NodeCount is a signed 16-bit field, so the table takes both ends of its range besides the step
  // from 1 to 2.
  const struct {
    int16_t node_count;
    bool multinode;
  } cases[] = {{1, false}, {2, true}, {0, false}, {-1, false}, {-32768, false}, {32767, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node_count);
    Restart();
    ConfigSpec cfg = BasePlan();
    cfg.node_count = c.node_count;
    testing::WriteConfig(cwd_ + "CONFIG.QV2", cfg);
    // Starts from the opposite of the expected value, so a load that left MultiNode alone would
    // fail every case.
    MultiNode = !c.multinode;
    ASSERT_TRUE(LoadConfig(kLoadConfigRecord));
    EXPECT_EQ(MultiNode, c.multinode);
    EXPECT_EQ(NodeCount, c.node_count);
  }
}

// --- NODES.QV2 -----------------------------------------------------------------------------

TEST_F(ConfigTest, NodesFileIsExtendedWithZeroRecordsUpToNodeCount) {
  // Records run from 0 to NodeCount, so the file needs NodeCount + 1 of them: a count of 4 gives 5
  // * 128 = 640 bytes. A longer file is never shortened, as the 7 records (896 bytes) show.
  const struct {
    int records;
    size_t extra_bytes;
    int16_t node_count, node_number;
    size_t final_size;
  } cases[] = {
      {3, 0, 4, 2, 640},   // records 3 and 4 added
      {3, 50, 4, 4, 640},  // the partial record is overwritten by the first zero record
      {5, 0, 4, 4, 640},   // enough records: nothing written
      {7, 0, 4, 6, 896},  {0, 0, 0, 0, 128},  // empty file, one node record 0
      {2, 0, -3, 1, 256},                     // negative count: nothing written
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.records) + " records, NodeCount " +
                 ::testing::PrintToString(c.node_count));
    Restart();
    ConfigSpec cfg = BasePlan();
    cfg.node_count = c.node_count;
    cfg.node_number = c.node_number;
    testing::WriteConfig(cwd_ + "CONFIG.QV2", cfg);
    Bytes before = PatternRecords(c.records, 128, c.extra_bytes);
    testing::WriteFileBytes(data_ + "NODES.QV2", before);

    ASSERT_TRUE(LoadConfig(kLoadConfigRecord | kLoadNodeFile));
    Bytes after = testing::ReadFileBytes(data_ + "NODES.QV2");
    ASSERT_EQ(after.size(), c.final_size);
    // A file whose size did not change must be intact as a whole. One that grew keeps only its
    // complete records: 3 records and 50 bytes are 434 bytes, of which 384 are kept and the 256 up
    // to 640 must be zero.
    size_t kept = c.final_size == before.size() ? before.size() : c.records * size_t(128);
    EXPECT_EQ(Slice(after, 0, kept), Slice(before, 0, kept));
    EXPECT_EQ(Slice(after, kept, after.size() - kept), Bytes(after.size() - kept, 0));
    // The node's record is read after the extension: in the second case node 4 lies past the old
    // end of the file, and CurrentNode receives the zero record just added.
    EXPECT_EQ(Bytes(CurrentNode, CurrentNode + 128), Slice(after, c.node_number * 128, 128));
  }
}

TEST_F(ConfigTest, NodeNumberOutsideTheFileIsAReadError) {
  // Record 9 lies beyond the three in the file, which NodeCount 2 does not extend, and -1 lies
  // before its start. Both end the program with code 2 and a message naming the file, instead of
  // leaving CurrentNode with stale bytes.
  for (int16_t node_number : {int16_t(9), int16_t(-1)}) {
    SCOPED_TRACE(node_number);
    Restart();
    ConfigSpec cfg = BasePlan();
    cfg.node_count = 2;
    cfg.node_number = node_number;
    testing::WriteConfig(cwd_ + "CONFIG.QV2", cfg);
    testing::WriteFileBytes(data_ + "NODES.QV2", PatternRecords(3, 128));
    EXPECT_EQ(HaltCode([] { LoadConfig(kLoadConfigRecord | kLoadNodeFile); }), 2);
    EXPECT_THAT(env_.output, HasSubstr("READ Error "));
    EXPECT_THAT(env_.output, HasSubstr("on file " + data_ + "NODES.QV2"));
  }
}

// --- CHAT.QV2 ------------------------------------------------------------------------------

TEST_F(ConfigTest, NewChatFileInDataPathGetsOneZeroRecord) {
  // With no ChatPath the file belongs in DataPath. Unlike NODES.QV2, a missing CHAT.QV2 is
  // created, and it gets NodeCount + 1 records of 512 bytes, here one.
  ConfigSpec cfg = BasePlan();  // ChatPath empty
  cfg.node_count = 0;
  testing::WriteConfig(cwd_ + "CONFIG.QV2", cfg);
  ASSERT_TRUE(LoadConfig(kLoadConfigRecord | kLoadChatFile));
  EXPECT_TRUE(ChatFile.IsOpen());
  EXPECT_EQ(testing::ReadFileBytes(data_ + "CHAT.QV2"), Bytes(512, 0));
}

TEST_F(ConfigTest, ChatPathWhenSetAndExistingChatFileExtended) {
  std::string chat = MakeDir("chat");
  ConfigSpec cfg = BasePlan();
  cfg.chat_path = chat;
  cfg.node_count = 2;
  testing::WriteConfig(cwd_ + "CONFIG.QV2", cfg);
  // One whole record and 100 bytes of a second. NodeCount 2 asks for 3 * 512 = 1536 bytes, and the
  // zeros begin at offset 512, over the incomplete record.
  Bytes before = PatternRecords(1, 512, 100);
  testing::WriteFileBytes(chat + "CHAT.QV2", before);

  ASSERT_TRUE(LoadConfig(kLoadConfigRecord | kLoadChatFile));
  Bytes after = testing::ReadFileBytes(chat + "CHAT.QV2");
  ASSERT_EQ(after.size(), 1536u);
  EXPECT_EQ(Slice(after, 0, 512), Slice(before, 0, 512));
  EXPECT_EQ(Slice(after, 512, 1024), Bytes(1024, 0));
  EXPECT_FALSE(Exists(data_ + "CHAT.QV2"));
}

// A failed step fails the load, closes every file the load opened, creates nothing and shows
// nothing: the nodes file missing (the chat step is not reached), or a chat file that cannot
// be created.
TEST_F(ConfigTest, AFailedStepClosesEverythingAndCreatesNothing) {
  struct Case {
    const char* what;
    bool nodes_file;                      // NODES.QV2 in the data folder
    bool chat_path_missing;               // ChatPath names a folder that does not exist
    std::vector<std::string> never_made;  // under the test's folder
  };
  const Case cases[] = {
      {"no nodes file", false, false, {"data/NODES.QV2", "cwd/NODES.QV2", "data/CHAT.QV2"}},
      {"chat file cannot be created", true, true, {"data/CHAT.QV2", "missing"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Restart();
    ConfigSpec cfg = BasePlan();
    if (c.chat_path_missing) cfg.chat_path = root_ + "missing/";
    testing::WriteConfig(cwd_ + "CONFIG.QV2", cfg);
    // Restart leaves files on disk, so the nodes file is removed here and written again only where
    // the case wants it.
    std::remove((data_ + "NODES.QV2").c_str());
    if (c.nodes_file) testing::WriteFileBytes(data_ + "NODES.QV2", PatternRecords(2, 128));
    // The configuration record itself is valid, so ConfigFile is already open when the later step
    // fails; in the second case NodesFile is as well. Both have to be closed on the way out.
    EXPECT_FALSE(LoadConfig(kLoadConfigRecord | kLoadNodeFile | kLoadChatFile));
    EXPECT_FALSE(ConfigFile.IsOpen());
    EXPECT_FALSE(NodesFile.IsOpen());
    EXPECT_FALSE(ChatFile.IsOpen());
    for (const std::string& name : c.never_made) EXPECT_FALSE(Exists(root_ + name)) << name;
    EXPECT_EQ(env_.output, "");
  }
}

// --- Lifecycle -----------------------------------------------------------------------------

TEST_F(ConfigTest, CloseConfigClosesEachOpenFileOnceAndTwiceIsHarmless) {
  testing::WriteConfig(cwd_ + "CONFIG.QV2", BasePlan());
  testing::WriteFileBytes(data_ + "NODES.QV2", PatternRecords(2, 128));
  ASSERT_TRUE(LoadConfig(kLoadConfigRecord | kLoadNodeFile | kLoadChatFile));
  // Taken after the load, so closes made during loading do not count; the three that follow belong
  // to the configuration, nodes and chat files.
  int closes = env_.Count(FakeEnv::Op::kClose);
  CloseConfig();
  EXPECT_EQ(env_.Count(FakeEnv::Op::kClose), closes + 3);
  EXPECT_FALSE(ConfigFile.IsOpen() || NodesFile.IsOpen() || ChatFile.IsOpen());
  CloseConfig();
  EXPECT_EQ(env_.Count(FakeEnv::Op::kClose), closes + 3);
  EXPECT_EQ(env_.output, "");
}

TEST_F(ConfigTest, LoadWithoutTheRecordFlagRereadsTheOpenFile) {
  ConfigSpec cfg = BasePlan();
  testing::WriteConfig(cwd_ + "CONFIG.QV2", cfg);
  ASSERT_TRUE(LoadConfig(kLoadConfigRecord));
  cfg.text_color = 3;  // the sysop ran the configuration program meanwhile
  testing::WriteConfig(cwd_ + "CONFIG.QV2", cfg);
  // Without the record flag no search is made: the record is read again through the handle that is
  // still open, and the find count stays at 1. Once CloseConfig has released that handle, the same
  // call returns false.
  EXPECT_TRUE(LoadConfig(0));
  EXPECT_EQ(TextColorSetting(), 3);
  EXPECT_EQ(Finds(), 1);

  CloseConfig();
  EXPECT_FALSE(LoadConfig(0));  // nothing to reread from
}

TEST_F(ConfigTest, LoadingAgainClosesTheHandlesOfTheFirstLoad) {
  testing::WriteConfig(cwd_ + "CONFIG.QV2", BasePlan());
  testing::WriteFileBytes(data_ + "NODES.QV2", PatternRecords(2, 128));
  const uint8_t all = kLoadConfigRecord | kLoadNodeFile | kLoadChatFile;
  ASSERT_TRUE(LoadConfig(all));
  // The second load must release the three handles it replaces; otherwise each reload would leave
  // three more open.
  int closes = env_.Count(FakeEnv::Op::kClose);
  ASSERT_TRUE(LoadConfig(all));
  EXPECT_EQ(env_.Count(FakeEnv::Op::kClose), closes + 3);
  EXPECT_TRUE(ConfigFile.IsOpen() && NodesFile.IsOpen() && ChatFile.IsOpen());
}

TEST_F(ConfigTest, InitConfigStartsAfresh) {
  testing::WriteConfig(cwd_ + "CONFIG.QV2", BasePlan());
  ASSERT_TRUE(LoadConfig(kLoadConfigRecord));
  CloseConfig();
  // The folder and the open mode are moved off their defaults, and ConfigRecord still holds the
  // loaded bytes, so each check below fails if InitConfig skips its reset.
  ConfigDir = "somewhere";
  FileOpenMode = 0;
  InitConfig();
  EXPECT_EQ(FileOpenMode, kOpenReadWriteDenyNone);
  EXPECT_EQ(ConfigDir, "");
  EXPECT_EQ(Bytes(ConfigRecord, ConfigRecord + kConfigRecordSize), Bytes(kConfigRecordSize, 0));
  EXPECT_FALSE(ConfigFile.IsOpen() || NodesFile.IsOpen() || ChatFile.IsOpen());
}

TEST(AddBackslashTest, AppendsOneUnlessEmptyOrEndingInASeparatorOrColon) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"", ""},
               {"C:", "C:"},
               {"C:\\BBS\\", "C:\\BBS\\"},
               {"C:\\BBS", "C:\\BBS\\"},
               {"/srv/bbs/", "/srv/bbs/"},
               {"/srv/bbs", "/srv/bbs\\"},
               {"bbs", "bbs\\"}};
  for (const auto& c : cases) {
    std::string path = c.in;
    AddBackslash(path);
    EXPECT_EQ(path, c.out) << "from \"" << c.in << "\"";
  }
}

}  // namespace
}  // namespace tambix
