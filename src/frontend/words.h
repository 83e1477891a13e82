// The words of a command line, as the host splits them.
#pragma once

#include <string>
#include <vector>

namespace tambix {

// The words of a command line: runs of characters between separators, where every character
// of code 32 or less separates; quotes mean nothing. The arguments are taken as one line.
std::vector<std::string> CommandWords(const std::vector<std::string>& arguments);

}  // namespace tambix
