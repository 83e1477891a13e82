// Region locks against other processes: real files, real fcntl locks, forked children.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "datafile/datafile.h"
#include "port/env_wrapper.h"
#include "port/posix_env.h"
#include "support/child_lock.h"
#include "support/crowded_machine.h"
#include "support/fake_env.h"
#include "support/run_as.h"

namespace tambix {
namespace {

using testing::ChildLock;
using testing::ChildTriesLock;
using testing::LockKind;
using testing::LockTry;

constexpr LockTry kGranted = LockTry::kGranted, kRefused = LockTry::kRefused;

class TempFile {
 public:
  TempFile() {
    char pattern[] = "/tmp/tambix-lock-XXXXXX";
    dir_ = mkdtemp(pattern);
    path_ = dir_ + "/MAIL.HDR";
    std::ofstream(path_) << "0123456789ab header and records";
  }
  ~TempFile() { std::filesystem::remove_all(dir_); }
  const std::string& path() const { return path_; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_, path_;
};

// Runs every cross-process check with description locks and with the forced POSIX fallback.
class CrossProcessLock : public ::testing::TestWithParam<bool> {
 protected:
  CrossProcessLock() : env_(PosixEnvOptions{GetParam()}) {}
  TempFile file_;
  PosixEnv env_;
};

INSTANTIATE_TEST_SUITE_P(Kinds, CrossProcessLock, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "PosixFallback" : "Ofd"; });

TEST_P(CrossProcessLock, OurLockBlocksOtherProcessesOnExactlyTheHeaderBytes) {
  int h = -1;
  ASSERT_EQ(env_.OpenShared(file_.path(), &h), dos::kOk);
  ASSERT_EQ(env_.LockRegion(h, LockMode::kExclusive, 0, 12), dos::kOk);
  EXPECT_EQ(env_.HoldsPosixLock(h), GetParam());
  EXPECT_EQ(ChildTriesLock(file_.path(), LockKind::kPosix, 0, 12), kRefused);
  EXPECT_EQ(ChildTriesLock(file_.path(), LockKind::kDescription, 11, 1), kRefused);
  EXPECT_EQ(ChildTriesLock(file_.path(), LockKind::kPosix, 12, 20), kGranted);  // records stay free
  ASSERT_EQ(env_.LockRegion(h, LockMode::kUnlock, 0, 12), dos::kOk);
  EXPECT_EQ(ChildTriesLock(file_.path(), LockKind::kPosix, 0, 12), kGranted);
  EXPECT_EQ(env_.Close(h), dos::kOk);
}

// A shared lock is a read lock, taken through a handle opened read-only: it keeps out every
// other process's write lock, of either kind, and no read lock; another process's write lock
// keeps it out.
TEST_P(CrossProcessLock, ASharedLockKeepsOutWritersOnlyAndWaitsForAWriter) {
  int h = -1;
  ASSERT_EQ(env_.OpenReadOnly(file_.path(), &h), dos::kOk);
  ASSERT_EQ(env_.LockRegion(h, LockMode::kShared, 0, 12), dos::kOk);
  EXPECT_EQ(env_.HoldsPosixLock(h), GetParam());
  for (LockKind kind : {LockKind::kPosix, LockKind::kDescription}) {
    EXPECT_EQ(ChildTriesLock(file_.path(), kind, 0, 12), kRefused);
    EXPECT_EQ(ChildTriesLock(file_.path(), kind, 11, 1), kRefused);
    EXPECT_EQ(ChildTriesLock(file_.path(), kind, 0, 12, F_RDLCK), kGranted);
  }
  ASSERT_EQ(env_.LockRegion(h, LockMode::kUnlock, 0, 12), dos::kOk);
  EXPECT_EQ(ChildTriesLock(file_.path(), LockKind::kPosix, 0, 12), kGranted);
  for (LockKind kind : {LockKind::kPosix, LockKind::kDescription}) {
    ChildLock writer(file_.path(), 0, 12, kind);
    ASSERT_TRUE(writer.held());
    EXPECT_EQ(env_.LockRegion(h, LockMode::kShared, 0, 12), dos::kLockViolation);
  }
  ChildLock reader(file_.path(), 0, 12, LockKind::kPosix, false, -1, F_RDLCK);
  ASSERT_TRUE(reader.held());
  EXPECT_EQ(env_.LockRegion(h, LockMode::kShared, 0, 12), dos::kOk);
  EXPECT_EQ(env_.LockRegion(h, LockMode::kUnlock, 0, 12), dos::kOk);
  EXPECT_EQ(env_.Close(h), dos::kOk);
}

TEST_P(CrossProcessLock, OtherProcessPosixLockGivesLockViolationUntilReleased) {
  int h = -1;
  ASSERT_EQ(env_.OpenShared(file_.path(), &h), dos::kOk);
  ChildLock holder(file_.path());  // a POSIX write lock on bytes 0 to 11
  ASSERT_TRUE(holder.held());
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_EQ(env_.LockRegion(h, LockMode::kExclusive, 0, 12), dos::kLockViolation);
  }
  holder.Release();
  EXPECT_EQ(env_.LockRegion(h, LockMode::kExclusive, 0, 12), dos::kOk);
  EXPECT_EQ(env_.LockRegion(h, LockMode::kUnlock, 0, 12), dos::kOk);
}

TEST_P(CrossProcessLock, OneLockPerRangeWithinTheProcess) {
  int first = -1, second = -1;
  ASSERT_EQ(env_.OpenShared(file_.path(), &first), dos::kOk);
  ASSERT_EQ(env_.OpenShared(file_.path(), &second), dos::kOk);
  ASSERT_EQ(env_.LockRegion(first, LockMode::kExclusive, 0, 12), dos::kOk);
  EXPECT_EQ(env_.LockRegion(second, LockMode::kExclusive, 0, 12), dos::kLockViolation);
  EXPECT_EQ(env_.LockRegion(first, LockMode::kExclusive, 4, 2),
            dos::kLockViolation);  // DOS refuses it too
  EXPECT_EQ(env_.LockRegion(second, LockMode::kUnlock, 0, 12),
            dos::kLockViolation);  // not its lock
  EXPECT_EQ(env_.LockRegion(first, LockMode::kUnlock, 0, 12), dos::kOk);
  EXPECT_EQ(env_.LockRegion(second, LockMode::kExclusive, 0, 12), dos::kOk);
  EXPECT_EQ(env_.LockRegion(second, LockMode::kUnlock, 0, 12), dos::kOk);
}

TEST_P(CrossProcessLock, ClosingOtherDescriptorsOfTheFileKeepsTheLock) {
  int locked = -1, other = -1, copy = -1;
  ASSERT_EQ(env_.OpenShared(file_.path(), &locked), dos::kOk);
  ASSERT_EQ(env_.LockRegion(locked, LockMode::kExclusive, 0, 12), dos::kOk);
  ASSERT_EQ(env_.OpenShared(file_.dir() + "/mail.hdr", &other), dos::kOk);  // same file
  ASSERT_EQ(env_.Duplicate(locked, &copy), dos::kOk);
  EXPECT_EQ(env_.Close(other), dos::kOk);
  EXPECT_EQ(env_.Close(copy), dos::kOk);
  EXPECT_EQ(ChildTriesLock(file_.path(), LockKind::kPosix, 0, 12), kRefused);
  uint8_t byte;
  EXPECT_EQ(env_.ReadAt(other, 0, &byte, 1), dos::kInvalidHandle);  // closed for the caller
  EXPECT_EQ(env_.LockRegion(locked, LockMode::kUnlock, 0, 12), dos::kOk);
  EXPECT_EQ(ChildTriesLock(file_.path(), LockKind::kPosix, 0, 12), kGranted);
  errno = 0;
  EXPECT_EQ(fcntl(other, F_GETFD), -1);  // the deferred descriptors are closed by now
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(env_.Close(locked), dos::kOk);
}

TEST_P(CrossProcessLock, ClosingTheLockedHandleReleasesItsLock) {
  int locked = -1, other = -1;
  ASSERT_EQ(env_.OpenShared(file_.path(), &locked), dos::kOk);
  ASSERT_EQ(env_.OpenShared(file_.path(), &other), dos::kOk);
  ASSERT_EQ(env_.LockRegion(locked, LockMode::kExclusive, 0, 12), dos::kOk);
  EXPECT_EQ(env_.Close(locked), dos::kOk);
  EXPECT_EQ(ChildTriesLock(file_.path(), LockKind::kPosix, 0, 12), kGranted);
  EXPECT_EQ(env_.LockRegion(other, LockMode::kExclusive, 0, 12), dos::kOk);
  EXPECT_EQ(env_.Close(other), dos::kOk);
}

TEST_P(CrossProcessLock, LslocksShowsAWriteLockOnBytes0To11) {
  if (system("command -v lslocks >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "lslocks (util-linux) is not installed: the lock cannot be shown";
  }
  int h = -1;
  ASSERT_EQ(env_.OpenShared(file_.path(), &h), dos::kOk);
  ASSERT_EQ(env_.LockRegion(h, LockMode::kExclusive, 0, 12), dos::kOk);
  struct stat st;
  ASSERT_EQ(stat(file_.path().c_str(), &st), 0);
  FILE* pipe = popen("lslocks --raw --noheadings -o TYPE,MODE,START,END,INODE,PID", "r");
  ASSERT_NE(pipe, nullptr);
  std::string listing;
  char buffer[512];
  while (fgets(buffer, sizeof buffer, pipe) != nullptr) listing += buffer;
  pclose(pipe);
  std::ostringstream expected;
  if (GetParam()) {
    expected << "POSIX WRITE 0 11 " << st.st_ino << " " << getpid() << "\n";
  } else {
    expected << "OFDLCK WRITE 0 11 " << st.st_ino << " -1\n";  // description locks have no pid
  }
  EXPECT_NE(listing.find(expected.str()), std::string::npos) << listing;
  EXPECT_EQ(env_.LockRegion(h, LockMode::kUnlock, 0, 12), dos::kOk);
}

// The holder of a lock that keeps a request out: a child's POSIX lock (its pid is in
// /proc/locks) and a child's description lock (found through the child's fdinfo), each named
// with its pid and its name. A read lock keeps out only an exclusive request; bytes beside the
// lock and a file without locks have no holder.
TEST(LockHolder, AChildsPosixAndDescriptionLocksAreNamedWithPidAndName) {
  TempFile file;
  PosixEnv env;
  int h = -1;
  ASSERT_EQ(env.OpenReadOnly(file.path(), &h), dos::kOk);
  EXPECT_EQ(env.FindLockHolder(h, LockMode::kExclusive, 0, 12).pid, 0);
  for (LockKind kind : {LockKind::kPosix, LockKind::kDescription}) {
    SCOPED_TRACE(kind == LockKind::kPosix ? "POSIX" : "description");
    for (short type : {F_WRLCK, F_RDLCK}) {
      ChildLock child(file.path(), 0, 12, kind, false, -1, type);
      ASSERT_TRUE(child.held());
      for (LockMode mode : {LockMode::kExclusive, LockMode::kShared}) {
        const bool kept_out = type == F_WRLCK || mode == LockMode::kExclusive;
        const LockHolder holder = env.FindLockHolder(h, mode, 0, 12);
        EXPECT_EQ(holder.pid, kept_out ? child.pid() : 0);
        EXPECT_EQ(holder.command, kept_out ? "test_port" : "");
        EXPECT_EQ(env.FindLockHolder(h, mode, 11, 1).pid, kept_out ? child.pid() : 0);
      }
      EXPECT_EQ(env.FindLockHolder(h, LockMode::kExclusive, 12, 4).pid, 0);
    }
  }
  EXPECT_EQ(env.FindLockHolder(h + 100, LockMode::kExclusive, 0, 12).pid, 0);  // a bad handle
  EXPECT_EQ(env.Close(h), dos::kOk);
}

// A user who is not root sees the holder of a POSIX lock (in /proc/locks) but not that of
// another user's description lock (in that user's fdinfo): it has none to name.
TEST(LockHolder, AnotherUsersDescriptionLockHasNoHolderToBeSeen) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to act as the user nobody beside root's locks";
  TempFile file;
  ASSERT_EQ(chmod(file.dir().c_str(), 0755), 0);
  ASSERT_EQ(chmod(file.path().c_str(), 0644), 0);
  for (LockKind kind : {LockKind::kPosix, LockKind::kDescription}) {
    ChildLock root_node(file.path(), 0, 12, kind);
    ASSERT_TRUE(root_node.held());
    const pid_t expected = kind == LockKind::kPosix ? root_node.pid() : 0;
    const int status = testing::RunAs(65534, 65534, {}, [&] {
      PosixEnv env;
      int h = -1;
      if (env.OpenReadOnly(file.path(), &h) != dos::kOk) return 2;
      if (env.LockRegion(h, LockMode::kShared, 0, 12) != dos::kLockViolation) return 3;
      return env.FindLockHolder(h, LockMode::kShared, 0, 12).pid == expected ? 0 : 1;
    });
    EXPECT_EQ(status, 0) << (kind == LockKind::kPosix ? "POSIX" : "description");
  }
}

// Locks whose descriptors are in flight (no fdinfo shows them) and processes of many
// descriptors make the search for a holder as long as anyone likes, unless it is bounded: 1 000
// such locks beside three processes of 1 000 descriptors each are answered within a second
// (the budget is a tenth of that), with no holder, and so is the same question again.
TEST(LockHolder, TheSearchIsBoundedBesideLocksInFlightAndManyDescriptors) {
  TempFile file;
  testing::LocksInFlight hidden(file.path(), 1000);
  ASSERT_TRUE(hidden.ready());
  testing::ManyDescriptors busy[3] = {testing::ManyDescriptors(1000),
                                      testing::ManyDescriptors(1000),
                                      testing::ManyDescriptors(1000)};
  for (const auto& one : busy) ASSERT_TRUE(one.ready());
  PosixEnv env;
  int h = -1;
  ASSERT_EQ(env.OpenShared(file.path(), &h), dos::kOk);
  ASSERT_EQ(env.LockRegion(h, LockMode::kExclusive, 0, 12), dos::kLockViolation);
  for (int question = 0; question < 2; ++question) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(env.FindLockHolder(h, LockMode::kExclusive, 0, 12).pid, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << question;
  }
  EXPECT_EQ(env.Close(h), dos::kOk);
}

// As root with another user's file identity, the search looks only at that user's processes:
// root's own description lock has no holder to be seen, the user's has; with root's identity
// both are seen. Labels go by the owner: the holder's real user is reported.
TEST(LockHolder, AFileIdentityOfAnotherUserSeesOnlyThatUsersProcesses) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to take the file identity of nobody";
  TempFile file;
  ASSERT_EQ(chmod(file.dir().c_str(), 0755), 0);
  ASSERT_EQ(chmod(file.path().c_str(), 0666), 0);
  for (uid_t holder_uid : {uid_t(0), uid_t(65534)}) {
    testing::WaitingChild holder([&] {
      if (setresgid(holder_uid, holder_uid, holder_uid) != 0 ||
          setresuid(holder_uid, holder_uid, holder_uid) != 0) {
        return false;
      }
      const int fd = open(file.path().c_str(), O_RDWR);
      return fd >= 0 && testing::RegionLock(fd, LockKind::kDescription, F_WRLCK, 0, 12, false) == 0;
    });
    ASSERT_TRUE(holder.ready());
    for (uid_t identity : {uid_t(0), uid_t(65534)}) {
      SCOPED_TRACE("holder " + std::to_string(holder_uid) + ", identity " +
                   std::to_string(identity));
      const bool seen = identity == 0 || identity == holder_uid;
      const pid_t child = fork();
      if (child == 0) {
        PosixEnv env;
        if (identity != 0 && !env.TakeFileIdentity(identity, identity).ok()) _exit(2);
        int h = -1;
        if (env.OpenReadOnly(file.path(), &h) != dos::kOk) _exit(3);
        const LockHolder found = env.FindLockHolder(h, LockMode::kShared, 0, 12);
        if (found.pid != (seen ? holder.pid() : 0)) _exit(1);
        _exit(!seen || found.real_uid == int64_t(holder_uid) ? 0 : 4);
      }
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
  }
}

// The wait in the kernel: the lock the moment its holder lets go, a refusal when the time is up,
// a break signal that ends it early, and the signal disposition it borrowed given back. A file
// system whose waiting request fails is not waited on again: the caller pauses instead.
TEST(LockWait, TheKernelHandsTheLockOverAtTheReleaseAndTheTimeOrABreakEndsTheWait) {
  TempFile file;
  PosixEnv env;
  int h = -1;
  ASSERT_EQ(env.OpenShared(file.path(), &h), dos::kOk);
  using Clock = std::chrono::steady_clock;
  {
    ChildLock brief(file.path(), 0, 12, LockKind::kDescription, false, 300);
    ASSERT_TRUE(brief.held());
    const auto start = Clock::now();
    const std::optional<Status> taken = env.AwaitRegionLock(h, LockMode::kExclusive, 0, 12, 5000);
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(*taken, dos::kOk);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
    EXPECT_EQ(ChildTriesLock(file.path(), LockKind::kPosix, 0, 12), kRefused);  // ours now
    EXPECT_EQ(env.LockRegion(h, LockMode::kUnlock, 0, 12), dos::kOk);
  }
  ChildLock other(file.path(), 0, 12, LockKind::kDescription);
  ASSERT_TRUE(other.held());
  auto start = Clock::now();
  EXPECT_EQ(env.AwaitRegionLock(h, LockMode::kExclusive, 0, 12, 200), dos::kLockViolation);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(200));
  struct sigaction alarm = {};
  ASSERT_EQ(sigaction(SIGALRM, nullptr, &alarm), 0);
  EXPECT_EQ(alarm.sa_handler, SIG_DFL);
  // A break signal 100 ms into a wait of 10 s ends it.
  env.CatchSignals([](bool) {}, false);
  const pid_t self = getpid();
  const pid_t breaker = fork();
  if (breaker == 0) {
    usleep(100000);
    kill(self, SIGTERM);
    _exit(0);
  }
  start = Clock::now();
  EXPECT_EQ(env.AwaitRegionLock(h, LockMode::kExclusive, 0, 12, 10000), dos::kLockViolation);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  waitpid(breaker, nullptr, 0);
  signal(SIGTERM, SIG_DFL);
  signal(SIGINT, SIG_DFL);
  signal(SIGHUP, SIG_DFL);
  signal(SIGPIPE, SIG_DFL);
  EXPECT_EQ(env.Close(h), dos::kOk);
}

