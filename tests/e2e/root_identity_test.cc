// The file rights of a root run: on a host that anyone but root may write, the run works with
// an identity without root's rights (the owner's, or nobody's with the folder's group alone), and
// says which with -v; where that identity may not write the header file, the run stops with 66
// and names the user to run as. CONFIG.QV2 is read as root only through links nobody else could
// have made, and nothing of a file that is no configuration record is quoted.
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/hardlink_protection.h"
#include "support/host_writer.h"
#include "support/run_as.h"
#include "support/run_child.h"

namespace tambix::testing {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;
constexpr uid_t kUnknownUser = 4242;  // no entry in the user database
constexpr gid_t kBbsGroup = 4243;     // the nodes' group, with no name either

class RootIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the run is root's, the folders nobody's";
    root_ = MakeTempDir("tambix-identity");
    chmod(root_.c_str(), 0755);
    dir_ = root_ + "host/";
    HostSpec plan;
    plan.members = {{"JOHN DOE", {3, 7, 5}}};
    layout_ = WriteHost(dir_, plan);
    unlink(layout_.index_cache.c_str());  // renewed as a new file: made by the run
  }
  void TearDown() override {
    if (!root_.empty()) RemoveTree(root_);
  }
  // The host's folder and files given to owner:group, the files with mode.
  void GiveHost(uid_t owner, gid_t group, mode_t folder_mode, mode_t file_mode) {
    for (const auto& entry : fs::directory_iterator(dir_)) {
      ASSERT_EQ(chown(entry.path().c_str(), owner, group), 0);
      chmod(entry.path().c_str(), file_mode);
    }
    ASSERT_EQ(chown(dir_.c_str(), owner, group), 0);
    chmod(dir_.c_str(), folder_mode);
  }
  ChildResult Run(const std::vector<std::string>& args = {"-v", "P", "JOHN", "DOE"}) {
    ChildOptions options;
    options.cwd = dir_;
    return RunTambix(args, options);
  }
  struct stat CacheStatus() const {
    struct stat st = {};
    EXPECT_EQ(stat(layout_.index_cache.c_str(), &st), 0);
    return st;
  }
  std::string root_, dir_;
  HostLayout layout_;
};

// Root's host that a group may write: nobody's file rights with that group alone; what the run
// makes is nobody's and the group's, never root's.
TEST_F(RootIdentityTest, AGroupWritableHostOfRootsIsWorkedWithNobodysRightsAndItsGroup) {
  GiveHost(0, kBbsGroup, 0775, 0664);
  const ChildResult r = Run();
  EXPECT_EQ(r.exit_code, 0) << r.output << r.errors;
  EXPECT_THAT(r.ErrorLines(),
              Contains("tambix: " + dir_ +
                       " may be written by the members of group gid 4243: the host's files are "
                       "read and written with nobody's file rights and group gid 4243 alone, "
                       "not root's"))
      << r.errors;
  const struct stat cache = CacheStatus();
  EXPECT_EQ(cache.st_uid, kNobody);
  EXPECT_EQ(cache.st_gid, kBbsGroup);
}

