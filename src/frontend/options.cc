// The options before the mode, read from the raw arguments.
#include "frontend/options.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "common/common.h"
#include "frontend/frontend.h"
#include "program/diagnosis.h"

namespace tambix {

namespace {

constexpr std::string_view kRemedy = "tambix --help lists the options; nothing was changed";

// An argument that holds no word (empty, or only blanks and control characters) is none of
// the words of the command line, so it neither is an option nor ends them.
bool HoldsNoWord(const std::string& argument) { return CommandWords({argument}).empty(); }

class OptionReader {
 public:
  OptionReader(const std::vector<std::string>& arguments, Request& request)
      : arguments_(arguments), request_(request) {}

  OptionsRead Read() {
    size_t& i = next_;
    while (i < arguments_.size()) {
      const std::string& argument = arguments_[i];
      if (HoldsNoWord(argument)) {
        ++i;
        continue;
      }
      if (argument == "--") {
        ++i;
        read_.ended_by_dashes = true;
        break;
      }
      // A lone "-" is no option; like every other word it begins the mode.
      if (argument.size() < 2 || argument[0] != '-') break;
      ++i;
      read_.any = true;
      if (argument[1] == '-') {
        LongOption(argument);
      } else {
        ShortOptions(argument);
      }
    }
    read_.end = i;
    return read_;
  }

 private:
  // --name or --name=value; only --restore, --from and --output take a value.
  void LongOption(const std::string& argument) {
    const size_t equals = argument.find('=');
    const std::string name = argument.substr(0, equals);
    const bool has_value = equals != std::string::npos;
    if (name == "--restore" || name == "--from") {
      const std::string value = has_value ? argument.substr(equals + 1) : NextValue(name, "a file");
      if (name == "--restore") {
        SetRestore(value);
      } else {
        SetFrom(value);
      }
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
    bool* flag = FlagOf(name);
    if (flag == nullptr) {
      RefuseCommandLine("unknown option \"" + name + "\"", "it is none of tambix's options");
    }
    RefuseValue(name, has_value, argument);
    *flag = true;
  }

  bool* FlagOf(const std::string& name) {
    if (name == "--dry-run") return &request_.dry_run;
    if (name == "--list") return &read_.list;
    if (name == "--verbose") return &request_.verbose;
    if (name == "--no-wait") return &request_.no_wait;
    if (name == "--quiet") return &request_.quiet;
    if (name == "--yes") return &request_.yes;
    if (name == "--all") return &read_.all;
    if (name == "--report") return &read_.report;
    if (name == "--json") return &read_.json;
    return nullptr;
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
          request_.dry_run = true;
          break;
        case 'l':
          read_.list = true;
          break;
        case 'v':
          request_.verbose = true;
          break;
        case 'q':
          request_.quiet = true;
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

  void SetRestore(const std::string& file) {
    if (file.empty()) RefuseCommandLine("option --restore needs a file", "its name is empty");
    if (!request_.restore.empty()) {
      RefuseCommandLine("--restore given twice", "a run gives back one list");
    }
    request_.restore = file;
  }

  void SetFrom(const std::string& file) {
    if (file.empty()) RefuseCommandLine("option --from needs a file", "its name is empty");
    if (!request_.from.empty()) {
      RefuseCommandLine("--from given twice", "a run takes its names from one file");
    }
    request_.from = file;
  }

  void SetOutput(const std::string& file) {
    if (file.empty()) RefuseCommandLine("option -o needs a file", "its name is empty");
    if (!request_.output.empty()) RefuseCommandLine("-o given twice", "a list goes to one file");
    request_.output = file;
  }

  // Every -C is taken from the folder the one before it named, as with git -C and make -C.
  void AddFolder(const std::string& folder) {
    if (folder.empty()) RefuseCommandLine("option -C needs a folder", "its name is empty");
    if (request_.directory.empty() || folder[0] == '/') {
      request_.directory = folder;
    } else {
      request_.directory += "/" + folder;
    }
  }

  const std::vector<std::string>& arguments_;
  Request& request_;
  OptionsRead read_;
  size_t next_ = 0;
};

constexpr std::string_view kLongOptions[] = {
    "--dry-run", "--list", "--verbose", "--no-wait", "--restore", "--output", "--help",
    "--version", "--from", "--all",     "--yes",     "--report",  "--json",   "--quiet"};
constexpr std::string_view kShortOptions = "nlvqhVCo";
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
  if (word == "--restore" || word == "--output" || word == "--from") return true;
  return word.size() >= 2 && word[1] != '-' &&
         kValueOptions.find(word.back()) != std::string_view::npos;
}

// A word after the mode that is spelled as an option was meant as one, not as part of the name
// (a cron line "tambix P JOHN DOE --no-wait"): refused, unless "--" said that every word after
// it is the name. The line shows the command with the option before the mode.
}  // namespace

void RefuseOptionsAfterMode(const OptionsRead& read, const Request& request,
                            const std::vector<std::string>& words) {
  if (read.ended_by_dashes) return;
  const bool mode_word = !read.list && !read.report && request.restore.empty();
  for (size_t i = mode_word ? 1 : 0; i < words.size(); ++i) {
    if (!SpelledAsOption(words[i])) continue;
    const size_t taken = TakesNextWord(words[i]) && i + 1 < words.size() ? 2 : 1;
    std::string moved = "tambix";
    for (size_t k = i; k < i + taken; ++k) moved += " " + words[k];
    moved += read.list                  ? " --list"
             : read.report              ? " --report"
             : !request.restore.empty() ? " --restore " + request.restore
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

OptionsRead ReadOptions(const std::vector<std::string>& arguments, Request& request) {
  return OptionReader(arguments, request).Read();
}

void RefuseCommandLine(const std::string& what, const std::string& reason) {
  NoteFailure({.what = what, .reason = reason, .remedy = std::string(kRemedy)});
  ShowSyntax(kExitUsage);
}

}  // namespace tambix
