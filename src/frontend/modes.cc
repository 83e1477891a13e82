// P and U, the list and the report: each member walked in turn, each under a lock of its own,
// so the other nodes get the header file between members.
#include "frontend/modes.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "console/console.h"
#include "frontend/frontend.h"
#include "frontend/list_format.h"
#include "frontend/output.h"
#include "frontend/report.h"
#include "frontend/request.h"
#include "frontend/screens.h"
#include "frontend/walk.h"
#include "text/host_text.h"

namespace tambix {
namespace {

constexpr uint8_t kProtectDoneColor = 15;

std::string NotFoundReason(const std::string& name) {
  return "no member record is named \"" + ShownHostText(name) + "\"";
}

// The modes that change nothing and feed the run's output: the chain's bytes as they are, kept
// for the list (the report counts them only).
ChainMode OutputMode(const char* remedy_end, bool keep_bytes) {
  return {.past = "listed",
          .writes = Writes::kNone,
          .keep_bytes = keep_bytes,
          .rule = [](int32_t, uint8_t byte) { return KeepStep(byte); },
          .not_found_exit = kExitNoUser,
          .not_found_reason = NotFoundReason,
          .not_found_remedy =
              std::string("give the user's real name as the member file holds it; ") + remedy_end};
}

// Why a walk that did not end well leaves its member out of the output.
LeftOutReason LeftOutOf(Outcome outcome) {
  switch (outcome) {
    case Outcome::kLockNotHad:
      return LeftOutReason::kLockNotHad;
    case Outcome::kDamaged:
      return LeftOutReason::kDamagedChain;
    case Outcome::kNotFound:
    case Outcome::kDone:
      break;
  }
  return LeftOutReason::kNotFound;
}

// Walks every member of the request with mode; each walk that ends well is given to take, and
// each other member is named in *left_out with its reason.
void WalkOutputMembers(const Request& request, const Members& members, const ChainMode& mode,
                       const WalkEnd& end, const std::function<void(const ChainTally&)>& take,
                       RunEnd& run, std::vector<LeftOut>* left_out) {
  for (size_t i = 0; i < members.size(); ++i) {
    run.Begin(i);
    const MemberWalk walk = WalkMember(members[i], mode, request);
    const int code = EndMemberWalk(walk, end, mode, request);
    if (code == 0) {
      take(walk.tally);
    } else {
      // A member found is named as its record holds it.
      const std::string& found = walk.tally.member_name;
      left_out->push_back(
          {.member = found.empty() ? members[i] : found, .reason = LeftOutOf(walk.outcome)});
    }
    run.Add(members[i], walk, code);
  }
}

// What the walks of a list or report gathered. A run that ends early (a fatal error, a break)
// has left its stack when the exit procedure writes what it holds, so it is shared with that.
struct Gathered {
  std::vector<MailList> lists;     // the list's sections
  std::vector<ReportEntry> lines;  // the report's lines
  std::vector<LeftOut> left_out;
  // Each member walked adds one section, one line or one member left out.
  size_t Handled() const { return lists.size() + lines.size() + left_out.size(); }
};
using GatheredText = std::function<std::string(const Gathered&, const std::vector<LeftOut>&)>;

// A run of many members to standard output that ends before its walks do writes what it holds
// so far, the member in hand and those after it named as not reached (text gives the output
// with the members left out it is given); the run still ends with the failure's code. A run of
// one member, or to an -o file, writes nothing then, as for a member not walked.
void KeepPartialOutputOf(const Request& request, const Members& members,
                         const std::shared_ptr<const Gathered>& gathered, GatheredText text) {
  if (!request.Many() || !request.output.empty()) return;
  KeepPartialOutput([members, gathered, text = std::move(text)] {
    std::vector<LeftOut> all = gathered->left_out;
    for (size_t i = gathered->Handled(); i < members.size(); ++i) {
      all.push_back({.member = members[i], .reason = LeftOutReason::kNotReached});
    }
    // Past the console, as WriteOutput writes.
    CurrentEnv().WriteStdout(text(*gathered, all));
  });
}

// Whether the output is written after a walk of every member. A member that was not walked
// leaves a run of one member without output, as before (its failure says "no list was
// written"), and an -o file as it was (an earlier list in it may be the only undo there is); a
// run of many members to standard output gives what the others hold.
bool OutputWanted(const Request& request, const RunEnd& run, const std::string& what) {
  if (run.ExitCode() == 0 || (request.Many() && request.output.empty())) return true;
  if (request.Many() && !request.output.empty()) {
    NoteCircumstance({.what = what + " was not written",
                      .reason = "a member was not walked",
                      .remedy = request.output + " was left as it was"});
  }
  return false;
}

}  // namespace

void WalkMail(const Request& request, const Members& members) {
  const bool protect = request.mode == RunMode::kProtect;
  const char* done = protect ? "protected" : "unprotected";
  const ChainMode mode{
      .label =
          protect ? "Protecting mail at message number " : "Unprotecting mail at message number ",
      .past = done,
      .writes = Writes::kEvery,
      .rule = [protect](int32_t,
                        uint8_t byte) { return protect ? ProtectStep(byte) : UnprotectStep(byte); },
      .not_found_exit = kExitNoUser,
      .not_found_reason = NotFoundReason,
      // In a run of many members the others go on: only this member's mail is untouched.
      .not_found_remedy =
          std::string("give the user's real name as the member file holds it "
                      "(an alias is not found); ") +
          (request.Many() ? "nothing of that member was changed; the run went on with "
                            "the other members"
                          : "nothing was changed")};
  WalkEnd end{.verb = protect ? "protect" : "unprotect",
              .past = done,
              .would = std::string("Would be ") + done,
              .already = std::string(protect ? "Protected" : "Unprotected") + " already",
              .done_color = protect ? kProtectDoneColor : NormalColor,
              .name_member = request.Many()};
  StartScreen(mode, request);
  RunEnd run(request, members, request.Many());
  for (size_t i = 0; i < members.size(); ++i) {
    run.Begin(i);
    if (i > 0 && ShowsScreen(mode, request)) WriteLn();  // a line between members
    const MemberWalk walk = WalkMember(members[i], mode, request);
    const int32_t already = walk.tally.already;
    end.details = std::to_string(already) + (already == 1 ? " was " : " were ") + done + " already";
    run.Add(members[i], walk, EndMemberWalk(walk, end, mode, request));
  }
  run.Finish(end);
}

void ListMail(const Request& request, const Members& members) {
  const ChainMode mode =
      OutputMode(request.Many() ? "it is left out of the list" : "no list was written", true);
  const WalkEnd end{
      .verb = "list", .past = "listed", .output = true, .name_member = request.Many()};
  RunEnd run(request, members, request.Many());
  const auto gathered = std::make_shared<Gathered>();
  const std::string& path = HeaderRealPath();
  KeepPartialOutputOf(request, members, gathered,
                      [path, format = request.format, page = request.code_page](
                          const Gathered& so_far, const std::vector<LeftOut>& left_out) {
                        return FormatLists(so_far.lists, left_out, path, format, page);
                      });
  WalkOutputMembers(
      request, members, mode, end,
      [&](const ChainTally& tally) {
        gathered->lists.push_back(
            {.member = tally.member_name, .header_path = path, .bytes = tally.bytes});
      },
      run, &gathered->left_out);
  KeepPartialOutput(nullptr);
  if (OutputWanted(request, run, "the list")) {
    WriteOutput(
        request,
        FormatLists(gathered->lists, gathered->left_out, path, request.format, request.code_page),
        "the list");
  }
  run.Finish(end);
}

void ReportMail(const Request& request, const Members& members) {
  const ChainMode mode = OutputMode("it is left out of the report", false);
  const WalkEnd end{.verb = "report", .past = "reported", .output = true, .name_member = true};
  RunEnd run(request, members, true);
  const auto gathered = std::make_shared<Gathered>();
  const std::string& path = HeaderRealPath();
  KeepPartialOutputOf(request, members, gathered,
                      [path, format = request.format, page = request.code_page](
                          const Gathered& so_far, const std::vector<LeftOut>& left_out) {
                        return FormatReport(so_far.lines, left_out, path, format, page);
                      });
  WalkOutputMembers(
      request, members, mode, end,
      [&](const ChainTally& tally) {
        gathered->lines.push_back({.member = tally.member_name,
                                   .messages = tally.messages,
                                   .protected_count = tally.protected_found});
      },
      run, &gathered->left_out);
  KeepPartialOutput(nullptr);
  if (OutputWanted(request, run, "the report")) {
    WriteOutput(
        request,
        FormatReport(gathered->lines, gathered->left_out, path, request.format, request.code_page),
        "the report");
  }
  run.Finish(end);
}

}  // namespace tambix
