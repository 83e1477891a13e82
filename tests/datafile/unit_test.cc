// Unit state, the file reports and the exit diagnostics, as a whole program run shows them.
#include "console/console.h"
#include "fixture.h"
#include "program/runtime.h"
#include "timing/timing.h"

namespace tambix::testing {
namespace {

using UnitTest = RecordFileTest;

// Compared character for character with the program's output, the closing empty line included.
const char kCorruptAdvice[] =
    "This error usually indicates that a data file is corrupt. If the error occured\n"
    "on a message subboard or file area, use the CONFIG program to repair the area.\n"
    "If it occured on the User or Alias file, run User/Balance. If you cannot\n"
    "resolve the problem, try restoring the affected files from your last backup.\n"
    "\n";
const char kHandleAdvice[] =
    "This error may be due to lack of file handles. Increase the FILES= statement\n"
    "in your CONFIG.SYS file, reboot your system and try again.\n"
    "\n";

// The state is made dirty first, so that the checks below prove a reset and not just the initial
// values.
TEST_F(UnitTest, StartUpClearsTheStateAndReadsTheDosVersion) {
  LastIoError = 5;
  MultiNode = true;
  env.version = {6, 22};
  InitRecordFiles();
  EXPECT_EQ(LastIoError, 0);
  EXPECT_FALSE(MultiNode);
  EXPECT_EQ(DosVersion.major, 6);
  EXPECT_EQ(DosVersion.minor, 22);
  EXPECT_EQ(RegisteredExitProc(), ExitRecordFiles);
}

TEST_F(UnitTest, DosVersionTest) {
  struct Case {
    uint8_t major, minor;
    bool later;
  };
  // The major number decides before the minor one: 4.0 passes although its minor is below 30, and
  // 2.99 fails although its minor is above.
  for (Case c : {Case{3, 30, true}, Case{3, 31, true}, Case{4, 0, true}, Case{20, 0, true},
                 Case{3, 10, false}, Case{3, 20, false}, Case{2, 99, false}, Case{0, 0, false}}) {
    DosVersion = {c.major, c.minor};
    EXPECT_EQ(DosIs330OrLater(), c.later) << int(c.major) << "." << int(c.minor);
  }
}

TEST_F(UnitTest, FileNameOfIsTheAssignedName) {
  FileVar fv;
  EXPECT_EQ(FileNameOf(fv), "");
  AssignFile(fv, "C:\\BBS\\MAIL.HDR");
  EXPECT_EQ(FileNameOf(fv), "C:\\BBS\\MAIL.HDR");
}

TEST_F(UnitTest, FileReportsAndWhichOfThemEndTheProgram) {
  struct Case {
    FileErrorKind kind;
    uint16_t code;
    const char* line;
    int halt;
  };
  FileVar fv;
  AssignFile(fv, "C:\\BBS\\MAIL.HDR");
  // A halt of -1 stands for a report that returns to its caller: read and write errors end the
  // program with code 2, while lock and unlock errors only print their line.
  for (Case c : {Case{kReadError, 5, "READ Error 5 on file C:\\BBS\\MAIL.HDR\n", 2},
                 Case{kWriteError, 101, "WRITE Error 101 on file C:\\BBS\\MAIL.HDR\n", 2},
                 Case{kLockError, 33, "LOCK Error 33 on file C:\\BBS\\MAIL.HDR\n", -1},
                 Case{kUnlockError, 6, "UNLOCK Error 6 on file C:\\BBS\\MAIL.HDR\n", -1}}) {
    env.output.clear();
    EXPECT_EQ(HaltCode([&] { ReportFileError(fv, c.kind, c.code); }), c.halt) << c.line;
    EXPECT_EQ(env.output, c.line);
  }
}

TEST_F(UnitTest, ExitDiagnostics) {
  struct Case {
    uint16_t code;
    std::string text;
    uint32_t pauses;
  };
  // Code 0 prints nothing and does not pause. Each other code gives its number line and one pause,
  // and of these only 4 and 100 add advice.
  const Case cases[] = {
      {0, "", 0},
      {2, "I/O Error Code = 2\n", 1},
      {4, std::string("I/O Error Code = 4\n") + kHandleAdvice, 1},
      {100, std::string("I/O Error Code = 100\n") + kCorruptAdvice, 1},
      {33, "I/O Error Code = 33\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    env.output.clear();
    // Clears the code left by the previous case and registers the exit procedure for the coming
    // run.
    InitRecordFiles();
    uint32_t pauses = PauseCalls;
    EXPECT_EQ(RunProgram([&] { LastIoError = c.code; }), 0);
    EXPECT_EQ(env.output, c.text);
    EXPECT_EQ(PauseCalls - pauses, c.pauses);
  }
}

TEST_F(UnitTest, ReadFailingWithCode100EndsTheRunWithTheReportAndTheAdvice) {
  std::string path = folder.Path("MAIL.HDR");
  WriteRecordFile(path, 100, 140, 2);
  int code = RunProgram([&] {
    Open(f, path);
    uint8_t record[100];
    // With two records of 100 bytes from offset 140 the file ends at 340, just where record 3
    // would start, so the read gets no bytes.
    ReadRecord(f, 3, record);
  });
  EXPECT_EQ(code, 2);
  EXPECT_EQ(env.output,
            "READ Error 100 on file " + path + "\nI/O Error Code = 100\n" + kCorruptAdvice);
}

// The diagnostics follow LastIoError and not the exit code: the failed open leaves 2 there, and
// the program still ends normally with 0.
TEST_F(UnitTest, NormalEndAfterAFailedOpenShowsTheCodeLast) {
  int code = RunProgram([&] {
    InitDataFile(f);
    AssignFile(f.File, folder.Path("MISSING.DAT"));
    if (!OpenDataFile(f)) WriteLn("Could not open");
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(env.output, "Could not open\nI/O Error Code = 2\n");
}

// A later exit procedure of another unit closes a locked file; the successful flush it makes
// clears the code that an earlier failure left.
TEST_F(UnitTest, FlushDuringExitClearsThePendingCode) {
  // Static, because the exit procedure below is a lambda without captures and can reach the file
  // and the kept procedure only this way.
  static DataFile* locked;
  std::string path = folder.Path("MAIL.HDR");
  WriteRecordFile(path, 100, 140, 20);
  locked = &f;
  static ExitProcedure kept;
  int code = RunProgram([&] {
    Open(f, path);
    ASSERT_TRUE(LockDataFile(f, 15));
    std::vector<uint8_t> record = RecordBytes(42, 100);
    // Under the lock this record stays in the cache; it reaches the disk only when the exit
    // procedure closes the file.
    WriteRecord(f, 2, record.data());
    kept = RegisteredExitProc();
    RegisterExitProc([] {
      // Puts the earlier procedure back, so that the unit's own diagnostics still run after this
      // one and find the code already cleared.
      RegisterExitProc(kept);
      CloseDataFile(*locked);
    });
    // This failed open leaves the pending code that would be printed at exit if the flush did not
    // clear it.
    InitDataFile(g);
    AssignFile(g.File, folder.Path("MISSING.DAT"));
    EXPECT_FALSE(OpenDataFile(g));
    Halt(2);
  });
  EXPECT_EQ(code, 2);
  EXPECT_EQ(env.output, "");
  EXPECT_FALSE(f.IsOpen());
  std::vector<uint8_t> bytes = ReadBytes(path);
  // Record 2 starts at 140 + (2 - 1) * 100 = 240 and ends before 340.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 240, bytes.begin() + 340), RecordBytes(42, 100));
}

TEST_F(UnitTest, ExitProcedureHandsOnToTheOneBeforeIt) {
  // SetUp has already started the unit, so the chain is reset to get "before" registered ahead of
  // the unit's procedure. The one registered last runs first, which puts the error code above
  // "before" in the output.
  ResetRuntime();
  RegisterExitProc([] { WriteLn("before"); });
  InitRecordFiles();
  InitRecordFiles();  // starting afresh does not chain the procedure to itself
  EXPECT_EQ(RunProgram([] { LastIoError = 2; }), 0);
  EXPECT_EQ(env.output, "I/O Error Code = 2\nbefore\n");
}

}  // namespace
}  // namespace tambix::testing
