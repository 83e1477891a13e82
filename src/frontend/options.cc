// The options before the mode, read from the raw arguments, and the folder a run is given with
// -C.
#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/common.h"
#include "frontend/frontend.h"
#include "port/env.h"
#include "program/diagnosis.h"
#include "program/runtime.h"

namespace tambix {

namespace {

constexpr std::string_view kRemedy = "tambix --help lists the options; nothing was changed";

// The command line cannot run: one line naming what is wrong, the syntax screen, exit code 64.
// Nothing of the host has been looked at yet.
[[noreturn]] void RefuseCommandLine(const std::string& what, const std::string& reason) {
  NoteFailure({.what = what, .reason = reason, .remedy = std::string(kRemedy)});
  ShowSyntax(kExitUsage);
}

// An argument that holds no word (empty, or only blanks and control characters) is none of
// the words of the command line, so it neither is an option nor ends them.
bool HoldsNoWord(const std::string& argument) { return CommandWords({argument}).empty(); }

// What the options read, beyond Options itself.
struct OptionsRead {
  size_t end = 0;                // index of the first argument after the options
  bool any = false;              // at least one option was given
  bool ended_by_dashes = false;  // "--" ended them
};

class OptionReader {
 public:
  explicit OptionReader(const std::vector<std::string>& arguments) : arguments_(arguments) {}

  OptionsRead Read() {
    OptionsRead read;
    size_t& i = next_;
    while (i < arguments_.size()) {
      const std::string& argument = arguments_[i];
      if (HoldsNoWord(argument)) {
        ++i;
        continue;
      }
      if (argument == "--") {
        ++i;
        read.ended_by_dashes = true;
        break;
      }
      // A lone "-" is no option; like every other word it begins the mode.
      if (argument.size() < 2 || argument[0] != '-') break;
      ++i;
      read.any = true;
      if (argument[1] == '-') {
        LongOption(argument);
      } else {
        ShortOptions(argument);
      }
    }
    read.end = i;
    return read;
  }

 private:
  // --name or --name=value; only --restore takes a value.
  void LongOption(const std::string& argument) {
    const size_t equals = argument.find('=');
    const std::string name = argument.substr(0, equals);
    const bool has_value = equals != std::string::npos;
    if (name == "--restore") {
      SetRestore(has_value ? argument.substr(equals + 1) : NextValue(name, "a file"));
      return;
    }
    if (name == "--output") {
      SetOutput(has_value ? argument.substr(equals + 1) : NextValue(name, "a file"));
      return;
    }
    if (name == "--help" || name == "--version") {
      RefuseValue(name, has_value, argument);
      if (name == "--help") ShowHelp();
      ShowVersion();
    }
    bool* flag = name == "--dry-run"   ? &Options.dry_run
                 : name == "--list"    ? &Options.list
                 : name == "--verbose" ? &Options.verbose
                 : name == "--no-wait" ? &Options.no_wait
                                       : nullptr;
    if (flag == nullptr) {
      RefuseCommandLine("unknown option \"" + name + "\"", "it is none of tambix's options");
    }
    RefuseValue(name, has_value, argument);
    *flag = true;
  }

  static void RefuseValue(const std::string& name, bool has_value, const std::string& argument) {
    if (has_value) {
      RefuseCommandLine("option " + name + " takes no value", "\"" + argument + "\" gives one");
    }
  }

  // A cluster of one-letter options (-nv); -C takes the rest of the cluster (-Cdir) or the next
  // argument as its folder.
  void ShortOptions(const std::string& argument) {
    for (size_t k = 1; k < argument.size(); ++k) {
      switch (argument[k]) {
        case 'n':
          Options.dry_run = true;
          break;
        case 'l':
          Options.list = true;
          break;
        case 'v':
          Options.verbose = true;
          break;
        case 'h':
          ShowHelp();
        case 'V':
          ShowVersion();
        case 'C':
          AddFolder(k + 1 < argument.size() ? argument.substr(k + 1) : NextValue("-C", "a folder"));
          return;
        case 'o':
          SetOutput(k + 1 < argument.size() ? argument.substr(k + 1) : NextValue("-o", "a file"));
          return;
        default:
          RefuseCommandLine("unknown option \"-" + argument.substr(k, 1) + "\"",
                            "it is none of tambix's options");
      }
    }
  }

  // The argument after an option that takes one, taken whole: blanks and a leading '-' stay.
  std::string NextValue(const std::string& option, const std::string& kind) {
    if (next_ >= arguments_.size()) {
      RefuseCommandLine("option " + option + " needs " + kind, "none follows it");
    }
    return arguments_[next_++];
  }

  static void SetRestore(const std::string& file) {
    if (file.empty()) RefuseCommandLine("option --restore needs a file", "its name is empty");
    if (!Options.restore.empty()) {
      RefuseCommandLine("--restore given twice", "a run gives back one list");
    }
    Options.restore = file;
  }

  static void SetOutput(const std::string& file) {
    if (file.empty()) RefuseCommandLine("option -o needs a file", "its name is empty");
    if (!Options.output.empty()) RefuseCommandLine("-o given twice", "a list goes to one file");
    Options.output = file;
  }

  // Every -C is taken from the folder the one before it named, as with git -C and make -C.
  static void AddFolder(const std::string& folder) {
    if (folder.empty()) RefuseCommandLine("option -C needs a folder", "its name is empty");
    if (Options.directory.empty() || folder[0] == '/') {
      Options.directory = folder;
    } else {
      Options.directory += "/" + folder;
    }
  }