TEST(LockWait, AFileSystemThatRefusesTheWaitingRequestIsPausedFor) {
  TempFile file;
  int waits = 0;
  PosixEnvOptions options;
  options.lock_call = [&waits](int fd, int command, short type, int64_t offset, int64_t length) {
    if (command == F_OFD_SETLKW || command == F_SETLKW) {
      ++waits;
      return EINVAL;
    }
    return KernelLockCall(fd, command, type, offset, length);
  };
  PosixEnv env(options);
  int h = -1;
  ASSERT_EQ(env.OpenShared(file.path(), &h), dos::kOk);
  ChildLock other(file.path(), 0, 12, LockKind::kDescription);
  ASSERT_TRUE(other.held());
  EXPECT_EQ(env.AwaitRegionLock(h, LockMode::kExclusive, 0, 12, 5000), std::nullopt);
  EXPECT_EQ(env.AwaitRegionLock(h, LockMode::kExclusive, 0, 12, 5000), std::nullopt);
  EXPECT_EQ(waits, 1);  // asked once; paused for from then on
  EXPECT_EQ(env.LockRegion(h, LockMode::kExclusive, 0, 12), dos::kLockViolation);
  other.Release();
  EXPECT_EQ(env.LockRegion(h, LockMode::kExclusive, 0, 12), dos::kOk);  // the attempts still work
  EXPECT_EQ(env.LockRegion(h, LockMode::kUnlock, 0, 12), dos::kOk);
  EXPECT_EQ(env.Close(h), dos::kOk);
}

