// A system call that a caught signal interrupts is made again; any other failure is given back
// at once, with its errno.
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "port/posix_calls.h"

namespace tambix {
namespace {

void Caught(int) {}

// SIGALRM caught without SA_RESTART, so that the kernel ends a blocking call with EINTR; the
// previous handling is restored at the end.
class InterruptingAlarm {
 public:
  InterruptingAlarm() {
    struct sigaction caught = {};
    caught.sa_handler = Caught;
    sigemptyset(&caught.sa_mask);
    caught.sa_flags = 0;
    sigaction(SIGALRM, &caught, &previous_);
  }
  ~InterruptingAlarm() {
    const struct itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &previous_, nullptr);
  }
  InterruptingAlarm(const InterruptingAlarm&) = delete;
  InterruptingAlarm& operator=(const InterruptingAlarm&) = delete;

  // The alarm every `micros` microseconds from now on.
  static void Every(long micros) {
    const struct itimerval every = {{0, micros}, {0, micros}};
    setitimer(ITIMER_REAL, &every, nullptr);
  }

 private:
  struct sigaction previous_ = {};
};

TEST(RepeatInterrupted, ABlockingReadThatSignalsInterruptIsMadeAgainUntilItGetsTheData) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    usleep(300000);  // several alarms of the reader pass first
    _exit(write(pipe_fds[1], "x", 1) == 1 ? 0 : 1);
  }
  close(pipe_fds[1]);
  int calls = 0;
  char byte = 0;
  ssize_t n = -1;
  {
    InterruptingAlarm alarm;
    InterruptingAlarm::Every(20000);
    n = RepeatInterrupted([&] {
      ++calls;
      return read(pipe_fds[0], &byte, 1);
    });
  }
  close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(writer, &status, 0), writer);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(byte, 'x');
  EXPECT_GE(calls, 2) << "no read was interrupted: the alarm did not reach the reader";
}

TEST(RepeatInterrupted, AnotherFailureIsGivenBackAtOnceWithItsErrno) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  int calls = 0;
  char byte = 0;
  const ssize_t n = RepeatInterrupted([&] {
    ++calls;
    return read(pipe_fds[0], &byte, 1);  // closed: EBADF
  });
  EXPECT_EQ(n, -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace tambix
