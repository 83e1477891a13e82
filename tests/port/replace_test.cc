// Replacing a file whole through the real backend: what the replacement lands on (the file, the
// end of a chain of links this user or root owns), what it leaves alone (folders, loops,
// set-user-ID files, links another user owns) and that a refusal leaves every file as it was.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "port/posix_env.h"
#include "support/fake_env.h"

namespace tambix {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

struct TargetCase {
  const char* what;
  void (*make)(const std::string& root);  // lays out root/CACHE and what it leads to
  const char* replaced;  // the file that gets the new bytes, relative to root; "" = none
  DosCode code;
  bool needs_root = false;  // the layout gives links to another user
};
void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.what; }

void Touch(const std::string& path) { std::ofstream(path) << "x"; }

void GiveLink(const std::string& path, uid_t uid) {
  ASSERT_EQ(lchown(path.c_str(), uid, uid), 0) << path;
}

// Every entry below root: its kind, and a file's bytes and mode or a link's text and owner.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> entries;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st;
    lstat(e.path().c_str(), &st);
    std::ostringstream text;
    text << std::oct << st.st_mode << " " << std::dec << st.st_uid << " ";
    if (e.is_symlink()) {
      text << fs::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      text << std::ifstream(e.path()).rdbuf();
    }
    entries[e.path().string()] = text.str();
  }
  return entries;
}

class ReplaceTargetTest : public ::testing::TestWithParam<TargetCase> {
 protected:
  ReplaceTargetTest() {
    char pattern[] = "/tmp/tambix-replace-XXXXXX";
    root_ = mkdtemp(pattern);
    env_.environment["TAMBIX_DRIVE_C"] = root_;
  }
  ~ReplaceTargetTest() override { fs::remove_all(root_); }
  std::string root_;
  testing::FakeEnv env_;
};

