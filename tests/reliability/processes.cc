/*
 * Starts and watches the processes that run beside a test: other nodes that count in the header
 * file under its lock, and a tambix run in the background. OtherNodes forks one child per node,
 * which reports its completed rounds through a pipe when it ends; NodeLoad::Target fixes the
 * headers beforehand, so a test can work out the right counts itself. BackgroundTambix gathers
 * output through ReadSome while the test polls or signals the run, and Finish reaps it. Both
 * destructors kill and reap what still runs.
 */
#include "reliability/processes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <stdexcept>

#include "support/child_lock.h"

namespace tambix::testing {
namespace {

// The count is the first four bytes of the record, lowest byte first.
size_t CounterOffset(const HeaderFileOptions& options, int32_t n) {
  return size_t(HeaderRecordOffset(options, n));
}

void SleepMicroseconds(int microseconds) {
  if (microseconds <= 0) return;
  timespec span{microseconds / 1000000, long(microseconds % 1000000) * 1000};
  // nanosleep leaves the remaining time in span, so an interrupted sleep goes on where it stopped.
  while (nanosleep(&span, &span) != 0 && errno == EINTR) {
  }
}

// The header block's write lock (waiting for it) or its unlock, as another node takes it.
bool HeaderLock(int fd, short type) {
  return RegionLock(fd, LockKind::kPosix, type, 0, 12, type != F_UNLCK) == 0;
}

// One round of an other node; false when a call failed.
bool NodeRound(int fd, const HeaderFileOptions& options, int32_t target, int hold_microseconds) {
  // The lock must come before the read: the whole record is written back, so a copy read earlier
  // could undo another process's change. A round that fails further down returns still holding the
  // lock, which goes when RunNode ends the process.
  if (!HeaderLock(fd, F_WRLCK)) return false;
  Bytes record(options.record_size);
  const off_t at = off_t(HeaderRecordOffset(options, target));
  if (pread(fd, record.data(), record.size(), at) != ssize_t(record.size())) return false;
  uint32_t counter = uint32_t(record[0]) | uint32_t(record[1]) << 8 | uint32_t(record[2]) << 16 |
                     uint32_t(record[3]) << 24;
  ++counter;
  for (int i = 0; i < 4; ++i) record[size_t(i)] = uint8_t(counter >> (8 * i));
  // Sleeping between read and write keeps the lock held while the record on disk is out of date,
  // which gives a process that ignores the lock the most time to collide.
  SleepMicroseconds(hold_microseconds);
  if (pwrite(fd, record.data(), record.size(), at) != ssize_t(record.size())) return false;
  return HeaderLock(fd, F_UNLCK);
}

// The body of an other node's process: reports the rounds it completed, then exits.
[[noreturn]] void RunNode(const std::string& path, const HeaderFileOptions& options, int node,
                          const NodeLoad& load, int report_fd) {
  int completed = 0;
  const int fd = open(path.c_str(), O_RDWR);
  if (fd >= 0) {
    for (; completed < load.rounds; ++completed) {
      // With hold_every 50, the rounds numbered 49, 99, 149 and so on hold the lock longer; 0
      // turns this off.
      const bool hold = load.hold_every > 0 && completed % load.hold_every == load.hold_every - 1;
      if (!NodeRound(fd, options, load.Target(node, completed),
                     hold ? load.hold_microseconds : 0)) {
        break;
      }
      SleepMicroseconds(load.rest_microseconds);
    }
  }
  const int report = completed == load.rounds ? completed : -1;
  // _exit skips the exit handlers and buffered output that the child copied from the test process.
  // One int fits in the pipe, so the write does not wait for Finish to read it.
  _exit(write(report_fd, &report, sizeof report) == sizeof report ? 0 : 1);
}

int Reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// The monotonic clock keeps deadlines right when the system time is changed.
double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

}  // namespace

uint32_t CounterWord(const Bytes& header_file, const HeaderFileOptions& options, int32_t n) {
  const size_t at = CounterOffset(options, n);
  return uint32_t(header_file.at(at)) | uint32_t(header_file.at(at + 1)) << 8 |
         uint32_t(header_file.at(at + 2)) << 16 | uint32_t(header_file.at(at + 3)) << 24;
}

void SetCounterWord(Bytes& header_file, const HeaderFileOptions& options, int32_t n,
                    uint32_t value) {
  const size_t at = CounterOffset(options, n);
  for (size_t i = 0; i < 4; ++i) header_file.at(at + i) = uint8_t(value >> (8 * i));
}

// Depends on its arguments and the load alone, so the test can replay each node's rounds. There
// must be a target list, and no list used may be empty. With two lists, node 2 takes list 0 at
// stride 5; if that has four entries, it visits indexes 2, 3, 0, 1.
int32_t NodeLoad::Target(int node, int round) const {
  // Each node steps through the targets at its own stride, so the nodes meet on some headers
  // and not on others.
  const std::vector<int32_t>& mine = targets[size_t(node) % targets.size()];
  const size_t step = size_t(2 * node + 1);
  return mine[(size_t(node) * 13 + size_t(round) * step) % mine.size()];
}

OtherNodes::OtherNodes(const std::string& header_path, const HeaderFileOptions& options, int count,
                       const NodeLoad& load) {
  for (int node = 0; node < count; ++node) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
      close(report[0]);
      RunNode(header_path, options, node, load, report[1]);
    }
    // Closed before the next fork, so no later node inherits it and Finish reads end of file from
    // a node that died without reporting.
    close(report[1]);
    nodes_.push_back({pid, report[0]});
  }
}

