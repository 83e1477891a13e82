// The DOS file variable: assign, open in the process-wide mode, create, close.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/common.h"
#include "support/fake_env.h"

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

}  // namespace
}  // namespace tambix
