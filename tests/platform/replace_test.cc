// What replacing a file through a rename meets, through the real backend: the file itself, the
// end of a chain of symbolic links, files that must be left alone.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "platform/posix_env.h"
#include "support/fake_env.h"

namespace tambix {
namespace {

namespace fs = std::filesystem;

// One layout of files and links with the result expected for it. make is a plain function pointer,
// so the lambdas below cannot capture anything and receive the root as an argument. what also
// becomes part of the test name, which allows only letters, digits and underscores.
struct TargetCase {
  const char* what;
  void (*make)(const std::string& root);  // lays out root/CACHE and what it leads to
  const char* target;  // expected, relative to root; "" = the name given, unchanged
  bool replaceable;
  DosCode code;
};
// GoogleTest finds this overload by the argument's type and prints the case name instead of the
// raw bytes of the struct.
void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.what; }

void Touch(const std::string& path) { std::ofstream(path) << "x"; }

class ReplaceTargetTest : public ::testing::TestWithParam<TargetCase> {
 protected:
  ReplaceTargetTest() {
    char pattern[] = "/tmp/tambix-replace-XXXXXX";
    root_ = mkdtemp(pattern);
    // Maps drive C to the temporary folder, so C:\CACHE means root/CACHE.
    env_.environment["TAMBIX_DRIVE_C"] = root_;
  }
  // remove_all deletes symbolic links without following them, so the looping and dangling layouts
  // are cleared as well.
  ~ReplaceTargetTest() override { fs::remove_all(root_); }
  std::string root_;
  testing::FakeEnv env_;
};

TEST_P(ReplaceTargetTest, FollowsLinksToTheFileThatIsReplaced) {
  const TargetCase& c = GetParam();
  c.make(root_);
  std::string target;
  bool replaceable = true;
  EXPECT_EQ(env_.FindReplaceTarget("C:\\CACHE", &target, &replaceable), c.code);
  // After an error the two outputs are not compared, so only the code counts for the link loop.
  if (c.code != dos::kOk) return;
  EXPECT_EQ(replaceable, c.replaceable);
  // An unchanged name comes back in its DOS form, while a followed link gives a host path, such as
  // root_ + "/shared/deep/real".
  EXPECT_EQ(target, *c.target == '\0' ? std::string("C:\\CACHE") : root_ + "/" + c.target);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, ReplaceTargetTest,
    ::testing::Values(
        TargetCase{"missing", [](const std::string&) {}, "", true, dos::kOk},
        TargetCase{"plain_file", [](const std::string& r) { Touch(r + "/CACHE"); }, "", true,
                   dos::kOk},
        TargetCase{"folder", [](const std::string& r) { fs::create_directory(r + "/CACHE"); }, "",
                   false, dos::kOk},
        TargetCase{"relative_then_absolute_link",
                   [](const std::string& r) {
                     fs::create_directories(r + "/shared/deep");
                     Touch(r + "/shared/deep/real");
                     fs::create_symlink(r + "/shared/deep/real", r + "/shared/hop");
                     // CACHE leads by a relative link to shared/hop, which leads by an absolute
                     // one to shared/deep/real, so both ways of resolving a link are used in one
                     // chain.
                     fs::create_symlink("shared/hop", r + "/CACHE");
                   },
                   "shared/deep/real", true, dos::kOk},
        TargetCase{"dangling_link",
                   [](const std::string& r) { fs::create_symlink("gone/later", r + "/CACHE"); },
                   "gone/later", true, dos::kOk},
        TargetCase{"link_to_a_folder",
                   [](const std::string& r) {
                     fs::create_directory(r + "/dir");
                     // The folder is still reported as the target, but marked as not replaceable.
                     fs::create_symlink("dir", r + "/CACHE");
                   },
                   "dir", false, dos::kOk},
        TargetCase{"link_loop",
                   [](const std::string& r) {
                     fs::create_symlink("other", r + "/CACHE");
                     fs::create_symlink("CACHE", r + "/other");
                   },
                   "", false, DosCodeFromErrno(ELOOP)},
        TargetCase{"backslash_in_the_target",
                   [](const std::string& r) {
                     // On POSIX a backslash is an ordinary character, so this is a single file in
                     // the root, not b inside a folder a. The expected answer is the given name,
                     // not replaceable.
                     Touch(r + "/a\\b");
                     fs::create_symlink("a\\b", r + "/CACHE");
                   },
                   "", false, dos::kOk}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace tambix
