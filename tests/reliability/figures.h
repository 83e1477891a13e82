// Figures for the README's reliability table, written by the tests that earn them.
//
// Each figure is one line appended to the log named by the environment variable
// TAMBIX_RELIABILITY_LOG (default: reliability.log beside the built tambix binary, that is in
// the build folder):
//
//   <section>|<what>|<figure>
//
// section: "loads", "faults" or "fuzz" (other words make sections of their own);
// what:    the load, fault or file, stable from run to run (it is the row's key);
// figure:  what the last run held or tried, in words and numbers.
// No field holds '|' or a line end. tools/reliability_report.py turns the log into the table;
// a later line with the same section and what replaces an earlier one.
//
// Header-only, so that any test folder can include "reliability/figures.h".
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace tambix::testing {

inline std::string ReliabilityLogPath() {
  if (const char* path = std::getenv("TAMBIX_RELIABILITY_LOG"); path != nullptr && *path) {
    return path;
  }
#ifdef TAMBIX_BINARY
  std::string binary = TAMBIX_BINARY;
  return binary.substr(0, binary.rfind('/') + 1) + "reliability.log";
#else
  return "reliability.log";
#endif
}

// Appends one figure. The line goes out in one write to a file opened for appending, so tests
// running at the same time do not mix their lines.
inline void RecordFigure(const std::string& section, const std::string& what,
                         const std::string& figure) {
  auto clean = [](std::string field) {
    for (char& c : field) {
      if (c == '|' || c == '\n' || c == '\r') c = ' ';
    }
    return field;
  };
  const std::string line = clean(section) + "|" + clean(what) + "|" + clean(figure) + "\n";
  const int fd = open(ReliabilityLogPath().c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (fd < 0) return;  // a figure that cannot be kept does not fail the test that earned it
  const ssize_t written = write(fd, line.data(), line.size());
  (void)written;
  close(fd);
}

}  // namespace tambix::testing
