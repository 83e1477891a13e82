// The protect and unprotect walks: find the user's member record, lock the header file, and
// set or clear the protected flag of every header in the user's chain, showing each message
// number in place.
#include <string>

#include "config/config.h"
#include "console/console.h"
#include "datafile/datafile.h"
#include "frontend/frontend.h"
#include "msgbase/msgbase.h"
#include "port/codepage.h"
#include "program/diagnosis.h"
#include "program/runtime.h"
#include "tree/tree.h"

namespace tambix {
namespace {

constexpr uint8_t kNumberColor = 4;
constexpr uint8_t kProtectDoneColor = 15;
constexpr uint8_t kWarningColor = 12;
constexpr int16_t kWalkCacheRequest = 15;

struct WalkKind {
  const char* label;
  bool protect;
};

void ShowNotFound() {
  // Said only when no failure before it explains the stop (a member file that could not be
  // searched).
  NoteFailure({.what = "user not found",
               .host_name = FileNameOf(ActiveBase.MemberFile.File),
               .reason = "no member record is named \"" + ShownHostText(UserName) + "\"",
               .remedy = "give the user's real name as the member file holds it (an alias is "
                         "not found); nothing was changed",
               .follows = true});
  Write("Could not find ");
  Write(ShownHostText(UserName));
  WriteLn(" in member file!");
  WriteLn("Perhaps you entered an ALIAS name?");
  CloseConfig();
  CloseMessageBase(ActiveBase);
  Halt(kExitNoUser);
}

// Reads, flags and writes back one header; returns its NextMessage.
int32_t FlagMessage(MessageHeader& header, int32_t current, bool protect) {
  ReadRecord(ActiveBase.HeaderFile, current, header.Bytes);
  if (!protect) {
    header.Protected() = 0;
  } else if (header.Protected() == 0) {
    header.Protected() = 1;
  }
  MarkHostChanged();
  const int32_t next = header.NextMessage();
  WriteRecord(ActiveBase.HeaderFile, current, header.Bytes);
  return next;
}

// Walks the chain under the lock. Returns the damage that stopped it, none when the chain ended
// at 0. The header records are counted at the start of the walk and again before a link past
// that count is called damage: where no region lock is taken another process may have appended
// that header a moment ago.
LinkDamage WalkChain(int32_t first, bool protect) {
  MessageHeader header;  // the message in hand: one buffer for the whole walk
  LinkGuard guard(ActiveBase.HeaderFile, LinkedRecords::kMailChain);
  const int column = WhereX();
  const int row = WhereY();
  TextColor(kNumberColor);
  WriteNumber(first);
  if (!guard.Follow(0, first)) return guard.damage();
  int32_t current = first;
  for (;;) {
    const int32_t next = FlagMessage(header, current, protect);
    if (next == 0) return {};
    if (!guard.Follow(current, next)) return guard.damage();
    current = next;
    GotoXY(column, row);
    ClrEol();
    WriteNumber(current);
  }
}

void RunWalk(const WalkKind& kind) {
  ClrScr();
  ShowBanner();
  TextColor(NormalColor);
  Write("Searching for ");
  Write(ShownHostText(UserName));
  Write("...");
  MemberRecord member;
  int32_t number = 0;
  FindMember(UserName, member, number);
  if (number == 0) ShowNotFound();
  WriteLn("Found!");
  WriteLn();

  const int32_t first = member.FirstMessage();
  bool locked = true;
  if (first < 1) {
    WriteLn("There are no messages in the mail chain of " + ShownHostText(UserName) + ".");
  } else if (!LockDataFile(ActiveBase.HeaderFile, kWalkCacheRequest)) {
    locked = false;  // the LOCK report is shown; no header was read
  } else {
    Write(kind.label);
    const LinkDamage damage = WalkChain(first, kind.protect);
    UnlockDataFile(ActiveBase.HeaderFile);
    if (damage) {
      NoteFailure(
          DamageFailure(damage, "damaged mail chain",
                        "the headers before that link were changed and written, the rest "
                        "were not; repair the MAIL subboard with the host's CONFIG program"));
      WriteLn();
      TextColor(kWarningColor);
      WriteLn(DamageLine(damage));
      WriteLn("The headers before that point were changed; the rest of the chain was not.");
      Halt(kExitDamagedChain);
    }
    // Said only should the run still fail after this (the index cache written at the end).
    NoteCircumstance({.what = "mail chain done",
                      .host_name = FileNameOf(ActiveBase.HeaderFile.File),
                      .reason = "every header of " + ShownHostText(UserName) + "'s chain was " +
                                (kind.protect ? "protected" : "unprotected") +
                                " and written, and the lock released"});
  }
  WriteLn();
  TextColor(kind.protect ? kProtectDoneColor : NormalColor);
  WriteLn("Done!");
  // The host's screen ends as on every walk; the exit code tells a script that it did nothing.
  if (!locked) Halt(kExitLockBusy);
}

}  // namespace

void ProtectMail() { RunWalk({"Protecting mail at message number ", true}); }

void UnprotectMail() { RunWalk({"Unprotecting mail at message number ", false}); }

}  // namespace tambix
