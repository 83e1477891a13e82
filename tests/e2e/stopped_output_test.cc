// The screen may stop while the program holds the header lock: a terminal paused with Ctrl-S,
// a pipe that nobody reads. Every other node waits for that lock, so the walk must finish and
// give the lock back while the output is still stopped; the screen catches up afterwards. Real
// processes: the program on a pseudo-terminal whose output the test stops with the terminal's
// own stop character (XOFF), or on a FIFO that the test fills; the other node a real lock.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/child_lock.h"
#include "support/host_writer.h"
#include "support/run_child.h"

namespace tambix::testing {
namespace {

using ::testing::HasSubstr;

constexpr char kStop = '\x13';   // XOFF (Ctrl-S): the terminal stops its output
constexpr char kStart = '\x11';  // XON (Ctrl-Q): it goes on

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

void SleepMs(int ms) { usleep(useconds_t(ms) * 1000); }

// The program started with its standard output on a pseudo-terminal (stderr on the terminal
// too, or on a pipe) or on a FIFO.
class Program {
 public:
  struct Where {
    bool pty = false;
    bool stderr_on_pty = false;
    std::string fifo = {};  // not on a pty: standard output opened (write-only, waiting) on it
  };

  Program(const std::string& cwd, const Where& where) {
    int errs[2];
    if (pipe(errs) != 0) return;
    if (where.pty) {
      winsize size{25, 80, 0, 0};
      pid_ = forkpty(&out_, nullptr, nullptr, &size);
      if (pid_ == 0) {
        if (!where.stderr_on_pty) dup2(errs[1], 2);
        Exec(cwd, "xterm");
      }
    } else {
      // The reading end is opened first, so that the program's open of the FIFO returns.
      out_ = open(where.fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      pid_ = fork();
      if (pid_ == 0) {
        const int out = open(where.fifo.c_str(), O_WRONLY);
        const int in = open("/dev/null", O_RDONLY);
        if (out < 0 || in < 0 || dup2(out, 1) != 1 || dup2(in, 0) != 0) _exit(126);
        dup2(errs[1], 2);
        Exec(cwd, "dumb");
      }
    }
    close(errs[1]);
    err_ = errs[0];
  }
  ~Program() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      Reap(true);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  int out() const { return out_; }
  bool Running() { return !Reap(false); }

  // Reads the output until it holds text (true) or timeout_seconds pass.
  bool ReadUntil(const std::string& text, int timeout_seconds = 60) {
    const double deadline = Now() + timeout_seconds;
    while (output_.find(text) == std::string::npos) {
      if (Now() > deadline || !ReadSome(out_, output_, 100)) return false;
    }
    return true;
  }

  // Reads both streams to their ends and reaps the program; its exit code (-1: a signal).
  int Finish(int timeout_seconds = 60) {
    const double deadline = Now() + timeout_seconds;
    while (Now() < deadline && (ReadSome(out_, output_, 100) || ReadSome(err_, errors_, 0))) {
    }
    while (Now() < deadline && ReadSome(err_, errors_, 100)) {
    }
    if (Running()) kill(pid_, SIGKILL);
    Reap(true);
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

  const std::string& output() const { return output_; }
  const std::string& errors() const { return errors_; }

 private:
  [[noreturn]] static void Exec(const std::string& cwd, const char* term) {
    if (chdir(cwd.c_str()) != 0) _exit(126);
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    const std::string binary = TambixBinary();
    const std::string term_variable = std::string("TERM=") + term;
    const char* argv[] = {binary.c_str(), "P", "JOHN", "DOE", nullptr};
    const char* envp[] = {"PATH=/usr/bin:/bin", "HOME=/tmp", term_variable.c_str(), nullptr};
    execve(binary.c_str(), const_cast<char**>(argv), const_cast<char**>(envp));
    _exit(127);
  }

  // Reads what is there within wait_ms; false at the end of the stream (or nothing to read
  // from a stream that is still open when wait_ms is 0).
  static bool ReadSome(int fd, std::string& into, int wait_ms) {
    if (fd < 0) return false;
    pollfd p = {fd, POLLIN, 0};
    const int r = poll(&p, 1, wait_ms);
    if (r < 0 && errno == EINTR) return true;
    if (r == 0) return wait_ms > 0;
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, size_t(n));
      return true;
    }
    return n < 0 && (errno == EINTR || errno == EAGAIN);
  }

