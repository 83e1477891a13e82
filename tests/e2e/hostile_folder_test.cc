// A user who may write the host's folder (the usual layout: the folder writable for the nodes'
// users) against a run of tambix as root, or as another unprivileged sysop. The attacker is the
// real user nobody: links and files are made by a child process that has dropped to it. Every
// file outside the data folder must stay as it was (bytes, mode, owner, time stamp), and nothing
// may appear there; every planted link stays as it is.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "frontend/frontend.h"
#include "frontend/reset.h"
#include "program/runtime.h"
#include "support/fake_env.h"
#include "support/host_writer.h"
#include "support/run_as.h"
#include "support/run_child.h"

namespace tambix::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNobodyGroup = 65534;
constexpr uid_t kOtherSysop = 65533;  // a sysop who is not root, in nobody's group

const std::vector<std::string> kWalk = {"Searching for JOHN DOE...Found!", "",
                                        "Protecting mail at message number 5", "Done!"};

// The program, and a test build of it without the link rule: on a host that others may write,
// root's run works with nobody's file rights, and those alone must keep every file of root's
// out of the writer's reach, whatever a link leads to.
struct Build {
  const char* what;
  std::string binary;  // empty: the program
  bool link_rule;
};
const Build kBuilds[] = {{"the program", "", true},
                         {"a test build without the link rule", TAMBIX_WITHOUT_LINK_RULE, false}};

// What nobody's file rights say of the file outside that a followed link leads to.
const char* const kPasswdRefused =
    "access denied (code 5, EACCES): user nobody may not read and write it (owner root, "
    "group root, "
    "mode 0644)";

// Replaces name by a symbolic link to target, made by the attacker (0 when it worked).
int PlantLink(const std::string& target, const std::string& name) {
  unlink(name.c_str());
  return symlink(target.c_str(), name.c_str()) == 0 ? 0 : 1;
}

// Whether a lock request on the file with inode `inode` waits in the kernel: a line of
// /proc/locks such as "2: -> POSIX  ADVISORY  WRITE 4242 08:01:1234 0 11" (the file as
// major:minor:inode). Read up to a bounded size: a machine with more locks than that shows
// no waiter here, and the caller's wait runs out.
bool LockRequestWaits(ino_t inode) {
  const int fd = open("/proc/locks", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text;
  char buffer[4096];
  for (int reads = 0; reads < 256; ++reads) {  // at most 1 MiB
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, size_t(got));
  }
  close(fd);
  const std::string file = ":" + std::to_string(inode) + " ";
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" -> ") != std::string::npos && line.find(file) != std::string::npos) return true;
  }
  return false;
}

// Every entry under a folder as lstat and the bytes show it: kind and mode, owner, group, time
// stamp to the nanosecond, and a file's bytes or a link's text.
std::map<std::string, std::string> State(const std::string& folder) {
  std::map<std::string, std::string> state;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    struct stat st;
    if (lstat(entry.path().c_str(), &st) != 0) continue;
    std::ostringstream text;
    text << std::oct << st.st_mode << std::dec << " " << st.st_uid << ":" << st.st_gid << " "
         << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec << " ";
    if (S_ISLNK(st.st_mode)) {
      text << fs::read_symlink(entry.path()).string();
    } else if (S_ISREG(st.st_mode)) {
      text << std::ifstream(entry.path(), std::ios::binary).rdbuf();
    }
    state[entry.path().string()] = text.str();
  }
  return state;
}

class HostileFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the run is root's, the attacker nobody";
    root_ = MakeTempDir("tambix-hostile");
    chmod(root_.c_str(), 0755);
    dir_ = root_ + "host/";
    outside_ = root_ + "outside/";
    fs::create_directories(outside_);
    // Root's files that a folder writer would like to own: a system file, a set-user-ID
    // program, and a copy of the header file.
    WriteFileBytes(outside_ + "passwd", Bytes{'r', 'o', 'o', 't', ':', 'x', ':', '0'});
    WriteFileBytes(outside_ + "program", Bytes{'#', '!', 'x'});
    chmod((outside_ + "program").c_str(), 04755);
    for (const char* name : {"passwd", "program"}) {
      SetFileDosTime(outside_ + name, DosPackedTime(2019, 5, 1, 10, 0, 0));
    }
  }
  void TearDown() override {
    if (!root_.empty()) RemoveTree(root_);
  }

  // The host, with a stale cache (rebuilt at the start, written again at the end), in a folder
  // that nobody may write.
  HostLayout WriteHostileHost(int nodes = 1) {
    HostSpec plan;
    plan.members = {{"JOHN DOE", {3, 7, 5}}};
    plan.config.node_count = int16_t(nodes);
    layout_ = WriteHost(dir_, plan);
    WriteFileBytes(layout_.index_cache, IndexCacheBytes({{"OLD", "", 1, 1}}));
    SetFileDosTime(layout_.index_cache, DosPackedTime(2020, 1, 1, 12, 0, 0));
    // Root's host that every user may write: root's run works with nobody's file rights, so
    // the nodes' files are theirs to write as well.
    for (const auto& entry : fs::directory_iterator(dir_)) chmod(entry.path().c_str(), 0666);
    chmod(dir_.c_str(), 0777);
    fs::copy_file(layout_.header, outside_ + "MAIL.HDR", fs::copy_options::overwrite_existing);
    outside_before_ = State(outside_);
    return layout_;
  }
  ChildResult Run(const ChildOptions& extra = {}) {
    ChildOptions options = extra;
    options.cwd = dir_;
    return RunTambix({"P", "JOHN", "DOE"}, options);
  }
  // Nothing outside the data folder changed, and nothing appeared beside it.
  void ExpectOutsideUnchanged(const std::vector<std::string>& folders = {"host", "outside"}) {
    EXPECT_EQ(State(outside_), outside_before_);
    std::vector<std::string> beside;
    for (const auto& entry : fs::directory_iterator(root_)) {
      beside.push_back(entry.path().filename().string());
    }
    std::sort(beside.begin(), beside.end());
    EXPECT_EQ(beside, folders);
  }
  void ExpectWalkDone(const ChildResult& r) {
    EXPECT_EQ(r.exit_code, 0) << r.output << r.errors;
    const std::vector<std::string> lines = r.Lines();
    ASSERT_GE(lines.size(), kWalk.size()) << r.output;
    EXPECT_EQ(std::vector<std::string>(lines.end() - long(kWalk.size()), lines.end()), kWalk);
    const Bytes headers = ReadFileBytes(layout_.header);
    for (int32_t n : {3, 7, 5}) EXPECT_EQ(ProtectedByte(headers, layout_.header_options, n), 1);
  }
  // The refusal of a link in a folder: by default one that nobody planted in the host's folder
  // (root's, mode 0777).
  std::string RefusedLinkReason(const std::string& link, const std::string& owner = "nobody",
                                const std::string& folder = "",
                                const std::string& writers =
                                    "root, the members of group root and every user may write "
                                    "(owner root, group root, mode 0777)",
                                const std::string& trusted = "nobody or root") const {
    return "access denied (code 5): " + link + " is a symbolic link owned by " + owner + ", in " +
           (folder.empty() ? dir_.substr(0, dir_.size() - 1) : folder) + ", which " + writers +
           "; tambix follows a link on a write (and as root on a read) only when no one but " +
           trusted +
           " could have made or moved it: a link of theirs, in a folder that only they may write "
           "(a sticky folder is no exception: anyone may move a link into it); put the file "
           "itself in the link's place, or run tambix as the user who owns the host's folders";
  }
  std::string RefusedLinkLine(const std::string& link, const std::string& reason = "") const {
    return "tambix: cannot renew the index cache: " + dir_ +
           "SUBBOARD.SQX: " + (reason.empty() ? RefusedLinkReason(link) : reason) +
           "; SUBBOARD.SQX was left as it was; it is only a copy of the directory's index, so the "
           "run went on with the index read from the directory";
  }

  // The attacker as a node: holds the header file's lock (a POSIX write lock on bytes 0 to 11)
  // from a child of its own as nobody, waits until the run renewed the stale cache at `cache`
  // (its load is done) and the run's request for the lock waits in the kernel (so the walk has
  // begun and met the lock held), then makes its move and ends: the lock goes with it. Returns
  // the child once it holds the lock (-1: it does not).
  pid_t HoldLockThenSwap(const std::string& cache, const std::function<int()>& swap) {
    struct stat stale, header;
    if (lstat(cache.c_str(), &stale) != 0 || stat(layout_.header.c_str(), &header) != 0) return -1;
    int ready[2];
    if (pipe(ready) != 0) return -1;
    const pid_t attacker = fork();
    if (attacker == 0) {
      close(ready[0]);
      if (setgroups(0, nullptr) != 0 || setresgid(kNobodyGroup, kNobodyGroup, kNobodyGroup) != 0 ||
          setresuid(kNobody, kNobody, kNobody) != 0) {
        _exit(99);
      }
      const int fd = open(layout_.header.c_str(), O_RDWR);
      struct flock lock = {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      lock.l_len = 12;
      const char ok = fd >= 0 && fcntl(fd, F_SETLK, &lock) == 0 ? 'y' : 'n';
      if (write(ready[1], &ok, 1) != 1 || ok != 'y') _exit(98);
      for (int i = 0; i < 3000; ++i) {
        struct stat now;
        if (lstat(cache.c_str(), &now) == 0 && now.st_ino != stale.st_ino &&
            LockRequestWaits(header.st_ino)) {
          _exit(swap());
        }
        usleep(10000);
      }
      _exit(97);
    }
    close(ready[1]);
    char ok = 'n';
    const bool held = read(ready[0], &ok, 1) == 1 && ok == 'y';
    close(ready[0]);
    return held ? attacker : -1;
  }
  static bool SwapDone(pid_t attacker) {
    int status = 0;
    return waitpid(attacker, &status, 0) == attacker && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
  }

  std::string root_, dir_, outside_;
  HostLayout layout_;
  std::map<std::string, std::string> outside_before_;
};