  const std::vector<std::string>& arguments_;
  size_t next_ = 0;
};

constexpr std::string_view kLongOptions[] = {"--dry-run", "--list",   "--verbose", "--no-wait",
                                             "--restore", "--output", "--help",    "--version"};
constexpr std::string_view kShortOptions = "nlvhVCo";
constexpr std::string_view kValueOptions = "Co";  // the rest of the word is their value

// Whether a word is spelled as one of tambix's options: a long one (with or without its
// "=value"), or one-letter options grouped (-nv, -Cdir).
bool SpelledAsOption(const std::string& word) {
  if (word.size() < 2 || word[0] != '-') return false;
  if (word[1] == '-') {
    const std::string_view name = std::string_view(word).substr(0, word.find('='));
    return std::ranges::find(kLongOptions, name) != std::end(kLongOptions);
  }
  for (size_t k = 1; k < word.size(); ++k) {
    if (kShortOptions.find(word[k]) == std::string_view::npos) return false;
    if (kValueOptions.find(word[k]) != std::string_view::npos) return true;
  }
  return true;
}

// Whether the option word takes the word after it as its value (-o FILE, --restore FILE).
bool TakesNextWord(const std::string& word) {
  if (word == "--restore" || word == "--output") return true;
  return word.size() >= 2 && word[1] != '-' &&
         kValueOptions.find(word.back()) != std::string_view::npos;
}

// A word after the mode that is spelled as an option was meant as one, not as part of the name
// (a cron line "tambix P JOHN DOE --no-wait"): refused, unless "--" said that every word after
// it is the name. The line shows the command with the option before the mode.
void RefuseOptionsAfterMode(const OptionsRead& read, const std::vector<std::string>& words) {
  if (read.ended_by_dashes) return;
  const bool mode_word = !Options.list && Options.restore.empty();
  for (size_t i = mode_word ? 1 : 0; i < words.size(); ++i) {
    if (!SpelledAsOption(words[i])) continue;
    const size_t taken = TakesNextWord(words[i]) && i + 1 < words.size() ? 2 : 1;
    std::string moved = "tambix";
    for (size_t k = i; k < i + taken; ++k) moved += " " + words[k];
    moved += Options.list               ? " --list"
             : !Options.restore.empty() ? " --restore " + Options.restore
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

// The modes the options ask for, and the words after them, must go together; each refusal says
// how to write what was likely meant.
void CheckOptionsGoTogether(const OptionsRead& read, const std::vector<std::string>& words) {
  RefuseOptionsAfterMode(read, words);
  const bool restore = !Options.restore.empty();
  if (!Options.output.empty() && !Options.list) {
    RefuseCommandLine("-o without --list", "-o names the file the list is written to");
  }
  if (Options.list && restore) {
    RefuseCommandLine("--list and --restore given together",
                      "each is a mode of its own: list first, restore later from that list");
  }
  if (Options.dry_run && Options.list) {
    RefuseCommandLine("--dry-run with --list",
                      "a dry run previews P, U or a restore, and --list writes no file anyway");
  }
  if (Options.list) {
    if (words.empty()) {
      RefuseCommandLine("--list without a name", "tambix --list <User Name> lists that chain");
    }
    // tambix --list P JOHN DOE reads as a mode given to --list, not as the member "P JOHN
    // DOE": refused, unless -- says that the words are the name.
    const bool mode_word = words[0] == "P" || words[0] == "p" || words[0] == "U" || words[0] == "u";
    if (mode_word && words.size() > 1 && !read.ended_by_dashes) {
      RefuseCommandLine("--list given with the mode \"" + words[0] + "\"",
                        "--list is a mode of its own, every word after it is the name (tambix "
                        "--list -- " +
                            words[0] + " ... for a name that begins with that word)");
    }
    return;
  }
  if (restore) {
    if (!words.empty()) {
      RefuseCommandLine("--restore given with \"" + words[0] + "\"",
                        "--restore is a mode of its own and takes no mode or name: the list "
                        "names its member");
    }
    return;
  }
  // Today's command line, without options, meets the mode only after the host is loaded (the
  // syntax screen as the host shows it); with options the run cannot go on without one, so it
  // is said before any host file is touched.
  if (read.any && Mode != "P" && Mode != "U") RefuseMode();
}

}  // namespace

void ReadArguments(const std::vector<std::string>& arguments) {
  Options = {};
  const OptionsRead read = OptionReader(arguments).Read();
  const std::vector<std::string> rest(arguments.begin() + long(read.end), arguments.end());
  ReadCommandLine(rest);
  CheckOptionsGoTogether(read, CommandWords(rest));
}

void EnterRunFolder() {
  if (Options.directory.empty()) return;
  const int error = CurrentEnv().ChangeFolder(Options.directory).error;
  if (error == 0) return;
  std::string reason;
  switch (error) {
    case ENOENT:
      reason = "there is no such folder";
      break;
    case ENOTDIR:
      reason = "it is not a folder";
      break;
    case EACCES:
      reason = "this user may not enter it";
      break;
    default:
      reason = std::generic_category().message(error);
  }
  NoteFailure({.what = "-C " + Options.directory,
               .reason = reason,
               .remedy = "-C names the folder to run in; nothing was changed"});
  Halt(kExitNoInput);
}

}  // namespace tambix