  bool Reap(bool wait) {
    if (reaped_) return true;
    const pid_t r = waitpid(pid_, &status_, wait ? 0 : WNOHANG);
    reaped_ = r == pid_;
    return reaped_;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::string output_;
  std::string errors_;
};

// A multinode host with a chain long enough that the terminal's progress is shown many times
// while the walk holds the lock (ten times a second).
class StoppedOutputTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(MakeTempDir("tambix-stop"));
    HostSpec plan;
    plan.config.node_count = 2;
    plan.members = {{"JOHN DOE", Chain::Shuffled(1, 200000, 3)}};
    layout_ = new HostLayout(WriteHost(*dir_, plan));
    original_ = new Bytes(ReadFileBytes(layout_->header));
  }
  static void TearDownTestSuite() {
    RemoveTree(*dir_);
    delete dir_;
    delete layout_;
    delete original_;
  }
  void SetUp() override { WriteFileBytes(layout_->header, *original_); }

  // Free for another process, and no lock of any process on the file in /proc/locks (lines
  // such as "1: OFDLCK ADVISORY WRITE -1 08:01:1234 0 11", the file as major:minor:inode).
  static bool LockIsFree() {
    if (ChildTriesLock(layout_->header, LockKind::kDescription, 0, 12) != LockTry::kGranted) {
      return false;
    }
    struct stat st;
    if (stat(layout_->header.c_str(), &st) != 0) return false;
    const std::string inode = ":" + std::to_string(st.st_ino) + " ";
    const Bytes locks = ReadFileBytes("/proc/locks");
    return std::string(locks.begin(), locks.end()).find(inode) == std::string::npos;
  }
  static bool EveryFlagOnDisk() {
    const Bytes now = ReadFileBytes(layout_->header);
    for (int32_t n : layout_->members[0].chain) {
      if (ProtectedByte(now, layout_->header_options, n) != 1) return false;
    }
    return true;
  }

  // With the program's output stopped: the walk completes (every flag on disk) and the lock is
  // free, while the program still waits for its output.
  static void ExpectTheWalkDoneWhileTheOutputWaits(Program& program) {
    const double deadline = Now() + 60;
    bool done = false;
    while (!done && Now() < deadline && program.Running()) {
      SleepMs(50);
      done = EveryFlagOnDisk() && LockIsFree();
    }
    EXPECT_TRUE(done) << "the walk did not finish and unlock while the output was stopped";
    SleepMs(300);
    EXPECT_TRUE(program.Running()) << "the output was not stopped after all";
    EXPECT_THAT(
        ForeignDifferences(*original_, ReadFileBytes(layout_->header), layout_->header_options),
        ::testing::IsEmpty());
  }

