// The real backend's writes of the screen: one that never waits, on a pipe that is full, and
// one that waits, on a pipe without a reader; a line on standard error that never waits; which
// terminal standard error is. Each case runs in a child process, whose descriptors 1 and 2 it
// may replace.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <functional>
#include <string>

#include "port/posix_env.h"

namespace tambix {
namespace {

// Runs check in a child with descriptor `output` (1 unless said) on the writing end of a fresh
// pipe (the reading end passed to check, or closed when keep_reader is false); the child's exit
// code: 0 when every step held, else the number of the step that failed.
int InChild(bool keep_reader, const std::function<int(int reader)>& check, int output = 1) {
  const pid_t pid = fork();
  if (pid == 0) {
    int fds[2];
    if (pipe(fds) != 0 || dup2(fds[1], output) != output) _exit(100);
    close(fds[1]);
    if (!keep_reader) close(fds[0]);
    _exit(check(keep_reader ? fds[0] : -1));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

TEST(ScreenWrite, AFullPipeTakesNothingAndKeepsItsDescriptionAsItIs) {
  EXPECT_EQ(InChild(true,
                    [](int reader) {
                      // Filled through a description of its own, as another writer would.
                      const int filler = open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK);
                      if (filler < 0) return 1;
                      const std::string block(4096, '#');
                      for (size_t piece : {block.size(), size_t(1)}) {
                        while (write(filler, block.data(), piece) > 0) {
                        }
                      }
                      PosixEnv env;
                      if (env.WriteStdoutNow("frame") != 0) return 2;  // it would wait
                      if ((fcntl(1, F_GETFL) & O_NONBLOCK) != 0) return 3;
                      char buffer[8192];
                      if (read(reader, buffer, sizeof buffer) <= 0) return 4;
                      if (env.WriteStdoutNow("frame") != 5) return 5;  // room again
                      if ((fcntl(1, F_GETFL) & O_NONBLOCK) != 0) return 6;
                      if (!env.StdoutWriteError().ok()) return 7;
                      return 0;
                    }),
            0);
}

// A line for standard error while a lock is held: on a full pipe (nobody reads it) it is left
// unsaid at once, and descriptor 2, which the shell shares, stays blocking.
TEST(ScreenWrite, AFullStandardErrorTakesNoLineAndKeepsItsDescriptionAsItIs) {
  EXPECT_EQ(InChild(
                true,
                [](int reader) {
                  const int filler = open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK);
                  if (filler < 0) return 1;
                  const std::string block(4096, '#');
                  for (size_t piece : {block.size(), size_t(1)}) {
                    while (write(filler, block.data(), piece) > 0) {
                    }
                  }
                  PosixEnv env;
                  if (env.WriteStderrNow("tambix: far\n")) return 2;  // it would wait
                  if ((fcntl(2, F_GETFL) & O_NONBLOCK) != 0) return 3;
                  // Drained whole: the reader's end is the test's own, made non-blocking.
                  if (fcntl(reader, F_SETFL, O_NONBLOCK) != 0) return 4;
                  char buffer[4096];
                  for (int reads = 0; read(reader, buffer, sizeof buffer) > 0; ++reads) {
                    if (reads > 1024) return 4;  // a pipe is never this big
                  }
                  if (!env.WriteStderrNow("tambix: far\n")) return 5;  // room again
                  const ssize_t n = read(reader, buffer, sizeof buffer);
                  if (n != 12 || std::string(buffer, 12) != "tambix: far\n") return 6;
                  if ((fcntl(2, F_GETFL) & O_NONBLOCK) != 0) return 7;
                  return 0;
                },
                2),
            0);
}

// Standard error on standard output's own terminal, on another terminal, and on a pipe.
TEST(ScreenWrite, StandardErrorIsKnownOnStandardOutputsTerminal) {
  EXPECT_EQ(InChild(false,
                    [](int) {
                      const auto terminal = [] {
                        const int master = posix_openpt(O_RDWR | O_NOCTTY);
                        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return -1;
                        return open(ptsname(master), O_RDWR | O_NOCTTY);
                      };
                      const int first = terminal();
                      const int second = terminal();
                      if (first < 0 || second < 0) return 1;
                      PosixEnv env;
                      if (env.StderrOnStdoutTerminal()) return 2;  // 1 is a pipe
                      if (dup2(first, 1) != 1 || dup2(first, 2) != 2) return 3;
                      if (!env.StderrOnStdoutTerminal()) return 4;
                      if (dup2(second, 2) != 2) return 5;
                      if (env.StderrOnStdoutTerminal()) return 6;
                      return 0;
                    }),
            0);
}

TEST(ScreenWrite, APipeWithoutAReaderIsRememberedAndTheTextDropped) {
  EXPECT_EQ(InChild(false,
                    [](int) {
                      signal(SIGPIPE, SIG_IGN);
                      PosixEnv env;
                      env.WriteStdout("line\n");
                      if (env.StdoutWriteError().error != EPIPE) return 1;
                      PosixEnv again;
                      if (again.WriteStdoutNow("frame") != 5) return 2;  // dropped, not kept
                      if (again.StdoutWriteError().error != EPIPE) return 3;
                      return 0;
                    }),
            0);
}

// Descriptors 0 to 2 that are closed get /dev/null (0 for reading, 1 and 2 for writing); an
// open one stays what it is.
TEST(ScreenWrite, ClosedStandardDescriptorsGetDevNull) {
  for (bool close_stderr : {false, true}) {
    SCOPED_TRACE(close_stderr ? "0, 1 and 2 closed" : "0 and 1 closed");
    const pid_t pid = fork();
    if (pid == 0) {
      const int kept = dup(2);
      struct stat null_device, in, out, err, kept_err;
      if (stat("/dev/null", &null_device) != 0 || fstat(kept, &kept_err) != 0) _exit(1);
      close(0);
      close(1);
      if (close_stderr) close(2);
      FillStandardDescriptors();
      if (fstat(0, &in) != 0 || fstat(1, &out) != 0 || fstat(2, &err) != 0) _exit(2);
      if (in.st_rdev != null_device.st_rdev || out.st_rdev != null_device.st_rdev) _exit(3);
      if (close_stderr ? err.st_rdev != null_device.st_rdev || !S_ISCHR(err.st_mode)
                       : err.st_ino != kept_err.st_ino) {
        _exit(4);
      }
      if ((fcntl(0, F_GETFL) & O_ACCMODE) != O_RDONLY) _exit(5);
      if ((fcntl(1, F_GETFL) & O_ACCMODE) != O_WRONLY) _exit(6);
      if (close_stderr && (fcntl(2, F_GETFL) & O_ACCMODE) != O_WRONLY) _exit(7);
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

}  // namespace
}  // namespace tambix