TEST(LockFallback, RefusedDescriptionLockFallsBackToAPosixLock) {
  TempFile file;
  testing::FakeEnv env;
  env.refuse_description_locks = true;
  int h = -1;
  ASSERT_EQ(env.OpenShared(file.path(), &h), dos::kOk);
  ASSERT_EQ(env.LockRegion(h, LockMode::kExclusive, 0, 12), dos::kOk);
  EXPECT_TRUE(env.HoldsPosixLock(h));
  EXPECT_EQ(ChildTriesLock(file.path(), LockKind::kPosix, 0, 12), kRefused);
  EXPECT_EQ(env.LockRegion(h, LockMode::kUnlock, 0, 12), dos::kOk);
  EXPECT_EQ(ChildTriesLock(file.path(), LockKind::kPosix, 0, 12), kGranted);
  env.refuse_description_locks = false;  // the file keeps the fallback from then on
  ASSERT_EQ(env.LockRegion(h, LockMode::kExclusive, 0, 12), dos::kOk);
  EXPECT_TRUE(env.HoldsPosixLock(h));
  EXPECT_EQ(env.LockRegion(h, LockMode::kUnlock, 0, 12), dos::kOk);
}

TEST(LockFallback, BothKindsRefusedIsInvalidFunction) {
  TempFile file;
  testing::FakeEnv env;
  env.refuse_description_locks = env.refuse_posix_locks = true;
  int h = -1;
  ASSERT_EQ(env.OpenShared(file.path(), &h), dos::kOk);
  EXPECT_EQ(env.LockRegion(h, LockMode::kExclusive, 0, 12), dos::kInvalidFunction);
  EXPECT_FALSE(env.HoldsPosixLock(h));
}

