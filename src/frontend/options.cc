// The options before the mode, read from the raw arguments by one table.
#include "frontend/options.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/common.h"
#include "frontend/frontend.h"
#include "frontend/screens.h"
#include "frontend/words.h"
#include "program/diagnosis.h"

namespace tambix {

namespace {

constexpr std::string_view kRemedy = "tambix --help lists the options; nothing was changed";

// What an option takes.
enum class Takes : uint8_t {
  kNothing,    // a flag
  kFile,       // a file: the rest of the word (-oFILE, --output=FILE) or the next argument
  kFolder,     // a folder, as a file is given; every one is taken from the one before it
  kOneFolder,  // a folder, taken once
  kHelp,       // answered at once: the help
  kVersion,    // answered at once: the version
};

struct Option {
  char short_name = '\0';           // '\0': none
  std::string_view long_name = {};  // with its dashes; empty: none
  Takes takes = Takes::kNothing;
  unsigned modes = kWithEveryMode;            // the modes it goes with
  bool OptionsRead::*flag = nullptr;          // a flag's field
  std::string OptionsRead::*value = nullptr;  // a file's or a folder's field
  std::string_view once = {};  // why a run takes its value once; empty: it may come again
  std::string_view help = {};  // its help; a '\n' begins the help's next line
};

constexpr unsigned kWithOutput = kWithList | kWithReport;

// In the help's order.
constexpr Option kOptions[] = {
    {.short_name = 'n',
     .long_name = "--dry-run",
     .modes = kWithWalk | kWithRestore,
     .flag = &OptionsRead::dry_run,
     .help = "the run as the mode would do it, writing no file"},
    {.short_name = 'l',
     .long_name = "--list",
     .flag = &OptionsRead::list,
     .help = "list the chain's Protected bytes, for --restore"},
    {.short_name = 'o',
     .long_name = "--output",
     .takes = Takes::kFile,
     .modes = kWithOutput,
     .value = &OptionsRead::output,
     .once = "a list goes to one file",
     .help = "the list or the report into FILE, replaced only when\nwhole"},
    {.long_name = "--restore",
     .takes = Takes::kFile,
     .value = &OptionsRead::restore,
     .once = "a run gives back one list",
     .help = "give the chain the bytes a --list made back (- reads\nstandard input)"},
    {.long_name = "--report",
     .flag = &OptionsRead::report,
     .help = "each member's messages and protected ones"},
    {.long_name = "--from",
     .takes = Takes::kFile,
     .modes = kWithWalk | kWithOutput,
     .value = &OptionsRead::from,
     .once = "a run takes its names from one file",
     .help = "the members named in FILE, one a line (- stdin)"},
    {.long_name = "--all",
     .modes = kWithWalk | kWithOutput,
     .flag = &OptionsRead::all,
     .help = "every member; P or U then need --yes as well"},
    {.long_name = "--yes",
     .flag = &OptionsRead::yes,
     .help = "P or U of every member (--all) is meant"},
    {.long_name = "--json",
     .modes = kWithOutput,
     .flag = &OptionsRead::json,
     .help = "the list or the report as JSON"},
    {.short_name = 'v',
     .long_name = "--verbose",
     .flag = &OptionsRead::verbose,
     .help = "a summary on standard error after each member"},
    {.short_name = 'q',
     .long_name = "--quiet",
     .flag = &OptionsRead::quiet,
     .help = "nothing on standard output for P, U, --restore"},
    {.long_name = "--no-wait",
     .flag = &OptionsRead::no_wait,
     .help = "try the lock once; a busy host ends with 75"},
    {.long_name = "--no-clear",
     .flag = &OptionsRead::no_clear,
     .help = "leave the terminal's screen as it is (or set\nTAMBIX_NO_CLEAR=1)"},
    {.long_name = "--data-path",
     .takes = Takes::kOneFolder,
     .value = &OptionsRead::data_path,
     .once = "a run works on one host's data",
     .help = "the host's data files are in DIR, not where\nCONFIG.QV2 says (a copied host)"},
    {.short_name = 'C',
     .takes = Takes::kFolder,
     .value = &OptionsRead::directory,
     .help = "run as if started in DIR"},
    {.short_name = 'h', .long_name = "--help", .takes = Takes::kHelp, .help = "this screen"},
    {.short_name = 'V', .long_name = "--version", .takes = Takes::kVersion, .help = "the version"},
};

// The words for an option given with a mode it does not go with, in the order they are checked.
struct ModeRefusal {
  std::string_view option;  // its long name, or its short one where it has no long one
  unsigned modes;           // the modes these words are for
  std::string_view what;
  std::string_view reason;
};

constexpr ModeRefusal kModeRefusals[] = {
    {"--output", kWithWalk | kWithRestore, "-o without --list or --report",
     "-o names the file the list or the report is written to"},
    {"--dry-run", kWithList, "--dry-run with --list",
     "a dry run previews P, U or a restore, and --list writes no file anyway"},
    {"--dry-run", kWithReport, "--dry-run with --report", "--report writes no file anyway"},
    {"--json", kWithWalk | kWithRestore, "--json without --list or --report",
     "JSON is a way to write a list or a report"},
    {"--all", kWithRestore, "--restore with --all", "the list names its members"},
    {"--from", kWithRestore, "--restore with --from", "the list names its members"},
};

const Option* ByLongName(std::string_view name) {
  const auto* found = std::ranges::find(kOptions, name, &Option::long_name);
  return found == std::end(kOptions) || name.empty() ? nullptr : found;
}

const Option* ByShortName(char name) {
  const auto* found = std::ranges::find(kOptions, name, &Option::short_name);
  return found == std::end(kOptions) || name == '\0' ? nullptr : found;
}

// How an option is named in a refusal: its short spelling where it has one (-o, -C).
std::string Named(const Option& option) {
  return option.short_name != '\0' ? std::string("-") + option.short_name
                                   : std::string(option.long_name);
}

bool TakesValue(const Option& option) {
  return option.takes == Takes::kFile || option.takes == Takes::kFolder ||
         option.takes == Takes::kOneFolder;
}

// An argument that holds no word (empty, or only blanks and control characters) is none of
// the words of the command line, so it neither is an option nor ends them.
bool HoldsNoWord(const std::string& argument) { return CommandWords({argument}).empty(); }

class OptionReader {
 public:
  explicit OptionReader(const std::vector<std::string>& arguments) : arguments_(arguments) {}

