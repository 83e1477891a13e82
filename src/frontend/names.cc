// The members of a run: the typed name, the names of --from and every member of --all.
#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/common.h"
#include "console/console.h"
#include "datafile/datafile.h"
#include "frontend/frontend.h"
#include "frontend/input.h"
#include "frontend/request.h"
#include "frontend/typed_name.h"
#include "msgbase/msgbase.h"
#include "program/diagnosis.h"
#include "program/runtime.h"
#include "tree/tree.h"

namespace tambix {
namespace {

// Bytes are compared unsigned: letters above 127 never separate.
bool IsSeparator(char c) { return static_cast<unsigned char>(c) <= 32; }

void CutToString(std::string& s) {
  if (s.size() > kMaxString) s.resize(kMaxString);
}

// A typed name as the host's files hold it: in the host's code page, cut and upper-cased as the
// host's bytes. A name the code page cannot hold ends the run before any host file is read.
std::string HostNameOfTyped(const std::string& typed) {
  HostName host = TypedNameInHost(typed);
  if (!host.bytes) {
    NoteFailure(host.failure);
    Halt(host.exit_code);
  }
  CutToString(*host.bytes);
  UpperCase(*host.bytes);
  return std::move(*host.bytes);
}

// The names of a --from file, one a line.
std::vector<std::string> NameLines(std::string_view text) {
  std::vector<std::string> names;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A line is a command line's name: its words joined by single blanks.
    const std::vector<std::string> words = CommandWords({std::string(line)});
    if (words.empty() || words[0][0] == '#') continue;
    std::string name = words[0];
    for (size_t i = 1; i < words.size() && name.size() <= kMaxString; ++i) name += ' ' + words[i];
    // A member named twice is walked once: a list with two sections of one member would not
    // restore.
    std::string host = HostNameOfTyped(name);
    if (std::ranges::find(names, host) == names.end()) names.push_back(std::move(host));
  }
  return names;
}

}  // namespace

std::vector<std::string> CommandWords(const std::vector<std::string>& arguments) {
  std::vector<std::string> words;
  std::string word;
  auto end_word = [&] {
    if (!word.empty()) words.push_back(std::move(word));
    word.clear();
  };
  for (const std::string& argument : arguments) {
    end_word();  // the arguments stand on one line, separated by a blank
    for (char c : argument) {
      if (IsSeparator(c)) {
        end_word();
      } else {
        word += c;
      }
    }
  }
  end_word();
  return words;
}

Request ReadCommandLine(const std::vector<std::string>& arguments, bool name_only) {
  std::vector<std::string> words = CommandWords(arguments);
  const size_t name = name_only ? 0 : 1;  // the first word of the name
  Request request;
  request.mode_word = words.empty() || name == 0 ? std::string() : words[0];
  CutToString(request.mode_word);
  UpperCase(request.mode_word);
  std::string typed = words.size() <= name ? std::string() : words[name];
  for (size_t i = name + 1; i < words.size() && typed.size() <= kMaxString; ++i) {
    typed += ' ';
    typed += words[i];
  }
  request.names = {HostNameOfTyped(typed)};
  return request;
}

void TakeNamesFromFile(Request& request) {
  if (request.source != MemberSource::kFile) return;
  std::string text;
  const int error =
      ReadNamedInput(request.from, [&text](std::string_view piece) { text.append(piece); });
  if (error == EFBIG) {
    NoteFailure({.what = "cannot take the names from " + InputName(request.from),
                 .reason = "it holds more than " + std::to_string(kMaxInputBytes) +
                           " bytes (64 MiB), more than any file of names",
                 .remedy = "nothing was changed"});
    Halt(kExitDataError);
  }
  if (error != 0) {
    NoteFailure({.what = "cannot read the names",
                 .reason = InputName(request.from) + ": " + InputFault(error),
                 .remedy = "nothing was changed"});
    Halt(kExitNoInput);
  }
  request.names = NameLines(text);
}

void TakeEveryMember(Request& request) {
  if (request.source != MemberSource::kAll) return;
  std::vector<std::string> names;
  MemberRecord record;
  const LinkDamage damage = TreeWalkInOrder(
      ActiveBase.MemberFile, record.Bytes, kMemberRecordSizes,
      [&names](int32_t, const uint8_t* bytes) {
        names.push_back(GetPString(bytes + member_field::kName, member_field::kNameMax));
        return true;
      });
  if (damage) {
    // Half a tree would leave some members out without a word: nobody is walked.
    NoteFailure(DamageFailure(damage, "cannot list the members",
                              "nothing was changed; repair the subboard with the host's CONFIG "
                              "program"));
    ReportLine(DamageLine(damage));
    CloseMessageBase(ActiveBase);
    Halt(kExitDamagedChain);
  }
  request.names = std::move(names);
}

}  // namespace tambix
