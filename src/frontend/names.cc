// The members of a run: the typed name, the names of --from and every member of --all.
#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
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

void CutToString(std::string& s) {
  if (s.size() > kMaxString) s.resize(kMaxString);
}

// A typed name as the host's files hold it: in the host's code page, cut and upper-cased as the
// host's bytes. A name the code page cannot hold ends the run before any host file is read.
std::string HostNameOfTyped(const std::string& typed, const HostCodePage& page) {
  HostName host = TypedNameInHost(typed, page);
  if (!host.bytes) {
    NoteFailure(host.failure);
    Halt(host.exit_code);
  }
  CutToString(*host.bytes);
  UpperCase(*host.bytes);
  return std::move(*host.bytes);
}

}  // namespace

std::vector<std::string> NameLines(std::string_view text, const HostCodePage& page) {
  std::vector<std::string> names;
  const size_t most = size_t(std::ranges::count(text, '\n')) + 1;
  names.reserve(most);  // no copies as it grows
  // A member named twice is walked once: a list with two sections of one member would not
  // restore. The names so far are held once, in names; the set holds their positions.
  const auto hash = [&names](size_t k) { return std::hash<std::string>{}(names[k]); };
  const auto same = [&names](size_t a, size_t b) { return names[a] == names[b]; };
  std::unordered_set<size_t, decltype(hash), decltype(same)> seen(most, hash, same);
  for (size_t lines = 1; !text.empty(); ++lines) {
    if (lines % kBreakLines == 0) ActOnPendingBreak();
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A line is a command line's name: its words joined by single blanks.
    const std::vector<std::string> words = CommandWords({std::string(line)});
    if (words.empty() || words[0][0] == '#') continue;
    std::string name = words[0];
    for (size_t i = 1; i < words.size() && name.size() <= kMaxString; ++i) name += ' ' + words[i];
    names.push_back(HostNameOfTyped(name, page));
    if (!seen.insert(names.size() - 1).second) names.pop_back();
  }
  return names;
}

Request ReadCommandLine(const std::vector<std::string>& arguments, bool name_only,
                        const HostCodePage& page) {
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
  request.names = {HostNameOfTyped(typed, page)};
  return request;
}

std::vector<std::string> NamesFromFile(const Request& request) {
  if (const std::optional<Failure> refusal = InputOthersMayWrite(request.from, "the names")) {
    NoteFailure(*refusal);
    Halt(kExitNoInput);
  }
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
  return NameLines(text, request.code_page);
}

std::vector<std::string> EveryMember() {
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
  return names;
}

}  // namespace tambix
