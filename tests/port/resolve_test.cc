// The way a write is resolved: the rule that decides whether a symbolic link may be followed
// (a table), the walk from the root that applies it to every component (the current folder's
// ancestors too), and the file-system identity that a root run takes on another user's host.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "port/posix_env.h"
#include "port/posix_resolve.h"
#include "support/run_as.h"

namespace tambix {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kMe = 1000, kOther = 1001;

TEST(LinkRule, FollowsOnlyWhatNobodyElseCouldHaveMadeOrMoved) {
  struct Case {
    const char* what;
    uid_t link_owner, folder_owner;
    mode_t folder_mode;
    bool follow;
  };
  const Case cases[] = {
      {"mine, in my folder", kMe, kMe, 0755, true},
      {"root's, in root's folder", 0, 0, 0755, true},
      {"root's, in my folder", 0, kMe, 0700, true},
      {"mine, in root's folder", kMe, 0, 0755, true},
      {"another user's, in my folder", kOther, kMe, 0755, false},
      {"mine, in another user's folder", kMe, kOther, 0755, false},
      {"root's, in another user's folder", 0, kOther, 0700, false},
      {"root's, in a group-writable folder of root's", 0, 0, 0775, false},
      {"root's, in a folder every user may write", 0, 0, 0777, false},
      {"mine, in my folder that my group may write", kMe, kMe, 0770, false},
      // Anyone may rename a link of root's (or of mine) into a sticky folder.
      {"root's, in a sticky folder of root's (/tmp)", 0, 0, 01777, false},
      {"mine, in a sticky folder of root's", kMe, 0, 01777, false},
      {"root's, in a sticky folder of root's that a group may write", 0, 0, 01775, false},
      {"mine, in my sticky folder that no one else may write", kMe, kMe, 01755, true},
      {"another user's, in a sticky folder of root's", kOther, 0, 01777, false},
      {"root's, in a sticky folder of another user's", 0, kOther, 01777, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MayFollowLink(c.link_owner, c.folder_owner, c.folder_mode, kMe), c.follow) << c.what;
  }
  // Run as root, root alone is trusted.
  EXPECT_TRUE(MayFollowLink(0, 0, 0755, 0));
  EXPECT_FALSE(MayFollowLink(kMe, 0, 0755, 0));
}

class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: gives folders to user nobody";
    char pattern[] = "/tmp/tambix-resolve-XXXXXX";
    root_ = mkdtemp(pattern);
    chmod(root_.c_str(), 0755);
  }
  void TearDown() override {
    if (!root_.empty()) fs::remove_all(root_);
  }
  std::string root_;
};

// A relative path is walked from the root, through the current folder's own path (as getcwd
// gives it): root's own link in a folder that a group may write is refused there as anywhere,
// and the line's facts name the link and its folder as absolute paths.
TEST_F(ResolveTest, ARelativePathIsWalkedFromTheRootThroughTheCurrentFolder) {
  fs::create_directories(root_ + "/real");
  fs::create_directories(root_ + "/shared");
  ASSERT_EQ(chown((root_ + "/shared").c_str(), 0, 65534), 0);
  chmod((root_ + "/shared").c_str(), 0775);
  fs::create_directory_symlink(root_ + "/real", root_ + "/shared/host");
  const pid_t child = fork();
  if (child == 0) {
    if (chdir((root_ + "/shared").c_str()) != 0) _exit(90);
    const WriteTarget target = ResolveForWrite("host/CACHE", 0);
    if (target.code != dos::kAccessDenied) _exit(1);
    if (target.refused_link != root_ + "/shared/host") _exit(2);
    if (target.link_folder != root_ + "/shared" || target.folder_st.st_gid != 65534) _exit(3);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::exists(root_ + "/real/CACHE"));
  // The same folder given by its own name is written as ever.
  const WriteTarget direct = ResolveForWrite(root_ + "/real/CACHE", 0);
  EXPECT_EQ(direct.code, dos::kOk);
  EXPECT_EQ(direct.entry, "CACHE");
}

// With nobody's file rights, root's process is refused what nobody may not do (a folder of
// root's), and what it creates is nobody's; the effective user it reports is nobody.
TEST_F(ResolveTest, TheFileIdentityOfAnotherUserBindsARootProcess) {
  fs::create_directories(root_ + "/rootonly");
  chmod((root_ + "/rootonly").c_str(), 0700);
  fs::create_directories(root_ + "/open");
  chmod((root_ + "/open").c_str(), 0777);
  const pid_t child = fork();
  if (child == 0) {
    PosixEnv env;
    if (!env.TakeFileIdentity(65534, 65534).ok()) _exit(90);
    if (env.EffectiveUser() != 65534 || geteuid() != 0) _exit(1);
    int handle = -1;
    if (env.Create(root_ + "/rootonly/NEW", &handle) != dos::kAccessDenied) _exit(2);
    if (env.Create(root_ + "/open/NEW", &handle) != dos::kOk) _exit(3);
    if (env.Close(handle) != dos::kOk) _exit(4);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::exists(root_ + "/rootonly/NEW"));
  struct stat st;
  ASSERT_EQ(stat((root_ + "/open/NEW").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
}

// Only a privileged process may take another identity; refused, nothing changes.
TEST(FileIdentity, AnUnprivilegedProcessIsRefused) {
  const int status = testing::RunAs(65534, 65534, {}, [] {
    PosixEnv env;
    return env.TakeFileIdentity(0, 0).error == EPERM && env.EffectiveUser() == 65534 ? 0 : 1;
  });
  if (status == 99) GTEST_SKIP() << "needs root to drop to user nobody";
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace tambix