  OptionsRead Read() {
    while (next_ < arguments_.size()) {
      const std::string& argument = arguments_[next_];
      if (HoldsNoWord(argument)) {
        ++next_;
        continue;
      }
      if (argument == "--") {
        ++next_;
        read_.ended_by_dashes = true;
        break;
      }
      // A lone "-" is no option; like every other word it begins the mode.
      if (argument.size() < 2 || argument[0] != '-') break;
      ++next_;
      read_.any = true;
      if (argument[1] == '-') {
        LongOption(argument);
      } else {
        ShortOptions(argument);
      }
    }
    read_.end = next_;
    return read_;
  }

 private:
  // --name or --name=value.
  void LongOption(const std::string& argument) {
    const size_t equals = argument.find('=');
    const std::string name = argument.substr(0, equals);
    const Option* option = ByLongName(name);
    if (option == nullptr) {
      RefuseCommandLine("unknown option \"" + name + "\"", "it is none of tambix's options");
    }
    if (TakesValue(*option)) {
      Take(*option, equals != std::string::npos ? argument.substr(equals + 1) : NextValue(name));
      return;
    }
    if (equals != std::string::npos) {
      RefuseCommandLine("option " + name + " takes no value", "\"" + argument + "\" gives one");
    }
    Take(*option, {});
  }

