// Files through the real backend: DOS names on disk, transfers, codes and time stamps.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "port/dos_codes.h"
#include "port/path.h"
#include "port/posix_env.h"
#include "support/fake_env.h"
#include "support/run_as.h"

namespace tambix {
namespace {

namespace fs = std::filesystem;

class Files : public ::testing::Test {
 protected:
  Files() {
    char pattern[] = "/tmp/tambix-files-XXXXXX";
    root_ = mkdtemp(pattern);
    env_.environment["TAMBIX_DRIVE_C"] = root_;
  }
  ~Files() override { fs::remove_all(root_); }
  void Put(const std::string& relative, const std::string& bytes) {
    fs::create_directories(fs::path(root_ + "/" + relative).parent_path());
    std::ofstream(root_ + "/" + relative, std::ios::binary) << bytes;
  }
  std::string Slurp(const std::string& relative) {
    std::ifstream in(root_ + "/" + relative, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string root_;
  testing::FakeEnv env_;  // stages the drive map; files are the real backend's
};

TEST_F(Files, HostPathTranslation) {
  Put("Data/mail.hdr", "x");
  struct Case {
    std::string name, path;
  } cases[] = {
      {"C:\\DATA\\MAIL.HDR", root_ + "/Data/mail.hdr"},      // each component found ignoring case
      {"c:\\data\\Mail.Hdr", root_ + "/Data/mail.hdr"},      // drive letter of either case
      {"C:\\DATA\\NEW.TXT", root_ + "/Data/NEW.TXT"},        // a new name keeps its spelling
      {"C:\\NOPE\\MAIL.HDR", root_ + "/NOPE/MAIL.HDR"},      // nothing matches past a missing part
      {"C:\\DATA\\", root_ + "/Data/"},                      // a folder keeps its separator
      {"C:DATA/mail.hdr", root_ + "/Data/mail.hdr"},         // either separator
      {root_ + "/DATA/MAIL.HDR", root_ + "/Data/mail.hdr"},  // absolute POSIX path
  };
  for (const Case& c : cases) {
    DosCode code = 99;
    EXPECT_EQ(HostPath(env_, c.name, &code).value_or("?"), c.path) << c.name;
    EXPECT_EQ(code, dos::kOk);
  }
  DosCode code = 0;
  EXPECT_FALSE(HostPath(env_, "Q:\\DATA\\MAIL.HDR", &code));
  EXPECT_EQ(code, dos::kPathNotFound);
}

TEST(Paths, TheFolderOfAPathKeepsItsClosingSlash) {
  const struct {
    const char* path;
    const char* folder;
  } cases[] = {
      {"/srv/bbs/MAIL.HDR", "/srv/bbs/"}, {"/srv/bbs/", "/srv/bbs/"}, {"/MAIL.HDR", "/"},
      {"DATA/MAIL.HDR", "DATA/"},         {"MAIL.HDR", ""},           {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FolderOf(c.path), c.folder) << c.path;
}

TEST_F(Files, OpenResults) {
  Put("Data/mail.hdr", "x");
  int h = -1;
  EXPECT_EQ(env_.OpenShared("C:\\DATA\\MISSING.HDR", &h), dos::kFileNotFound);
  EXPECT_FALSE(fs::exists(root_ + "/Data/MISSING.HDR"));  // an open never creates
  EXPECT_EQ(env_.OpenShared("C:\\NOFOLDER\\MAIL.HDR", &h), dos::kPathNotFound);
  EXPECT_EQ(env_.OpenShared("Q:\\MAIL.HDR", &h), dos::kPathNotFound);
  EXPECT_EQ(env_.OpenShared("C:\\DATA", &h), dos::kAccessDenied);  // a folder is no file
  EXPECT_EQ(env_.OpenReadOnly("C:\\DATA", &h), dos::kAccessDenied);
  EXPECT_EQ(h, -1);
  EXPECT_EQ(env_.Close(12345), dos::kInvalidHandle);
}

// Every answer is the host's code with the errno behind it where the system gave one; a code
// the port decides itself (a folder refused unopened, a short read, an unmapped drive, a handle
// it never gave) has none. The errno-minded looks (stat, chdir) answer the same way.
TEST_F(Files, EachAnswerCarriesTheErrnoBehindItsCode) {
  Put("Data/mail.hdr", "x");
  int h = -1, refused = -1;
  char byte[2];
  ASSERT_EQ(env_.OpenReadOnly("C:\\DATA\\MAIL.HDR", &h), dos::kOk);
  PathStatus st;
  struct Case {
    const char* what;
    Status answer;
    DosCode code;
    int error;
  } cases[] = {
      {"missing file", env_.OpenShared("C:\\DATA\\MISSING.HDR", &refused), dos::kFileNotFound,
       ENOENT},
      {"missing folder", env_.Create("C:\\NOFOLDER\\MAIL.HDR", &refused), dos::kPathNotFound,
       ENOENT},
      {"unmapped drive", env_.OpenShared("Q:\\MAIL.HDR", &refused), dos::kPathNotFound, 0},
      {"a folder", env_.OpenShared("C:\\DATA", &refused), dos::kAccessDenied, 0},
      {"short read", env_.ReadAt(h, 0, byte, 2), dos::kShortRead, 0},
      {"write on a read-only handle", env_.WriteAt(h, 0, byte, 1), dos::kAccessDenied, 0},
      {"unknown handle", env_.Close(12345), dos::kInvalidHandle, 0},
      {"stat of nothing", env_.StatPath(root_ + "/none", false, &st), dos::kFileNotFound, ENOENT},
      {"chdir into a file", env_.ChangeFolder(root_ + "/Data/mail.hdr"), dos::kPathNotFound,
       ENOTDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.answer, c.code);
    EXPECT_EQ(c.answer.error, c.error);
    EXPECT_EQ(c.answer.ok(), c.code == dos::kOk);
  }
  EXPECT_EQ(env_.Close(h), dos::kOk);
}

// Anything but a regular file is refused before it is opened: a FIFO opened for reading would
// wait for a writer, a device could act on the open.
TEST_F(Files, OnlyRegularFilesAreOpened) {
  fs::create_directories(root_ + "/Data");
  ASSERT_EQ(mkfifo((root_ + "/Data/fifo").c_str(), 0666), 0);
  fs::create_symlink("/dev/null", root_ + "/Data/null");
  for (const char* name : {"C:\\DATA\\FIFO", "C:\\DATA\\NULL"}) {
    SCOPED_TRACE(name);
    int h = -1;
    EXPECT_EQ(env_.OpenReadOnly(name, &h), dos::kAccessDenied);
    EXPECT_EQ(env_.OpenShared(name, &h), dos::kAccessDenied);
    EXPECT_EQ(env_.Create(name, &h), dos::kAccessDenied);
    EXPECT_EQ(env_.CreateReplacement(name, &h), dos::kAccessDenied);
    EXPECT_EQ(h, -1);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ + "/Data"), {}), 2);  // nothing made
}

// A write open follows this user's (or root's) links to the file; another user's link, at the
// name or inside the link's target, is an open refused with 5, and nothing is written. Root's
// read opens go by the same rule; another user's follow every link.
TEST_F(Files, WriteOpensFollowOnlyLinksOfThisUserOrRoot) {
  Put("Data/real.hdr", "0123");
  fs::create_directories(root_ + "/Data/sub");
  fs::create_symlink("real.hdr", root_ + "/Data/mine.hdr");
  fs::create_symlink("..", root_ + "/Data/sub/up");
  fs::create_symlink("sub/up/real.hdr", root_ + "/Data/through.hdr");
  int h = -1;
  ASSERT_EQ(env_.OpenShared("C:\\DATA\\MINE.HDR", &h), dos::kOk);
  ASSERT_EQ(env_.WriteAt(h, 0, "a", 1), dos::kOk);
  ASSERT_EQ(env_.Close(h), dos::kOk);
  ASSERT_EQ(env_.OpenShared("C:\\DATA\\THROUGH.HDR", &h), dos::kOk);
  ASSERT_EQ(env_.WriteAt(h, 1, "b", 1), dos::kOk);
  ASSERT_EQ(env_.Close(h), dos::kOk);
  EXPECT_EQ(Slurp("Data/real.hdr"), "ab23");
  if (geteuid() != 0) GTEST_SKIP() << "needs root: gives links to user nobody";
  chmod(root_.c_str(), 0755);  // nobody reads through the links too
  struct Case {
    const char* given;  // the link given to nobody
    const char* name;   // opened; every case's name meets that link on its way
  };
  for (const Case& c : {Case{"/Data/mine.hdr", "C:\\DATA\\MINE.HDR"},
                        Case{"/Data/through.hdr", "C:\\DATA\\THROUGH.HDR"},
                        Case{"/Data/sub/up", "C:\\DATA\\THROUGH.HDR"}}) {
    SCOPED_TRACE(c.given);
    ASSERT_EQ(lchown((root_ + c.given).c_str(), 65534, 65534), 0);
    EXPECT_EQ(env_.OpenShared(c.name, &h), dos::kAccessDenied);
    EXPECT_EQ(env_.Create(c.name, &h), dos::kAccessDenied);
    // Root reads by the same rule: root may read every file, so a link of another user's
    // would choose which of root's files is read.
    EXPECT_EQ(env_.OpenReadOnly(c.name, &h), dos::kAccessDenied);
    const int read_as_nobody = testing::RunAs(65534, 65534, {}, [&] {
      int handle = -1;
      return env_.OpenReadOnly(c.name, &handle) == dos::kOk ? 0 : 1;  // another user's follows
    });
    EXPECT_EQ(read_as_nobody, 0);
    ASSERT_EQ(lchown((root_ + c.given).c_str(), 0, 0), 0);
  }
  EXPECT_EQ(Slurp("Data/real.hdr"), "ab23");
}

// Without /proc the looked-at file is opened by its name again, and only when it is still the
// same file. Played in a mount namespace of a child process with /proc taken away.
TEST_F(Files, WithoutProcTheNameIsOpenedAgainAndChecked) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: unmounts /proc in a mount namespace of its own";
  Put("Data/mail.hdr", "0123");
  ASSERT_EQ(mkfifo((root_ + "/Data/fifo").c_str(), 0666), 0);
  const pid_t child = fork();
  if (child == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        umount2("/proc", MNT_DETACH) != 0) {
      _exit(77);  // no namespace here: nothing to show
    }
    if (access("/proc/self/fd", F_OK) == 0) _exit(77);
    PosixEnv env;
    const std::string mail = root_ + "/Data/mail.hdr";
    int h = -1, ro = -1;
    char bytes[4] = {};
    const bool opened =
        env.OpenShared(mail, &h) == dos::kOk && env.WriteAt(h, 0, "ab", 2) == dos::kOk &&
        env.OpenReadOnly(mail, &ro) == dos::kOk && env.ReadAt(ro, 0, bytes, 4) == dos::kOk &&
        std::string(bytes, 4) == "ab23" && env.Close(h) == dos::kOk && env.Close(ro) == dos::kOk;
    const bool refused = env.OpenReadOnly(root_ + "/Data/fifo", &ro) == dos::kAccessDenied &&
                         env.OpenShared(root_ + "/Data/fifo", &h) == dos::kAccessDenied;
    _exit(opened && refused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace without /proc here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Slurp("Data/mail.hdr"), "ab23");
}

TEST_F(Files, CreateUsesAnExistingNameOfAnotherCase) {
  Put("Data/subboard.sqx", "old contents");
  int h = -1;
  ASSERT_EQ(env_.Create("C:\\DATA\\SUBBOARD.SQX", &h), dos::kOk);
  ASSERT_EQ(env_.WriteAt(h, 0, "new", 3), dos::kOk);
  ASSERT_EQ(env_.Close(h), dos::kOk);
  EXPECT_EQ(Slurp("Data/subboard.sqx"), "new");
  EXPECT_FALSE(fs::exists(root_ + "/Data/SUBBOARD.SQX"));
}

TEST_F(Files, PositionedTransfers) {
  Put("f.dat", "0123456789");
  int h = -1, dup = -1;
  ASSERT_EQ(env_.OpenShared("C:\\F.DAT", &h), dos::kOk);
  char buffer[8] = {};
  EXPECT_EQ(env_.ReadAt(h, 2, buffer, 3), dos::kOk);
  EXPECT_EQ(std::string(buffer, 3), "234");
  EXPECT_EQ(env_.ReadAt(h, 8, buffer, 4), dos::kShortRead);
  EXPECT_EQ(env_.ReadAt(h, 10, buffer, 0), dos::kOk);
  EXPECT_EQ(env_.WriteAt(h, 12, "AB", 2), dos::kOk);  // past the end: the file grows
  int64_t size = 0;
  EXPECT_EQ(env_.FileSize(h, &size), dos::kOk);
  EXPECT_EQ(size, 14);
  ASSERT_EQ(env_.Duplicate(h, &dup), dos::kOk);
  EXPECT_EQ(env_.ReadAt(dup, 12, buffer, 2), dos::kOk);
  EXPECT_EQ(std::string(buffer, 2), "AB");
  EXPECT_EQ(env_.Commit(h), dos::kOk);
  EXPECT_EQ(env_.Close(dup), dos::kOk);
  EXPECT_EQ(env_.Close(h), dos::kOk);
  EXPECT_EQ(env_.ReadAt(h, 0, buffer, 1), dos::kInvalidHandle);
  EXPECT_EQ(Slurp("f.dat"), std::string("0123456789\0\0AB", 14));

  int ro = -1;
  ASSERT_EQ(env_.OpenReadOnly("C:\\F.DAT", &ro), dos::kOk);
  EXPECT_EQ(env_.WriteAt(ro, 0, "x", 1), dos::kAccessDenied);  // open for reading only
  EXPECT_EQ(env_.Close(ro), dos::kOk);
}

TEST_F(Files, TimeStampRoundTripAndSearch) {
  Put("Data/subboard.qv2", "12345");
  int h = -1;
  ASSERT_EQ(env_.OpenShared("C:\\DATA\\SUBBOARD.QV2", &h), dos::kOk);
  // 2023-07-14 13:45:58 local time.
  const uint32_t stamp = uint32_t((43 << 9 | 7 << 5 | 14) << 16 | (13 << 11 | 45 << 5 | 29));
  ASSERT_EQ(env_.SetFileTime(h, stamp), dos::kOk);
  uint32_t read_back = 0;
  ASSERT_EQ(env_.GetFileTime(h, &read_back), dos::kOk);
  EXPECT_EQ(read_back, stamp);
  EXPECT_EQ(env_.Close(h), dos::kOk);

  struct tm t = {};
  t.tm_year = 123, t.tm_mon = 6, t.tm_mday = 14, t.tm_hour = 13, t.tm_min = 45, t.tm_sec = 58;
  t.tm_isdst = -1;
  struct stat st;
  ASSERT_EQ(stat((root_ + "/Data/subboard.qv2").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, mktime(&t));  // the stamp is the file's modification time

  FindResult found;
  ASSERT_EQ(env_.FindFirst("C:\\DATA\\SUBBOARD.QV2", kSearchFiles, &found), dos::kOk);
  EXPECT_EQ(found.size, 5);
  EXPECT_EQ(found.time, stamp);
  EXPECT_EQ(env_.FindFirst("C:\\DATA\\NONE.QV2", kSearchFiles, &found), dos::kFileNotFound);
  EXPECT_EQ(env_.FindFirst("C:\\NONE\\X.QV2", kSearchFiles, &found), dos::kPathNotFound);
  EXPECT_EQ(env_.FindFirst("C:\\DATA", kSearchFiles, &found), dos::kNoMoreFiles);  // a folder
}

TEST_F(Files, ReplacementTakesThePlaceOfTheFileOrLeavesNoTrace) {
  Put("Data/a.sqx", "old");
  int h = -1;
  ASSERT_EQ(env_.CreateReplacement("C:\\DATA\\A.SQX", &h), dos::kOk);
  ASSERT_EQ(env_.WriteAt(h, 0, "new", 3), dos::kOk);
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ + "/Data"), {}), 2);  // beside it
  EXPECT_EQ(env_.Replace(h), dos::kOk);
  EXPECT_EQ(env_.Close(h), dos::kInvalidHandle);  // Replace closed it
  EXPECT_EQ(Slurp("Data/a.sqx"), "new");          // the name found in another case
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ + "/Data"), {}), 1);

  ASSERT_EQ(env_.CreateReplacement("C:\\DATA\\A.SQX", &h), dos::kOk);
  ASSERT_EQ(env_.WriteAt(h, 0, "lost", 4), dos::kOk);
  EXPECT_EQ(env_.Close(h), dos::kOk);  // closed unreplaced: removed
  EXPECT_EQ(Slurp("Data/a.sqx"), "new");
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ + "/Data"), {}), 1);

  ASSERT_EQ(env_.CreateReplacement("C:\\DATA\\B.SQX", &h), dos::kOk);  // none before it
  EXPECT_EQ(env_.Replace(h), dos::kOk);
  EXPECT_TRUE(fs::exists(root_ + "/Data/B.SQX"));
  EXPECT_EQ(env_.CreateReplacement("C:\\NOFOLDER\\B.SQX", &h), dos::kPathNotFound);
  EXPECT_EQ(env_.CreateReplacement("C:\\DATA", &h), dos::kAccessDenied);  // a folder
}

