/*
 * Starts the built program as a child process and gathers its two output streams and how it ended.
 * RunTambix forks, ExecChild prepares the child's identity, folder and environment, and Drain
 * reads both streams in the parent until they close or time runs out; then the child is reaped.
 * LockHolder forks another kind of child, which keeps a file region locked until a pipe is closed.
 */
#include "e2e/run_child.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace tambix::testing {
namespace {

std::vector<std::string> BuildEnvironment(const ChildOptions& options) {
  std::map<std::string, std::string> env = {
      {"PATH", "/usr/bin:/bin"}, {"HOME", "/tmp"}, {"TERM", options.on_pty ? "xterm" : "dumb"}};
  // Entries from the options replace defaults of the same key; nothing of the test's own
  // environment is passed on.
  for (const auto& [key, value] : options.env) env[key] = value;
  std::vector<std::string> out;
  for (const auto& [key, value] : env) out.push_back(key + "=" + value);
  return out;
}

[[noreturn]] void ExecChild(const std::string& binary, const std::vector<std::string>& arguments,
                            const ChildOptions& options) {
  if (options.unprivileged && geteuid() == 0) {
    constexpr id_t kNobody = 65534;
    // setuid comes last, since the group calls need the rights it gives up; chdir and execve then
    // run with the reduced rights. Exit codes 125, 126 and 127 tell a failure here, in chdir and
    // in execve apart.
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(125);
  }
  if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
  // Keep none of the test's descriptors (a lock holder's pipe would outlive its holder).
  for (int fd = 3; fd < 1024; ++fd) close(fd);
  std::vector<std::string> env = BuildEnvironment(options);
  std::vector<char*> argv{const_cast<char*>(binary.c_str())};
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  execve(binary.c_str(), argv.data(), envp.data());
  _exit(127);
}

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Reads everything from both descriptors until each closes (EOF, or EIO on a pty) or the
// deadline passes.
bool Drain(int out_fd, std::string& out, int err_fd, std::string& err, double deadline) {
  char buffer[4096];
  pollfd p[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* into[2] = {&out, &err};
  while (p[0].fd >= 0 || p[1].fd >= 0) {
    // Cut to whole milliseconds: 0.0004 s left gives 0 and counts as timed out. What was read so
    // far stays in the strings.
    const int wait_ms = int((deadline - Now()) * 1000);
    if (wait_ms <= 0) return false;
    const int r = poll(p, 2, wait_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    for (int i = 0; i < 2; ++i) {
      if (p[i].fd < 0 || p[i].revents == 0) continue;
      const ssize_t n = read(p[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        into[i]->append(buffer, size_t(n));
      } else if (!(n < 0 && errno == EINTR)) {
        p[i].fd = -1;  // closed; poll ignores negative descriptors
      }
    }
  }
  return true;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // "a\r\nb\n" gives "a" and "b": a final line end adds no empty line, and an empty text gives
  // none.
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

}  // namespace

std::vector<std::string> ChildResult::Lines() const { return SplitLines(output); }

std::vector<std::string> ChildResult::ErrorLines() const { return SplitLines(errors); }

// Has to use the same condition and number as the switch of user in ExecChild.
uid_t ChildUid(const ChildOptions& options) {
  return options.unprivileged && geteuid() == 0 ? 65534 : geteuid();
}

std::string TambixBinary() { return TAMBIX_BINARY; }

ChildResult RunTambix(const std::vector<std::string>& arguments, const ChildOptions& options) {
  const std::string binary = TambixBinary();
  int out_fd = -1;
  int errs[2];  // standard error always has a pipe of its own
  if (pipe(errs) != 0) throw std::runtime_error("pipe");
  pid_t pid;
  if (options.on_pty) {
    winsize size{25, 80, 0, 0};
    pid = forkpty(&out_fd, nullptr, nullptr, &size);
    if (pid == 0) {
      // forkpty put all three standard streams on the terminal; this moves standard error to its
      // pipe.
      dup2(errs[1], 2);
      ExecChild(binary, arguments, options);
    }
  } else {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    pid = fork();
    if (pid == 0) {
      const int null_in = open("/dev/null", O_RDONLY);
      dup2(null_in, 0);
      dup2(fds[1], 1);
      dup2(errs[1], 2);
      close(fds[0]);
      close(fds[1]);
      ExecChild(binary, arguments, options);
    }
    close(fds[1]);
    out_fd = fds[0];
  }
  // While the parent kept this write end open, Drain would never see standard error end.
  close(errs[1]);
  if (pid < 0) throw std::runtime_error("fork");
  ChildResult result;
  const bool drained =
      Drain(out_fd, result.output, errs[0], result.errors, Now() + options.timeout_seconds);
  // A child still running would block the waitpid below.
  if (!drained) kill(pid, SIGKILL);
  close(out_fd);
  close(errs[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

LockHolder::LockHolder(const std::string& path, long start, long length) {
  int ready[2], release[2];
  if (pipe(ready) != 0 || pipe(release) != 0) throw std::runtime_error("pipe");
  pid_ = fork();
  if (pid_ == 0) {
    close(ready[0]);
    // With its own copy of the write end open, the child's read would never see the parent close
    // the pipe.
    close(release[1]);
    const int fd = open(path.c_str(), O_RDWR);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    // F_SETLKW waits for a conflicting lock, so the constructor blocks until the region is free.
    const char ok = (fd >= 0 && fcntl(fd, F_SETLKW, &lock) == 0) ? 'y' : 'n';
    if (write(ready[1], &ok, 1) != 1) _exit(1);
    char c;
    while (read(release[0], &c, 1) < 0 && errno == EINTR) {
    }
    _exit(0);
  }
  close(ready[1]);
  close(release[0]);
  release_fd_ = release[1];
  char ok = 'n';
  // If the child dies before it answers, read returns 0 here, because the parent has closed its
  // own write end.
  if (read(ready[0], &ok, 1) != 1 || ok != 'y') {
    close(ready[0]);
    Release();
    throw std::runtime_error("the lock holder could not take its lock on " + path);
  }
  close(ready[0]);
}

LockHolder::~LockHolder() { Release(); }

// Closing the pipe ends the child's read, and its exit drops the lock. Waiting for that exit means
// the lock is gone on return; pid_ = -1 makes a second call, such as the destructor's, do nothing.
void LockHolder::Release() {
  if (pid_ <= 0) return;
  close(release_fd_);
  int status;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

}  // namespace tambix::testing
