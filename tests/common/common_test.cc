// The host's string rules and the DOS file variable.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/common.h"
#include "support/fake_env.h"

namespace tambix {
namespace {

using testing::FakeEnv;

TEST(Strings, UpperCaseTouchesOnlyAToZ) {
  // The backquote and the brace are the codes just before a and just after z, so a range check
  // that is off by one changes them; 0xE4 catches a conversion that also folds accented letters.
  std::string s = "john Doe-\xe4\x7f{`z";
  UpperCase(s);
  EXPECT_EQ(s, "JOHN DOE-\xe4\x7f{`Z");
}

// A tab counts as text: in the second case it shields the space next to it, so the string comes
// back unchanged.
TEST(Strings, TrimSpacesRemovesBlanksOnly) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  MAIL  ", "MAIL"}, {"\tMAIL \t", "\tMAIL \t"}, {"    ", ""}, {"", ""}, {" A B ", "A B"}};
  for (const Case& c : cases) {
    std::string s = c.in;
    TrimSpaces(s);
    EXPECT_EQ(s, c.out) << '"' << c.in << '"';
  }
}

TEST(Strings, PStringFieldsAreCutToTheirCapacity) {
  uint8_t field[1 + 8];
  // The filler makes a stray write visible: capacity 5 takes bytes 0 to 5, so byte 6 must keep
  // 0xEE.
  std::fill(std::begin(field), std::end(field), 0xEE);
  PutPString(field, 5, "GENERAL");
  EXPECT_EQ(field[0], 5);
  EXPECT_EQ(field[6], 0xEE);  // nothing beyond the field
  EXPECT_EQ(GetPString(field, 5), "GENER");
  field[0] = 200;  // a damaged length byte reads no further than the field
  EXPECT_EQ(GetPString(field, 5), "GENER");
}

// FileOpenMode is global, so it is set before each test and put back afterwards, whatever the test
// stored in it.
class FileVars : public ::testing::Test {
 protected:
  FileVars() {
    char pattern[] = "/tmp/tambix-common-XXXXXX";
    // mkdtemp fills in the X's in place, which is why the pattern is a writable array.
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
  // CloseFile ran three times, but the repeated call on the closed file never reached the
  // environment.
  EXPECT_EQ(env_.Count(FakeEnv::Op::kClose), 2);
}

TEST_F(FileVars, ReadAccessInTheOpenModeOpensReadOnly) {
  std::ofstream(dir_ + "/LIST.TXT") << "MAIL\n";
  FileOpenMode = 0x40;  // read access, deny none
  FileVar f;
  // The name differs in case from LIST.TXT on disk, so the open must also find it regardless of
  // case.
  AssignFile(f, dir_ + "/list.txt");
  ASSERT_EQ(OpenFileShared(f), dos::kOk);
  EXPECT_EQ(f.Mode, FileMode::kInput);
  EXPECT_EQ(env_.Count(FakeEnv::Op::kOpenReadOnly), 1);
  EXPECT_EQ(CloseFile(f), dos::kOk);
}

}  // namespace
}  // namespace tambix