  // A cluster of one-letter options (-nv); one that takes a value takes the rest of the
  // cluster (-Cdir) or the next argument.
  void ShortOptions(const std::string& argument) {
    for (size_t k = 1; k < argument.size(); ++k) {
      const Option* option = ByShortName(argument[k]);
      const std::string spelled{'-', argument[k]};
      if (option == nullptr) {
        RefuseCommandLine("unknown option \"" + spelled + "\"", "it is none of tambix's options");
      }
      if (TakesValue(*option)) {
        Take(*option, k + 1 < argument.size() ? argument.substr(k + 1) : NextValue(spelled));
        return;
      }
      Take(*option, {});
    }
  }

  void Take(const Option& option, const std::string& value) {
    switch (option.takes) {
      case Takes::kHelp:
        ShowHelp(OptionHelpLines());
      case Takes::kVersion:
        ShowVersion();
      case Takes::kNothing:
        read_.*option.flag = true;
        return;
      case Takes::kFile:
      case Takes::kOneFolder:
        return TakeFile(option, value);
      case Takes::kFolder:
        return TakeFolder(option, value);
    }
  }

  void TakeFile(const Option& option, const std::string& value) {
    if (value.empty())
      RefuseCommandLine("option " + Named(option) + " needs a file", "its name is empty");
    std::string& field = read_.*option.value;
    if (!field.empty()) RefuseCommandLine(Named(option) + " given twice", std::string(option.once));
    field = value;
  }

  // Every -C is taken from the folder the one before it named, as with git -C and make -C.
  void TakeFolder(const Option& option, const std::string& folder) {
    if (folder.empty()) {
      RefuseCommandLine("option " + Named(option) + " needs a folder", "its name is empty");
    }
    std::string& field = read_.*option.value;
    if (field.empty() || folder[0] == '/') {
      field = folder;
    } else {
      field += "/" + folder;
    }
  }

  // The argument after an option that takes one, taken whole: blanks and a leading '-' stay.
  std::string NextValue(const std::string& spelled) {
    if (next_ >= arguments_.size()) {
      const Option* option = spelled[1] == '-' ? ByLongName(spelled) : ByShortName(spelled[1]);
      const bool folder = option != nullptr && option->takes != Takes::kFile;
      RefuseCommandLine("option " + spelled + " needs " + (folder ? "a folder" : "a file"),
                        "none follows it");
    }
    return arguments_[next_++];
  }

