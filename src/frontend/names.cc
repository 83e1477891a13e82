// The members of a run: the typed name, the names of --from and every member of --all.
#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/common.h"
#include "console/console.h"
#include "datafile/datafile.h"
#include "frontend/frontend.h"
#include "frontend/input.h"
#include "frontend/names.h"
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
  std::string host = TypedNameInHost(typed, page);
  CutToString(host);
  UpperCase(host);
  return host;
}

// The names so far, by their positions in `names`: an open table of positions (0: empty, else
// the position + 1), made once for the most names the text can hold and never more than half
// full, so that a name costs four bytes more here and never a node of its own.
class SeenNames {
 public:
  SeenNames(const std::vector<std::string>& names, size_t most)
      : names_(names), slots_(std::bit_ceil(2 * most)) {}
  // False when an equal name is held already.
  bool Insert(size_t k) {
    const size_t mask = slots_.size() - 1;
    size_t at = std::hash<std::string>{}(names_[k]) & mask;
    for (size_t probes = 0; probes < slots_.size(); ++probes, at = (at + 1) & mask) {
      if (slots_[at] == 0) {
        slots_[at] = uint32_t(k + 1);
        return true;
      }
      if (names_[slots_[at] - 1] == names_[k]) return false;
    }
    return false;  // never reached: at most half the slots are taken
  }

 private:
  const std::vector<std::string>& names_;
  std::vector<uint32_t> slots_;
};

}  // namespace

std::vector<std::string> NameLines(std::string_view text, const HostCodePage& page) {
  std::vector<std::string> names;
  const size_t most = size_t(std::ranges::count(text, '\n')) + 1;
  names.reserve(most);  // no copies as it grows
  // A member named twice is walked once: a list with two sections of one member would not
  // restore. The names so far are held once, in names; the table holds their positions. A file
  // of names holds at most kMaxInputBytes, so a position fits in 32 bits.
  SeenNames seen(names, most);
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
    if (!seen.Insert(names.size() - 1)) names.pop_back();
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
  const Status status =
      ReadNamedInput(request.from, [&text](std::string_view piece) { text.append(piece); });
  if (status.error == EFBIG) {
    NoteFailure({.what = "cannot take the names from " + InputName(request.from),
                 .reason = "it holds more than " + std::to_string(kMaxInputBytes) +
                           " bytes (64 MiB), more than any file of names",
                 .remedy = "nothing was changed"});
    Halt(kExitDataError);
  }
  if (!status.ok()) {
    NoteFailure({.what = "cannot read the names",
                 .reason = InputName(request.from) + ": " + InputFault(status),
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