// Links of the folder's writer in place of the cache: never followed, never replaced.
TEST_F(HostileFolderTest, CacheLinksOfTheFolderWriterAreLeftAsTheyAre) {
  struct Case {
    const char* what;
    const char* target;  // in the outside folder
  };
  for (const Case& c :
       {Case{"a link to a root-owned file outside", "passwd"}, Case{"a dangling link", "created"},
        Case{"a link to a root-owned set-user-ID program", "program"}}) {
    SCOPED_TRACE(c.what);
    RemoveTree(dir_);
    WriteHostileHost();
    const std::string target = outside_ + c.target;
    ASSERT_EQ(
        RunAs(kNobody, kNobodyGroup, {}, [&] { return PlantLink(target, layout_.index_cache); }),
        0);
    const ChildResult r = Run();
    ExpectWalkDone(r);
    // Tried at the start and again at the end: one line all the same.
    EXPECT_THAT(r.ErrorLines(), ElementsAre(RefusedLinkLine(layout_.index_cache))) << r.errors;
    EXPECT_EQ(fs::read_symlink(layout_.index_cache), target);
    ExpectOutsideUnchanged();
  }
}

// The old scheme named its temporary file by the process ID: links planted under every name it
// would have taken in the next few thousand processes lead nowhere now.
TEST_F(HostileFolderTest, PlantedTemporaryNamesAreNeverWrittenThrough) {
  WriteHostileHost();
  const long first = long(getpid());
  const std::string passwd = outside_ + "passwd";
  ASSERT_EQ(RunAs(kNobody, kNobodyGroup, {},
                  [&] {
                    for (long pid = first; pid < first + 3000; ++pid) {
                      for (const char* prefix : {"SB", "FD"}) {
                        char name[32];
                        std::snprintf(name, sizeof name, "%s%06ld.TMP", prefix, pid % 1000000);
                        if (symlink(passwd.c_str(), (dir_ + name).c_str()) != 0) return 1;
                      }
                    }
                    return 0;
                  }),
            0);
  const auto planted_before = State(dir_);
  const ChildResult r = Run();
  ExpectWalkDone(r);
  EXPECT_THAT(r.ErrorLines(), IsEmpty()) << r.errors;
  // Renewed in its own place (MAIL's entry as the header file gives it).
  EXPECT_FALSE(fs::is_symlink(layout_.index_cache));
  EXPECT_EQ(ReadFileBytes(layout_.index_cache).size(), IndexCacheBytes(layout_.areas).size());
  EXPECT_NE(ReadFileBytes(layout_.index_cache), IndexCacheBytes({{"OLD", "", 1, 1}}));
  ExpectOutsideUnchanged();
  // Every planted link is still there, as it was; no other file appeared.
  auto after = State(dir_);
  size_t links = 0;
  for (const auto& [path, text] : planted_before) {
    if (!path.ends_with(".TMP")) continue;
    ++links;
    EXPECT_EQ(after[path], text) << path;
  }
  EXPECT_EQ(links, 6000u);
  EXPECT_EQ(after.size(), planted_before.size());
}

