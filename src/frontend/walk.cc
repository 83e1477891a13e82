// The walks of a user's mail chain: find the member record, lock the header file, and give the
// protected flag of every header in the chain what the mode makes of it, showing each message
// number in place. Protect and unprotect live here, each also as a dry run that writes nothing
// and reports what the walk would change.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/common.h"
#include "config/config.h"
#include "console/console.h"
#include "datafile/datafile.h"
#include "frontend/chain.h"
#include "frontend/frontend.h"
#include "msgbase/msgbase.h"
#include "port/host_text.h"
#include "port/path.h"
#include "program/diagnosis.h"
#include "program/runtime.h"
#include "tree/tree.h"

namespace tambix {
namespace {

constexpr uint8_t kNumberColor = 4;
constexpr uint8_t kProtectDoneColor = 15;
constexpr uint8_t kWarningColor = 12;
constexpr int16_t kWalkCacheRequest = 15;

[[noreturn]] void ShowNotFound(const ChainMode& mode) {
  // Said only when no failure before it explains the stop (a member file that could not be
  // searched).
  NoteFailure({.what = "user not found",
               .host_name = FileNameOf(ActiveBase.MemberFile.File),
               .reason = mode.not_found_reason,
               .remedy = mode.not_found_remedy,
               .follows = true});
  if (mode.label != nullptr) {
    Write("Could not find ");
    Write(ShownHostText(UserName));
    WriteLn(" in member file!");
    WriteLn("Perhaps you entered an ALIAS name?");
  }
  CloseConfig();
  CloseMessageBase(ActiveBase);
  Halt(mode.not_found_exit);
}

void Count(ChainTally& tally, int32_t number, uint8_t byte, const Step& step, bool keep_bytes) {
  if (tally.messages++ == 0) tally.first = number;
  tally.last = number;
  if (keep_bytes) tally.bytes.emplace_back(number, byte);
  switch (step.fate) {
    case Fate::kAlready:
      ++tally.already;
      break;
    case Fate::kChanged:
      if (tally.changed_numbers.size() < kNamedNumbers) tally.changed_numbers.push_back(number);
      ++tally.changed;
      break;
    case Fate::kLeft:
      ++tally.left;
      break;
  }
}

// Reads one header, gives its Protected byte what the mode's rule makes of it, and writes it
// back where the mode writes; returns its NextMessage.
int32_t StepMessage(MessageHeader& header, int32_t current, const ChainMode& mode, Writes writes,
                    ChainTally& tally) {
  ReadRecord(ActiveBase.HeaderFile, current, header.Bytes);
  const uint8_t byte = header.Protected();
  const Step step = mode.rule(current, byte);
  Count(tally, current, byte, step, mode.keep_bytes);
  const int32_t next = header.NextMessage();
  if (writes == Writes::kEvery || (writes == Writes::kChanged && step.fate == Fate::kChanged)) {
    header.Protected() = step.byte;
    MarkHostChanged();
    WriteRecord(ActiveBase.HeaderFile, current, header.Bytes);
  }
  return next;
}

// Walks the chain under the lock; the damage that stopped it lands in the tally, none when the
// chain ended at 0. The header records are counted at the start of the walk and again before a
// link past that count is called damage: where no region lock is taken another process may have
// appended that header a moment ago. With show, each message number is shown in place.
void WalkChain(int32_t first, const ChainMode& mode, Writes writes, bool show, ChainTally& tally) {
  MessageHeader header;  // the message in hand: one buffer for the whole walk
  LinkGuard guard(ActiveBase.HeaderFile, LinkedRecords::kMailChain);
  const int column = WhereX();
  const int row = WhereY();
  if (show) {
    TextColor(kNumberColor);
    WriteNumber(first);
  }
  if (!guard.Follow(0, first)) {
    tally.damage = guard.damage();
    return;
  }
  int32_t current = first;
  for (;;) {
    // A break ends the walk at once also where nothing is shown (the list, a dry run): the
    // exit procedures then write what was changed and release the lock.
    ActOnPendingBreak();
    const int32_t next = StepMessage(header, current, mode, writes, tally);
    if (next == 0) return;
    if (!guard.Follow(current, next)) {
      tally.damage = guard.damage();
      return;
    }
    current = next;
    if (show) {
      GotoXY(column, row);
      ClrEol();
      WriteNumber(current);
    }
  }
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
void ShowDamage(const LinkDamage& damage, bool dry) {
  NoteFailure(DamageFailure(
      damage, "damaged mail chain",
      dry ? "nothing was written (a dry run); a real run would change the headers before that "
            "link and not the rest; repair the MAIL subboard with the host's CONFIG program"
          : "the headers before that link were changed and written, the rest were not; repair "
            "the MAIL subboard with the host's CONFIG program"));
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

// The protect and unprotect walks, and their dry runs.
void RunWalk(bool protect) {
  const char* done = protect ? "protected" : "unprotected";
  const ChainMode mode{
      .label =
          protect ? "Protecting mail at message number " : "Unprotecting mail at message number ",
      .past = done,
      .writes = Writes::kEvery,
      // P sets a 0 to 1 and leaves any other byte; U sets every byte to 0.
      .rule = [protect](int32_t, uint8_t byte) -> Step {
        const uint8_t left = protect ? (byte == 0 ? 1 : byte) : 0;
        return {left == byte ? Fate::kAlready : Fate::kChanged, left};
      },
      .not_found_exit = kExitNoUser,
      .not_found_reason = "no member record is named \"" + ShownHostText(UserName) + "\"",
      .not_found_remedy =
          "give the user's real name as the member file holds it (an alias is "
          "not found); nothing was changed"};
  const ChainTally tally = WalkMemberChain(mode);
  EndWalk(tally, {.verb = protect ? "protect" : "unprotect",
                  .past = done,
                  .would = std::string("Would be ") + done,
                  .already = std::string(protect ? "Protected" : "Unprotected") + " already",
                  .details = std::to_string(tally.already) +
                             (tally.already == 1 ? " was " : " were ") + done + " already",
                  .done_color = protect ? kProtectDoneColor : NormalColor});
}

}  // namespace

ChainTally WalkMemberChain(const ChainMode& mode) {
  const bool screen = mode.label != nullptr;
  const Writes writes = Options.dry_run ? Writes::kNone : mode.writes;
  if (screen) {
    ClrScr();
    ShowBanner();
    TextColor(NormalColor);
    Write("Searching for ");
    Write(ShownHostText(UserName));
    Write("...");
  }
  MemberRecord member;
  int32_t number = 0;
  FindMember(UserName, member, number);
  if (number == 0) ShowNotFound(mode);
  if (screen) {
    WriteLn("Found!");
    WriteLn();
  }

  ChainTally tally;
  tally.member_name = GetPString(member.Bytes + member_field::kName, member_field::kNameMax);
  const int32_t first = member.FirstMessage();
  if (first < 1) {
    if (screen && writes != Writes::kNone) {
      WriteLn("There are no messages in the mail chain of " + ShownHostText(UserName) + ".");
    }
  } else if (!LockDataFile(ActiveBase.HeaderFile, kWalkCacheRequest)) {
    tally.locked = false;  // the LOCK report is shown; no header was read
  } else {
    const bool show = screen && writes != Writes::kNone;
    if (show) Write(mode.label);
    WalkChain(first, mode, writes, show, tally);
    UnlockDataFile(ActiveBase.HeaderFile);
    if (!tally.damage && writes != Writes::kNone) {
      // Said only should the run still fail after this (the index cache written at the end).
      NoteCircumstance({.what = "mail chain done",
                        .host_name = FileNameOf(ActiveBase.HeaderFile.File),
                        .reason = "every header of " + ShownHostText(UserName) + "'s chain was " +
                                  mode.past + " and written, and the lock released"});
    }
  }
  return tally;
}

std::string HeaderRealPath() {
  const std::string host_name = FileNameOf(ActiveBase.HeaderFile.File);
  DosCode code = dos::kOk;
  const std::optional<std::string> path = HostPath(CurrentEnv(), host_name, &code);
  std::string real;
  if (path && CurrentEnv().RealPath(*path, &real).ok()) return real;
  return LinuxPathOf(host_name);
}

void SaySummary(const std::string& what, const ChainTally& tally, const std::string& details) {
  std::string line = what + " " + ShownHostText(tally.member_name) + "'s " +
                     CountOf(tally.messages, "message", "messages") + " in " + HeaderRealPath();
  if (!details.empty()) line += " (" + details + ")";
  if (tally.damage) line += "; the walk stopped at a damaged link";
  Diagnose(line);
}

void EndWalk(const ChainTally& tally, const WalkEnd& end) {
  // -v: the one summary, after the screen's last line.
  const auto summary = [&] {
    if (!Options.verbose || !tally.locked) return;
    const std::string changed = std::to_string(tally.changed);
    SaySummary(Options.dry_run ? "dry run: would " + end.verb + " " + changed + " of"
                               : end.past + " " + changed + " of",
               tally, end.details);
  };
  // A dry run's report is the output asked for: lost, the run ends with 74 instead.
  const auto report_written = [&] {
    if (Options.dry_run && tally.locked) EndIfOutputLost("the dry run's report");
  };
  if (Options.dry_run && tally.locked) ShowDryRunReport(tally, end);
  if (tally.damage) {
    ShowDamage(tally.damage, Options.dry_run);
    summary();
    report_written();
    Halt(kExitDamagedChain);
  }
  if (!Options.dry_run) {
    WriteLn();
    TextColor(end.done_color);
    WriteLn("Done!");
  }
  summary();
  report_written();
  // The host's screen ends as on every walk; the exit code tells a script that it did nothing.
  if (!tally.locked) Halt(kExitLockBusy);
}

void ProtectMail() { RunWalk(true); }

void UnprotectMail() { RunWalk(false); }

}  // namespace tambix