TEST(LockFallback, BadHandleAndBadRange) {
  TempFile file;
  PosixEnv env;
  int h = -1;
  ASSERT_EQ(env.OpenShared(file.path(), &h), dos::kOk);
  EXPECT_EQ(env.LockRegion(h + 100, LockMode::kExclusive, 0, 12), dos::kInvalidHandle);
  EXPECT_EQ(env.LockRegion(h, LockMode::kExclusive, 0, 0),
            dos::kInvalidParameter);  // never "to the end"
}

// Staged answers of the backend's lock call (its lock_call hook): an errno for a kind of lock
// request, or every lock request "granted" without any lock being taken (a file system that
// keeps nobody out). Lock calls are counted in memory shared with forked children, so a child's
// probe counts too. The backend runs under the port's test double, so diagnostics land in its
// `errors`.
class LockAnswers {
 public:
  LockAnswers() {
    void* shared =
        mmap(nullptr, sizeof(Counts), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    counts_ = shared == MAP_FAILED ? nullptr : new (shared) Counts{};
  }
  ~LockAnswers() {
    if (counts_ != nullptr) munmap(counts_, sizeof(Counts));
  }
  LockAnswers(const LockAnswers&) = delete;
  LockAnswers& operator=(const LockAnswers&) = delete;

  int description_error = 0, posix_error = 0;  // answers to lock requests of each kind
  bool grant_everything = false;
  // Lock calls made so far on handle `fd` and on any other descriptor, from any process.
  int CallsOn(int fd) const { return counts_->on_handle[fd & 63].load(); }
  int OtherCalls(int fd) const { return counts_->all.load() - CallsOn(fd); }
  // Of them, the requests of each type (F_RDLCK, F_WRLCK, F_UNLCK).
  int Requests(short type) const { return counts_->types[type & 3].load(); }

  // Backend options whose lock call gives these answers.
  PosixEnvOptions Options(bool force_posix = false) {
    PosixEnvOptions options{force_posix};
    options.lock_call = [this](int fd, int command, short type, int64_t offset, int64_t length) {
      ++counts_->all;
      ++counts_->on_handle[fd & 63];
      ++counts_->types[type & 3];
      const bool lock = type != F_UNLCK;
      if (lock && command == F_OFD_SETLK && description_error != 0) return description_error;
      if (lock && command == F_SETLK && posix_error != 0) return posix_error;
      if (grant_everything) return 0;
      return KernelLockCall(fd, command, type, offset, length);
    };
    return options;
  }

 private:
  struct Counts {
    std::atomic<int> all{0};
    std::atomic<int> on_handle[64]{};
    std::atomic<int> types[4]{};
  };
  Counts* counts_;
};

struct AnswerCase {
  const char* name;
  int description_error, posix_error;
  DosCode code;     // what LockRegion gives
  bool posix_held;  // a real POSIX lock is held afterwards
};

class LockAnswer : public ::testing::TestWithParam<AnswerCase> {};

// A file system without description locks gets the POSIX fallback whichever of the two
// answers it gives; no working lock service (ENOLCK) from either call is a missing service.
TEST_P(LockAnswer, ErrnoOfTheLockCallsDecidesFallbackOrMissingService) {
  const AnswerCase& c = GetParam();
  TempFile file;
  LockAnswers answers;
  answers.description_error = c.description_error;
  answers.posix_error = c.posix_error;
  testing::FakeEnv env(answers.Options());
  int h = -1;
  ASSERT_EQ(env.OpenShared(file.path(), &h), dos::kOk);
  EXPECT_EQ(env.LockRegion(h, LockMode::kExclusive, 0, 12), c.code);
  EXPECT_EQ(env.HoldsPosixLock(h), c.posix_held);
  EXPECT_EQ(ChildTriesLock(file.path(), LockKind::kPosix, 0, 12),
            c.posix_held ? kRefused : kGranted);
  if (c.code == dos::kOk) {
    EXPECT_EQ(env.LockRegion(h, LockMode::kUnlock, 0, 12), dos::kOk);
  }
  // As the run ends, a missing lock service is explained in one line (the record-file layer
  // words what the backend found); a fallback says nothing.
  if (std::optional<Failure> why = LockRefusalFailure(file.path(), env.WhyLockRefused(h))) {
    NoteFailure(*why);
  }
  SayFailures(c.code == dos::kOk ? 0 : 2);
  const bool enolck = c.description_error == ENOLCK || c.posix_error == ENOLCK;
  if (enolck) {
    EXPECT_EQ(env.errors.rfind("tambix: cannot lock: ", 0), 0u) << env.errors;
    EXPECT_NE(env.errors.find("no working lock service"), std::string::npos) << env.errors;
    EXPECT_EQ(std::count(env.errors.begin(), env.errors.end(), '\n'), 1) << env.errors;
  } else if (c.code == dos::kOk) {
    EXPECT_EQ(env.errors, "");
  }
  EXPECT_EQ(env.Close(h), dos::kOk);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, LockAnswer,
    ::testing::Values(AnswerCase{"DescriptionEinval", EINVAL, 0, dos::kOk, true},
                      AnswerCase{"DescriptionEopnotsupp", EOPNOTSUPP, 0, dos::kOk, true},
                      AnswerCase{"DescriptionEnolck", ENOLCK, 0, dos::kInvalidFunction, false},
                      AnswerCase{"PosixEnolck", EOPNOTSUPP, ENOLCK, dos::kInvalidFunction, false},
                      AnswerCase{"BothEinval", EINVAL, EINVAL, dos::kInvalidFunction, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The first lock on a file is tried once from another owner: a second open file description
// for a description lock, a child process for a POSIX lock (a close here would drop it).
class LockProbe : public ::testing::TestWithParam<bool> {
 protected:
  LockProbe() : env_(answers_.Options(GetParam())) {}
  int OpenFileDescriptors() const {
    return int(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                             std::filesystem::directory_iterator()));
  }
  TempFile file_;
  LockAnswers answers_;
  testing::FakeEnv env_;
};

INSTANTIATE_TEST_SUITE_P(Kinds, LockProbe, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "PosixFallback" : "Ofd"; });

TEST_P(LockProbe, ALockThatExcludesIsProbedOnceAndKept) {
  int h = -1, other = -1;
  ASSERT_EQ(env_.OpenShared(file_.path(), &h), dos::kOk);
  ASSERT_EQ(env_.OpenShared(file_.path(), &other), dos::kOk);
  const int descriptors = OpenFileDescriptors();
  ASSERT_EQ(env_.LockRegion(h, LockMode::kExclusive, 0, 12), dos::kOk);
  EXPECT_EQ(answers_.CallsOn(h), GetParam() ? 2 : 1);     // the child's try goes through h's copy
  EXPECT_EQ(answers_.OtherCalls(h), GetParam() ? 0 : 1);  // the second description's try
  EXPECT_EQ(OpenFileDescriptors(), descriptors);          // the probe's descriptor is gone
  EXPECT_EQ(ChildTriesLock(file_.path(), LockKind::kPosix, 0, 12), kRefused);  // still ours
  EXPECT_EQ(ChildTriesLock(file_.path(), LockKind::kDescription, 0, 12), kRefused);
  ASSERT_EQ(env_.LockRegion(h, LockMode::kUnlock, 0, 12), dos::kOk);
  // Later locks of the same file, through any handle, are not probed again.
  const int before = answers_.CallsOn(h) + answers_.OtherCalls(h);
  ASSERT_EQ(env_.LockRegion(other, LockMode::kExclusive, 0, 12), dos::kOk);
  ASSERT_EQ(env_.LockRegion(other, LockMode::kUnlock, 0, 12), dos::kOk);
  EXPECT_EQ(answers_.CallsOn(h) + answers_.OtherCalls(h) - before, 2);
  EXPECT_EQ(env_.errors, "");
  EXPECT_EQ(env_.Close(other), dos::kOk);
  EXPECT_EQ(env_.Close(h), dos::kOk);
}

// A shared lock is checked by another owner's question whether a write lock would be granted
// it (only a write lock is kept out by a read lock), asked without any open for writing. Here
// the file system grants it, so the read lock is given back.
TEST_P(LockProbe, ASharedLockIsCheckedByAQuestionOfAnotherOwner) {
  answers_.grant_everything = true;
  int h = -1;
  ASSERT_EQ(env_.OpenReadOnly(file_.path(), &h), dos::kOk);
  EXPECT_EQ(env_.LockRegion(h, LockMode::kShared, 0, 12), dos::kInvalidFunction);
  EXPECT_EQ(answers_.Requests(F_RDLCK), 1);  // ours
  EXPECT_EQ(answers_.Requests(F_WRLCK), 1);  // the other owner's question
  EXPECT_EQ(answers_.Requests(F_UNLCK), 1);  // our release
  EXPECT_EQ(env_.WhyLockRefused(h).cause, LockRefusal::Cause::kExcludesNobody);
  EXPECT_EQ(env_.Close(h), dos::kOk);
}

TEST_P(LockProbe, ALockThatExcludesNothingIsGivenBackAsAMissingService) {
  answers_.grant_everything = true;
  int h = -1;
  // Opened by a host name on a mapped drive: the line names the file as the host does.
  setenv("TAMBIX_DRIVE_Q", file_.dir().c_str(), 1);
  ASSERT_EQ(env_.OpenShared("Q:\\MAIL.HDR", &h), dos::kOk);
  const int descriptors = OpenFileDescriptors();
  EXPECT_EQ(env_.LockRegion(h, LockMode::kExclusive, 0, 12), dos::kInvalidFunction);
  EXPECT_FALSE(env_.HoldsPosixLock(h));
  EXPECT_EQ(OpenFileDescriptors(), descriptors);
  // lock, the probe's lock and its release, our release: four calls in all.
  EXPECT_EQ(answers_.CallsOn(h) + answers_.OtherCalls(h), 4);
  // One line as the run ends, naming the file and the mount that holds it: the backend finds
  // the mount and the bytes, the record-file layer words them.
  const LockRefusal why = env_.WhyLockRefused(h);
  EXPECT_EQ(why.cause, LockRefusal::Cause::kExcludesNobody);
  NoteFailure(*LockRefusalFailure("Q:\\MAIL.HDR", why));
  SayFailures(2);
  std::string real_path = std::filesystem::canonical(file_.path()).string();
  unsetenv("TAMBIX_DRIVE_Q");
  EXPECT_EQ(
      env_.errors.rfind(
          "tambix: cannot lock: Q:\\MAIL.HDR (" + real_path + "): the file system mounted at /", 0),
      0u)
      << env_.errors;
  EXPECT_NE(env_.errors.find("does not enforce byte-range locks between processes"),
            std::string::npos);
  EXPECT_NE(env_.errors.find("bytes 0 to 11"), std::string::npos);
  EXPECT_EQ(std::count(env_.errors.begin(), env_.errors.end(), '\n'), 1);
  EXPECT_EQ(env_.errors.back(), '\n');
  // From then on the file has no locking service: no more calls, no more lines.
  const int calls = answers_.CallsOn(h) + answers_.OtherCalls(h);
  EXPECT_EQ(env_.LockRegion(h, LockMode::kExclusive, 0, 12), dos::kInvalidFunction);
  EXPECT_EQ(answers_.CallsOn(h) + answers_.OtherCalls(h), calls);
  EXPECT_EQ(std::count(env_.errors.begin(), env_.errors.end(), '\n'), 1);
  answers_.grant_everything = false;
  EXPECT_EQ(ChildTriesLock(file_.path(), LockKind::kPosix, 0, 12),
            kGranted);  // nothing left behind
  EXPECT_EQ(env_.Close(h), dos::kOk);
}

}  // namespace
}  // namespace tambix