// A set-user-ID cache is a program, not a copy: left alone, whoever owns it.
TEST_F(HostileFolderTest, RootOwnedSetUserIdCacheIsNotReplaced) {
  WriteHostileHost();
  chmod(layout_.index_cache.c_str(), 04755);
  const auto before = State(dir_);
  const ChildResult r = Run();
  ExpectWalkDone(r);
  ASSERT_EQ(r.ErrorLines().size(), 1u) << r.errors;
  EXPECT_THAT(r.errors, HasSubstr("tambix: cannot renew the index cache: " + layout_.index_cache +
                                  ": access denied (code 5): it has set-user-ID or set-group-ID "
                                  "(owner root, group root, mode 4755)"));
  EXPECT_EQ(State(dir_).at(layout_.index_cache), before.at(layout_.index_cache));
  ExpectOutsideUnchanged();
}

// The link is swapped in after the cache was renewed at the start, while the walk waits for the
// header file's lock that nobody holds; the renewal at the end meets the link and leaves it.
TEST_F(HostileFolderTest, LinkSwappedInWhileTheWalkWaitsForTheLockIsLeftAsItIs) {
  WriteHostileHost(2);
  chmod(layout_.header.c_str(), 0666);  // the nodes' users write it
  const std::string passwd = outside_ + "passwd";
  const pid_t attacker =
      HoldLockThenSwap(layout_.index_cache, [&] { return PlantLink(passwd, layout_.index_cache); });
  ASSERT_GT(attacker, 0);
  const ChildResult r = Run();
  ASSERT_TRUE(SwapDone(attacker)) << "the swap was not made";
  ExpectWalkDone(r);
  EXPECT_THAT(r.ErrorLines(), ElementsAre(HasSubstr(" is locked, held by process "),
                                          RefusedLinkLine(layout_.index_cache)))
      << r.errors;
  EXPECT_EQ(fs::read_symlink(layout_.index_cache), passwd);
  ExpectOutsideUnchanged();
}

// The header file, which the run writes, through a link of the folder's writer: an open refused
// with 5, the screen's report, and a line that names the link, its owner and the remedy.
TEST_F(HostileFolderTest, HeaderFileLinkOfTheFolderWriterIsAnOpenRefused) {
  WriteHostileHost();
  const std::string copy = outside_ + "MAIL.HDR";
  ASSERT_EQ(RunAs(kNobody, kNobodyGroup, {}, [&] { return PlantLink(copy, layout_.header); }), 0);
  const ChildResult r = Run();
  EXPECT_THAT(r.Lines(),
              ::testing::IsSupersetOf({"Could not open MAIL subboard!", "I/O Error Code = 5"}))
      << r.output;
  EXPECT_THAT(r.errors, HasSubstr("tambix: cannot open: " + layout_.header + ": " +
                                  RefusedLinkReason(layout_.header)));
  EXPECT_EQ(fs::read_symlink(layout_.header), copy);
  ExpectOutsideUnchanged();
}

// A second name for a file outside the folder, in place of the header file and of the (stale)
// cache: the header file is refused; the cache, root's file that nobody may not write, is left
// as it is, and the file outside keeps its bytes and time stamp. Where the kernel lets anyone link
// any file (fs.protected_hardlinks = 0) nobody makes the links; elsewhere root makes them in
// nobody's place, as nobody could there.
TEST_F(HostileFolderTest, HardLinksToFilesOutsideAreNotWrittenThrough) {
  WriteHostileHost();
  const std::string passwd = outside_ + "passwd", copy = outside_ + "MAIL.HDR";
  auto link_as_attacker = [&](const std::string& target, const std::string& name) {
    const auto make = [&] {
      unlink(name.c_str());
      return link(target.c_str(), name.c_str()) == 0 ? 0 : 1;
    };
    std::ifstream setting("/proc/sys/fs/protected_hardlinks");
    int protect = 1;
    setting >> protect;
    return protect == 0 ? RunAs(kNobody, kNobodyGroup, {}, make) : make();
  };
  ASSERT_EQ(link_as_attacker(copy, layout_.header), 0);
  ASSERT_EQ(link_as_attacker(passwd, layout_.index_cache), 0);
  SetFileDosTime(layout_.index_cache, DosPackedTime(2020, 1, 1, 12, 0, 0));  // stale
  outside_before_ = State(outside_);
  const ChildResult r = Run();
  EXPECT_EQ(r.exit_code, 66) << r.output << r.errors;
  EXPECT_THAT(r.Lines(), ::testing::Contains("Could not open MAIL subboard!")) << r.output;
  EXPECT_THAT(r.errors, HasSubstr("tambix: cannot open: " + layout_.header +
                                  ": access denied (code 5): the file has 2 names (hard links); "
                                  "tambix writes only a file that has one"));
  // The run has nobody's file rights on this host: the second name of root's file is not
  // nobody's to write, so it is not replaced either.
  EXPECT_THAT(r.errors,
              HasSubstr("tambix: cannot renew the index cache: " + layout_.index_cache +
                        ": access denied (code 5, EACCES): user nobody may not read and write "
                        "it (owner root, group root, mode 0644)"));
  ExpectOutsideUnchanged();
}

