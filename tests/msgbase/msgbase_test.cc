// Opening and closing a subboard's message base on real host files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
#include "support/halt_code.h"
#include "support/host_writer.h"
#include "tree/tree.h"

namespace tambix {
namespace {

using testing::HaltCode;

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

std::string NameOf(const MessageBase& base) {
  return std::string(reinterpret_cast<const char*>(base.Name + 1), base.Name[0]);
}

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Overwrites the record size in a record file's header block.
void PatchRecordSize(const std::string& path, uint16_t size) {
  Bytes bytes = testing::ReadFileBytes(path);
  ASSERT_GE(bytes.size(), 12u);
  PutU16(&bytes[2], size);
  testing::WriteFileBytes(path, bytes);
}

class MessageBaseTest : public HostFolderTest {
 protected:
  MessageBaseTest() : HostFolderTest("msgbase") {}

  // Writes the host, loads its configuration and its directory of message subboards.
  HostLayout Load(const HostSpec& plan = {}) {
    HostLayout layout = testing::WriteHost(dir_, plan);
    ConfigDir = dir_;
    EXPECT_TRUE(LoadConfig(kLoadConfigRecord));
    EXPECT_TRUE(LoadSubboards(kMessageAreas, ""));
    env_.calls.clear();
    env_.output.clear();
    return layout;
  }

  // Names of the files that were opened since the last clear.
  // Every file opened, in order, for writing or for reading only.
  std::vector<std::string> Opened() const {
    std::vector<std::string> names;
    for (const auto& call : env_.calls) {
      if (call.op == FakeEnv::Op::kOpen || call.op == FakeEnv::Op::kOpenReadOnly) {
        names.push_back(call.name);
      }
    }
    return names;
  }
  std::vector<std::string> OpenedReadOnly() const {
    std::vector<std::string> names;
    for (const auto& call : env_.Calls(FakeEnv::Op::kOpenReadOnly)) names.push_back(call.name);
    return names;
  }

  const SubboardIndexEntry& Entry(const std::string& name) {
    uint16_t n = FindIndexEntry(name, kMessageAreas);
    EXPECT_NE(n, 0) << name;
    return SubboardLists[kMessageAreas].Index[n - 1];
  }

