// The options before the mode, read from the raw arguments into the run's Request.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "frontend/request.h"

namespace tambix {

// What the options read, beyond the request itself.
struct OptionsRead {
  size_t end = 0;                // index of the first argument after the options
  bool any = false;              // at least one option was given
  bool ended_by_dashes = false;  // "--" ended them
  bool list = false;             // --list
  bool report = false;           // --report
  bool all = false;              // --all
  bool json = false;             // --json
};

// The options at the front of the arguments into request (-h and -V answered at once). An
// unknown option, or one without its argument, is refused (RefuseCommandLine).
OptionsRead ReadOptions(const std::vector<std::string>& arguments, Request& request);

// A word after the mode that is spelled as one of tambix's options was meant as one (a cron line
// "tambix P JOHN DOE --no-wait"): refused with the syntax screen and 64, unless "--" said that
// every word after it is the name. The line shows the command with the option before the mode.
void RefuseOptionsAfterMode(const OptionsRead& read, const Request& request,
                            const std::vector<std::string>& words);

// The command line cannot run: one line naming what is wrong, the syntax screen, exit code 64.
// Nothing of the host has been looked at yet.
[[noreturn]] void RefuseCommandLine(const std::string& what, const std::string& reason);

}  // namespace tambix
