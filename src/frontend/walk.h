// The walk of one member's mail chain under the lock, as every mode makes it (protect,
// unprotect, restore, list, report, and each of them as a dry run): the search, the lock, each
// header's Protected byte given to the mode's rule (rules.h), and a tally of what the walk found
// and did. A walk's outcome belongs to its member: the run goes on with the next one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "frontend/request.h"
#include "frontend/rules.h"
#include "tree/tree.h"

namespace tambix {

// The message numbers a dry run's report names: all of them up to this many, then a count.
inline constexpr size_t kNamedNumbers = 20;

struct ChainTally {
  int32_t messages = 0;  // headers read
  int32_t changed = 0, already = 0, left = 0;
  int32_t protected_found = 0;           // headers read whose byte was not 0
  int32_t first = 0, last = 0;           // the first and the last message read
  std::vector<int32_t> changed_numbers;  // the first kNamedNumbers changed, in chain order
  // Every message read and its byte as it was found, in chain order (kept for the list only).
  std::vector<std::pair<int32_t, uint8_t>> bytes;
  std::string member_name;  // the member's name as the member file holds it
  LinkDamage damage;        // the link that stopped the walk; none when the chain ended at 0
  LockCost lock;            // the header lock's cost for this walk (its waits and its hold)
};

enum class Writes : uint8_t {
  kEvery,    // every header read is written back (protect, unprotect)
  kChanged,  // only a header whose byte changed (restore)
  kNone,     // none (a dry run, the list, the report)
};

struct ChainMode {
  // The screen's walk line ("Protecting mail at message number "); nullptr: no screen at all,
  // not even the banner (the list, the report).
  const char* label = nullptr;
  const char* past = "";  // what the walk did to the chain ("protected"), for the notes
  Writes writes = Writes::kNone;
  bool keep_bytes = false;  // the tally keeps every byte (the list)
  std::function<Step(int32_t number, uint8_t byte)> rule;
  // A member the search does not find: the exit code and the failure's reason and remedy.
  int not_found_exit = 0;
  std::function<std::string(const std::string& name)> not_found_reason;
  std::string not_found_remedy;
};

// What one member's walk came to.
enum class Outcome : uint8_t {
  kDone,        // the chain was walked to its end (or is empty)
  kNotFound,    // no member record holds the name
  kLockNotHad,  // the header file's lock was not had: no header was read
  kDamaged,     // a damaged link stopped the walk, the lock released
};

struct MemberWalk {
  Outcome outcome = Outcome::kDone;
  ChainTally tally;
};

// Whether the request's run shows the host's screen for this mode (not for the list and the
// report, nor with -q).
bool ShowsScreen(const ChainMode& mode, const Request& request);
// The screen's start, once a run: cleared, then the banner (when the run shows the screen).
void StartScreen(const ChainMode& mode, const Request& request);
// The search for `name`, the lock and the walk. A member not found is said (the mode's failure
// and, on the screen, the host's lines); an empty chain shows the screen's line for it, a lock
// not had the LOCK report. A damaged chain returns what was walked up to the damage.
MemberWalk WalkMember(const std::string& name, const ChainMode& mode, const Request& request);
// Before the walks of a run: no member record was walked yet (--all walks each once).
void ForgetWalkedMembers();
// The walks that follow are of member `member` (from 0) of `members`, which the progress lines
// of a long walk name; a run of one member names none.
void WalkPlace(size_t member, size_t members);

// How far a long walk is, said on standard error while the lock is held: on a terminal at most
// once a second (never where standard error is the terminal the walk's screen is drawn on, whose
// number line is redrawn in place), elsewhere with -v at most every kWalkProgressMillis. Such a
// line is written only where standard error takes it at once, else left unsaid: the lock waits
// for no reader.
inline constexpr int64_t kWalkProgressMillis = 10000;
inline constexpr int64_t kWalkProgressTerminalMillis = 1000;
// The clock is read once every this many messages.
inline constexpr int32_t kWalkProgressStride = 256;

// The real path of the header file (every link resolved), or the Linux path it has when that
// cannot be resolved; looked up once a run, when the MAIL subboard is open.
const std::string& HeaderRealPath();
// Tests: the next run looks the header file's path up afresh.
void ForgetHeaderRealPath();

}  // namespace tambix