  FakeEnv env_;
};

TEST_F(MessageBaseTest, Flags5OpensHeaderAndMemberFilesAndRefreshesTheIndexEntry) {
  HostSpec plan;
  plan.members = {{"JOHN DOE", {1, 2}}};
  plan.header.data_offset = 8448;  // the file's own values replace the ones stored before
  HostLayout host = Load(plan);

  ASSERT_TRUE(OpenMessageBase("MAIL", ActiveBase, kOpenHeaderFile | kOpenMemberFile));

  EXPECT_TRUE(ActiveBase.HeaderFile.IsOpen());
  EXPECT_FALSE(ActiveBase.TextFile.IsOpen());
  EXPECT_TRUE(ActiveBase.MemberFile.IsOpen());
  EXPECT_EQ(FileNameOf(ActiveBase.HeaderFile.File), host.dir + "MAIL.HDR");
  EXPECT_EQ(FileNameOf(ActiveBase.MemberFile.File), host.dir + "MAIL.MBR");
  EXPECT_EQ(ActiveBase.HeaderFile.RecordSize, 256);
  EXPECT_EQ(ActiveBase.HeaderFile.DataOffset, 8448);
  EXPECT_EQ(ActiveBase.MemberFile.RecordSize, 128);
  EXPECT_EQ(ActiveBase.MemberFile.DataOffset, 24);
  EXPECT_THAT(Opened(), ::testing::ElementsAre(host.dir + "MAIL.HDR", host.dir + "MAIL.MBR"));
  EXPECT_THAT(OpenedReadOnly(), ::testing::ElementsAre(host.dir + "MAIL.MBR"));  // only read
  EXPECT_EQ(NameOf(ActiveBase), "MAIL");

  // The base header is bytes 12 to 139 of the header file.
  Bytes file = testing::ReadFileBytes(host.header);
  EXPECT_EQ(Bytes(ActiveBase.BaseHeader, ActiveBase.BaseHeader + kBaseHeaderSize),
            Bytes(file.begin() + 12, file.begin() + 140));

  // Its attribute bytes reach the subboard's index entry, which is then due for the cache file.
  const SubboardIndexEntry& mail = Entry("MAIL");
  EXPECT_EQ(mail.AttrByte, 0x11);
  EXPECT_THAT(std::vector<uint8_t>(mail.AttrSet, mail.AttrSet + 4),
              ::testing::ElementsAre(1, 2, 3, 4));
  EXPECT_TRUE(SubboardLists[kMessageAreas].IndexChanged);
  EXPECT_EQ(LastIoError, 0);
  EXPECT_THAT(env_.output, IsEmpty());

  CloseMessageBase(ActiveBase);
  EXPECT_FALSE(ActiveBase.HeaderFile.IsOpen());
  EXPECT_FALSE(ActiveBase.MemberFile.IsOpen());
  EXPECT_EQ(env_.Count(FakeEnv::Op::kClose), 2);
}

TEST_F(MessageBaseTest, Flags0TouchesNoFileButStillLooksUpTheDirectoryRecord) {
  HostLayout host = Load();
  ActiveBase.Name[0] = 3;
  std::memcpy(ActiveBase.Name + 1, "OLD", 3);

  EXPECT_TRUE(OpenMessageBase("MAIL", ActiveBase, 0));

  EXPECT_THAT(Opened(), IsEmpty());
  EXPECT_EQ(env_.Count(FakeEnv::Op::kClose), 0);
  // The directory record was read from SUBBOARD.QV2 and is the one of MAIL.
  bool read_directory = false;
  for (const auto& call : env_.Calls(FakeEnv::Op::kRead)) {
    read_directory = read_directory || EndsWith(call.name, "SUBBOARD.QV2");
  }
  EXPECT_TRUE(read_directory);
  EXPECT_EQ(CachedKind, kMessageAreas);
  EXPECT_EQ(FoundEntry, FindIndexEntry("MAIL", kMessageAreas));
  EXPECT_EQ(NameOf(ActiveBase), "OLD");
  EXPECT_FALSE(SubboardLists[kMessageAreas].IndexChanged);
}

// The files after the first failure are named, with the values stored before an open, but not
// opened; files opened before it stay open.
TEST_F(MessageBaseTest, AfterTheFirstFailureLaterFilesAreNamedButNotOpened) {
  struct Case {
    const char* what;
    bool header_present;
    bool member_present;
    uint8_t flags;
    bool header_open;
  };
  const Case cases[] = {
      {"header missing, flags 5", false, true, 5, false},
      {"header missing, flags 7", false, true, 7, false},
      {"member missing, flags 5", true, false, 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    HostSpec plan;
    plan.write_header_file = c.header_present;
    plan.write_member_file = c.member_present;
    HostLayout host = Load(plan);
    ActiveBase.Name[0] = 3;
    std::memcpy(ActiveBase.Name + 1, "OLD", 3);
    std::memset(ActiveBase.BaseHeader, 0xA5, kBaseHeaderSize);

    EXPECT_FALSE(OpenMessageBase("MAIL", ActiveBase, c.flags));

    EXPECT_EQ(LastIoError, dos::kFileNotFound);
    EXPECT_EQ(ActiveBase.HeaderFile.IsOpen(), c.header_open);
    EXPECT_FALSE(ActiveBase.TextFile.IsOpen());
    EXPECT_FALSE(ActiveBase.MemberFile.IsOpen());
    EXPECT_EQ(FileNameOf(ActiveBase.MemberFile.File), host.dir + "MAIL.MBR");
    EXPECT_EQ(ActiveBase.MemberFile.RecordSize, 0);
    EXPECT_EQ(ActiveBase.MemberFile.DataOffset, 0);
    if (c.flags & kOpenTextFile) {
      EXPECT_EQ(FileNameOf(ActiveBase.TextFile.File), host.dir + "MAIL.MSG");
      EXPECT_EQ(ActiveBase.TextFile.RecordSize, 256);
      EXPECT_EQ(ActiveBase.TextFile.DataOffset, 128);
    }
    if (c.header_open) {
      EXPECT_THAT(Opened(), ::testing::ElementsAre(host.dir + "MAIL.HDR", host.dir + "MAIL.MBR"));
      EXPECT_EQ(NameOf(ActiveBase), "MAIL");
    } else {
      // Only the header file was tried; the base keeps its name and header copy, the index
      // entry is not refreshed.
      EXPECT_THAT(Opened(), ::testing::ElementsAre(host.dir + "MAIL.HDR"));
      EXPECT_EQ(ActiveBase.HeaderFile.RecordSize, 256);
      EXPECT_EQ(ActiveBase.HeaderFile.DataOffset, 8320);
      EXPECT_EQ(NameOf(ActiveBase), "OLD");
      EXPECT_EQ(ActiveBase.BaseHeader[0], 0xA5);
      EXPECT_EQ(ActiveBase.BaseHeader[kBaseHeaderSize - 1], 0xA5);
      EXPECT_FALSE(SubboardLists[kMessageAreas].IndexChanged);
    }
  }
}

TEST_F(MessageBaseTest, ANameThatIsNotFoundOpensNothing) {
  Load();
  ASSERT_TRUE(OpenMessageBase("MAIL", ActiveBase, kOpenHeaderFile));
  env_.calls.clear();
  // SALESX is in no name; a name of 9 characters is never in the index.
  for (const std::string name : {"SALESX", "MAILBOXES", "mail"}) {
    SCOPED_TRACE(name);
    for (int flags : {0, 1, 5, 7}) {
      EXPECT_FALSE(OpenMessageBase(name, ActiveBase, uint8_t(flags)));
    }
  }
  EXPECT_THAT(Opened(), IsEmpty());
  EXPECT_EQ(env_.Count(FakeEnv::Op::kClose), 0);
  EXPECT_TRUE(ActiveBase.HeaderFile.IsOpen());
  EXPECT_EQ(NameOf(ActiveBase), "MAIL");
}

TEST_F(MessageBaseTest, NothingLoadedOpensNothing) {
  testing::WriteHost(dir_, HostSpec{});
  EXPECT_FALSE(OpenMessageBase("MAIL", ActiveBase, kOpenHeaderFile | kOpenMemberFile));
  EXPECT_THAT(Opened(), IsEmpty());
}

// The prefix is the stored DirPath as it stands: nothing is inserted before the name.
TEST_F(MessageBaseTest, ThePrefixIsUsedAsStored) {
  HostSpec plan;
  plan.areas = {{"BULLETIN", ""}, {"MAIL", dir_ + "x_"}};
  Load(plan);
  testing::WriteHeaderFile(dir_ + "x_MAIL.HDR", {}, {});
  testing::WriteMemberFile(dir_ + "x_MAIL.MBR", {{"JOHN DOE", {}}});

  ASSERT_TRUE(OpenMessageBase("MAIL", ActiveBase, 5));
  EXPECT_EQ(FileNameOf(ActiveBase.HeaderFile.File), dir_ + "x_MAIL.HDR");
  EXPECT_EQ(FileNameOf(ActiveBase.MemberFile.File), dir_ + "x_MAIL.MBR");
}

// A name longer than 8 characters: the lookup never finds it (names in the index hold 8), so
// the opening steps are driven with the folder given.
TEST_F(MessageBaseTest, LongNamesCarryTheWholeNameInTheFileNames) {
  Load();
  const std::string name = "MAILBOXES1";
  testing::WriteHeaderFile(dir_ + name + ".HDR", {}, {});
  testing::WriteFileBytes(dir_ + name + ".MSG", testing::DataFileHeaderBytes(256, 128));
  testing::WriteMemberFile(dir_ + name + ".MBR", {{"JOHN DOE", {}}});

  ASSERT_TRUE(OpenMessageFiles(dir_, name, ActiveBase, 7));

  EXPECT_EQ(FileNameOf(ActiveBase.HeaderFile.File), dir_ + "MAILBOXES1.HDR");
  EXPECT_EQ(FileNameOf(ActiveBase.TextFile.File), dir_ + "MAILBOXES1.MSG");
  EXPECT_EQ(FileNameOf(ActiveBase.MemberFile.File), dir_ + "MAILBOXES1.MBR");
  EXPECT_TRUE(ActiveBase.TextFile.IsOpen());
  EXPECT_EQ(NameOf(ActiveBase), "MAILBOXE");
  // The refresh looks the whole name up: no entry changes, the cache is still due.
  EXPECT_EQ(Entry("MAIL").AttrByte, 0);
  EXPECT_TRUE(SubboardLists[kMessageAreas].IndexChanged);
}

TEST_F(MessageBaseTest, AFileNameTooLongForTheFileVariableIsNotOpened) {
  Load();
  const std::string prefix = dir_ + std::string(80, 'D') + "/";
  EXPECT_FALSE(OpenMessageFiles(prefix, "MAIL", ActiveBase, 5));
  EXPECT_THAT(Opened(), IsEmpty());
  EXPECT_FALSE(ActiveBase.HeaderFile.IsOpen());
  // One line, for the file that was tried; the member file is named but not tried.
  EXPECT_EQ(env_.output, "File name too long: " + prefix + "MAIL.HDR\n");
}

TEST_F(MessageBaseTest, OpeningWithBit1ClosesAllThreeFilesFirst) {
  HostLayout host = Load();
  testing::WriteFileBytes(host.dir + "MAIL.MSG", testing::DataFileHeaderBytes(256, 128));
  ASSERT_TRUE(OpenMessageBase("MAIL", ActiveBase, 7));
  const int member_handle = ActiveBase.MemberFile.File.Handle;
  env_.calls.clear();

  ASSERT_TRUE(OpenMessageBase("MAIL", ActiveBase, kOpenHeaderFile));

  // Three closes, the member file last, then the one open.
  std::vector<FakeEnv::Call> opens_and_closes;
  for (const auto& call : env_.calls) {
    if (call.op == FakeEnv::Op::kOpen || call.op == FakeEnv::Op::kClose) {
      opens_and_closes.push_back(call);
    }
  }
  ASSERT_EQ(opens_and_closes.size(), 4u);
  EXPECT_EQ(opens_and_closes[0].op, FakeEnv::Op::kClose);
  EXPECT_EQ(opens_and_closes[1].op, FakeEnv::Op::kClose);
  EXPECT_EQ(opens_and_closes[2].op, FakeEnv::Op::kClose);
  EXPECT_EQ(opens_and_closes[2].handle, member_handle);
  EXPECT_EQ(opens_and_closes[3].op, FakeEnv::Op::kOpen);
  EXPECT_THAT(Opened(), ::testing::ElementsAre(host.dir + "MAIL.HDR"));
  EXPECT_TRUE(ActiveBase.HeaderFile.IsOpen());
  EXPECT_FALSE(ActiveBase.TextFile.IsOpen());
  EXPECT_FALSE(ActiveBase.MemberFile.IsOpen());

  // Without bit 1 files are only added: nothing is closed, the name stays.
  env_.calls.clear();
  ASSERT_TRUE(OpenMessageBase("MAIL", ActiveBase, kOpenMemberFile));
  EXPECT_EQ(env_.Count(FakeEnv::Op::kClose), 0);
  EXPECT_TRUE(ActiveBase.HeaderFile.IsOpen());
  EXPECT_TRUE(ActiveBase.MemberFile.IsOpen());
}

TEST_F(MessageBaseTest, RecordSizesThatDoNotFitTheBuffersAreRefused) {
  struct Case {
    bool header;  // which file carries the size
    uint16_t size;
    bool accepted;
  };
  const Case cases[] = {
      {true, 257, false}, {true, 1024, false}, {true, 243, false},  {true, 128, false},
      {true, 244, true},  {true, 256, true},   {false, 129, false}, {false, 256, false},
      {false, 56, false}, {false, 9, false},   {false, 57, true},   {false, 128, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.header ? "header " : "member ") + std::to_string(c.size));
    Fresh();
    HostLayout host = Load();
    const std::string path = c.header ? host.header : host.member;
    PatchRecordSize(path, c.size);
    ActiveBase.Name[0] = 0;

    const bool opened = OpenMessageBase("MAIL", ActiveBase, 5);

    EXPECT_EQ(opened, c.accepted);
    if (c.accepted) {
      EXPECT_THAT(env_.output, IsEmpty());
      continue;
    }
    EXPECT_THAT(env_.output, HasSubstr("Record size " + std::to_string(c.size) +
                                       " not supported on file " + path));
    EXPECT_FALSE(ActiveBase.TextFile.IsOpen());
    EXPECT_FALSE(ActiveBase.MemberFile.IsOpen());
    if (c.header) {
      // Refused like a file that did not open: the rest is not opened, nothing refreshed.
      EXPECT_FALSE(ActiveBase.HeaderFile.IsOpen());
      EXPECT_THAT(Opened(), ::testing::ElementsAre(host.header));
      EXPECT_EQ(NameOf(ActiveBase), "");
      EXPECT_FALSE(SubboardLists[kMessageAreas].IndexChanged);
    } else {
      EXPECT_TRUE(ActiveBase.HeaderFile.IsOpen());
    }
    EXPECT_EQ(env_.Count(FakeEnv::Op::kClose), 1);  // the refused file only
  }
}

TEST_F(MessageBaseTest, ARecordSizeOfZeroIsRefusedByTheOpen) {
  for (bool header : {true, false}) {
    SCOPED_TRACE(header ? "header" : "member");
    Fresh();
    HostLayout host = Load();
    PatchRecordSize(header ? host.header : host.member, 0);
    EXPECT_FALSE(OpenMessageBase("MAIL", ActiveBase, 5));
    EXPECT_EQ(ActiveBase.HeaderFile.IsOpen(), !header);
    EXPECT_FALSE(ActiveBase.MemberFile.IsOpen());
  }
}

TEST_F(MessageBaseTest, TheBaseHeaderIsReadOnlyWhileTheFileIsNotLocked) {
  HostLayout host = Load();
  ASSERT_TRUE(OpenMessageBase("MAIL", ActiveBase, kOpenHeaderFile));
  Bytes file = testing::ReadFileBytes(host.header);
  file[12] = 0x77;
  file[139] = 0x78;
  testing::WriteFileBytes(host.header, file);

  ActiveBase.HeaderFile.LockDepth = 1;  // as if this program held the lock
  ReadBaseHeader(ActiveBase);
  EXPECT_EQ(ActiveBase.BaseHeader[0], 0x11);
  ActiveBase.HeaderFile.LockDepth = 0;
  ReadBaseHeader(ActiveBase);
  EXPECT_EQ(ActiveBase.BaseHeader[0], 0x77);
  EXPECT_EQ(ActiveBase.BaseHeader[127], 0x78);

  CloseMessageBase(ActiveBase);
  env_.calls.clear();
  ReadBaseHeader(ActiveBase);  // a closed file: nothing read, no error
  EXPECT_EQ(env_.Count(FakeEnv::Op::kRead), 0);
}

void EarlierExitProcedure() { WriteLn("earlier exit procedure"); }

TEST_F(MessageBaseTest, TheExitProcedureChainsOnAndClosesTheActiveBase) {
  ResetMessageBases();
  ResetRuntime();
  RegisterExitProc(EarlierExitProcedure);
  InitMessageBases();
  InitMessageBases();  // a second start-up does not chain the procedure to itself
  EXPECT_EQ(RegisteredExitProc(), &ExitMessageBases);
  Load();
  ASSERT_TRUE(OpenMessageBase("MAIL", ActiveBase, 5));

  RegisterExitProc(nullptr);  // as the run-time does before calling it
  ExitMessageBases();

  EXPECT_EQ(RegisteredExitProc(), &EarlierExitProcedure);
  EXPECT_FALSE(ActiveBase.HeaderFile.IsOpen());
  EXPECT_FALSE(ActiveBase.MemberFile.IsOpen());
  EXPECT_EQ(env_.Count(FakeEnv::Op::kClose), 2);
  EXPECT_THAT(env_.output, Not(HasSubstr("earlier")));
}

TEST_F(MessageBaseTest, AHaltClosesTheBaseThroughTheExitChain) {
  ResetMessageBases();
  ResetRuntime();
  InitRecordFiles();
  InitMessageBases();
  Load();
  const int code = RunProgram([] {
    ASSERT_TRUE(OpenMessageBase("MAIL", ActiveBase, 5));
    Halt(2);
  });
  EXPECT_EQ(code, 2);
  EXPECT_FALSE(ActiveBase.HeaderFile.IsOpen());
  EXPECT_FALSE(ActiveBase.MemberFile.IsOpen());
  EXPECT_EQ(RegisteredExitProc(), nullptr);
}

// Writing the header file's cached records fails and ends the program with the WRITE report;
// the member file is closed all the same, and so is the header file.
TEST_F(MessageBaseTest, AFailedHeaderFlushStillClosesEveryFile) {
  HostSpec plan;
  plan.members = {{"JOHN DOE", {1, 2}}};
  Load(plan);
  ASSERT_TRUE(OpenMessageBase("MAIL", ActiveBase, 5));
  ASSERT_TRUE(LockDataFile(ActiveBase.HeaderFile, 15));
  MessageHeader header;
  ReadRecord(ActiveBase.HeaderFile, 1, header.Bytes);
  header.Protected() = 1;
  WriteRecord(ActiveBase.HeaderFile, 1, header.Bytes);
  env_.fault = [](const FakeEnv::Call& c) -> std::optional<DosCode> {
    if (c.op == FakeEnv::Op::kWrite) return dos::kWriteFault;
    return std::nullopt;
  };
  env_.calls.clear();
  env_.output.clear();
  EXPECT_EQ(HaltCode([] { CloseMessageBase(ActiveBase); }), 2);
  EXPECT_THAT(env_.output, HasSubstr("WRITE Error 29 on file "));
  EXPECT_FALSE(ActiveBase.HeaderFile.IsOpen());
  EXPECT_FALSE(ActiveBase.MemberFile.IsOpen());
  EXPECT_EQ(env_.Count(FakeEnv::Op::kClose), 2);
}

}  // namespace
}  // namespace tambix
