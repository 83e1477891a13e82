// A copied host (cp -a) still names the original's folders in its CONFIG.QV2: P, U and a
// restore in the copy refuse with 64 rather than change the original, naming both folders;
// --data-path gives the copy's data folder for the run, and the copy alone changes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/host_writer.h"
#include "support/run_child.h"

namespace tambix::testing {
namespace {

using ::testing::HasSubstr;

class CopiedHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir("tambix-original");
    copies_ = MakeTempDir("tambix-copies");
    HostSpec plan;
    plan.members = {{"JOHN DOE", {3, 7, 5}}};
    layout_ = WriteHost(dir_, plan);
    copy_ = copies_ + "copy/";
    ASSERT_EQ(std::system(("cp -a '" + dir_ + "' '" + copy_ + "'").c_str()), 0);
  }
  void TearDown() override {
    RemoveTree(dir_);
    RemoveTree(copies_);
  }
  ChildResult RunInCopy(const std::vector<std::string>& args) const {
    ChildOptions options;
    options.cwd = copy_;
    return RunTambix(args, options);
  }
  std::string Real(const std::string& path) const {
    return std::filesystem::canonical(path).string() + "/";
  }

  std::string dir_, copies_, copy_;
  HostLayout layout_;
};

TEST_F(CopiedHostTest, ChangesInTheCopyAreRefusedAndNothingOfTheOriginalChanges) {
  const Bytes original = ReadFileBytes(layout_.header);
  const std::string copy_header = copy_ + "MAIL.HDR";
  // A list of the original's chain protected, the original then put back as it was: a restore
  // of it that reached the original would protect it again.
  ChildOptions in_original;
  in_original.cwd = dir_;
  const std::string list = copies_ + "protected.tsv";
  ASSERT_EQ(RunTambix({"P", "JOHN", "DOE"}, in_original).exit_code, 0);
  ASSERT_EQ(RunTambix({"--list", "-o", list, "JOHN", "DOE"}, in_original).exit_code, 0);
  WriteFileBytes(layout_.header, original);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"P", "JOHN", "DOE"}, {"U", "JOHN", "DOE"}, {"--restore", list}}) {
    SCOPED_TRACE(args[0]);
    const ChildResult r = RunInCopy(args);
    EXPECT_EQ(r.exit_code, 64) << r.errors;
    EXPECT_THAT(r.errors, HasSubstr("tambix: the data path leads to another host: "));
    EXPECT_THAT(r.errors, HasSubstr(" is below " + Real(dir_) +
                                    ", whose CONFIG.QV2 holds the "
                                    "same bytes as " +
                                    Real(copy_) + "CONFIG.QV2"));
    EXPECT_THAT(r.errors, HasSubstr("tambix --data-path " + Real(copy_) + " ..."));
    EXPECT_EQ(ReadFileBytes(layout_.header), original);
  }
  // A dry run only reads: it goes on, and says where it works.
  const ChildResult dry = RunInCopy({"-n", "P", "JOHN", "DOE"});
  EXPECT_EQ(dry.exit_code, 0) << dry.errors;
  EXPECT_THAT(dry.errors, HasSubstr("a copied host still names the original's folders"));

  const ChildResult given = RunInCopy({"--data-path", copy_, "P", "JOHN", "DOE"});
  EXPECT_EQ(given.exit_code, 0) << given.errors;
  EXPECT_EQ(ReadFileBytes(layout_.header), original) << "the original was changed";
  EXPECT_NE(ReadFileBytes(copy_header), original) << "the copy was not protected";
  EXPECT_EQ(ProtectedByte(ReadFileBytes(copy_header), layout_.header_options, 3), 1);
}

TEST_F(CopiedHostTest, ADataPathThatIsNoFolderEnds66) {
  const ChildResult r = RunInCopy({"--data-path", copies_ + "missing", "P", "JOHN", "DOE"});
  EXPECT_EQ(r.exit_code, 66);
  EXPECT_THAT(r.errors, HasSubstr("tambix: --data-path " + copies_ +
                                  "missing: no such file or "
                                  "directory; it names the folder of the host's data files"));
}

}  // namespace
}  // namespace tambix::testing
