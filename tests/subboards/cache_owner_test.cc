// The index cache file as other programs on the host share it: its owner, group and mode, and a
// symbolic link leading to it, survive a rewrite; a cache this process may not write is left
// alone. Real files, owners and permissions: these tests run as root and play the other users
// with unprivileged ids (in a child process where the run itself must be another user).
#include <grp.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "subboards_fixture.h"
#include "support/run_as.h"

namespace tambix::testing {
namespace {

using ::testing::IsEmpty;

const std::vector<AreaSpec> kAreas = {
    {"SALES", "", 0x31, 0x01000031}, {"MAIL", "", 0x33, 0x03000033}, {"GENERAL", "", 0x34, 0}};
const uint32_t kT2020 = DosPackedTime(2020, 1, 1, 12, 0, 0);
constexpr uid_t kOwner = 4321;  // the node's user
constexpr gid_t kOwnerGroup = 4322;
constexpr uid_t kThirdUser = 4331;  // neither the owner nor root
constexpr gid_t kThirdGroup = 4332;

struct Owner {
  uid_t uid;
  gid_t gid;
  mode_t mode;
  bool operator==(const Owner&) const = default;
};
void PrintTo(const Owner& o, std::ostream* os) {
  *os << o.uid << ":" << o.gid << " " << std::oct << o.mode << std::dec;
}

Owner OwnerOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return Owner{st.st_uid, st.st_gid, mode_t(st.st_mode & 07777)};
}

ino_t InodeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

void SetOwner(const std::string& path, const Owner& o) {
  ASSERT_EQ(chown(path.c_str(), o.uid, o.gid), 0) << path;
  ASSERT_EQ(chmod(path.c_str(), o.mode), 0) << path;
}

class CacheOwnerTest : public SubboardsTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: sets owners of files and drops to other users";
    SubboardsTest::SetUp();
    WriteAreas(kAreas);
  }
  // A cache of other areas, older than the directory: the load rebuilds and rewrites it.
  void WriteStaleCache(const std::string& path) {
    WriteFileBytes(path, stale_);
    SetFileDosTime(path, kT2020);
  }
  const Bytes stale_ = IndexCacheBytes({{"OLD", "", 1, 1}});
};

// ---- Run as root: the rewritten cache keeps the old one's owner, group and mode -------------

class KeptOwnerTest : public CacheOwnerTest, public ::testing::WithParamInterface<Owner> {};

TEST_P(KeptOwnerTest, RewriteKeepsOwnerGroupAndModeUnderAnyUmask) {
  const Owner old = GetParam();
  WriteStaleCache(CachePath());
  SetOwner(CachePath(), old);
  const ino_t before = InodeOf(CachePath());
  const mode_t mask = umask(077);
  const bool loaded = LoadSubboards(kMessageAreas, "");
  umask(mask);
  ASSERT_TRUE(loaded);
  EXPECT_NE(InodeOf(CachePath()), before);  // replaced through the rename, not written in place
  EXPECT_EQ(ReadFileBytes(CachePath()), IndexCacheBytes(kAreas));
  EXPECT_EQ(OwnerOf(CachePath()), old);
  EXPECT_THAT(StrayFiles({"SUBBOARD.QV2", "SUBBOARD.SQX"}), IsEmpty());
  EXPECT_THAT(env_.output + env_.errors, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Owners, KeptOwnerTest,
                         ::testing::Values(Owner{kOwner, kOwnerGroup, 0666},
                                           Owner{kOwner, kOwnerGroup, 0640},
                                           Owner{0, kOwnerGroup, 0664},
                                           Owner{kOwner, kOwnerGroup, 0444}));

// Only the permission bits are lent: a sticky bit on the old file stays behind.
TEST_F(CacheOwnerTest, RewriteLendsThePermissionBitsOnly) {
  WriteStaleCache(CachePath());
  SetOwner(CachePath(), Owner{kOwner, kOwnerGroup, 01664});
  ASSERT_TRUE(LoadSubboards(kMessageAreas, ""));
  EXPECT_EQ(ReadFileBytes(CachePath()), IndexCacheBytes(kAreas));
  EXPECT_EQ(OwnerOf(CachePath()), (Owner{kOwner, kOwnerGroup, 0664}));
}

// A cache with no file before it takes the create mode, as today.
TEST_F(CacheOwnerTest, NewCacheTakesTheCreateMode) {
  const mode_t mask = umask(022);
  const bool loaded = LoadSubboards(kMessageAreas, "");
  umask(mask);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(OwnerOf(CachePath()), (Owner{0, 0, 0644}));
}

// ---- A symbolic link is followed: its target is replaced in its own folder ------------------

TEST_F(CacheOwnerTest, SymlinkedCacheReplacesItsTargetAndStaysALink) {
  const std::string shared = MakeTempDir("shared");
  const std::string target = shared + "index.sqx";
  WriteStaleCache(target);
  SetOwner(target, Owner{kOwner, kOwnerGroup, 0664});
  // SUBBOARD.SQX -> next.sqx (a relative link) -> the shared file (an absolute one).
  const std::string relative = std::filesystem::relative(target, dir_).string();
  std::filesystem::create_symlink(relative, dir_ + "next.sqx");
  std::filesystem::create_symlink("next.sqx", CachePath());

  ASSERT_TRUE(LoadSubboards(kMessageAreas, ""));
  EXPECT_TRUE(std::filesystem::is_symlink(CachePath()));
  EXPECT_EQ(std::filesystem::read_symlink(CachePath()), "next.sqx");
  EXPECT_EQ(std::filesystem::read_symlink(dir_ + "next.sqx"), relative);
  EXPECT_EQ(ReadFileBytes(target), IndexCacheBytes(kAreas));
  EXPECT_EQ(OwnerOf(target), (Owner{kOwner, kOwnerGroup, 0664}));
  EXPECT_EQ(SubboardLists[kMessageAreas].CacheTime, int32_t(FileDosTime(target)));
  EXPECT_THAT(StrayFiles({"SUBBOARD.QV2", "SUBBOARD.SQX", "next.sqx"}), IsEmpty());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(shared), {}), 1);

  // The next load trusts the shared file through the link.
  ReleaseSubboards(kMessageAreas);
  env_.calls.clear();
  ASSERT_TRUE(LoadSubboards(kMessageAreas, ""));
  EXPECT_EQ(RecordReads(), 0);
  EXPECT_EQ(IndexBytesOf(kMessageAreas), IndexCacheBytes(kAreas));
  RemoveTree(shared);
}

