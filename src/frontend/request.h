// The run as a value: what the command line asks for, read once from the raw arguments before
// any host file is looked at, and handed to every part of the run that needs it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "frontend/words.h"
#include "text/host_text.h"

namespace tambix {

enum class RunMode : uint8_t {
  kNone,       // no mode the host knows: the syntax screen, once the host is loaded
  kProtect,    // P
  kUnprotect,  // U
  kList,       // -l, --list: the chains read under the lock, listed for scripts
  kRestore,    // --restore FILE: a list given back
  kReport,     // --report: one line per member, messages and protected ones
};

// What --list and --report write.
enum class OutputFormat : uint8_t {
  kTsv,   // the tab-separated list and report (the list is the undo format)
  kJson,  // --json: one JSON document
};

// Where the members of a run come from.
enum class MemberSource : uint8_t {
  kTyped,  // the words after the mode: one name
  kFile,   // --from FILE: one name a line
  kAll,    // --all: every member of the member file, in the member tree's order
};

struct Request {
  RunMode mode = RunMode::kNone;
  std::string mode_word = {};  // the first word, upper-cased, at most 255 bytes (none: --list)
  MemberSource source = MemberSource::kTyped;
  // The typed member, as the host's files hold the name (code page, upper case, at most 255
  // bytes), also when empty (the host searches for it); none when the members come from --from
  // or --all, whose names the run reads when it gets to them (NamesFromFile, EveryMember).
  std::vector<std::string> names = {};
  HostCodePage code_page = {};  // TAMBIX_CODEPAGE, taken once as the command line is read
  std::string from = {};        // --from FILE, "-" for standard input
  bool dry_run = false;         // -n, --dry-run: the run as the mode would do it, writing no file
  bool verbose = false;         // -v, --verbose: summaries on standard error after each member
  bool no_wait = false;         // --no-wait: the lock is tried once
  bool quiet = false;           // -q, --quiet: nothing on standard output for P, U and a restore
  bool yes = false;             // --yes: P or U of every member (--all) is meant
  // --no-clear, or TAMBIX_NO_CLEAR set and not empty: the screen is not cleared as the walk
  // begins (on a terminal; it never is elsewhere).
  bool no_clear = false;
  OutputFormat format = OutputFormat::kTsv;
  std::string restore = {};    // --restore FILE: a list made by --list, given back
  std::string directory = {};  // -C DIR: the run as if started in DIR
  std::string data_path = {};  // --data-path DIR: the host's data files are in DIR
  std::string output = {};     // -o FILE, --output FILE: the list or report into FILE, whole

  // Whether the run names its members other than by the words typed (the many-member runs,
  // which end with a total).
  bool Many() const { return source != MemberSource::kTyped; }
  // Whether the run's output is the list or the report, which standard output then holds alone
  // and no file is written for.
  bool Output() const { return mode == RunMode::kList || mode == RunMode::kReport; }
};

// The whole command line, before any host file is looked at: the options at its front (-h and
// -V answered at once), then the mode and the name from the arguments after them. An unknown
// option, one without its argument, options that do not go together, or options without a
// mode they can run with: one line on standard error, the syntax screen, exit code 64.
Request ReadArguments(const std::vector<std::string>& arguments);

// -C: the run goes on in the folder the request names (nothing when none); a folder that
// cannot be entered ends the run with exit code 66.
void EnterRunFolder(const Request& request);

// A loop over input lines acts on a pending break at least this often.
inline constexpr size_t kBreakLines = 4096;

}  // namespace tambix
