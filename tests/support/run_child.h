// Runs the built program as a child process, as a sysop's shell or script would.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tambix::testing {

struct ChildResult {
  int exit_code = -1;  // -1 when killed by a signal
  int signal = 0;
  std::string output;                           // standard output (the host's screen)
  std::string errors;                           // standard error (the program's own diagnostics)
  std::vector<std::string> Lines() const;       // of output
  std::vector<std::string> ErrorLines() const;  // of errors
};

struct ChildOptions {
  std::string cwd;
  std::map<std::string, std::string> env;  // added to a minimal environment (PATH, HOME, TERM=dumb)
  bool on_pty = false;                     // standard output is a pseudo-terminal
  int pty_columns = 80;                    // the pseudo-terminal's window size
  int pty_rows = 25;
  // On a pseudo-terminal: once the output holds this text, the interrupt key (Ctrl-C) is typed.
  std::string break_after;
  int timeout_seconds = 120;  // then the child is killed (exit_code -1)
  // Not on a pseudo-terminal: standard output opened (write-only) on this file instead of a
  // pipe, or a pipe whose reading end is closed before the program starts (every write fails
  // with EPIPE, as under `| head -1` once head has ended).
  std::string stdout_path;
  bool stdout_unread = false;
  // Descriptors among 0, 1 and 2 that the program starts without (a shell's `<&-`, `>&-`,
  // `2>&-`).
  std::vector<int> closed;
  // Run as the unprivileged user nobody (uid and gid 65534) when the test runs as root, so
  // that file modes are enforced; as the test's own user otherwise.
  bool unprivileged = false;
  // Above 0: the child may hold at most this many open descriptors (RLIMIT_NOFILE).
  int open_files_limit = 0;
  // Above 0: the child's address space is limited to this many KiB (RLIMIT_AS, `ulimit -v`).
  long address_space_kib = 0;
  // When set and the test runs as root: run as this user and group instead (another sysop).
  std::optional<std::pair<uid_t, gid_t>> run_as = std::nullopt;
  // The program to run, when not the built tambix (a test build of it).
  std::string binary = {};
};

// The user the child runs as under these options.
uid_t ChildUid(const ChildOptions& options);

// The built tambix binary.
std::string TambixBinary();

ChildResult RunTambix(const std::vector<std::string>& arguments, const ChildOptions& options);

}  // namespace tambix::testing
