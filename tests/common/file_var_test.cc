// The DOS file variable: assign, open in the process-wide mode, create, close; transfers, size,
// time stamps and calls by name; the calls that end the program as a run-time error.
#include <sys/stat.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/common.h"
#include "common/scope_exit.h"
#include "console/console.h"
#include "program/runtime.h"
#include "support/fake_env.h"
#include "support/host_writer.h"

namespace tambix {
namespace {

using testing::FakeEnv;

class FileVars : public ::testing::Test {
 protected:
  FileVars() {
    char pattern[] = "/tmp/tambix-common-XXXXXX";
    dir_ = mkdtemp(pattern);
    FileOpenMode = kOpenReadWriteDenyNone;
  }
  ~FileVars() override {
    std::filesystem::remove_all(dir_);
    FileOpenMode = kOpenReadWriteDenyNone;
  }
  std::string dir_;
  FakeEnv env_;
};

TEST_F(FileVars, AssignOpenCreateClose) {
  FileVar f;
  AssignFile(f, std::string(100, 'x'));
  EXPECT_EQ(std::string(f.Name).size(), 79u);
  AssignFile(f, dir_ + "/CONFIG.QV2");
  EXPECT_EQ(OpenFileShared(f), dos::kFileNotFound);
  EXPECT_EQ(f.Mode, FileMode::kClosed);
  ASSERT_EQ(CreateFile(f), dos::kOk);
  EXPECT_EQ(f.Mode, FileMode::kInOut);
  EXPECT_EQ(CloseFile(f), dos::kOk);
  EXPECT_EQ(f.Mode, FileMode::kClosed);
  EXPECT_EQ(CloseFile(f), dos::kOk);  // closing a closed file does nothing
  ASSERT_EQ(OpenFileShared(f), dos::kOk);
  EXPECT_EQ(f.Mode, FileMode::kInOut);
  EXPECT_EQ(f.TransferUnit, 1);
  EXPECT_EQ(CloseFile(f), dos::kOk);
  EXPECT_EQ(env_.Count(FakeEnv::Op::kOpen), 2);
  EXPECT_EQ(env_.Count(FakeEnv::Op::kClose), 2);
}

TEST_F(FileVars, ReadAccessInTheOpenModeOpensReadOnly) {
  std::ofstream(dir_ + "/LIST.TXT") << "MAIL\n";
  FileOpenMode = 0x40;  // read access, deny none
  FileVar f;
  AssignFile(f, dir_ + "/list.txt");
  ASSERT_EQ(OpenFileShared(f), dos::kOk);
  EXPECT_EQ(f.Mode, FileMode::kInput);
  EXPECT_EQ(env_.Count(FakeEnv::Op::kOpenReadOnly), 1);
  EXPECT_EQ(CloseFile(f), dos::kOk);
}

TEST_F(FileVars, TransfersSizeAndTimeStampOnARealFile) {
  FileVar f;
  AssignFile(f, dir_ + "/DATA.DAT");
  ASSERT_EQ(CreateFile(f), dos::kOk);
  EXPECT_EQ(WriteFile(f, 4, "abcd", 4, OnFailure::kStop), dos::kOk);
  EXPECT_EQ(WriteFile(f, 0, "wxyz", 4, OnFailure::kReturnShort), dos::kOk);
  EXPECT_EQ(FileSizeOrStop(f), 8);
  char got[9] = {};
  EXPECT_EQ(ReadFile(f, 0, got, 8, OnFailure::kStop), dos::kOk);
  EXPECT_STREQ(got, "wxyzabcd");
  EXPECT_EQ(ReadFile(f, 6, got, 4, OnFailure::kReturnShort), dos::kShortRead);
  EXPECT_EQ(ReadFile(f, 2, got, 4, OnFailure::kReturnShort), dos::kOk);
  EXPECT_EQ(std::string(got, 4), "yzab");

  const uint32_t stamp = testing::DosPackedTime(2021, 3, 4, 5, 6, 8);
  EXPECT_EQ(SetFileTime(f, stamp), dos::kOk);
  uint32_t read_back = 0;
  EXPECT_EQ(GetFileTime(f, &read_back), dos::kOk);
  EXPECT_EQ(read_back, stamp);
  CloseFileOrStop(f);
  EXPECT_EQ(f.Mode, FileMode::kClosed);
  CloseFileOrStop(f);  // closing a closed file does nothing
  EXPECT_EQ(env_.Count(FakeEnv::Op::kClose), 1);
  EXPECT_EQ(testing::FileDosTime(dir_ + "/DATA.DAT"), stamp);
}

// Both ways of committing leave the handle open and usable; the older one closes only the
// duplicate it made.
TEST_F(FileVars, CommitByEitherCall) {
  FileVar f;
  AssignFile(f, dir_ + "/DATA.DAT");
  ASSERT_EQ(CreateFile(f), dos::kOk);
  ASSERT_EQ(WriteFile(f, 0, "ab", 2, OnFailure::kReturnShort), dos::kOk);
  EXPECT_EQ(CommitHandle(f), dos::kOk);
  EXPECT_EQ(CommitByDuplicate(f), dos::kOk);
  ASSERT_EQ(env_.Count(FakeEnv::Op::kCommit), 1);
  ASSERT_EQ(env_.Count(FakeEnv::Op::kDuplicate), 1);
  ASSERT_EQ(env_.Count(FakeEnv::Op::kClose), 1);
  EXPECT_NE(env_.Calls(FakeEnv::Op::kClose)[0].handle, f.Handle);
  ASSERT_EQ(WriteFile(f, 2, "cd", 2, OnFailure::kReturnShort), dos::kOk);
  EXPECT_EQ(FileSizeOrStop(f), 4);
  env_.fault = [](const FakeEnv::Call& call) -> std::optional<DosCode> {
    if (call.op == FakeEnv::Op::kDuplicate) return dos::kTooManyOpenFiles;
    return std::nullopt;
  };
  EXPECT_EQ(CommitByDuplicate(f), dos::kTooManyOpenFiles);
  EXPECT_EQ(env_.Count(FakeEnv::Op::kClose), 1);  // no duplicate, nothing to close
  env_.fault = nullptr;
  EXPECT_EQ(CloseFile(f), dos::kOk);
}

TEST_F(FileVars, CallsByName) {
  std::ofstream(dir_ + "/OLD.DAT") << "12345";
  FindResult found;
  ASSERT_EQ(FindFile(dir_ + "/OLD.DAT", kSearchFiles, &found), dos::kOk);
  EXPECT_EQ(found.size, 5);
  FileVar f;
  AssignFile(f, dir_ + "/OLD.DAT");
  ASSERT_EQ(CreateReplacement(f), dos::kOk);
  EXPECT_EQ(f.Mode, FileMode::kInOut);
  ASSERT_EQ(WriteFile(f, 0, "abc", 3, OnFailure::kReturnShort), dos::kOk);
  EXPECT_EQ(ReplaceFile(f), dos::kOk);
  EXPECT_EQ(f.Mode, FileMode::kClosed);
  ASSERT_EQ(FindFile(dir_ + "/OLD.DAT", kSearchFiles, &found), dos::kOk);
  EXPECT_EQ(found.size, 3);
  EXPECT_EQ(ReplaceFile(f), dos::kInvalidHandle);  // nothing open to put in place
  EXPECT_EQ(env_.Count(FakeEnv::Op::kCreateReplacement), 1);
  EXPECT_EQ(env_.Count(FakeEnv::Op::kReplace), 1);
}

// Read-only in any open mode, and by the whole name, however long: only the variable's copy
// is cut to 79 characters.
TEST_F(FileVars, OpenReadOnlyTakesTheNameAsGiven) {
  const std::string folder = dir_ + "/" + std::string(70, 'd');
  std::filesystem::create_directory(folder);
  const std::string name = folder + "/ORDER.LST";
  std::ofstream(name) << "MAIL\r\n";
  FileVar f;
  ASSERT_EQ(OpenFileReadOnly(f, name), dos::kOk);
  EXPECT_EQ(f.Mode, FileMode::kInput);
  EXPECT_EQ(std::string(f.Name), name.substr(0, 79));
  ASSERT_EQ(env_.Count(FakeEnv::Op::kOpenReadOnly), 1);
  EXPECT_EQ(env_.Calls(FakeEnv::Op::kOpenReadOnly)[0].name, name);
  EXPECT_EQ(FileSizeOrStop(f), 6);
  EXPECT_NE(WriteFile(f, 0, "x", 1, OnFailure::kReturnShort), dos::kOk);
  EXPECT_EQ(CloseFile(f), dos::kOk);
  EXPECT_EQ(OpenFileReadOnly(f, dir_ + "/MISSING.LST"), dos::kFileNotFound);
  EXPECT_EQ(f.Mode, FileMode::kClosed);
}

// A failing call that the program does not check itself: the run ends with the DOS code, what
// the caller said failed is said on standard error (the variable's name unless the caller names
// another file), and the caller's clean-up runs before the run-time error line.
class FileStops : public FileVars {
 protected:
  FileStops() {
    ResetRuntime();
    ResetConsole();
    std::ofstream(dir_ + "/DATA.DAT") << "12345678";
  }
  ~FileStops() override {
    ResetRuntime();
    ResetConsole();
  }
};

using StopCall = std::function<void(FileVar&, const Failure&)>;

// What the run says on standard error when it ends by the hand-written run-time error.
std::string SaidFor(int code, const std::optional<Failure>& failure) {
  ResetRuntime();
  const std::function<void()> stop = [&] {
    if (!failure) RunError(code);
    RunError(code, *failure);
  };
  testing::FakeEnv quiet;  // the reference run's screen and standard error
  RunProgram(stop);
  return quiet.errors;
}

TEST_F(FileStops, FailingCallsEndTheRunAsRunTimeErrors) {
  using Op = FakeEnv::Op;
  const std::string file = dir_ + "/DATA.DAT";
  const Failure said{.what = "cannot do it", .remedy = "try again"};
  const Failure elsewhere{.what = "cannot do it elsewhere", .host_name = dir_ + "/OTHER.SQX"};
  const StopCall size = [](FileVar& f, const Failure& w) { FileSizeOrStop(f, w); };
  const StopCall read = [](FileVar& f, const Failure& w) {
    char buffer[4];
    ReadFile(f, 0, buffer, 4, OnFailure::kStop, w);
  };
  const StopCall read_past_end = [](FileVar& f, const Failure& w) {
    char buffer[4];
    ReadFile(f, 6, buffer, 4, OnFailure::kStop, w);  // a real short read: 100
  };
  const StopCall write = [](FileVar& f, const Failure& w) {
    WriteFile(f, 0, "abcd", 4, OnFailure::kStop, w);
  };
  const StopCall close = [](FileVar& f, const Failure& w) { CloseFileOrStop(f, w); };
  struct Case {
    const char* name;
    std::optional<Op> op;  // the call that is made to fail; none: it fails by itself
    DosCode code;
    StopCall call;
    Failure failure;
    std::optional<Failure> noted;  // as a hand-written stop notes it; none: as it stands
  } cases[] = {
      {"size", Op::kFileSize, 5, size, said,
       Failure{.what = said.what, .host_name = file, .status = DosCode(5), .remedy = said.remedy}},
      {"read", Op::kRead, 30, read, said,
       Failure{.what = said.what, .host_name = file, .status = DosCode(30), .remedy = said.remedy}},
      // The read itself found the file's size: the line says it from that.
      {"read past the end", std::nullopt, 100, read_past_end, said,
       Failure{
           .what = said.what,
           .host_name = file,
           .status =
               Status(DosCode(100)).With({.file = PathStatus{.mode = S_IFREG | 0644, .size = 8}}),
           .remedy = said.remedy}},
      {"write", Op::kWrite, 29, write, said,
       Failure{.what = said.what, .host_name = file, .status = DosCode(29), .remedy = said.remedy}},
      {"read elsewhere", Op::kRead, 30, read, elsewhere,
       Failure{.what = elsewhere.what, .host_name = elsewhere.host_name, .status = DosCode(30)}},
      {"close", Op::kClose, 6, close, said,
       Failure{.what = said.what, .host_name = file, .status = DosCode(6), .remedy = said.remedy}},
      {"size as it stands", Op::kFileSize, 5, size, {}, std::nullopt},
      {"read as it stands", Op::kRead, 30, read, {}, std::nullopt},
      {"close as it stands", Op::kClose, 6, close, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::string expected = SaidFor(c.code, c.noted);
    ResetRuntime();
    ResetConsole();
    env_.output.clear();
    env_.errors.clear();
    FileVar f;
    AssignFile(f, file);
    ASSERT_EQ(OpenFileShared(f), dos::kOk);
    env_.fault = [&c](const FakeEnv::Call& call) -> std::optional<DosCode> {
      if (call.op == c.op) return c.code;
      return std::nullopt;
    };
    std::string output_at_clean_up = "(not run)";
    bool went_on = false;
    const int code = RunProgram([&] {
      ScopeExit clean_up([&] {  // what a caller's clean-up does
        output_at_clean_up = env_.output;
        CloseFile(f);
      });
      c.call(f, c.failure);
      went_on = true;
    });
    env_.fault = nullptr;
    CloseFile(f);
    EXPECT_EQ(code, c.code) << c.name;
    EXPECT_FALSE(went_on) << c.name;
    // The caller's clean-up ran as the stop unwound, after the run-time error line.
    EXPECT_EQ(output_at_clean_up.rfind("Runtime error " + std::to_string(c.code), 0), 0u) << c.name;
    EXPECT_FALSE(f.IsOpen()) << c.name;
    EXPECT_EQ(env_.output.rfind("Runtime error " + std::to_string(c.code), 0), 0u) << c.name;
    EXPECT_EQ(env_.errors, expected) << c.name;
    EXPECT_NE(expected.find(c.noted ? c.noted->what : "run-time error"), std::string::npos);
  }
}

}  // namespace
}  // namespace tambix
