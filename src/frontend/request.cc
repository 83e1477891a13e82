// The run's Request from the raw arguments: the options (options.cc), the checks that they and
// the words after them go together, and the folder a run is given with -C.
#include "frontend/request.h"

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "frontend/frontend.h"
#include "frontend/names.h"
#include "frontend/options.h"
#include "port/env.h"
#include "program/diagnosis.h"
#include "program/runtime.h"

namespace tambix {

namespace {

// --list of a typed name: the words are the name.
void CheckListedName(const OptionsRead& read, const std::vector<std::string>& words) {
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
}

// A mode of the options that takes no word: the restore (its list names the members), and the
// list and the report of --from or --all.
void CheckNoWords(const Request& request, const std::vector<std::string>& words) {
  if (words.empty()) return;
  if (request.mode == RunMode::kRestore) {
    RefuseCommandLine("--restore given with \"" + words[0] + "\"",
                      "--restore is a mode of its own and takes no mode or name: the list names "
                      "its member");
  }
  const std::string option = request.mode == RunMode::kReport ? "--report" : "--list";
  RefuseCommandLine(
      option + " given with \"" + words[0] + "\"",
      option + " takes no name here: the members are " +
          (request.source == MemberSource::kFile ? "the names of --from" : "every member (--all)"));
}

// P or U: the mode word, then the name, or with --from and --all nothing more.
void CheckModeAndName(const OptionsRead& read, const Request& request,
                      const std::vector<std::string>& words) {
  // Today's command line, without options, meets the mode only after the host is loaded (the
  // syntax screen as the host shows it); with options the run cannot go on without one, so it
  // is said before any host file is touched.
  if (read.any && request.mode == RunMode::kNone) RefuseMode(request.mode_word);
  if (request.Many() && words.size() > 1) {
    RefuseCommandLine(
        std::string("a name after the mode as well as ") + (read.all ? "--all" : "--from"),
        "the members are " + std::string(read.all ? "every member" : "the names of the file"));
  }
  if (read.all && !request.dry_run && !request.yes) {
    RefuseCommandLine("--all with " + request.mode_word + " without --yes",
                      "it changes every member's mail; add --yes when that is meant, or try -n "
                      "first");
  }
}

// The words after the options, for the mode the options chose.
void CheckWords(const OptionsRead& read, const Request& request,
                const std::vector<std::string>& words) {
  if (request.mode == RunMode::kList && !request.Many()) return CheckListedName(read, words);
  if (request.mode == RunMode::kRestore || request.mode == RunMode::kReport ||
      request.mode == RunMode::kList) {
    return CheckNoWords(request, words);
  }
  CheckModeAndName(read, request, words);
}

RunMode ModeOf(const OptionsRead& read, const std::string& mode_word) {
  switch (read.Mode()) {
    case kWithList:
      return RunMode::kList;
    case kWithReport:
      return RunMode::kReport;
    case kWithRestore:
      return RunMode::kRestore;
    default:
      break;
  }
  if (mode_word == "P") return RunMode::kProtect;
  if (mode_word == "U") return RunMode::kUnprotect;
  return RunMode::kNone;
}

MemberSource SourceOf(const OptionsRead& read) {
  if (!read.from.empty()) return MemberSource::kFile;
  return read.all || read.report ? MemberSource::kAll : MemberSource::kTyped;
}

}  // namespace

Request ReadArguments(const std::vector<std::string>& arguments) {
  const OptionsRead read = ReadOptions(arguments);
  const std::vector<std::string> rest(arguments.begin() + long(read.end), arguments.end());
  const std::vector<std::string> words = CommandWords(rest);
  const MemberSource source = SourceOf(read);
  // The words are one name only where the members are typed; --from and --all take at most the
  // mode from them (a name there as well is refused below). The code page is taken here, once,
  // so that a wrong TAMBIX_CODEPAGE ends the run before any host file is read.
  const HostCodePage code_page = UseHostCodePage(CurrentEnv());
  const bool typed = source == MemberSource::kTyped;
  std::vector<std::string> name_words = typed ? rest : std::vector<std::string>{};
  if (!typed && !read.list && !words.empty()) name_words = {words[0]};  // the mode word alone
  const Request line = ReadCommandLine(name_words, read.list, code_page);
  const RunMode mode = ModeOf(read, line.mode_word);
  Request request{
      .mode = mode,
      .mode_word = line.mode_word,
      .source = source,
      .names = typed && mode != RunMode::kRestore ? line.names : std::vector<std::string>{},
      .code_page = code_page,
      .from = read.from,
      .dry_run = read.dry_run,
      .verbose = read.verbose,
      .no_wait = read.no_wait,
      .quiet = read.quiet,
      .yes = read.yes,
      .no_clear =
          read.no_clear || !CurrentEnv().GetEnvironment("TAMBIX_NO_CLEAR").value_or("").empty(),
      .format = read.json ? OutputFormat::kJson : OutputFormat::kTsv,
      .restore = read.restore,
      .directory = read.directory,
      .data_path = read.data_path,
      .output = read.output};
  RefuseOptionsAfterMode(read, words);
  CheckOptionsGoTogether(read);
  CheckWords(read, request, words);
  return request;
}

void EnterRunFolder(const Request& request) {
  if (request.directory.empty()) return;
  const int error = CurrentEnv().ChangeFolder(request.directory).error;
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
  NoteFailure({.what = "-C " + request.directory,
               .reason = reason,
               .remedy = "-C names the folder to run in; nothing was changed"});
  Halt(kExitNoInput);
}

}  // namespace tambix