TEST_P(ReplaceTargetTest, LandsOnTheFileTheLinksLeadToOrTouchesNothing) {
  const TargetCase& c = GetParam();
  if (c.needs_root && geteuid() != 0) GTEST_SKIP() << "needs root: gives links to user nobody";
  c.make(root_);
  const auto before = Snapshot(root_);
  int h = -1;
  ASSERT_EQ(env_.CreateReplacement("C:\\CACHE", &h), c.code);
  if (c.code != dos::kOk) {
    EXPECT_EQ(h, -1);
    EXPECT_EQ(Snapshot(root_), before);
    return;
  }
  ASSERT_EQ(env_.WriteAt(h, 0, "new", 3), dos::kOk);
  ASSERT_EQ(env_.Replace(h), dos::kOk);
  auto after = Snapshot(root_);
  const std::string replaced = root_ + "/" + c.replaced;
  ASSERT_TRUE(after.contains(replaced));
  EXPECT_EQ(after[replaced].substr(after[replaced].rfind(' ') + 1), "new");
  after.erase(replaced);
  auto expected = before;
  expected.erase(replaced);
  EXPECT_EQ(after, expected);  // every other entry as it was, and no temporary file left
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, ReplaceTargetTest,
    ::testing::Values(
        TargetCase{"missing", [](const std::string&) {}, "CACHE", dos::kOk},
        TargetCase{"plain_file", [](const std::string& r) { Touch(r + "/CACHE"); }, "CACHE",
                   dos::kOk},
        TargetCase{"folder", [](const std::string& r) { fs::create_directory(r + "/CACHE"); }, "",
                   dos::kAccessDenied},
        TargetCase{"fifo", [](const std::string& r) { mkfifo((r + "/CACHE").c_str(), 0600); }, "",
                   dos::kAccessDenied},
        TargetCase{"relative_then_absolute_link",
                   [](const std::string& r) {
                     fs::create_directories(r + "/shared/deep");
                     Touch(r + "/shared/deep/real");
                     fs::create_symlink(r + "/shared/deep/real", r + "/shared/hop");
                     fs::create_symlink("shared/hop", r + "/CACHE");
                   },
                   "shared/deep/real", dos::kOk},
        TargetCase{"dangling_link",
                   [](const std::string& r) { fs::create_symlink("later", r + "/CACHE"); }, "later",
                   dos::kOk},
        TargetCase{"dangling_link_into_no_folder",
                   [](const std::string& r) { fs::create_symlink("gone/later", r + "/CACHE"); }, "",
                   dos::kPathNotFound},
        TargetCase{"link_to_a_folder",
                   [](const std::string& r) {
                     fs::create_directory(r + "/dir");
                     fs::create_symlink("dir", r + "/CACHE");
                   },
                   "", dos::kAccessDenied},
        TargetCase{"link_loop",
                   [](const std::string& r) {
                     fs::create_symlink("other", r + "/CACHE");
                     fs::create_symlink("CACHE", r + "/other");
                   },
                   "", DosCodeFromErrno(ELOOP)},
        TargetCase{"backslash_in_the_target",
                   [](const std::string& r) {
                     Touch(r + "/a\\b");
                     fs::create_symlink("a\\b", r + "/CACHE");
                   },
                   "a\\b", dos::kOk},
        TargetCase{"set_user_id",
                   [](const std::string& r) {
                     Touch(r + "/CACHE");
                     chmod((r + "/CACHE").c_str(), 04755);
                   },
                   "", dos::kAccessDenied},
        TargetCase{"set_group_id",
                   [](const std::string& r) {
                     Touch(r + "/CACHE");
                     chmod((r + "/CACHE").c_str(), 02775);
                   },
                   "", dos::kAccessDenied},
        // Another user's links: never followed, wherever they are met.
        TargetCase{"link_of_another_user",
                   [](const std::string& r) {
                     Touch(r + "/real");
                     fs::create_symlink("real", r + "/CACHE");
                     GiveLink(r + "/CACHE", kNobody);
                   },
                   "", dos::kAccessDenied, true},
        TargetCase{"dangling_link_of_another_user",
                   [](const std::string& r) {
                     fs::create_symlink("made", r + "/CACHE");
                     GiveLink(r + "/CACHE", kNobody);
                   },
                   "", dos::kAccessDenied, true},
        TargetCase{"link_of_another_user_inside_the_target",
                   [](const std::string& r) {
                     fs::create_directories(r + "/elsewhere");
                     Touch(r + "/elsewhere/real");
                     fs::create_symlink("elsewhere", r + "/hop");
                     GiveLink(r + "/hop", kNobody);
                     fs::create_symlink("hop/real", r + "/CACHE");  // this user's own link
                   },
                   "", dos::kAccessDenied, true},
        TargetCase{"link_of_root_to_one_of_another_user",
                   [](const std::string& r) {
                     Touch(r + "/real");
                     fs::create_symlink("real", r + "/hop");
                     GiveLink(r + "/hop", kNobody);
                     fs::create_symlink("hop", r + "/CACHE");
                     GiveLink(r + "/CACHE", 0);
                   },
                   "", dos::kAccessDenied, true}),
    [](const auto& info) { return std::string(info.param.what); });

// A replacement whose file was swapped for a link, or for another file, after it was made is
// not renamed: the new entry stays as it is, and the temporary file is gone.
TEST(Replacement, FileChangedMeanwhileIsLeftAsItIsNow) {
  char pattern[] = "/tmp/tambix-replace-XXXXXX";
  const std::string root = mkdtemp(pattern);
  testing::FakeEnv env;
  Touch(root + "/CACHE");
  Touch(root + "/other");
  int h = -1;
  ASSERT_EQ(env.CreateReplacement(root + "/CACHE", &h), dos::kOk);
  ASSERT_EQ(env.WriteAt(h, 0, "new", 3), dos::kOk);
  fs::remove(root + "/CACHE");
  fs::create_symlink("other", root + "/CACHE");
  auto swapped = Snapshot(root);
  EXPECT_EQ(swapped.size(), 3u);  // the temporary file is there until the end
  std::erase_if(swapped, [](const auto& entry) { return entry.first.ends_with(".TMP"); });
  EXPECT_EQ(env.Replace(h), dos::kAccessDenied);
  EXPECT_EQ(Snapshot(root), swapped);
  fs::remove_all(root);
}

}  // namespace
}  // namespace tambix
