// The way back from a list (--restore FILE): a walk per section that gives each listed
// message its byte back where P or U changed it since. The whole list is checked first: one
// section that is not this host's refuses it all, with nothing changed.
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/common.h"
#include "config/config.h"
#include "console/console.h"
#include "frontend/frontend.h"
#include "frontend/input.h"
#include "frontend/list_format.h"
#include "frontend/modes.h"
#include "frontend/report.h"
#include "frontend/walk.h"
#include "msgbase/msgbase.h"
#include "port/codepage.h"
#include "port/env.h"
#include "program/diagnosis.h"
#include "program/runtime.h"
#include "subboards/subboards.h"

namespace tambix {
namespace {

// Ends a restore that cannot be made before any header is touched: the list file is named.
// No file of the host is written, not even the index caches (left from the start of a restore
// until its list is found to be this host's).
[[noreturn]] void RefuseRestore(int exit_code, const Failure& failure) {
  NoteFailure(failure);
  CloseConfig();
  CloseMessageBase(ActiveBase);
  Halt(exit_code);
}

[[noreturn]] void RefuseList(const Request& request, const std::string& reason) {
  RefuseRestore(kExitDataError, {.what = "cannot restore from " + request.restore,
                                 .reason = reason,
                                 .remedy = "give a list that tambix --list wrote on this host; "
                                           "nothing was changed"});
}

// Whether the list's header file is this host's: the same real path, as written or as it
// resolves now (a list written before a link in its path was made).
bool SameHeaderFile(const std::string& listed, const std::string& ours) {
  if (listed == ours) return true;
  std::string real;
  return CurrentEnv().RealPath(listed, &real) == 0 && real == ours;
}

// The sections of the list file, each checked to be of this host: its header file and a
// member this host's member file holds.
std::vector<MailList> ReadLists(const Request& request) {
  const InputText input = ReadInputFile(request.restore, "the list");
  if (input.too_large > 0) {
    RefuseList(request,
               "it holds " + std::to_string(input.too_large) + " bytes, more than any list");
  }
  if (!input.text) RefuseRestore(kExitNoInput, input.unread);
  std::string fault;
  std::optional<std::vector<MailList>> lists = ParseMailLists(*input.text, &fault);
  if (!lists) RefuseList(request, fault);
  const std::string ours = HeaderRealPath();
  for (const MailList& list : *lists) {
    if (!SameHeaderFile(list.header_path, ours)) {
      RefuseList(request,
                 "it lists " + list.header_path + ", and this host's header file is " + ours);
    }
    MemberRecord member;
    int32_t number = 0;
    FindMember(list.member, member, number);
    // The search upper-cases a name and takes its first 25 bytes: only the very name found is
    // the list's member.
    if (number == 0 ||
        GetPString(member.Bytes + member_field::kName, member_field::kNameMax) != list.member) {
      RefuseList(request, "it lists " + ShownHostText(list.member) +
                              ", whom this host's member file " +
                              FileNameOf(ActiveBase.MemberFile.File) + " does not hold");
    }
  }
  return std::move(*lists);
}

std::string Were(int32_t count) { return count == 1 ? " was " : " were "; }

WalkEnd RestoreEnd(int32_t left, int32_t gone, const std::string& details, bool many) {
  return {.verb = "restore",
          .past = "restored",
          .would = "Would be restored",
          .already = "As listed already",
          .extra = {"Left as they are: " + std::to_string(left),
                    "Listed but no longer in the chain: " + std::to_string(gone)},
          .details = details,
          .done_color = NormalColor,
          .name_member = many};
}

// What the restore's rule found of one section, said after its walk and its unlock.
struct SectionNotes {
  std::set<int32_t> seen;     // listed messages met in the chain
  std::vector<Warning> left;  // said in chain order
};

ChainMode RestoreMode(const MailList& list, const std::unordered_map<int32_t, uint8_t>& listed,
                      SectionNotes& notes) {
  return {.label = "Restoring mail at message number ",
          .past = "restored as listed where P or U had changed it",
          .writes = Writes::kChanged,
          .rule = [&listed, &notes, name = list.member](int32_t n, uint8_t byte) -> Step {
            const auto it = listed.find(n);
            if (it == listed.end()) {
              notes.left.push_back(
                  {.what = "message " + std::to_string(n) + " left as it is",
                   .reason = "it is in " + ShownHostText(name) +
                             "'s chain but not in the list (it came after the list was made)"});
              return {Fate::kLeft, byte};
            }
            notes.seen.insert(n);
            const Step step = RestoreStep(byte, it->second);
            if (step.fate == Fate::kLeft) {
              const std::string was = std::to_string(it->second);
              const std::string now = std::to_string(byte);
              notes.left.push_back({.what = "message " + std::to_string(n) + " left as it is",
                                    .reason = "its protected byte is " + now + ", listed as " +
                                              was + ", and neither P nor U leaves " + now +
                                              " from " + was + ": someone else set it"});
            }
            return step;
          },
          .not_found_exit = kExitDataError,
          .not_found_reason =
              [](const std::string& name) {
                return "the list's member " + ShownHostText(name) +
                       " is no longer in the member file";
              },
          .not_found_remedy = "nothing was changed"};
}

// One section's walk and its end; returns the section's exit code.
int RestoreSection(const MailList& list, const Request& request, bool many, MemberWalk* walk) {
  const std::unordered_map<int32_t, uint8_t> listed(list.bytes.begin(), list.bytes.end());
  SectionNotes notes;
  const ChainMode mode = RestoreMode(list, listed, notes);
  *walk = WalkMember(list.member, mode, request);
  IndexCachesLeft = request.dry_run;  // the list was this host's: the run ends as any other
  for (const Warning& warning : notes.left) NoteWarning(warning);
  const ChainTally& tally = walk->tally;
  int32_t gone = 0;
  if (walk->outcome == Outcome::kDone) {
    for (const auto& [n, byte] : list.bytes) {
      if (notes.seen.contains(n)) continue;
      ++gone;
      NoteWarning({.what = "message " + std::to_string(n) + " not restored",
                   .reason = "it is in the list but no longer in " + ShownHostText(list.member) +
                             "'s chain"});
    }
  }
  std::string details = std::to_string(tally.already) + Were(tally.already) +
                        "as listed already, " + std::to_string(tally.left) + Were(tally.left) +
                        "left alone";
  if (gone > 0) details += ", " + std::to_string(gone) + Were(gone) + "no longer in the chain";
  return EndMemberWalk(*walk, RestoreEnd(tally.left, gone, details, many), mode, request);
}

}  // namespace

void RestoreMail(const Request& request) {
  Request sections = request;
  const std::vector<MailList> lists = ReadLists(request);
  sections.names.clear();
  for (const MailList& list : lists) sections.names.push_back(list.member);
  // The screen's start is the same for every section: the first one's mode shows it.
  const std::unordered_map<int32_t, uint8_t> none;
  SectionNotes unused;
  const ChainMode first = RestoreMode(lists.front(), none, unused);
  StartScreen(first, request);
  RunEnd run(sections, lists.size() > 1);
  for (size_t i = 0; i < lists.size(); ++i) {
    run.Begin(i);
    if (i > 0 && ShowsScreen(first, request)) WriteLn();  // a line between members
    MemberWalk walk;
    const int code = RestoreSection(lists[i], request, lists.size() > 1, &walk);
    run.Add(lists[i].member, walk, code);
  }
  run.Finish(RestoreEnd(0, 0, "", lists.size() > 1));
}

}  // namespace tambix
