// The end of each member's walk and of the run: what the screen, the dry run's report and -v
// say, and which exit code the run ends with.
#include "frontend/report.h"

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "config/config.h"
#include "console/console.h"
#include "frontend/frontend.h"
#include "frontend/request.h"
#include "frontend/screens.h"
#include "msgbase/msgbase.h"
#include "program/diagnosis.h"
#include "program/runtime.h"
#include "text/host_text.h"
#include "tree/tree.h"

namespace tambix {
namespace {

constexpr uint8_t kWarningColor = 12;

// The members of the running run after the one in hand, named should the run end before them.
// The exit procedure reads them, so they are kept here rather than in the RunEnd.
// The run's members, from the first one not reached (a copy: the run's own list is gone by the
// time the exit procedures run).
std::vector<std::string> not_reached;
size_t not_reached_from = 0;
bool exit_registered = false;
ExitProcedure kept_exit_proc = nullptr;
// What the run's output holds so far, written should the run end before its walks do.
std::function<void()> partial_output;

void SayNotReached() {
  RegisterExitProc(kept_exit_proc);
  exit_registered = false;
  if (partial_output) {
    const std::function<void()> write = std::move(partial_output);
    partial_output = nullptr;
    write();
  }
  if (not_reached_from >= not_reached.size()) return;
  std::string names;
  for (size_t k = not_reached_from; k < not_reached.size(); ++k) {
    names += (names.empty() ? "" : ", ") + ShownHostText(not_reached[k]);
  }
  not_reached.clear();
  not_reached_from = 0;
  // Said only with the failure that ended the run.
  NoteCircumstance({.what = "members not reached",
                    .reason = "the run ended before the walks of " + names,
                    .remedy = "run again for them once the failure above is mended"});
}

// "1 message", "3 messages".
std::string CountOf(int32_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// "1, 2, 3", then " and N more" for the rest of total; "none" for none.
std::string NumberList(const std::vector<int32_t>& named, int32_t total) {
  std::string text;
  for (const int32_t number : named) text += (text.empty() ? "" : ", ") + std::to_string(number);
  if (total > int32_t(named.size())) {
    text += " and " + std::to_string(total - int32_t(named.size())) + " more";
  }
  return text.empty() ? "none" : text;
}

// The screen's and the note's account of a damaged chain; dry: nothing was written, the
// account says what a real run would do.
void ShowDamage(const LinkDamage& damage, const std::string& what, bool dry, bool screen) {
  NoteFailure(DamageFailure(
      damage, what,
      dry ? "nothing was written (a dry run); a real run would change the headers before that "
            "link and not the rest; repair the MAIL subboard with the host's CONFIG program"
          : "the headers before that link were changed and written, the rest were not; repair "
            "the MAIL subboard with the host's CONFIG program"));
  if (!screen) return;
  WriteLn();
  TextColor(kWarningColor);
  WriteLn(DamageLine(damage));
  WriteLn(dry ? "A real run would change the headers before that point; the rest of the chain "
                "would not be."
              : "The headers before that point were changed; the rest of the chain was not.");
}

// The dry run's report, in the screen's colour.
void ShowDryRunReport(const ChainTally& tally, const WalkEnd& end) {
  TextColor(NormalColor);
  WriteLn("Dry run: no file was written.");
  WriteLn("Header file: " + HeaderRealPath());
  std::string messages = "Messages in the chain: " + std::to_string(tally.messages);
  if (tally.messages > 0) {
    messages +=
        " (first " + std::to_string(tally.first) + ", last " + std::to_string(tally.last) + ")";
  }
  WriteLn(messages);
  WriteLn(end.would + ": " + std::to_string(tally.changed));
  WriteLn(end.already + ": " + std::to_string(tally.already));
  for (const std::string& line : end.extra) WriteLn(line);
  WriteLn("Numbers that would change: " + NumberList(tally.changed_numbers, tally.changed));
}

// What a damaged chain's note is headed with: in a run of several members, whose chain it is.
std::string DamageWhat(const ChainTally& tally, const WalkEnd& end) {
  if (!end.name_member) return "damaged mail chain";
  return "damaged mail chain of " + ShownHostText(tally.member_name);
}

// The end of a walk that feeds the list or the report.
int EndOutputWalk(const MemberWalk& walk, const WalkEnd& end,
                  const std::function<void()>& summary) {
  if (walk.outcome == Outcome::kLockNotHad) return kExitLockBusy;
  if (walk.outcome == Outcome::kDamaged) {
    // A list of half a chain would give back only half of it: none is written for the member.
    NoteFailure(DamageFailure(walk.tally.damage, DamageWhat(walk.tally, end),
                              std::string(end.name_member ? "nothing was written for this member"
                                                          : "no list was written") +
                                  "; repair the MAIL subboard with the host's CONFIG program"));
    summary();
    return kExitDamagedChain;
  }
  summary();
  return 0;
}

// A dry run of many members ends with the total of its reports, after the last member's: the
// members walked of those asked for, their messages and what a real run would do with them.
void ShowDryRunTotal(const WalkEnd& end, int32_t asked, int32_t walked, int32_t messages,
                     int32_t changed, int32_t already) {
  TextColor(NormalColor);
  WriteLn();
  WriteLn("Dry run total: no file was written.");
  WriteLn("Members walked: " + std::to_string(walked) + " of " + std::to_string(asked));
  WriteLn("Messages in the chains: " + std::to_string(messages));
  WriteLn(end.would + ": " + std::to_string(changed));
  WriteLn(end.already + ": " + std::to_string(already));
  EndIfOutputLost("the dry run's total");
}

// "; 2 members not found (A, B)": one part of the total, nothing for no member.
std::string Failed(const std::vector<std::string>& names, const char* one, const char* many) {
  if (names.empty()) return "";
  std::string shown;
  for (const std::string& name : names) shown += (shown.empty() ? "" : ", ") + ShownHostText(name);
  return "; " + std::to_string(names.size()) + " " + (names.size() == 1 ? one : many) + " (" +
         shown + ")";
}

}  // namespace

int EndMemberWalk(const MemberWalk& walk, const WalkEnd& end, const ChainMode& mode,
                  const Request& request) {
  if (walk.outcome == Outcome::kNotFound) return mode.not_found_exit;
  const ChainTally& tally = walk.tally;
  const bool locked = walk.outcome != Outcome::kLockNotHad;
  // -v: the one summary, after the screen's last line.
  const auto summary = [&] {
    if (!request.verbose || !locked) return;
    if (end.output) return SaySummary(end.past, tally, end.details);
    const std::string changed = std::to_string(tally.changed);
    SaySummary(request.dry_run ? "dry run: would " + end.verb + " " + changed + " of"
                               : end.past + " " + changed + " of",
               tally, end.details);
  };
  if (end.output) return EndOutputWalk(walk, end, summary);
  // A dry run's report is the output asked for: lost, the run ends with 74 instead.
  const auto report_written = [&] {
    if (request.dry_run && locked) EndIfOutputLost("the dry run's report");
  };
  const bool screen = ShowsScreen(mode, request);
  if (request.dry_run && locked) ShowDryRunReport(tally, end);
  if (walk.outcome == Outcome::kDamaged) {
    ShowDamage(tally.damage, DamageWhat(tally, end), request.dry_run, screen);
    summary();
    report_written();
    return kExitDamagedChain;
  }
  if (!request.dry_run && screen) {
    WriteLn();
    TextColor(end.done_color);
    WriteLn("Done!");
  }
  summary();
  report_written();
  // The host's screen ends as on every walk; the exit code tells a script that it did nothing.
  return locked ? 0 : kExitLockBusy;
}

void SaySummary(const std::string& what, const ChainTally& tally, const std::string& details) {
  std::string line = what + " " + ShownHostText(tally.member_name) + "'s " +
                     CountOf(tally.messages, "message", "messages") + " in " + HeaderRealPath();
  if (!details.empty()) line += " (" + details + ")";
  if (tally.damage) line += "; the walk stopped at a damaged link";
  Diagnose(line);
  SayLockCost(ShownHostText(tally.member_name) + "'s walk", tally.lock);
}

void SayLockCost(const std::string& whose, const LockCost& cost) {
  if (cost.taken == 0 && cost.waited_ms == 0) return;  // a one-node host takes no lock
  const auto seconds = [](int64_t ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", double(ms) / 1000);
    return std::string(text);
  };
  std::string line = whose + ": waited " + seconds(cost.waited_ms) + " for the lock";
  if (cost.taken > 0) {
    line += " and held it " + seconds(cost.held_ms) + ", the time every other node stood still";
  }
  Diagnose(line);
}

RunEnd::RunEnd(const Request& request, const std::vector<std::string>& members, bool many)
    : request_(request), members_to_walk_(members), many_(many) {
  not_reached = members;
  not_reached_from = 0;
  if (!exit_registered) {
    kept_exit_proc = RegisteredExitProc();
    RegisterExitProc(SayNotReached);
    exit_registered = true;
  }
}

void RunEnd::Begin(size_t member) {
  not_reached_from = member + 1;  // not a copy of the rest for every member: many may follow
  WalkPlace(member, many_ ? members_to_walk_.size() : 1);
  SayProgress(member);
}

void RunEnd::SayProgress(size_t member) {
  constexpr int64_t kTerminalMillis = 1000;
  Env& env = CurrentEnv();
  const bool terminal = env.StderrIsTerminal();
  if (!many_ || members_to_walk_.size() < 2 || (!terminal && !request_.verbose)) return;
  const int64_t now = env.MonotonicMillis();
  if (progress_said_ms_ < 0 && !terminal) progress_said_ms_ = now;  // the first after a while
  const int64_t every = terminal ? kTerminalMillis : kProgressMillis;
  if (progress_said_ms_ >= 0 && now - progress_said_ms_ < every) return;
  progress_said_ms_ = now;
  Diagnose("member " + std::to_string(member + 1) + " of " +
           std::to_string(members_to_walk_.size()) + ": " +
           ShownHostText(members_to_walk_[member]) + " (" +
           CountOf(messages_, "message", "messages") + " walked so far)");
}

void RunEnd::Add(const std::string& name, const MemberWalk& walk, int exit_code) {
  if (exit_code != 0 && exit_code_ == 0) {
    exit_code_ = exit_code;
    first_failure_not_found_ = walk.outcome == Outcome::kNotFound;
  }
  lock_.waited_ms += walk.tally.lock.waited_ms;
  lock_.held_ms += walk.tally.lock.held_ms;
  lock_.taken += walk.tally.lock.taken;
  switch (walk.outcome) {
    case Outcome::kNotFound:
      not_found_.push_back(name);
      return;
    case Outcome::kLockNotHad:
      not_locked_.push_back(name);
      return;
    case Outcome::kDamaged:
      damaged_.push_back(name);
      break;
    case Outcome::kDone:
      break;
  }
  ++members_;
  messages_ += walk.tally.messages;
  changed_ += walk.tally.changed;
  already_ += walk.tally.already;
}

void RunEnd::Finish(const WalkEnd& end) {
  not_reached.clear();
  if (many_ && request_.dry_run && !end.output) {
    ShowDryRunTotal(end, int32_t(members_to_walk_.size()), members_, messages_, changed_, already_);
  }
  if (many_ && request_.verbose) {
    const std::string changed = std::to_string(changed_) + " of ";
    const std::string what = end.output         ? end.past + " "
                             : request_.dry_run ? "dry run: would " + end.verb + " " + changed
                                                : end.past + " " + changed;
    Diagnose(what + CountOf(messages_, "message", "messages") + " of " +
             CountOf(members_, "member", "members") + " in " + HeaderRealPath() +
             Failed(not_found_, "member not found", "members not found") +
             Failed(not_locked_, "member's lock not had", "members' locks not had") +
             Failed(damaged_, "member's chain damaged", "members' chains damaged"));
    SayLockCost("all members", lock_);
  }
  if (exit_code_ == 0) return;
  if (first_failure_not_found_) {
    CloseConfig();
    CloseMessageBase(ActiveBase);
  }
  Halt(exit_code_);
}

void KeepPartialOutput(std::function<void()> write) { partial_output = std::move(write); }

void ResetRunEnd() {
  not_reached.clear();
  not_reached_from = 0;
  partial_output = nullptr;
  exit_registered = false;
  kept_exit_proc = nullptr;
}

}  // namespace tambix
