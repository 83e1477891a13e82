// The lines of what a run wrote, for tests that read a screen or standard error line by line.
#pragma once

#include <string>
#include <vector>

namespace tambix::testing {

// The text split at each '\n' (not kept); a last line without one counts as a line too.
inline std::vector<std::string> TextLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

}  // namespace tambix::testing
