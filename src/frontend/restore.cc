// The way back from a list (--restore FILE): a walk per section that gives each listed
// message its byte back where P or U changed it since. The whole list is checked first: one
// section that is not this host's refuses it all, with nothing changed.
#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/common.h"
#include "config/config.h"
#include "console/console.h"
#include "frontend/frontend.h"
#include "frontend/input.h"
#include "frontend/list_format.h"
#include "frontend/list_reader.h"
#include "frontend/report.h"
#include "frontend/request.h"
#include "frontend/restore.h"
#include "frontend/screens.h"
#include "frontend/walk.h"
#include "msgbase/msgbase.h"
#include "port/env.h"
#include "program/diagnosis.h"
#include "program/runtime.h"
#include "subboards/subboards.h"
#include "text/host_text.h"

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
  return CurrentEnv().RealPath(listed, &real).ok() && real == ours;
}

// The sections of the list file, each checked to be of this host: its header file and a
// member this host's member file holds.
std::vector<MailList> ReadLists(const Request& request) {
  std::string fault;
  MailListReader reader(&fault);
  if (const std::optional<Failure> refusal = InputOthersMayWrite(request.restore, "the list")) {
    RefuseRestore(kExitNoInput, *refusal);
  }
  const Status status =
      ReadNamedInput(request.restore, [&reader](std::string_view piece) { reader.Take(piece); });
  if (status.error == EFBIG) {
    RefuseList(request, "it holds more than " + std::to_string(kMaxInputBytes) +
                            " bytes (64 MiB), more than any list");
  }
  if (!status.ok()) {
    RefuseRestore(kExitNoInput, {.what = "cannot read the list",
                                 .reason = InputName(request.restore) + ": " + InputFault(status),
                                 .remedy = "nothing was changed"});
  }
  std::optional<std::vector<MailList>> lists = reader.Finish();
  if (!lists) RefuseList(request, fault);
  const std::string& ours = HeaderRealPath();
  for (const MailList& list : *lists) {
    if (!SameHeaderFile(list.header_path, ours)) {
      RefuseList(request,
                 "it lists " + list.header_path + ", and this host's header file is " + ours);
    }
    MemberRecord member;
    int32_t number = 0;
    // The list names a member by its stored bytes (a name in lower case too, which only this
    // search reaches); the search takes the first 25 bytes: only the very name found is the
    // list's member.
    FindStoredMember(list.member, member, number);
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

// A restore's notes of one kind ("left as it is", "not restored"), over all its sections: the
// first kNamedNotes are said each on a line of its own, the rest counted on one line after them.
constexpr int32_t kNamedNotes = 20;
class CappedNotes {
 public:
  explicit CappedNotes(std::string rest) : rest_(std::move(rest)) {}
  // make gives the note; it is asked only for the notes that are named.
  template <typename Make>
  void Add(const Make& make) {
    if (said_.size() >= size_t(kNamedNotes)) {
      ++more_;
    } else {
      said_.push_back(make());
    }
  }
  void Say() const {
    for (const Warning& warning : said_) NoteWarning(warning);
    if (more_ > 0) {
      NoteWarning({.what = "and " + std::to_string(more_) + " more " + rest_,
                   .reason = "only the first " + std::to_string(kNamedNotes) + " are named"});
    }
  }
  int32_t Count() const { return int32_t(said_.size()) + more_; }

 private:
  std::string rest_;
  std::vector<Warning> said_;
  int32_t more_ = 0;
};

// The notes of a whole restore, said once its last section was walked.
struct RestoreNotes {
  CappedNotes left{"messages left as they are"};  // in chain order, section by section
  CappedNotes gone{"messages not restored"};
};

// One section's walk, by the restore's rule (rules.h). The listed messages are found by number
// in a sorted index of their positions: a look-up per message of the chain, in time that grows
// with the logarithm of the list.
class SectionWalk {
 public:
  SectionWalk(const MailList& list, RestoreNotes& notes)
      : list_(list), order_(ByNumber(list.bytes)), seen_(list.bytes.size()), notes_(notes) {}

  ChainMode Mode() {
    return {.label = "Restoring mail at message number ",
            .past = "restored as listed where P or U had changed it",
            .writes = Writes::kChanged,
            .rule = [this](int32_t n, uint8_t byte) { return Rule(n, byte); },
            .not_found_exit = kExitDataError,
            .not_found_reason =
                [](const std::string& name) {
                  return "the list's member " + ShownHostText(name) +
                         " is no longer in the member file";
                },
            .not_found_remedy = "nothing was changed"};
  }

  // The listed messages the walk did not meet, noted; returns how many.
  int32_t NoteGone() {
    const int32_t before = notes_.gone.Count();
    for (size_t k = 0; k < list_.bytes.size(); ++k) {
      if (k % 4096 == 0) ActOnPendingBreak();
      if (seen_[k]) continue;
      notes_.gone.Add([&] {
        return Warning{.what = "message " + std::to_string(list_.bytes[k].first) + " not restored",
                       .reason = "it is in the list but no longer in " +
                                 ShownHostText(list_.member) + "'s chain"};
      });
    }
    return notes_.gone.Count() - before;
  }

 private:
  std::optional<uint32_t> Listed(int32_t n) const {
    const auto it =
        std::ranges::lower_bound(order_, n, {}, [&](uint32_t k) { return list_.bytes[k].first; });
    if (it == order_.end() || list_.bytes[*it].first != n) return std::nullopt;
    return *it;
  }

  Step Rule(int32_t n, uint8_t byte) {
    const std::optional<uint32_t> at = Listed(n);
    if (!at) {
      notes_.left.Add([&] {
        return Warning{.what = "message " + std::to_string(n) + " left as it is",
                       .reason = "it is in " + ShownHostText(list_.member) +
                                 "'s chain but not in the list (it came after the list was made)"};
      });
      return {Fate::kLeft, byte};
    }
    seen_[*at] = true;
    const uint8_t was = list_.bytes[*at].second;
    const Step step = RestoreStep(byte, was);
    if (step.fate == Fate::kLeft) {
      notes_.left.Add([&] {
        return Warning{.what = "message " + std::to_string(n) + " left as it is",
                       .reason = "its protected byte is " + std::to_string(byte) + ", listed as " +
                                 std::to_string(was) + ", and neither P nor U leaves " +
                                 std::to_string(byte) + " from " + std::to_string(was) +
                                 ": someone else set it"};
      });
    }
    return step;
  }

  const MailList& list_;
  const std::vector<uint32_t> order_;
  std::vector<bool> seen_;
  RestoreNotes& notes_;
};

// One section's walk and its end; returns the section's exit code.
int RestoreSection(const MailList& list, const Request& request, bool many, RestoreNotes& notes,
                   MemberWalk* walk) {
  SectionWalk section(list, notes);
  const ChainMode mode = section.Mode();
  *walk = WalkMember(list.member, mode, request);
  IndexCachesLeft = request.dry_run;  // the list was this host's: the run ends as any other
  const ChainTally& tally = walk->tally;
  const int32_t gone = walk->outcome == Outcome::kDone ? section.NoteGone() : 0;
  std::string details = std::to_string(tally.already) + Were(tally.already) +
                        "as listed already, " + std::to_string(tally.left) + Were(tally.left) +
                        "left alone";
  if (gone > 0) details += ", " + std::to_string(gone) + Were(gone) + "no longer in the chain";
  return EndMemberWalk(*walk, RestoreEnd(tally.left, gone, details, many), mode, request);
}

}  // namespace

void RestoreMail(const Request& request) {
  const std::vector<MailList> lists = ReadLists(request);
  std::vector<std::string> members;
  members.reserve(lists.size());
  for (const MailList& list : lists) members.push_back(list.member);
  RestoreNotes notes;
  // The screen's start is the same for every section: the first one's mode shows it.
  SectionWalk first_section(lists.front(), notes);
  const ChainMode first = first_section.Mode();
  StartScreen(first, request);
  RunEnd run(request, members, lists.size() > 1);
  for (size_t i = 0; i < lists.size(); ++i) {
    run.Begin(i);
    if (i > 0 && ShowsScreen(first, request)) WriteLn();  // a line between members
    MemberWalk walk;
    const int code = RestoreSection(lists[i], request, lists.size() > 1, notes, &walk);
    run.Add(lists[i].member, walk, code);
  }
  notes.left.Say();
  notes.gone.Say();
  run.Finish(RestoreEnd(0, 0, "", lists.size() > 1));
}

}  // namespace tambix