OtherNodes::~OtherNodes() {
  for (Node& node : nodes_) {
    if (node.pid > 0 && !node.reaped) {
      kill(node.pid, SIGKILL);
      Reap(node.pid);
    }
    if (node.report_fd >= 0) close(node.report_fd);
  }
}

bool OtherNodes::AnyRunning() {
  bool running = false;
  for (Node& node : nodes_) {
    if (node.pid <= 0 || node.reaped) continue;
    // An exit status can be collected only once, so it is kept in the node for Finish.
    if (waitpid(node.pid, &node.status, WNOHANG) == node.pid) {
      node.reaped = true;
    } else {
      running = true;
    }
  }
  return running;
}

std::vector<int> OtherNodes::Finish() {
  std::vector<int> rounds;
  for (Node& node : nodes_) {
    // Waiting first is fine, as the report stays in the pipe after its writer has ended.
    const int status = node.reaped ? node.status : Reap(node.pid);
    node.pid = -1;
    int report = -1;
    const bool reported = read(node.report_fd, &report, sizeof report) == sizeof report;
    rounds.push_back(reported && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? report : -1);
    close(node.report_fd);
    node.report_fd = -1;
  }
  return rounds;
}

BackgroundTambix::BackgroundTambix(const std::vector<std::string>& arguments,
                                   const std::string& cwd) {
  const std::string binary = TambixBinary();
  std::vector<std::string> words{binary};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // These pointers lead into words, which must not change until execve. Everything is built before
  // the fork, so the child allocates nothing.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::string path = "PATH=/usr/bin:/bin", home = "HOME=/tmp", term = "TERM=dumb";
  char* envp[] = {path.data(), home.data(), term.data(), nullptr};
  int out[2], err[2];  // standard error apart: its few lines come at the very end
  // dup2 clears the close-on-exec flag on its copies, so only descriptors 0 to 2 of the child keep
  // the pipes open.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    const int null_in = open("/dev/null", O_RDONLY);
    if (null_in < 0 || dup2(null_in, 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0 ||
        chdir(cwd.c_str()) != 0) {
      _exit(126);
    }
    // Nothing else of the test's goes along: a pipe end kept open here would keep a lock
    // holder waiting for its release.
    if (close_range(3, ~0u, 0) != 0) {
      for (int fd = 3; fd < 1024; ++fd) close(fd);
    }
    execve(binary.c_str(), argv.data(), envp);
    _exit(127);
  }
  // While the parent held a write end, reading would never come to an end of file.
  close(out[1]);
  close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
}

BackgroundTambix::~BackgroundTambix() {
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    Reap(pid_);
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

bool BackgroundTambix::Running() {
  if (reaped_) return false;
  if (waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
  return !reaped_;
}

void BackgroundTambix::Signal(int signal) {
  // Once reaped, the process number may belong to another process, so no signal is sent.
  if (!reaped_) kill(pid_, signal);
}

// Returns false only at the end of the output; a wait that runs out returns true, so callers must
// check their own deadline.
bool BackgroundTambix::ReadSome(int wait_ms) {
  if (output_ended_) return false;
  pollfd p{out_fd_, POLLIN, 0};
  const int r = poll(&p, 1, wait_ms);
  if (r <= 0) return true;  // nothing yet (or interrupted): not the end
  char buffer[4096];
  const ssize_t n = read(out_fd_, buffer, sizeof buffer);
  if (n > 0) {
    output_.append(buffer, size_t(n));
  } else if (!(n < 0 && errno == EINTR)) {
    output_ended_ = true;
  }
  return !output_ended_;
}

bool BackgroundTambix::WaitForOutput(const std::string& text, int timeout_seconds) {
  const double deadline = Now() + timeout_seconds;
  // The search covers all output so far, so text split between two reads is found, and Finish
  // still returns it.
  while (output_.find(text) == std::string::npos) {
    const int wait_ms = int((deadline - Now()) * 1000);
    if (wait_ms <= 0 || !ReadSome(wait_ms)) return output_.find(text) != std::string::npos;
  }
  return true;
}

// Reads to the end before reaping, as a child facing a full pipe would never exit. A run past its
// deadline is killed and shows SIGKILL as its signal.
ChildResult BackgroundTambix::Finish(int timeout_seconds) {
  const double deadline = Now() + timeout_seconds;
  for (;;) {
    const int wait_ms = int((deadline - Now()) * 1000);
    if (wait_ms <= 0) {
      Signal(SIGKILL);
      break;
    }
    if (!ReadSome(wait_ms)) break;
  }
  // Running may already have reaped the child and stored its status.
  if (!reaped_) {
    status_ = Reap(pid_);
    reaped_ = true;
  }
  ChildResult result;
  result.output = output_;
  if (WIFEXITED(status_)) {  // the child has ended: its standard error is all there
    char buffer[4096];
    ssize_t n;
    while ((n = read(err_fd_, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) result.errors.append(buffer, size_t(n));
    }
  }
  if (WIFEXITED(status_)) {
    result.exit_code = WEXITSTATUS(status_);
  } else if (WIFSIGNALED(status_)) {
    result.signal = WTERMSIG(status_);
  }
  return result;
}

uint32_t TestSeed() {
  // An empty variable counts as unset, and a random seed is drawn.
  if (const char* text = std::getenv("TAMBIX_RELIABILITY_SEED"); text != nullptr && *text) {
    return uint32_t(std::strtoul(text, nullptr, 10));
  }
  return std::random_device{}();
}

}  // namespace tambix::testing