// A sysop who is not root, in the group of the nodes' users: the folder writer's 04775 cache
// is left alone, and no file of the run gets set-user-ID.
TEST_F(HostileFolderTest, SetUserIdCacheOfTheFolderWriterUnderAnotherSysop) {
  WriteHostileHost();
  for (const auto& entry : fs::directory_iterator(dir_)) {
    ASSERT_EQ(chown(entry.path().c_str(), kOtherSysop, kNobodyGroup), 0);
    chmod(entry.path().c_str(), 0664);
  }
  ASSERT_EQ(chown(dir_.c_str(), kOtherSysop, kNobodyGroup), 0);
  chmod(dir_.c_str(), 0775);
  const std::string cache = layout_.index_cache;
  const Bytes planted = IndexCacheBytes({{"EVIL", "", 1, 1}});
  ASSERT_EQ(RunAs(kNobody, kNobodyGroup, {},
                  [&] {
                    unlink(cache.c_str());
                    const int fd = open(cache.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
                    if (fd < 0 ||
                        write(fd, planted.data(), planted.size()) != ssize_t(planted.size()) ||
                        fchmod(fd, 04775) != 0) {
                      return 1;
                    }
                    close(fd);
                    return 0;
                  }),
            0);
  SetFileDosTime(cache, DosPackedTime(2020, 1, 1, 12, 0, 0));  // stale: the run wants to renew it
  const std::string kept = State(dir_).at(cache);
  ChildOptions options;
  options.run_as = std::make_pair(kOtherSysop, kNobodyGroup);
  const ChildResult r = Run(options);
  ExpectWalkDone(r);
  ASSERT_EQ(r.ErrorLines().size(), 1u) << r.errors;
  EXPECT_THAT(r.errors, HasSubstr("it has set-user-ID or set-group-ID (owner nobody"));
  EXPECT_EQ(State(dir_).at(cache), kept);
  for (const auto& entry : fs::directory_iterator(dir_)) {
    struct stat st;
    ASSERT_EQ(lstat(entry.path().c_str(), &st), 0);
    if (entry.path() != cache) {
      EXPECT_EQ(st.st_mode & 07000, 0u) << entry.path();
    }
  }
  ExpectOutsideUnchanged();
}

// The folder writer chooses the data path: a folder of its own below the host's folder. While
// the run waits for the lock that the writer holds, that folder is swapped for a link to a
// folder only root may write; the cache written at the end meets the link and is refused, and
// nothing appears in root's folder. Without the link rule the link is followed, and nobody's
// file rights refuse the folder.
TEST_F(HostileFolderTest, DataPathFolderSwappedForALinkWhileTheLockIsHeldIsNotFollowed) {
  const std::string data = dir_ + "data/";
  const std::string rootonly = outside_ + "rootonly";
  fs::create_directories(rootonly);
  chmod(rootonly.c_str(), 0700);
  for (const Build& build : kBuilds) {
    SCOPED_TRACE(build.what);
    RemoveTree(dir_);
    HostSpec plan;
    plan.members = {{"JOHN DOE", {3, 7, 5}}};
    plan.config.node_count = 2;
    plan.config.data_path = data;
    layout_ = WriteHost(dir_, plan);
    chmod(dir_.c_str(), 0777);
    chmod(layout_.header.c_str(), 0666);
    fs::create_directories(data);
    ASSERT_EQ(chown(data.c_str(), kNobody, kNobodyGroup), 0);
    fs::rename(layout_.directory, data + "SUBBOARD.QV2");
    const std::string cache = data + "SUBBOARD.SQX";
    WriteFileBytes(cache, IndexCacheBytes({{"OLD", "", 1, 1}}));
    ASSERT_EQ(chown(cache.c_str(), kNobody, kNobodyGroup), 0);   // the writer's folder, its files
    SetFileDosTime(cache, DosPackedTime(2020, 1, 1, 12, 0, 0));  // stale: renewed at the start
    outside_before_ = State(outside_);
    const pid_t attacker = HoldLockThenSwap(cache, [&] {
      return rename((dir_ + "data").c_str(), (dir_ + "mine").c_str()) == 0
                 ? PlantLink(rootonly, dir_ + "data")
                 : 1;
    });
    ASSERT_GT(attacker, 0);
    ChildOptions options;
    options.binary = build.binary;
    const ChildResult r = Run(options);
    ASSERT_TRUE(SwapDone(attacker)) << "the swap was not made";
    ExpectWalkDone(r);
    const std::string refused =
        build.link_rule ? RefusedLinkReason(dir_ + "data")
                        : "access denied (code 5, EACCES): user nobody may not enter the "
                          "folder " +
                              data + " (owner root, group root, mode 0700)";
    EXPECT_THAT(
        r.ErrorLines(),
        ElementsAre(HasSubstr(" is locked, held by process "),
                    HasSubstr("tambix: cannot renew the index cache: " + cache + ": " + refused)))
        << r.errors;
    EXPECT_TRUE(fs::is_empty(rootonly));
    ExpectOutsideUnchanged();
  }
}

// The sysop's own link (root's, say MOTD.TXT to a file outside) is renamed by the folder's
// writer into the cache's name: root owns the link, but another user moved it. Left as it is;
// without the link rule it is followed, and nobody may not make a file beside root's.
TEST_F(HostileFolderTest, RootsLinkRenamedIntoTheCachesNameIsNotFollowed) {
  const std::string passwd = outside_ + "passwd";
  for (const Build& build : kBuilds) {
    SCOPED_TRACE(build.what);
    RemoveTree(dir_);
    WriteHostileHost();
    ASSERT_EQ(symlink(passwd.c_str(), (dir_ + "MOTD.TXT").c_str()), 0);
    ASSERT_EQ(RunAs(kNobody, kNobodyGroup, {},
                    [&] {
                      unlink(layout_.index_cache.c_str());
                      return rename((dir_ + "MOTD.TXT").c_str(), layout_.index_cache.c_str());
                    }),
              0);
    struct stat link;
    ASSERT_EQ(lstat(layout_.index_cache.c_str(), &link), 0);
    ASSERT_EQ(link.st_uid, 0u);
    ChildOptions options;
    options.binary = build.binary;
    const ChildResult r = Run(options);
    ExpectWalkDone(r);
    const std::string refused =
        build.link_rule ? RefusedLinkReason(layout_.index_cache, "root") : kPasswdRefused;
    EXPECT_THAT(r.ErrorLines(), ElementsAre(HasSubstr("tambix: cannot renew the index cache: " +
                                                      layout_.index_cache + ": " + refused)))
        << r.errors;
    EXPECT_EQ(fs::read_symlink(layout_.index_cache), passwd);
    ExpectOutsideUnchanged();
  }
}

// The sysop's own link is moved by a member of the nodes' group out of the host's folder into
// a sticky folder (a copy of /tmp), beside a copy of the directory, and CONFIG.QV2's data path
// is set to that folder: anyone may rename a link into a sticky folder. The renewal of the
// cache there never replaces the file outside: the link rule refuses the link, and without the
// rule nobody's file rights refuse root's folder.
TEST_F(HostileFolderTest, RootsLinkMovedIntoAStickyFolderIsNotFollowed) {
  const std::string passwd = outside_ + "passwd";
  const std::string sticky = root_ + "sticky/";
  for (const Build& build : kBuilds) {
    SCOPED_TRACE(build.what);
    RemoveTree(dir_);
    RemoveTree(sticky);
    fs::create_directories(sticky);
    chmod(sticky.c_str(), 01777);
    HostSpec plan;
    plan.members = {{"JOHN DOE", {3, 7, 5}}};
    plan.config.data_path = sticky;  // the writer's edit of CONFIG.QV2
    plan.areas = {{"GENERAL", dir_}, {"MAIL", dir_}};
    layout_ = WriteHost(dir_, plan);
    // Root's host that the nodes' group (nobody's) may write, as its files.
    for (const auto& entry : fs::directory_iterator(dir_)) {
      ASSERT_EQ(chown(entry.path().c_str(), 0, kNobodyGroup), 0);
      chmod(entry.path().c_str(), 0664);
    }
    ASSERT_EQ(chown(dir_.c_str(), 0, kNobodyGroup), 0);
    chmod(dir_.c_str(), 0775);
    ASSERT_EQ(symlink(passwd.c_str(), (dir_ + "MOTD.TXT").c_str()), 0);
    const std::string cache = sticky + "SUBBOARD.SQX";
    ASSERT_EQ(RunAs(kNobody, kNobodyGroup, {},
                    [&] {
                      std::error_code error;
                      fs::copy_file(layout_.directory, sticky + "SUBBOARD.QV2", error);
                      if (error) return 1;
                      return rename((dir_ + "MOTD.TXT").c_str(), cache.c_str()) == 0 ? 0 : 2;
                    }),
              0);
    struct stat link;
    ASSERT_EQ(lstat(cache.c_str(), &link), 0);
    ASSERT_EQ(link.st_uid, 0u);
    outside_before_ = State(outside_);
    ChildOptions options;
    options.binary = build.binary;
    const ChildResult r = Run(options);
    ExpectWalkDone(r);
    const std::string refused =
        build.link_rule
            ? RefusedLinkReason(cache, "root", sticky.substr(0, sticky.size() - 1),
                                "root, the members of group root and every user may write "
                                "(owner root, group root, mode 1777)",
                                "nobody or root")
            : kPasswdRefused;
    EXPECT_THAT(r.errors,
                HasSubstr("tambix: cannot renew the index cache: " + cache + ": " + refused))
        << r.errors;
    EXPECT_EQ(fs::read_symlink(cache), passwd);
    ExpectOutsideUnchanged({"host", "outside", "sticky"});
  }
  RemoveTree(sticky);
}

// RIZUV leads through root's own link in a folder that the nodes' group may write: the header
// file behind it is an open refused with 5 and the cache is left alone; the run changes
// nothing. Reading follows the link as ever: the configuration and directory are found.
TEST_F(HostileFolderTest, LinkInAGroupWritableFolderOnTheWayToRizuvIsNotFollowed) {
  const std::string shared = outside_ + "sh";
  const std::string via = shared + "/bbs/";
  HostSpec plan;
  plan.members = {{"JOHN DOE", {3, 7, 5}}};
  plan.config.data_path = via;
  plan.areas = {{"GENERAL", via}, {"MAIL", via}};
  layout_ = WriteHost(dir_, plan);
  WriteFileBytes(layout_.index_cache, IndexCacheBytes({{"OLD", "", 1, 1}}));
  SetFileDosTime(layout_.index_cache, DosPackedTime(2020, 1, 1, 12, 0, 0));  // stale
  fs::create_directories(shared);
  ASSERT_EQ(chown(shared.c_str(), 0, kNobodyGroup), 0);
  chmod(shared.c_str(), 0775);
  fs::create_directory_symlink(dir_.substr(0, dir_.size() - 1), shared + "/bbs");
  outside_before_ = State(outside_);
  const auto host_before = State(dir_);
  ChildOptions options;
  options.cwd = "/";
  options.env["RIZUV"] = via;
  const ChildResult r = RunTambix({"P", "JOHN", "DOE"}, options);
  EXPECT_EQ(r.exit_code, 66) << r.output << r.errors;
  EXPECT_THAT(r.Lines(), ::testing::Contains("Could not open MAIL subboard!")) << r.output;
  const std::string group = getgrgid(kNobodyGroup)->gr_name;
  EXPECT_THAT(r.errors, HasSubstr("tambix: cannot open: " + via + "MAIL.HDR: " +
                                  RefusedLinkReason(shared + "/bbs", "root", shared,
                                                    "root and the members of group " + group +
                                                        " may write (owner root, group " + group +
                                                        ", mode 0775)")))
      << r.errors;
  EXPECT_THAT(r.errors, HasSubstr("tambix: cannot renew the index cache: " + via + "SUBBOARD.SQX"));
  EXPECT_EQ(State(dir_), host_before);
  ExpectOutsideUnchanged();
}

// Root on a host whose folder belongs to the nodes' user: the run works with that user's file
// rights, says so once with -v, and what it writes is that user's.
TEST_F(HostileFolderTest, RootWorksWithTheFileRightsOfTheHostsOwner) {
  WriteHostileHost();
  for (const auto& entry : fs::directory_iterator(dir_)) {
    ASSERT_EQ(chown(entry.path().c_str(), kNobody, kNobodyGroup), 0);
  }
  ASSERT_EQ(chown(dir_.c_str(), kNobody, kNobodyGroup), 0);
  chmod(dir_.c_str(), 0755);
  unlink(layout_.index_cache.c_str());  // renewed as a new file: made by the run
  ChildOptions options;
  options.cwd = dir_;
  const ChildResult r = RunTambix({"-v", "P", "JOHN", "DOE"}, options);
  ExpectWalkDone(r);
  EXPECT_THAT(r.ErrorLines(),
              ::testing::Contains("tambix: " + dir_ +
                                  " belongs to nobody: the host's files are read and written "
                                  "with nobody's file rights, not root's"))
      << r.errors;
  const std::vector<std::string> lines = r.ErrorLines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.find("file rights") != std::string::npos;
                          }),
            1);
  struct stat cache;
  ASSERT_EQ(stat(layout_.index_cache.c_str(), &cache), 0);
  EXPECT_EQ(cache.st_uid, kNobody);
  EXPECT_EQ(cache.st_gid, kNobodyGroup);
  ExpectOutsideUnchanged();
}

