// The way a write is resolved: the rule that decides whether a symbolic link may be followed
// (a table), the walk from the root that applies it to every component (the current folder's
// ancestors too), and the file-system identity that a root run takes on another user's host.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "port/posix_env.h"
#include "port/posix_resolve.h"
#include "support/hardlink_protection.h"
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

// The line of /proc/self/status that begins with key, without the key.
std::string StatusLine(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return line.substr(key.size());
  }
  return {};
}

// With a file user that is not root, the kernel takes the capabilities that override file
// rights out of the effective set (CAP_CHOWN, CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH,
// CAP_FOWNER, CAP_FSETID are bits 0 to 4); the group given is the only group; group 0 is never
// taken.
TEST_F(ResolveTest, AnotherFileIdentityKeepsNoCapabilityOverFilesAndOneGroup) {
  const std::string secret = root_ + "/secret";
  std::ofstream(secret) << "root's";
  chmod(secret.c_str(), 0600);
  const pid_t child = fork();
  if (child == 0) {
    constexpr uint64_t kFileCapabilities = 0x1F;
    const auto effective = [] { return std::stoull(StatusLine("CapEff:"), nullptr, 16); };
    if ((effective() & kFileCapabilities) != kFileCapabilities) _exit(90);
    PosixEnv env;
    if (env.TakeFileIdentity(65534, 0).error != EPERM) _exit(1);
    if (!env.TakeFileIdentity(65534, 65534).ok()) _exit(2);
    if ((effective() & kFileCapabilities) != 0) _exit(3);
    if (StatusLine("Groups:") != "\t65534 ") _exit(4);
    // Root's file of mode 0600 is not nobody's to read, root's process or not.
    _exit(open(secret.c_str(), O_RDONLY) < 0 && errno == EACCES ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 90) GTEST_SKIP() << "this root process lacks the file capabilities";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A link with a second name is never followed, whoever owns it and its folder: where the
// kernel lets anyone link any file (fs.protected_hardlinks = 0), nobody gives root's own link
// (to root's file) a name in a folder of nobody's, where the owner rule alone would follow it
// for nobody's file identity.
TEST_F(ResolveTest, ALinkWithASecondNameIsNeverFollowed) {
  testing::HardLinksUnprotected unprotected;
  if (!unprotected.switched()) GTEST_SKIP() << testing::HardLinksUnprotected::Why();
  fs::create_directories(root_ + "/outside");
  std::ofstream(root_ + "/outside/passwd") << "root:x:0";
  fs::create_symlink(root_ + "/outside/passwd", root_ + "/outside/rootlink");
  fs::create_directories(root_ + "/mine");
  ASSERT_EQ(chown((root_ + "/mine").c_str(), 65534, 65534), 0);
  const std::string link = root_ + "/mine/CACHE";
  const int made = testing::RunAs(65534, 65534, {}, [&] {
    return linkat(AT_FDCWD, (root_ + "/outside/rootlink").c_str(), AT_FDCWD, link.c_str(), 0);
  });
  unprotected.Restore();
  ASSERT_EQ(made, 0) << "nobody could not link root's link";
  struct stat st;
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  ASSERT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(st.st_uid, 0u);
  ASSERT_EQ(st.st_nlink, 2u);
  const WriteTarget target = ResolveForWrite(link, 65534);
  EXPECT_EQ(target.code, dos::kAccessDenied);
  EXPECT_EQ(target.refused_link, link);
  EXPECT_EQ(target.link_names, 2u);
  EXPECT_FALSE(target.file.valid());
  // The same link with one name is followed: the owner rule lets it.
  ASSERT_EQ(unlink((root_ + "/outside/rootlink").c_str()), 0);
  const WriteTarget one = ResolveForWrite(link, 65534);
  EXPECT_EQ(one.code, dos::kOk);
  EXPECT_EQ(one.entry, "passwd");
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
