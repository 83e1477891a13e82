// Runs the built program as a child process, as a sysop's shell or script would.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace tambix::testing {

struct ChildResult {
  int exit_code = -1;  // -1 when killed by a signal
  int signal = 0;
  std::string output;  // standard output and standard error, interleaved as written
  std::vector<std::string> Lines() const;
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
};

// The built tambix binary.
std::string TambixBinary();

ChildResult RunTambix(const std::vector<std::string>& arguments, const ChildOptions& options);

}  // namespace tambix::testing
