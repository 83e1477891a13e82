// The options before the mode, read from the raw arguments by one table: each option's short
// and long spelling, whether it takes a value, the modes it goes with and its help line. The
// reader, the check for an option after the mode, the check that the options go together and
// --help all read that table.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tambix {

// The modes an option goes with, as a set of bits.
enum OptionModes : unsigned {
  kWithWalk = 1,     // P and U (a typed mode word)
  kWithList = 2,     // --list
  kWithReport = 4,   // --report
  kWithRestore = 8,  // --restore
  kWithEveryMode = 15,
};

// What the options say, as typed: the Request is made from it.
struct OptionsRead {
  size_t end = 0;                // index of the first argument after the options
  bool any = false;              // at least one option was given
  bool ended_by_dashes = false;  // "--" ended them
  bool dry_run = false;          // -n, --dry-run
  bool list = false;             // -l, --list
  bool report = false;           // --report
  bool all = false;              // --all
  bool json = false;             // --json
  bool verbose = false;          // -v, --verbose
  bool quiet = false;            // -q, --quiet
  bool no_wait = false;          // --no-wait
  bool yes = false;              // --yes
  bool no_clear = false;         // --no-clear
  std::string restore = {};      // --restore FILE
  std::string from = {};         // --from FILE
  std::string output = {};       // -o FILE, --output FILE
  std::string directory = {};    // -C DIR, every -C taken from the folder the one before named
  std::string data_path = {};    // --data-path DIR

  // The mode the options choose: one of kWithList, kWithReport, kWithRestore, else kWithWalk.
  OptionModes Mode() const;
};

// The options at the front of the arguments (-h and -V answered at once). An unknown option,
// one without its argument, or one given twice that a run takes once: refused
// (RefuseCommandLine).
OptionsRead ReadOptions(const std::vector<std::string>& arguments);

// Options that do not go together: two modes (--list, --report, --restore), two sources of
// members, or an option with a mode it does not go with. Refused (RefuseCommandLine).
void CheckOptionsGoTogether(const OptionsRead& read);

// A word after the mode that is spelled as one of tambix's options was meant as one (a cron line
// "tambix P JOHN DOE --no-wait"): refused with the syntax screen and 64, unless "--" said that
// every word after it is the name. The line shows the command with the option before the mode.
void RefuseOptionsAfterMode(const OptionsRead& read, const std::vector<std::string>& words);

// The help's lines for the options, from the table, in its order.
std::vector<std::string> OptionHelpLines();

// The command line cannot run: one line naming what is wrong, the syntax screen, exit code 64.
// Nothing of the host has been looked at yet.
[[noreturn]] void RefuseCommandLine(const std::string& what, const std::string& reason);

}  // namespace tambix