TEST(DosCodes, ErrnoTable) {
  struct Case {
    int error;
    DosCode general, read, write, lock;
  } cases[] = {
      {ENOENT, 2, 2, 2, 2},    {ENOTDIR, 3, 3, 3, 3},        {EMFILE, 4, 4, 4, 4},
      {ENFILE, 4, 4, 4, 4},    {EACCES, 5, 5, 5, 33},        {EPERM, 5, 5, 5, 5},
      {EROFS, 5, 5, 5, 5},     {EISDIR, 5, 5, 5, 5},         {EBADF, 6, 6, 6, 6},
      {ENOMEM, 8, 8, 8, 8},    {EAGAIN, 33, 33, 33, 33},     {ENOLCK, 31, 31, 31, 1},
      {EINVAL, 87, 87, 87, 1}, {ENOSPC, 101, 101, 101, 101}, {EIO, 30, 30, 29, 30},
      {ENXIO, 31, 31, 31, 31},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DosCodeFromErrno(c.error), c.general) << c.error;
    EXPECT_EQ(FromErrno(c.error).error, c.error);
    EXPECT_EQ(FromReadErrno(c.error), c.read) << c.error;
    EXPECT_EQ(FromWriteErrno(c.error), c.write) << c.error;
    EXPECT_EQ(FromLockErrno(c.error), c.lock) << c.error;
    EXPECT_EQ(FromLockErrno(c.error).error, c.error) << "the errno rides along";
  }
  EXPECT_EQ(DescribeDosCode(2), "file not found");
  EXPECT_EQ(DescribeDosCode(9999), "");
}

}  // namespace
}  // namespace tambix