// ... and where nobody with that group may not write the header file, the run stops with 66
// before any change and names who may.
TEST_F(RootIdentityTest, AHeaderFileThatIdentityMayNotWriteStopsTheRunAndNamesWhoMay) {
  struct Case {
    const char* what;
    uid_t owner;
    gid_t group;
    mode_t mode;
    std::string remedy;
  };
  const Case cases[] = {
      {"root's, for root alone", 0, 0, 0644,
       "run tambix as a user who may read and write it, or let no one but root write the host's "
       "folders (chmod go-w) and run it as root; nothing was changed"},
      {"a user's", kUnknownUser, 0, 0644,
       "run tambix as uid 4242, who owns it; nothing was changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GiveHost(0, kBbsGroup, 0775, 0664);
    ASSERT_EQ(chown(layout_.header.c_str(), c.owner, c.group), 0);
    chmod(layout_.header.c_str(), c.mode);
    const Bytes before = ReadFileBytes(layout_.header);
    const ChildResult r = Run({"P", "JOHN", "DOE"});
    EXPECT_EQ(r.exit_code, 66) << r.output << r.errors;
    EXPECT_THAT(r.errors, HasSubstr("tambix: cannot work on this host with nobody's file rights: "
                                    "others than root may write the host's folders, so the run "
                                    "has nobody's file rights, not root's, and nobody may not "
                                    "read and write " +
                                    layout_.header + "; " + c.remedy))
        << r.errors;
    EXPECT_EQ(ReadFileBytes(layout_.header), before);
  }
}

// A data folder of root's that every user may write (a sticky one too: anyone may make a new
// name in it), under a host folder of root's alone: nobody's rights from the data folder on.
TEST_F(RootIdentityTest, ADataFolderOthersMayWriteIsWorkedWithNobodysRights) {
  for (const mode_t mode : {mode_t(0777), mode_t(01777)}) {
    SCOPED_TRACE(mode);
    const std::string data = root_ + "data/";
    RemoveTree(dir_);
    RemoveTree(data);
    HostSpec plan;
    plan.members = {{"JOHN DOE", {3, 7, 5}}};
    plan.config.data_path = data;
    plan.areas = {{"GENERAL", dir_}, {"MAIL", dir_}};
    layout_ = WriteHost(dir_, plan);
    fs::create_directories(data);
    chmod(data.c_str(), mode);
    fs::rename(layout_.directory, data + "SUBBOARD.QV2");
    chmod(layout_.header.c_str(), 0666);
    chmod(layout_.member.c_str(), 0666);
    const ChildResult r = Run();
    EXPECT_EQ(r.exit_code, 0) << r.output << r.errors;
    EXPECT_THAT(r.ErrorLines(),
                Contains(HasSubstr("tambix: " + data +
                                   " may be written by the members of group root and every "
                                   "user: the host's files are read and written with nobody's "
                                   "file rights and group nogroup alone")))
        << r.errors;
    struct stat cache = {};
    ASSERT_EQ(stat((data + "SUBBOARD.SQX").c_str(), &cache), 0);
    EXPECT_EQ(cache.st_uid, kNobody);
    EXPECT_EQ(cache.st_gid, kNogroup);
    RemoveTree(data);
  }
}

// A data path that leads through root's own link in root's sticky folder: anyone may have
// moved that link in from a folder they may write, so the way is not root's alone, and the run
// takes nobody's rights although every entry on the way is root's.
TEST_F(RootIdentityTest, ALinkOfRootsInAStickyFolderOnTheWayIsWorkedWithNobodysRights) {
  const std::string data = root_ + "data/";
  const std::string sticky = root_ + "sticky/";
  RemoveTree(dir_);
  HostSpec plan;
  plan.members = {{"JOHN DOE", {3, 7, 5}}};
  plan.config.data_path = sticky + "link/";
  plan.areas = {{"GENERAL", dir_}, {"MAIL", dir_}};
  layout_ = WriteHost(dir_, plan);
  fs::create_directories(data);
  fs::create_directories(sticky);
  chmod(data.c_str(), 0755);
  chmod(sticky.c_str(), 01777);
  ASSERT_EQ(symlink(data.c_str(), (sticky + "link").c_str()), 0);
  fs::rename(layout_.directory, data + "SUBBOARD.QV2");
  chmod(layout_.header.c_str(), 0666);
  chmod(layout_.member.c_str(), 0666);
  const ChildResult r = Run();
  EXPECT_THAT(
      r.ErrorLines(),
      Contains(HasSubstr("tambix: " + sticky +
                         " may be written by the members of group root and every user: the host's "
                         "files are read and written with nobody's file rights")))
      << r.errors;
}

// An index cache that is a second name of another user's file (a hard link made where the
// machine's link protection is off) is not replaced: a replacement would take that user's
// owner and mode, a file made by root and handed to them.
TEST_F(RootIdentityTest, AHostFileWithASecondNameIsNotReplacedWithItsOwner) {
  const std::string other = root_ + "others";
  WriteFileBytes(other, Bytes{'x'});
  ASSERT_EQ(chown(other.c_str(), kNobody, kNogroup), 0);
  ASSERT_EQ(chmod(other.c_str(), 0646), 0);
  ASSERT_EQ(link(other.c_str(), layout_.index_cache.c_str()), 0);
  struct stat before = {};
  ASSERT_EQ(stat(other.c_str(), &before), 0);
  const ChildResult r = Run({"P", "JOHN", "DOE"});
  EXPECT_EQ(r.exit_code, 0) << r.output << r.errors;
  const struct stat cache = CacheStatus();
  EXPECT_EQ(cache.st_ino, before.st_ino) << "the cache was replaced by a file of nobody's";
  EXPECT_THAT(r.errors, HasSubstr("tambix: cannot renew the index cache: " + layout_.index_cache +
                                  ": access denied (code 5): the file has 2 names (hard links); "
                                  "tambix does not replace it"))
      << r.errors;
  EXPECT_EQ(ReadFileBytes(other), Bytes{'x'});
}

// Root's host in a folder of root's alone, on a way of root's alone (a sticky /tmp above it,
// with the host's folder root's): root's own rights, nothing said.
TEST_F(RootIdentityTest, AHostOfRootsAloneIsWorkedWithRootsRights) {
  const ChildResult r = Run();
  EXPECT_EQ(r.exit_code, 0) << r.output << r.errors;
  EXPECT_THAT(r.errors, Not(HasSubstr("file rights"))) << r.errors;
  EXPECT_EQ(CacheStatus().st_uid, 0u);
}

// An owner the user database does not know: that uid with nobody's group alone, never the
// folder's group (here group 0), never root's supplementary groups.
TEST_F(RootIdentityTest, AnOwnerWithoutAnEntryGetsNobodysGroupAlone) {
  GiveHost(kUnknownUser, 0, 0775, 0664);
  const ChildResult r = Run();
  EXPECT_EQ(r.exit_code, 0) << r.output << r.errors;
  EXPECT_THAT(r.ErrorLines(),
              Contains("tambix: " + dir_ +
                       " may be written by uid 4242 and the members of group root: the host's "
                       "files are read and written with uid 4242's file rights and group nogroup "
                       "alone, not root's"))
      << r.errors;
  const struct stat cache = CacheStatus();
  EXPECT_EQ(cache.st_uid, kUnknownUser);
  EXPECT_EQ(cache.st_gid, kNogroup);
}

// CONFIG.QV2 read as root: a link that nobody made in the host's folder of root's is not
// followed (the configuration is not read, nothing of the file behind it is said); root's own
// link to a file that is no configuration record says its size and nothing of its bytes.
TEST_F(RootIdentityTest, ConfigurationIsReadAsRootOnlyThroughLinksNobodyElseMadeAndNeverQuoted) {
  const std::string secret = root_ + "secret";
  std::string text = "root:SECRETHASH:19000:0:99999:7:::\n";
  for (int i = 0; i < 200; ++i) text += "line " + std::to_string(i) + " SECRETHASH\n";
  WriteFileBytes(secret, Bytes(text.begin(), text.end()));
  chmod(secret.c_str(), 0600);
  const std::string config = dir_ + "CONFIG.QV2";
  fs::rename(config, root_ + "config.qv2");
  ASSERT_EQ(symlink(secret.c_str(), config.c_str()), 0);

  // Root's own link: followed; only the size is said.
  ChildResult r = Run({"-n", "P", "JOHN", "DOE"});
  EXPECT_EQ(r.exit_code, 1) << r.output << r.errors;
  EXPECT_THAT(r.errors, HasSubstr("it holds " + std::to_string(text.size()) +
                                  " bytes, a configuration record has 6858"))
      << r.errors;
  EXPECT_THAT(r.errors + r.output, Not(HasSubstr("SECRET")));

  // A file of a record's size that is none (a version below 200): nothing of it is quoted.
  std::string record(6858, 'S');
  record[61] = 1;
  record[62] = 0;
  WriteFileBytes(secret, Bytes(record.begin(), record.end()));
  r = Run({"-n", "P", "JOHN", "DOE"});
  EXPECT_EQ(r.exit_code, 1) << r.output << r.errors;
  EXPECT_THAT(r.errors, HasSubstr("its version field is below 200")) << r.errors;
  EXPECT_THAT(r.errors + r.output, Not(HasSubstr("SSS")));

  // The same link, nobody's: refused for reading; the run goes on without a configuration
  // (a run that fails, a name not found, says so) and nothing of the file is said, not even its
  // size.
  ASSERT_EQ(lchown(config.c_str(), kNobody, kNogroup), 0);
  r = Run({"-n", "P", "NO", "SUCH"});
  EXPECT_EQ(r.exit_code, 67) << r.output << r.errors;
  EXPECT_THAT(r.errors, HasSubstr("cannot open the configuration")) << r.errors;
  EXPECT_THAT(r.errors, HasSubstr(config + " is a symbolic link owned by nobody")) << r.errors;
  EXPECT_THAT(r.errors, Not(HasSubstr("6858 bytes"))) << r.errors;
  EXPECT_THAT(r.errors + r.output, Not(HasSubstr("SSS")));
}

// A hard link of root's own symbolic link (to root's file), made by nobody in nobody's host
// where the kernel lets anyone link any file (fs.protected_hardlinks = 0, set for the link and
// restored): in the cache's place it is never followed, and the line says why.
TEST_F(RootIdentityTest, AHardLinkOfRootsSymbolicLinkIsNeverFollowed) {
  HardLinksUnprotected unprotected;
  if (!unprotected.switched()) GTEST_SKIP() << HardLinksUnprotected::Why();
  GiveHost(kNobody, kNogroup, 0755, 0644);
  const std::string passwd = root_ + "passwd";
  const std::string rootlink = root_ + "rootlink";
  WriteFileBytes(passwd, Bytes{'r', 'o', 'o', 't'});
  chmod(passwd.c_str(), 0666);  // even a file nobody may write is not reached through it
  const int made = symlink(passwd.c_str(), rootlink.c_str()) == 0
                       ? RunAs(kNobody, kNogroup, {},
                               [&] {
                                 return linkat(AT_FDCWD, rootlink.c_str(), AT_FDCWD,
                                               layout_.index_cache.c_str(), 0);
                               })
                       : -1;
  unprotected.Restore();
  ASSERT_EQ(made, 0) << "nobody could not link root's link";
  const ChildResult r = Run({"P", "JOHN", "DOE"});
  EXPECT_EQ(r.exit_code, 0) << r.output << r.errors;
  EXPECT_THAT(r.errors, HasSubstr("tambix: cannot renew the index cache: " + layout_.index_cache +
                                  ": access denied (code 5): " + layout_.index_cache +
                                  " is a symbolic link with 2 names (hard links)"))
      << r.errors;
  EXPECT_EQ(ReadFileBytes(passwd), (Bytes{'r', 'o', 'o', 't'}));
  struct stat link = {};
  ASSERT_EQ(lstat(layout_.index_cache.c_str(), &link), 0);
  EXPECT_TRUE(S_ISLNK(link.st_mode));
}

}  // namespace
}  // namespace tambix::testing
