// Region locks against other processes: real files, real fcntl locks, forked children.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/posix_env.h"
#include "support/child_lock.h"
#include "support/fake_env.h"

namespace tambix {
namespace {

using testing::ChildLock;
using testing::ChildTriesLock;
using testing::LockKind;
using testing::LockTry;

constexpr LockTry kGranted = LockTry::kGranted, kRefused = LockTry::kRefused;

// Gives each test its own folder holding MAIL.HDR. The first 12 characters, "0123456789ab", play
// the header that the tests lock as bytes 0 to 11; the text after them stands for the records. The
// destructor removes the folder with everything in it.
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
  // The parameter is true to force POSIX locks and false to use description locks. Because env_ is
  // declared after file_, it is destroyed first, before the folder is removed.
  CrossProcessLock() : env_(PosixEnvOptions{GetParam()}) {}
  TempFile file_;
  PosixEnv env_;
};

INSTANTIATE_TEST_SUITE_P(Kinds, CrossProcessLock, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "PosixFallback" : "Ofd"; });

// The attempts run in a child because POSIX locks belong to a process and never conflict with
// locks of the same process. Byte 11 is the last one covered and byte 12 the first one free, so
// the two probes around that edge catch a range that is off by one.
TEST_P(CrossProcessLock, OurLockBlocksOtherProcessesOnExactlyTheHeaderBytes) {
  int h = -1;
  ASSERT_EQ(env_.OpenShared(file_.path(), &h), dos::kOk);
  ASSERT_EQ(env_.LockRegion(h, true, 0, 12), dos::kOk);
  EXPECT_EQ(env_.HoldsPosixLock(h), GetParam());
  EXPECT_EQ(ChildTriesLock(file_.path(), LockKind::kPosix, 0, 12), kRefused);
  EXPECT_EQ(ChildTriesLock(file_.path(), LockKind::kDescription, 11, 1), kRefused);
  EXPECT_EQ(ChildTriesLock(file_.path(), LockKind::kPosix, 12, 20), kGranted);  // records stay free
  ASSERT_EQ(env_.LockRegion(h, false, 0, 12), dos::kOk);
  EXPECT_EQ(ChildTriesLock(file_.path(), LockKind::kPosix, 0, 12), kGranted);
  EXPECT_EQ(env_.Close(h), dos::kOk);
}

TEST_P(CrossProcessLock, OtherProcessPosixLockGivesLockViolationUntilReleased) {
  int h = -1;
  ASSERT_EQ(env_.OpenShared(file_.path(), &h), dos::kOk);
  ChildLock holder(file_.path());  // a POSIX write lock on bytes 0 to 11
  ASSERT_TRUE(holder.held());
  // Repeated tries show that a refusal leaves nothing behind: a failed attempt must neither count
  // as a held lock nor change the next answer.
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_EQ(env_.LockRegion(h, true, 0, 12), dos::kLockViolation);
  }
  // The next line expects success at the first try, so the child's lock has to be gone by the time
  // this returns.
  holder.Release();
  EXPECT_EQ(env_.LockRegion(h, true, 0, 12), dos::kOk);
  EXPECT_EQ(env_.LockRegion(h, false, 0, 12), dos::kOk);
}

// The kernel alone does not give this behaviour. It lets one process take overlapping POSIX locks
// through two descriptors, lets an owner lock part of its own range again, and reports success for
// unlocking a range that is not held. The backend therefore has to keep its own record of which
// handle holds which range, and both lock kinds must give the same answers.
TEST_P(CrossProcessLock, OneLockPerRangeWithinTheProcess) {
  int first = -1, second = -1;
  ASSERT_EQ(env_.OpenShared(file_.path(), &first), dos::kOk);
  ASSERT_EQ(env_.OpenShared(file_.path(), &second), dos::kOk);
  ASSERT_EQ(env_.LockRegion(first, true, 0, 12), dos::kOk);
  EXPECT_EQ(env_.LockRegion(second, true, 0, 12), dos::kLockViolation);
  EXPECT_EQ(env_.LockRegion(first, true, 4, 2), dos::kLockViolation);     // DOS refuses it too
  EXPECT_EQ(env_.LockRegion(second, false, 0, 12), dos::kLockViolation);  // not its lock
  EXPECT_EQ(env_.LockRegion(first, false, 0, 12), dos::kOk);
  EXPECT_EQ(env_.LockRegion(second, true, 0, 12), dos::kOk);
  EXPECT_EQ(env_.LockRegion(second, false, 0, 12), dos::kOk);
}

// Closing any descriptor of a file drops all POSIX locks the process has on that file. The backend
// must therefore put off the real close of other and copy while the lock is held, yet treat both
// handles as closed for its caller.
TEST_P(CrossProcessLock, ClosingOtherDescriptorsOfTheFileKeepsTheLock) {
  int locked = -1, other = -1, copy = -1;
  ASSERT_EQ(env_.OpenShared(file_.path(), &locked), dos::kOk);
  ASSERT_EQ(env_.LockRegion(locked, true, 0, 12), dos::kOk);
  ASSERT_EQ(env_.OpenShared(file_.dir() + "/mail.hdr", &other), dos::kOk);  // same file
  ASSERT_EQ(env_.Duplicate(locked, &copy), dos::kOk);
  EXPECT_EQ(env_.Close(other), dos::kOk);
  EXPECT_EQ(env_.Close(copy), dos::kOk);
  EXPECT_EQ(ChildTriesLock(file_.path(), LockKind::kPosix, 0, 12), kRefused);
  uint8_t byte;
  EXPECT_EQ(env_.ReadAt(other, 0, &byte, 1), dos::kInvalidHandle);  // closed for the caller
  EXPECT_EQ(env_.LockRegion(locked, false, 0, 12), dos::kOk);
  EXPECT_EQ(ChildTriesLock(file_.path(), LockKind::kPosix, 0, 12), kGranted);
  // Handles are used here as plain descriptor numbers, asked about directly from the system.
  // Opening another file in this process between the unlock and this check could reuse the number
  // and make the call succeed. Clearing errno first ensures that EBADF comes from this call.
  errno = 0;
  EXPECT_EQ(fcntl(other, F_GETFD), -1);  // the deferred descriptors are closed by now
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(env_.Close(locked), dos::kOk);
}