  const std::vector<std::string>& arguments_;
  OptionsRead read_;
  size_t next_ = 0;
};

// The option a word is spelled as, with whether the next word is its value: a long one (with
// or without its "=value"), or one-letter options grouped (-nv, -Cdir, -o FILE).
struct Spelled {
  bool option = false;
  bool takes_next = false;
};

Spelled SpelledAs(const std::string& word) {
  if (word.size() < 2 || word[0] != '-') return {};
  if (word[1] == '-') {
    const size_t equals = word.find('=');
    const Option* option = ByLongName(std::string_view(word).substr(0, equals));
    if (option == nullptr) return {};
    return {.option = true, .takes_next = TakesValue(*option) && equals == std::string::npos};
  }
  for (size_t k = 1; k < word.size(); ++k) {
    const Option* option = ByShortName(word[k]);
    if (option == nullptr) return {};
    if (TakesValue(*option)) return {.option = true, .takes_next = k + 1 == word.size()};
  }
  return {.option = true};
}

// The option's spelling in the help: "-n, --dry-run", "--restore FILE", "-C DIR".
std::string HelpSpelling(const Option& option) {
  std::string spelling;
  if (option.short_name != '\0') spelling = std::string("-") + option.short_name;
  if (!option.long_name.empty()) {
    spelling += (spelling.empty() ? "" : ", ") + std::string(option.long_name);
  }
  if (option.takes == Takes::kFile) spelling += " FILE";
  if (option.takes == Takes::kFolder || option.takes == Takes::kOneFolder) spelling += " DIR";
  return spelling;
}

// Two of a group given together. The group's options are named in its order.
void RefuseTwoOfGroup(const OptionsRead& read) {
  const bool restore = !read.restore.empty();
  const std::pair<bool, std::string_view> modes[] = {
      {read.report, "--report"}, {read.list, "--list"}, {restore, "--restore"}};
  std::vector<std::string_view> given;
  for (const auto& [set, name] : modes) {
    if (set) given.push_back(name);
  }
  if (given.size() > 1) {
    RefuseCommandLine(std::string(given[0]) + " and " + std::string(given[1]) + " given together",
                      given[0] == "--list"
                          ? "each is a mode of its own: list first, restore later from that list"
                          : "each is a mode of its own");
  }
}

}  // namespace

OptionModes OptionsRead::Mode() const {
  if (list) return kWithList;
  if (report) return kWithReport;
  if (!restore.empty()) return kWithRestore;
  return kWithWalk;
}

OptionsRead ReadOptions(const std::vector<std::string>& arguments) {
  return OptionReader(arguments).Read();
}

void CheckOptionsGoTogether(const OptionsRead& read) {
  RefuseTwoOfGroup(read);
  const OptionModes mode = read.Mode();
  for (const ModeRefusal& refusal : kModeRefusals) {
    const Option& option = *ByLongName(refusal.option);
    const bool given = option.flag != nullptr ? read.*option.flag : !(read.*option.value).empty();
    if (given && (option.modes & mode) == 0 && (refusal.modes & mode) != 0) {
      RefuseCommandLine(std::string(refusal.what), std::string(refusal.reason));
    }
  }
  if (read.all && !read.from.empty()) {
    RefuseCommandLine("--all with --from", "a run takes every member or the names of a file");
  }
}

void RefuseOptionsAfterMode(const OptionsRead& read, const std::vector<std::string>& words) {
  if (read.ended_by_dashes) return;
  const OptionModes mode = read.Mode();
  for (size_t i = mode == kWithWalk ? 1 : 0; i < words.size(); ++i) {
    const Spelled spelled = SpelledAs(words[i]);
    if (!spelled.option) continue;
    const size_t taken = spelled.takes_next && i + 1 < words.size() ? 2 : 1;
    std::string moved = "tambix";
    for (size_t k = i; k < i + taken; ++k) moved += " " + words[k];
    moved += mode == kWithList      ? " --list"
             : mode == kWithReport  ? " --report"
             : mode == kWithRestore ? " --restore " + read.restore
                                    : "";
    for (size_t k = 0; k < words.size(); ++k) {
      if (k >= i && k < i + taken) continue;
      std::string word = words[k];
      UpperCase(word);
      moved += " " + word;
    }
    NoteFailure({.what = "\"" + words[i] + "\" comes after the mode",
                 .reason = "options go before it (" + moved + ")",
                 .remedy = "put -- before the mode to search for such a name"});
    ShowSyntax(kExitUsage);
  }
}

std::vector<std::string> OptionHelpLines() {
  constexpr size_t kColumn = 18;  // the help begins after the widest spelling and a blank
  std::vector<std::string> lines;
  for (const Option& option : kOptions) {
    std::string spelling = HelpSpelling(option);
    spelling.resize(std::max(kColumn, spelling.size() + 1), ' ');
    std::string_view help = option.help;
    for (std::string lead = "   " + spelling;; lead = std::string(3 + kColumn, ' ')) {
      const size_t end = help.find('\n');
      lines.push_back(lead + std::string(help.substr(0, end)));
      if (end == std::string_view::npos) break;
      help.remove_prefix(end + 1);
    }
  }
  return lines;
}

void RefuseCommandLine(const std::string& what, const std::string& reason) {
  NoteFailure({.what = what, .reason = reason, .remedy = std::string(kRemedy)});
  ShowSyntax(kExitUsage);
}

}  // namespace tambix