// ... so the kernel refuses what that user may not do: a data path that names a folder only
// root may enter is not read, and nothing appears in it.
TEST_F(HostileFolderTest, RootOnAnotherUsersHostIsRefusedWhatThatUserMayNotDo) {
  const std::string rootonly = outside_ + "rootonly/";
  HostSpec plan;
  plan.members = {{"JOHN DOE", {3, 7, 5}}};
  plan.config.data_path = rootonly;
  layout_ = WriteHost(dir_, plan);
  fs::create_directories(rootonly);
  fs::copy_file(layout_.directory, rootonly + "SUBBOARD.QV2");
  chmod(rootonly.c_str(), 0700);
  for (const auto& entry : fs::directory_iterator(dir_)) {
    ASSERT_EQ(chown(entry.path().c_str(), kNobody, kNobodyGroup), 0);
  }
  ASSERT_EQ(chown(dir_.c_str(), kNobody, kNobodyGroup), 0);
  outside_before_ = State(outside_);
  const auto host_before = State(dir_);
  const ChildResult r = Run();
  EXPECT_EQ(r.exit_code, 66) << r.output << r.errors;
  EXPECT_THAT(r.Lines(), ::testing::Contains("Could not initialize subboards!")) << r.output;
  EXPECT_THAT(r.errors, HasSubstr(rootonly + "SUBBOARD.QV2")) << r.errors;
  EXPECT_EQ(State(dir_), host_before);
  ExpectOutsideUnchanged();
}

