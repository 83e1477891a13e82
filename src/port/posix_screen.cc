// The real backend's screen device: standard output and standard error, whether they are
// terminals, the terminal's columns, and the signals that break the run or resize its window.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <string>

#include "port/dos_codes.h"
#include "port/posix_calls.h"
#include "port/posix_env.h"
#include "port/posix_state.h"

namespace tambix {
namespace {

// The console's break handler, which a signal handler reaches through this.
void (*break_handler)(bool typed) = nullptr;
// The terminal's width as last asked, and whether the window changed size since (at first: yes).
int terminal_width = 0;
volatile std::sig_atomic_t terminal_resized = 1;
volatile std::sig_atomic_t break_signals = 0;

void OnBreakSignal(int signal, siginfo_t* info, void*) {
  break_signals = break_signals + 1;
  if (break_handler != nullptr) {
    break_handler(signal == SIGINT && info != nullptr && info->si_code == SI_KERNEL);
  }
}

void OnResizeSignal(int) { terminal_resized = 1; }

}  // namespace

long BreakSignalsSeen() { return long(break_signals); }

int PosixEnv::TerminalColumns() {
  if (terminal_resized != 0) {
    terminal_resized = 0;
    winsize size = {};
    terminal_width = ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
  }
  return terminal_width;
}

void PosixEnv::CatchSignals(void (*on_break)(bool typed), bool track_width) {
  break_handler = on_break;
  struct sigaction action = {};
  action.sa_sigaction = OnBreakSignal;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
  if (track_width) {
    struct sigaction on_size = {};
    on_size.sa_handler = OnResizeSignal;
    on_size.sa_flags = SA_RESTART;
    sigemptyset(&on_size.sa_mask);
    sigaction(SIGWINCH, &on_size, nullptr);
  }
  std::signal(SIGPIPE, SIG_IGN);
}

bool PosixEnv::StdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

namespace {

// Writes every byte, waiting as long as the output needs; the first errno of a failed write
// is kept in *error, and the rest of the text is dropped (a closed pipe or a full disk must
// never stop the walk).
void WriteAll(int fd, std::string_view bytes, int* error) {
  while (!bytes.empty()) {
    const ssize_t n = RepeatInterrupted([&] { return write(fd, bytes.data(), bytes.size()); });
    if (n <= 0) {
      if (error != nullptr && *error == 0) *error = n < 0 ? errno : EIO;
      return;
    }
    bytes.remove_prefix(size_t(n));
  }
}

// How standard output (and standard error, for what may be left unsaid) is written without
// blocking. Descriptors 1 and 2 are shared with the shell (and with a tee beside the program),
// so O_NONBLOCK is never set on them: that flag belongs to the open file description and would
// change the output for every process that shares it. A pipe or a terminal is opened a second
// time instead, through /proc/self/fd/N, which gives a description of the program's own;
// O_NOCTTY, so that a terminal opened again never becomes the controlling terminal. A socket
// takes MSG_DONTWAIT on the call itself. Any other kind (a plain file, /dev/null) is written as
// it is: poll reports it ready, and it does not wait for a reader. No other device is opened
// again: an open alone can act on a device.
struct NowWriter {
  bool known = false;
  bool socket = false;
  int fd = -1;  // the second description, -1: none (the descriptor itself after poll)
};

void KnowNowWriter(NowWriter& writer, int descriptor) {
  writer.known = true;
  struct stat st;
  if (fstat(descriptor, &st) != 0) return;
  writer.socket = S_ISSOCK(st.st_mode);
  if (S_ISFIFO(st.st_mode) || isatty(descriptor) == 1) {
    const std::string again_name = "/proc/self/fd/" + std::to_string(descriptor);
    writer.fd = open(again_name.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    struct stat again;
    if (writer.fd >= 0 &&
        (fstat(writer.fd, &again) != 0 || again.st_dev != st.st_dev || again.st_ino != st.st_ino)) {
      close(writer.fd);  // not the same output (the name led elsewhere): not used
      writer.fd = -1;
    }
  }
}

NowWriter& StdoutNowWriter() {
  static NowWriter writer;
  if (!writer.known) KnowNowWriter(writer, STDOUT_FILENO);
  return writer;
}

NowWriter& StderrNowWriter() {
  static NowWriter writer;
  if (!writer.known) KnowNowWriter(writer, STDERR_FILENO);
  return writer;
}

}  // namespace

void PosixEnv::WriteStdout(std::string_view bytes) {
  WriteAll(STDOUT_FILENO, bytes, &state_->stdout_error);
}

size_t PosixEnv::WriteStdoutNow(std::string_view bytes) {
  size_t written = 0;
  const NowWriter& writer = StdoutNowWriter();
  while (written < bytes.size()) {
    pollfd ready = {STDOUT_FILENO, POLLOUT, 0};
    if (poll(&ready, 1, 0) != 1) return written;  // it would block (or poll failed): kept back
    if ((ready.revents & POLLOUT) == 0) {         // an error or a hang-up: the write says which
      WriteAll(STDOUT_FILENO, bytes.substr(written), &state_->stdout_error);
      return bytes.size();
    }
    std::string_view rest = bytes.substr(written);
    ssize_t n;
    if (writer.socket) {
      n = send(STDOUT_FILENO, rest.data(), rest.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    } else if (writer.fd >= 0) {
      n = write(writer.fd, rest.data(), rest.size());
    } else {
      // Without a description of its own a pipe or terminal takes at most what poll promised:
      // one pipe buffer's worth is written whole once poll reports room.
      n = write(STDOUT_FILENO, rest.data(), std::min(rest.size(), size_t(PIPE_BUF)));
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return written;
    if (n <= 0) {
      if (state_->stdout_error == 0) state_->stdout_error = n < 0 ? errno : EIO;
      return bytes.size();  // the output refused it: dropped, as a waiting write drops it
    }
    written += size_t(n);
  }
  return written;
}

Status PosixEnv::StdoutWriteError() {
  return state_->stdout_error == 0 ? Status{} : FromWriteErrno(state_->stdout_error);
}

void PosixEnv::WriteStderr(std::string_view bytes) { WriteAll(STDERR_FILENO, bytes, nullptr); }

bool PosixEnv::StderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

// A line is short (a pipe takes up to PIPE_BUF bytes whole or not at all), so it goes out in one
// write or not at all: a terminal that takes only part of it has the rest dropped, never waited
// for.
bool PosixEnv::WriteStderrNow(std::string_view line) {
  pollfd ready = {STDERR_FILENO, POLLOUT, 0};
  if (poll(&ready, 1, 0) != 1 || (ready.revents & POLLOUT) == 0) return false;
  const NowWriter& writer = StderrNowWriter();
  const std::string_view part = line.substr(0, std::min(line.size(), size_t(PIPE_BUF)));
  for (int attempt = 0; attempt < 3; ++attempt) {  // an interrupted write is tried again
    ssize_t n;
    if (writer.socket) {
      n = send(STDERR_FILENO, part.data(), part.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    } else {
      n = write(writer.fd >= 0 ? writer.fd : STDERR_FILENO, part.data(), part.size());
    }
    if (n >= 0) return size_t(n) == line.size();
    if (errno != EINTR) return false;
  }
  return false;
}

bool PosixEnv::StderrOnStdoutTerminal() {
  struct stat out, err;
  if (isatty(STDOUT_FILENO) != 1 || isatty(STDERR_FILENO) != 1) return false;
  if (fstat(STDOUT_FILENO, &out) != 0 || fstat(STDERR_FILENO, &err) != 0) return false;
  return out.st_rdev == err.st_rdev;
}

// /dev/null goes on each closed descriptor from 0 up; open takes the lowest free number, which
// is then the one that is closed. Should /dev/null be missing, the root folder (O_PATH) holds
// the place: reads and writes through it fail, and no host file can take the number.
void FillStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = open("/dev/null", (fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) | O_NOCTTY);
    if (opened < 0) opened = open("/", O_PATH);
    if (opened >= 0 && opened != fd) {  // a lower number was free after all
      dup2(opened, fd);
      close(opened);
    }
  }
}

}  // namespace tambix