// ---- A link of another user is read through, never written through -------------------------

// Root reads by the link rule of the writes: the fresh cache behind nobody's link is neither
// read nor restamped nor replaced; the load reads the directory, and a line names the link.
TEST_F(CacheOwnerTest, RootNeverGoesThroughALinkOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: gives the link to user nobody";
  const std::string shared = MakeTempDir("shared");
  const std::string target = shared + "index.sqx";
  SetFileDosTime(DirPath(), kT2020);
  WriteFileBytes(target, IndexCacheBytes(kAreas));
  SetFileDosTime(target, kT2020);  // fresh: it would serve the load
  std::filesystem::create_symlink(target, CachePath());
  ASSERT_EQ(lchown(CachePath().c_str(), 65534, 65534), 0);

  ASSERT_TRUE(LoadSubboards(kMessageAreas, ""));
  EXPECT_GT(RecordReads(), 0);  // the directory itself
  EXPECT_EQ(IndexBytesOf(kMessageAreas), IndexCacheBytes(kAreas));
  SetFileDosTime(DirPath(), DosPackedTime(2021, 1, 1, 12, 0, 0));  // the directory was written
  ReleaseSubboards(kMessageAreas);
  EXPECT_EQ(FileDosTime(target), kT2020);
  EXPECT_EQ(ReadFileBytes(target), IndexCacheBytes(kAreas));
  EXPECT_EQ(std::filesystem::read_symlink(CachePath()), target);
  SayFailures(0);
  EXPECT_THAT(env_.errors,
              ::testing::HasSubstr("tambix: cannot read the index cache: " + CachePath() +
                                   ": access denied (code 5): " + CachePath() +
                                   " is a symbolic link owned by nobody"));
  RemoveTree(shared);
}

// ---- Run as a third user: a cache it may not write is left alone ----------------------------

struct ThirdUserCase {
  const char* what;
  mode_t mode;          // of the owner's cache
  bool in_owner_group;  // the third user belongs to the cache's group as well
  bool replaced;        // whether the third user's run may replace it
  gid_t group_after;    // the replaced file's group
};
void PrintTo(const ThirdUserCase& c, std::ostream* os) { *os << c.what; }

class ThirdUserTest : public CacheOwnerTest, public ::testing::WithParamInterface<ThirdUserCase> {};

TEST_P(ThirdUserTest, ReplacesOnlyACacheItMayWrite) {
  const ThirdUserCase& c = GetParam();
  // Everyone may write the folder and the directory file: a rename would succeed.
  ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
  ASSERT_EQ(chmod(DirPath().c_str(), 0666), 0);
  WriteStaleCache(CachePath());
  SetOwner(CachePath(), Owner{kOwner, kOwnerGroup, c.mode});
  const ino_t before = InodeOf(CachePath());

  std::vector<gid_t> groups;
  if (c.in_owner_group) groups.push_back(kOwnerGroup);
  const int status = RunAs(kThirdUser, kThirdGroup, groups, [] {
    if (!LoadSubboards(kMessageAreas, "")) return 1;
    ExitSubboards();
    return 0;
  });
  ASSERT_EQ(status, 0) << "the load failed (1) or the ids could not be dropped (99)";
  if (c.replaced) {
    EXPECT_EQ(ReadFileBytes(CachePath()), IndexCacheBytes(kAreas));
    // An unprivileged process cannot give the file away, but keeps a group of its own; the
    // mode is kept.
    EXPECT_EQ(OwnerOf(CachePath()), (Owner{kThirdUser, c.group_after, c.mode}));
  } else {
    EXPECT_EQ(InodeOf(CachePath()), before);
    EXPECT_EQ(ReadFileBytes(CachePath()), stale_);
    EXPECT_EQ(FileDosTime(CachePath()), kT2020);
    EXPECT_EQ(OwnerOf(CachePath()), (Owner{kOwner, kOwnerGroup, c.mode}));
  }
  EXPECT_THAT(StrayFiles({"SUBBOARD.QV2", "SUBBOARD.SQX"}), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ThirdUserTest,
    ::testing::Values(ThirdUserCase{"read_only", 0444, false, false, 0},
                      ThirdUserCase{"owner_only", 0644, false, false, 0},
                      ThirdUserCase{"read_only_to_the_group", 0644, true, false, 0},
                      ThirdUserCase{"everyone_writes", 0666, false, true, kThirdGroup},
                      ThirdUserCase{"group_writes", 0664, true, true, kOwnerGroup}),
    kCaseName);

}  // namespace
}  // namespace tambix::testing
