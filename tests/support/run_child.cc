#include "support/run_child.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "support/text_lines.h"

namespace tambix::testing {
namespace {

// The unprivileged user (and group) nobody.
constexpr id_t kNobody = 65534;

// The map lets an entry in options.env replace a default of the same name. Nothing is inherited
// from the test's own environment.
std::vector<std::string> BuildEnvironment(const ChildOptions& options) {
  std::map<std::string, std::string> env = {
      {"PATH", "/usr/bin:/bin"}, {"HOME", "/tmp"}, {"TERM", options.on_pty ? "xterm" : "dumb"}};
  for (const auto& [key, value] : options.env) env[key] = value;
  std::vector<std::string> out;
  for (const auto& [key, value] : env) out.push_back(key + "=" + value);
  return out;
}

[[noreturn]] void ExecChild(const std::string& binary, const std::vector<std::string>& arguments,
                            const ChildOptions& options) {
  if (const uid_t uid = ChildUid(options); uid != geteuid()) {
    const gid_t gid = options.run_as && geteuid() == 0 ? options.run_as->second : kNobody;
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(125);
  }
  if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
  if (options.open_files_limit > 0) {
    const rlimit limit = {rlim_t(options.open_files_limit), rlim_t(options.open_files_limit)};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(124);
  }
  if (options.address_space_kib > 0) {
    const rlimit limit = {rlim_t(options.address_space_kib) * 1024,
                          rlim_t(options.address_space_kib) * 1024};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(124);
  }
  if (!options.stdout_path.empty()) {
    const int out = open(options.stdout_path.c_str(), O_WRONLY);
    if (out < 0 || dup2(out, 1) != 1) _exit(126);
  }
  // Keep none of the test's descriptors (a lock holder's pipe would outlive its holder).
  for (int fd = 3; fd < 1024; ++fd) close(fd);
  for (int fd : options.closed) close(fd);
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
// deadline passes. Once the output holds break_after (when given), Ctrl-C is typed on out_fd, a
// pty's master.
bool Drain(int out_fd, std::string& out, int err_fd, std::string& err, double deadline,
           const std::string& break_after = {}) {
  // With no text to wait for, the key counts as typed from the start.
  bool typed = break_after.empty();
  char buffer[4096];
  pollfd p[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* into[2] = {&out, &err};
  while (p[0].fd >= 0 || p[1].fd >= 0) {
    // Recomputed each round, so steady output can't extend the deadline. The cast truncates: 0.4
    // ms left becomes 0 and counts as timed out.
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
        // Searches all output so far, so a text split across two reads is still found.
        if (i == 0 && !typed && out.find(break_after) != std::string::npos) {
          typed = write(out_fd, "\x03", 1) == 1;
        }
      } else if (!(n < 0 && errno == EINTR)) {
        p[i].fd = -1;  // closed; poll ignores negative descriptors
      }
    }
  }
  return true;
}

// The lines of a run's output, a pseudo-terminal's "\r\n" ends taken as line ends.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines = TextLines(text);
  for (std::string& line : lines) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }
  return lines;
}

}  // namespace

std::vector<std::string> ChildResult::Lines() const { return SplitLines(output); }

std::vector<std::string> ChildResult::ErrorLines() const { return SplitLines(errors); }

// run_as wins over unprivileged, and both matter only to root: with run_as {1000, 1000} root gets
// 1000, while any other user keeps its own id.
uid_t ChildUid(const ChildOptions& options) {
  if (options.run_as && geteuid() == 0) return options.run_as->first;
  return options.unprivileged && geteuid() == 0 ? kNobody : geteuid();
}

std::string TambixBinary() { return TAMBIX_BINARY; }

ChildResult RunTambix(const std::vector<std::string>& arguments, const ChildOptions& options) {
  const std::string binary = options.binary.empty() ? TambixBinary() : options.binary;
  int out_fd = -1;
  int errs[2];  // standard error always has a pipe of its own
  if (pipe(errs) != 0) throw std::runtime_error("pipe");
  pid_t pid;
  if (options.on_pty) {
    winsize size{uint16_t(options.pty_rows), uint16_t(options.pty_columns), 0, 0};
    pid = forkpty(&out_fd, nullptr, nullptr, &size);
    if (pid == 0) {
      dup2(errs[1], 2);
      ExecChild(binary, arguments, options);
    }
  } else {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    if (options.stdout_unread) {
      // Closed before the fork, so that no process ever holds the reading end: the program's
      // first write already meets a pipe without a reader.
      close(fds[0]);
      fds[0] = -1;
    }
    pid = fork();
    if (pid == 0) {
      const int null_in = open("/dev/null", O_RDONLY);
      dup2(null_in, 0);
      dup2(fds[1], 1);
      dup2(errs[1], 2);
      if (fds[0] >= 0) close(fds[0]);
      close(fds[1]);
      ExecChild(binary, arguments, options);
    }
    close(fds[1]);
    out_fd = fds[0];
  }
  close(errs[1]);
  if (pid < 0) throw std::runtime_error("fork");
  ChildResult result;
  const bool drained =
      Drain(out_fd, result.output, errs[0], result.errors, Now() + options.timeout_seconds,
            options.on_pty ? options.break_after : std::string());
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

}  // namespace tambix::testing