// After a READ report under the lock the exit chain closes the header file, which releases its
// lock, before the index cache is renewed: no node waits for a copy to be written.
TEST(ExitOrder, AfterAReadErrorTheLockIsReleasedBeforeTheCacheIsRenamed) {
  TempFolder dir("tambix-exit-order");
  HostSpec plan;
  plan.members = {{"JOHN DOE", {3, 7, 5}}};
  plan.config.node_count = 2;
  const HostLayout layout = WriteHost(dir.path(), plan);
  SetFileDosTime(layout.directory, DosPackedTime(2020, 1, 1, 12, 0, 0));
  ResetProgram();
  int code = -1;
  std::vector<FakeEnv::Call> calls;
  {
    FakeEnv env;
    env.environment["RIZUV"] = dir.path();
    env.dos_step = 50;  // pauses end at once
    env.bios_step = 10;
    env.tick_step = 10;
    bool locked = false;
    env.fault = [&locked](const FakeEnv::Call& c) -> std::optional<DosCode> {
      const bool header = c.name.ends_with("MAIL.HDR");
      if (header && c.op == FakeEnv::Op::kLock) locked = true;
      if (header && locked && c.op == FakeEnv::Op::kRead) return dos::kReadFault;
      return std::nullopt;
    };
    code = RunProgram([] { TambixMain({"P", "JOHN", "DOE"}); });
    calls = env.calls;
    ResetProgram();
  }
  EXPECT_EQ(code, 2);
  const auto at = [&](FakeEnv::Op op, const char* name) {
    for (size_t i = 0; i < calls.size(); ++i) {
      if (calls[i].op == op && calls[i].name.ends_with(name)) return long(i);
    }
    return -1L;
  };
  const auto last = [&](FakeEnv::Op op, const char* name) {
    for (size_t i = calls.size(); i-- > 0;) {
      if (calls[i].op == op && calls[i].name.ends_with(name)) return long(i);
    }
    return -1L;
  };
  const long lock = at(FakeEnv::Op::kLock, "MAIL.HDR");
  const long unlock = at(FakeEnv::Op::kUnlock, "MAIL.HDR");
  const long renewal = last(FakeEnv::Op::kReplace, "SUBBOARD.SQX");
  ASSERT_GE(lock, 0);
  ASSERT_GT(renewal, lock) << "the cache is renewed at the end too";
  ASSERT_GT(unlock, lock);
  EXPECT_LT(unlock, renewal);
}

}  // namespace
}  // namespace tambix::testing