// Closing without unlocking must free the range both for other processes and in the backend's own
// record, or the second handle would still be refused.
TEST_P(CrossProcessLock, ClosingTheLockedHandleReleasesItsLock) {
  int locked = -1, other = -1;
  ASSERT_EQ(env_.OpenShared(file_.path(), &locked), dos::kOk);
  ASSERT_EQ(env_.OpenShared(file_.path(), &other), dos::kOk);
  ASSERT_EQ(env_.LockRegion(locked, true, 0, 12), dos::kOk);
  EXPECT_EQ(env_.Close(locked), dos::kOk);
  EXPECT_EQ(ChildTriesLock(file_.path(), LockKind::kPosix, 0, 12), kGranted);
  EXPECT_EQ(env_.LockRegion(other, true, 0, 12), dos::kOk);
  EXPECT_EQ(env_.Close(other), dos::kOk);
}

// Checks the lock as the system itself lists it, apart from the helpers that try to take it. The
// listed end is inclusive: start 0 and length 12 give 0 and 11.
TEST_P(CrossProcessLock, LslocksShowsAWriteLockOnBytes0To11) {
  if (system("command -v lslocks >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "lslocks (util-linux) is not installed: the lock cannot be shown";
  }
  int h = -1;
  ASSERT_EQ(env_.OpenShared(file_.path(), &h), dos::kOk);
  ASSERT_EQ(env_.LockRegion(h, true, 0, 12), dos::kOk);
  struct stat st;
  // The inode number picks out this file's lock among those of every other process in the listing.
  ASSERT_EQ(stat(file_.path().c_str(), &st), 0);
  FILE* pipe = popen("lslocks --raw --noheadings -o TYPE,MODE,START,END,INODE,PID", "r");
  ASSERT_NE(pipe, nullptr);
  std::string listing;
  char buffer[512];
  while (fgets(buffer, sizeof buffer, pipe) != nullptr) listing += buffer;
  pclose(pipe);
  // The line is matched with its newline, so a process number that merely begins with ours, such
  // as 1234 for 123, does not match.
  std::ostringstream expected;
  if (GetParam()) {
    expected << "POSIX WRITE 0 11 " << st.st_ino << " " << getpid() << "\n";
  } else {
    expected << "OFDLCK WRITE 0 11 " << st.st_ino << " -1\n";  // description locks have no pid
  }
  EXPECT_NE(listing.find(expected.str()), std::string::npos) << listing;
  EXPECT_EQ(env_.LockRegion(h, false, 0, 12), dos::kOk);
}

// The double refuses only description locks here, so the lock that the child meets must be a real
// POSIX one.
TEST(LockFallback, RefusedDescriptionLockFallsBackToAPosixLock) {
  TempFile file;
  testing::FakeEnv env;
  env.refuse_description_locks = true;
  int h = -1;
  ASSERT_EQ(env.OpenShared(file.path(), &h), dos::kOk);
  ASSERT_EQ(env.LockRegion(h, true, 0, 12), dos::kOk);
  EXPECT_TRUE(env.HoldsPosixLock(h));
  EXPECT_EQ(ChildTriesLock(file.path(), LockKind::kPosix, 0, 12), kRefused);
  EXPECT_EQ(env.LockRegion(h, false, 0, 12), dos::kOk);
  EXPECT_EQ(ChildTriesLock(file.path(), LockKind::kPosix, 0, 12), kGranted);
  env.refuse_description_locks = false;  // the file keeps the fallback from then on
  ASSERT_EQ(env.LockRegion(h, true, 0, 12), dos::kOk);
  EXPECT_TRUE(env.HoldsPosixLock(h));
  EXPECT_EQ(env.LockRegion(h, false, 0, 12), dos::kOk);
}

// A refusal of both kinds is reported differently from a lock held by someone else, which gives
// kLockViolation, and no lock may be recorded for the handle.
TEST(LockFallback, BothKindsRefusedIsInvalidFunction) {
  TempFile file;
  testing::FakeEnv env;
  env.refuse_description_locks = env.refuse_posix_locks = true;
  int h = -1;
  ASSERT_EQ(env.OpenShared(file.path(), &h), dos::kOk);
  EXPECT_EQ(env.LockRegion(h, true, 0, 12), dos::kInvalidFunction);
  EXPECT_FALSE(env.HoldsPosixLock(h));
}

TEST(LockFallback, BadHandleAndBadRange) {
  TempFile file;
  PosixEnv env;
  int h = -1;
  ASSERT_EQ(env.OpenShared(file.path(), &h), dos::kOk);
  EXPECT_EQ(env.LockRegion(h + 100, true, 0, 12), dos::kInvalidHandle);
  // fcntl takes a length of 0 to mean everything up to the end of the file, so an empty range must
  // be turned down before it gets there.
  EXPECT_EQ(env.LockRegion(h, true, 0, 0), dos::kInvalidParameter);  // never "to the end"
}

}  // namespace
}  // namespace tambix
