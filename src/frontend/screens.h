// The banner, the syntax screen, the help and the version, and the host's text colour they and
// every other screen of the run are written in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tambix {

extern uint8_t NormalColor;  // the host's text colour (CONFIG.QV2), or light grey without it

// Ends the run with 74 when standard output has refused a write (what: "the list", "the help").
void EndIfOutputLost(const std::string& what);
void ShowBanner();
// The syntax screen; closes the message base and ends with the exit code (0 when asked for).
[[noreturn]] void ShowSyntax(int exit_code);
// -h, --help: the syntax screen, then the usage, the options' lines, the environment and the
// exit codes; ends with exit code 0.
[[noreturn]] void ShowHelp(const std::vector<std::string>& option_lines);
[[noreturn]] void ShowVersion();  // the program's name and version; ends with exit code 0

}  // namespace tambix
