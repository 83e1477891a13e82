// The walk of one member's mail chain: find the member record, lock the header file, and give
// the protected flag of every header in the chain what the mode makes of it, showing each
// message number in place.
#include "frontend/walk.h"

#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/common.h"
#include "console/console.h"
#include "datafile/datafile.h"
#include "frontend/request.h"
#include "frontend/screens.h"
#include "frontend/typed_name.h"
#include "msgbase/msgbase.h"
#include "port/env.h"
#include "port/path.h"
#include "program/diagnosis.h"
#include "program/runtime.h"
#include "text/host_text.h"
#include "text/text.h"
#include "tree/tree.h"

namespace tambix {
namespace {

constexpr uint8_t kNumberColor = 4;
constexpr int16_t kWalkCacheRequest = 15;

// A member not found, or a typed name that names two members: the failure, what may help, and
// on the screen the host's lines.
// The host's screen for a name it did not find.
void ShowNotFoundScreen(const std::string& name, bool screen) {
  if (!screen) return;
  Write("Could not find ");
  WriteHostText(name);
  WriteLn(" in member file!");
  WriteLn("Perhaps you entered an ALIAS name?");
}

void ShowNotFound(const std::string& name, const MemberMatch& match, const ChainMode& mode,
                  const Request& request, bool typed, bool screen) {
  if (match.both.empty()) {
    // Said only when no failure before it explains the stop (a member file that could not be
    // searched).
    NoteFailure({.what = "user not found",
                 .host_name = FileNameOf(ActiveBase.MemberFile.File),
                 .reason = mode.not_found_reason(name),
                 .remedy = mode.not_found_remedy,
                 .follows = true});
    NoteNotFoundHelp(name, request.code_page, typed, request.Many());
  } else {
    NoteFailure({.what = "user not found",
                 .host_name = FileNameOf(ActiveBase.MemberFile.File),
                 .reason = "the name " + ShownHostText(name) + " is two members' names: " +
                           ShownHostText(match.both[0]) + " as the host upper-cases it (a to z), " +
                           ShownHostText(match.both[1]) + " upper-cased in code page " +
                           request.code_page.value + " (TAMBIX_CODEPAGE)",
                 .remedy = "give the name with its letters' case as the member file holds it "
                           "(the report shows it so); neither was walked"});
  }
  ShowNotFoundScreen(name, screen);
}

void Count(ChainTally& tally, int32_t number, uint8_t byte, const Step& step, bool keep_bytes) {
  if (tally.messages++ == 0) tally.first = number;
  tally.last = number;
  if (byte != 0) ++tally.protected_found;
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

// Where the progress lines of a walk stand: the member in hand of the run's members.
struct Place {
  size_t member = 0;
  size_t members = 0;
} place;

// The progress of one walk: how often it is said (0: never) and when it was said last.
struct Progress {
  int64_t every = 0;
  int64_t said_ms = 0;
  std::string whose;  // "member 2 of 9: NAME" or "NAME"
};

Progress StartProgress(const std::string& name, const Request& request, bool show) {
  Env& env = CurrentEnv();
  Progress progress;
  if (env.StderrIsTerminal()) {
    // A line on the very terminal whose number line the walk redraws in place would break it.
    if (show && ConsoleOnTerminal() && env.StderrOnStdoutTerminal()) return progress;
    progress.every = kWalkProgressTerminalMillis;
  } else if (request.verbose) {
    progress.every = kWalkProgressMillis;
  } else {
    return progress;
  }
  progress.said_ms = env.MonotonicMillis();
  progress.whose = ShownHostText(name);
  if (place.members > 1) {
    progress.whose = "member " + std::to_string(place.member + 1) + " of " +
                     std::to_string(place.members) + ": " + progress.whose;
  }
  return progress;
}

void SayWalkProgress(Progress& progress, const ChainTally& tally) {
  if (progress.every == 0 || tally.messages % kWalkProgressStride != 0) return;
  Env& env = CurrentEnv();
  const int64_t now = env.MonotonicMillis();
  if (now - progress.said_ms < progress.every) return;
  progress.said_ms = now;
  // Said or not, the next is a whole interval away: a full pipe is not asked again at once.
  env.WriteStderrNow("tambix: " +
                     AsData(progress.whose + ": " + std::to_string(tally.messages) +
                            " messages of the chain walked so far, at message " +
                            std::to_string(tally.last)) +
                     "\n");
}

// Walks the chain under the lock; the damage that stopped it lands in the tally, none when the
// chain ended at 0. The header records are counted at the start of the walk and again before a
// link past that count is called damage: where no region lock is taken another process may have
// appended that header a moment ago. With show, each message number is shown in place.
void WalkChain(int32_t first, const ChainMode& mode, Writes writes, bool show, ChainTally& tally,
               Progress& progress) {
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
    // Where the number is shown, a break is acted on by the console operations that show the
    // next one, never between a number written and its header's step: the number on the screen
    // at a break is always one whose header was given its flag. Where nothing is shown (the
    // list, a dry run) the walk acts on it at each step itself. The exit procedures then write
    // what was changed and release the lock.
    if (!show) ActOnPendingBreak();
    const int32_t next = StepMessage(header, current, mode, writes, tally);
    SayWalkProgress(progress, tally);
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

}  // namespace

bool ShowsScreen(const ChainMode& mode, const Request& request) {
  return mode.label != nullptr && !request.quiet;
}

void StartScreen(const ChainMode& mode, const Request& request) {
  if (!ShowsScreen(mode, request)) return;
  if (!request.no_clear) ClrScr();
  ShowBanner();
  SayHeldLines();  // what was said before the clear, now below the banner
}

namespace {

// The member records walked so far in this run by --all: each is walked once.
std::unordered_set<int32_t> walked_records;

// A member of --all, by its stored name. P and U walk only a member the host's own search of a
// typed name reaches (the name upper-cased, a to z), as every other program of the host finds
// it: a stored name in lower case, or a second record of the same name in upper case, is left
// out with a line that says why (the run then ends with 67). The list and the report reach
// every record by its stored bytes. No record is walked twice.
int32_t FindMemberOfAll(const std::string& name, const Request& request, MemberRecord& record) {
  const bool writes = request.mode == RunMode::kProtect || request.mode == RunMode::kUnprotect;
  int32_t number = 0;
  int32_t stored = 0;
  FindStoredMember(name, record, stored);
  std::string why;
  if (writes) {
    FindMember(name, record, number);
    const std::string found =
        number == 0 ? std::string()
                    : GetPString(record.Bytes + member_field::kName, member_field::kNameMax);
    if (number != 0 && found != name) {
      why = "the host's search of a typed name, which upper-cases it (a to z), reaches " +
            ShownHostText(found) + " (record " + std::to_string(number) + ") instead";
      number = 0;
    } else if (number == 0) {
      why = "the host's search of a typed name, which upper-cases it (a to z), reaches no one";
    }
  } else {
    number = stored;
  }
  if (number != 0 && !walked_records.insert(number).second) {
    why = "a second record of that name; record " + std::to_string(number) +
          ", the one the host's search of a typed name reaches, was walked already";
    number = 0;
    stored = 0;  // the search gives the same record for both: which one this is, it cannot say
  }
  if (number == 0) {
    NoteFailure({.what = "member left out",
                 .host_name = FileNameOf(ActiveBase.MemberFile.File),
                 .reason = "the stored name " + ShownHostText(name) +
                           (stored != 0 ? " (record " + std::to_string(stored) + ")" : "") + ": " +
                           why,
                 .remedy = "it was not walked; give the member a name of its own in upper case "
                           "with the host's user editor"});
  }
  return number;
}

}  // namespace

void ForgetWalkedMembers() {
  walked_records.clear();
  place = {};
}

void WalkPlace(size_t member, size_t members) { place = {member, members}; }

MemberWalk WalkMember(const std::string& name, const ChainMode& mode, const Request& request) {
  const bool screen = ShowsScreen(mode, request);
  const Writes writes = request.dry_run ? Writes::kNone : mode.writes;
  if (screen) {
    TextColor(NormalColor);
    Write("Searching for ");
    WriteHostText(name);
    Write("...");
  }
  // A name the member file gave (--all, a list to restore) is its bytes; a typed one may need
  // the code page's capitals.
  const bool typed = request.mode != RunMode::kRestore && request.source != MemberSource::kAll;
  MemberRecord member;
  const bool every = request.source == MemberSource::kAll && request.mode != RunMode::kRestore;
  MemberMatch match;
  if (every) {
    match.number = FindMemberOfAll(name, request, member);
  } else {
    match = FindNamedMember(name, request.code_page, typed, member);
  }
  MemberWalk walk;
  if (match.number == 0) {
    if (every) {
      ShowNotFoundScreen(name, screen);
    } else {
      ShowNotFound(name, match, mode, request, typed, screen);
    }
    walk.outcome = Outcome::kNotFound;
    return walk;
  }
  if (match.by_code_page) {
    NoteWarning({.what = "found by the code page's capitals",
                 .reason = "no member is named " + ShownHostText(name) +
                           " as the host upper-cases names (a to z only); " +
                           ShownHostText(*match.by_code_page) +
                           ", the name upper-cased in code "
                           "page " +
                           request.code_page.value + ", was found and walked"});
  }
  if (screen) {
    WriteLn("Found!");
    WriteLn();
  }

  ChainTally& tally = walk.tally;
  tally.member_name = GetPString(member.Bytes + member_field::kName, member_field::kNameMax);
  const int32_t first = member.FirstMessage();
  if (first < 1) {
    if (screen && writes != Writes::kNone) {
      WriteLn("There are no messages in the mail chain of " + ShownHostText(name) + ".");
    }
  } else if (const LockCost before = ActiveBase.HeaderFile.Cost;
             !LockDataFile(ActiveBase.HeaderFile, kWalkCacheRequest)) {
    walk.outcome = Outcome::kLockNotHad;  // the LOCK report is shown; no header was read
    tally.lock = CostSince(before, ActiveBase.HeaderFile.Cost);
  } else {
    const bool show = screen && writes != Writes::kNone;
    if (show) Write(mode.label);
    Progress progress = StartProgress(name, request, show);
    WalkChain(first, mode, writes, show, tally, progress);
    UnlockDataFile(ActiveBase.HeaderFile);
    tally.lock = CostSince(before, ActiveBase.HeaderFile.Cost);
    if (tally.damage) {
      walk.outcome = Outcome::kDamaged;
    } else if (writes != Writes::kNone) {
      // Said only should the run still fail after this (the index cache written at the end).
      NoteCircumstance({.what = "mail chain done",
                        .host_name = FileNameOf(ActiveBase.HeaderFile.File),
                        .reason = "every header of " + ShownHostText(name) + "'s chain was " +
                                  mode.past + " and written" +
                                  (tally.lock.taken > 0 ? ", and the lock released" : "")});
    }
  }
  return walk;
}

namespace {

// The header file's real path, looked up once a run: every line that names the header file
// names the same path, whatever becomes of the links on the way to it while the run goes on.
std::optional<std::string> header_real_path;

}  // namespace

const std::string& HeaderRealPath() {
  if (header_real_path) return *header_real_path;
  const std::string host_name = FileNameOf(ActiveBase.HeaderFile.File);
  DosCode code = dos::kOk;
  const std::optional<std::string> path = HostPath(CurrentEnv(), host_name, &code);
  std::string real;
  header_real_path =
      path && CurrentEnv().RealPath(*path, &real).ok() ? real : LinuxPathOf(host_name);
  return *header_real_path;
}

void ForgetHeaderRealPath() { header_real_path.reset(); }

}  // namespace tambix