  static std::string* dir_;
  static HostLayout* layout_;
  static Bytes* original_;
};
std::string* StoppedOutputTest::dir_ = nullptr;
HostLayout* StoppedOutputTest::layout_ = nullptr;
Bytes* StoppedOutputTest::original_ = nullptr;

// The terminal's output stops two ways: the sysop types Ctrl-S (the terminal's stop
// character), or nobody reads the terminal and its buffer fills (here filled by the test
// through a description of its own on the terminal, before the lock is free).
TEST_F(StoppedOutputTest, AStoppedTerminalHoldsNoLock) {
  for (bool typed : {true, false}) {
    SCOPED_TRACE(typed ? "Ctrl-S" : "nobody reads");
    WriteFileBytes(layout_->header, *original_);
    ChildLock other_node(layout_->header, 0, 12, LockKind::kPosix, /*wait=*/true);
    ASSERT_TRUE(other_node.held());
    Program program(*dir_, {.pty = true});
    ASSERT_TRUE(program.ReadUntil("Found!\r\n\r\n"));  // then the program waits for the lock
    if (typed) {
      ASSERT_EQ(write(program.out(), &kStop, 1), 1);
      SleepMs(300);  // the terminal takes the stop character
    } else {
      const int filler = open(ptsname(program.out()), O_WRONLY | O_NOCTTY | O_NONBLOCK);
      ASSERT_GE(filler, 0);
      // Filled until it has taken nothing for a while: the kernel moves what a terminal holds
      // on to the reading side in the background, so a first refusal may find room again.
      const std::string block(256, '#');
      const double until = Now() + 30;
      for (int refused = 0; refused < 20 && Now() < until;) {
        if (write(filler, block.data(), block.size()) > 0) {
          refused = 0;
        } else {
          ++refused;
          SleepMs(20);
        }
      }
      close(filler);
    }
    const pid_t holder = other_node.pid();
    other_node.Release();
    ExpectTheWalkDoneWhileTheOutputWaits(program);
    if (typed) {
      ASSERT_EQ(write(program.out(), &kStart, 1), 1);
    }
    EXPECT_EQ(program.Finish(), 0) << program.output().substr(0, 2000);
    EXPECT_THAT(program.output(), HasSubstr("Done!"));
    // The wait's one line, written before the lock was taken; nothing under the lock.
    EXPECT_EQ(program.errors(), "tambix: " + layout_->header + " is locked, held by process " +
                                    std::to_string(holder) +
                                    " (test_e2e); trying again for up to 23 s (Ctrl-C stops)\n");
  }
}

// A FIFO full to the brim before the walk takes the lock: the lines written after it wait
// until the test reads, and the screen is the same byte for byte as a run that never waited.
TEST_F(StoppedOutputTest, APipeThatNobodyReadsHoldsNoLock) {
  const std::string fifo = *dir_ + "screen.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ChildOptions options;
  options.cwd = *dir_;
  const std::string expected = RunTambix({"P", "JOHN", "DOE"}, options).output;
  WriteFileBytes(layout_->header, *original_);

  ChildLock other_node(layout_->header, 0, 12, LockKind::kPosix, /*wait=*/true);
  ASSERT_TRUE(other_node.held());
  {
    Program program(*dir_, {.fifo = fifo});
    ASSERT_TRUE(program.ReadUntil("Found!\n\n"));
    const std::string before = program.output();
    // Filled through a description of the test's own (the program's stays as it is).
    const int filler = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(filler, 0);
    size_t filled = 0;
    const std::string block(4096, '#');
    for (size_t piece : {block.size(), size_t(1)}) {
      ssize_t n;
      while ((n = write(filler, block.data(), piece)) > 0) filled += size_t(n);
    }
    close(filler);
    other_node.Release();
    ExpectTheWalkDoneWhileTheOutputWaits(program);
    EXPECT_EQ(program.Finish(), 0);
    ASSERT_GE(program.output().size(), before.size() + filled);
    EXPECT_EQ(program.output().substr(before.size(), filled), std::string(filled, '#'));
    EXPECT_EQ(before + program.output().substr(before.size() + filled), expected);
  }
  unlink(fifo.c_str());
}

// With standard error on the terminal, the wait for another node's lock says so once, as the
// retries begin; the walk goes on when the lock is free. (On a pipe it says nothing: the
// descriptors test expects no line from a run that waited.)
TEST_F(StoppedOutputTest, TheLockWaitIsAnnouncedOnATerminal) {
  ChildLock other_node(layout_->header, 0, 12, LockKind::kPosix, /*wait=*/true);
  ASSERT_TRUE(other_node.held());
  Program program(*dir_, {.pty = true, .stderr_on_pty = true});
  // The host names the file by its Linux path here (the configuration's data path is the
  // folder), so the line gives it once.
  const std::string line = "tambix: " + layout_->header + " is locked, held by process " +
                           std::to_string(other_node.pid()) +
                           " (test_e2e); trying again for up to 23 s (Ctrl-C stops)\r\n";
  ASSERT_TRUE(program.ReadUntil(line)) << program.output();
  SleepMs(1200);  // more retries: none of them says it again
  other_node.Release();
  EXPECT_EQ(program.Finish(), 0);
  const std::string& output = program.output();
  EXPECT_EQ(output.find(line), output.rfind(line)) << "announced more than once";
  EXPECT_THAT(output, HasSubstr("Done!"));
}

// With standard error on a terminal, a run names the header file it works on, once, before the
// walk begins; in a pipe (every other test here) a host inside its own folder says nothing.
TEST_F(StoppedOutputTest, ATerminalIsToldWhichHeaderFileTheRunWorksOn) {
  Program program(*dir_, {.pty = true, .stderr_on_pty = true});
  EXPECT_EQ(program.Finish(), 0);
  char real[PATH_MAX];
  ASSERT_NE(realpath(layout_->header.c_str(), real), nullptr);
  const std::string line = "tambix: working on " + std::string(real) + "\r\n";
  const std::string& output = program.output();
  const size_t at = output.find(line);
  ASSERT_NE(at, std::string::npos) << output;
  EXPECT_EQ(at, output.rfind(line)) << "said more than once";
  EXPECT_LT(at, output.find("mail at message number")) << "said after the walk began";
}

}  // namespace
}  // namespace tambix::testing
