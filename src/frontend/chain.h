// The walk of one member's mail chain under the lock, as every mode makes it (protect,
// unprotect, restore, list, and each of them as a dry run): the search, the lock, each header's
// Protected byte given to the mode's rule, and a tally of what the walk found and did.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tree/tree.h"

namespace tambix {

// What a mode's rule makes of one message.
enum class Fate : uint8_t {
  kAlready,  // its byte is already as the mode leaves it
  kChanged,  // it gets another byte
  kLeft,     // the mode leaves it alone although it is not as the mode leaves it (restore)
};
struct Step {
  Fate fate = Fate::kAlready;
  uint8_t byte = 0;  // the byte it gets (kChanged), or keeps
};

// The message numbers a dry run's report names: all of them up to this many, then a count.
inline constexpr size_t kNamedNumbers = 20;

struct ChainTally {
  int32_t messages = 0;  // headers read
  int32_t changed = 0, already = 0, left = 0;
  int32_t first = 0, last = 0;           // the first and the last message read
  std::vector<int32_t> changed_numbers;  // the first kNamedNumbers changed, in chain order
  // Every message read and its byte as it was found, in chain order (kept for the list only).
  std::vector<std::pair<int32_t, uint8_t>> bytes;
  std::string member_name;  // the member's name as the member file holds it
  LinkDamage damage;        // the link that stopped the walk; none when the chain ended at 0
  bool locked = true;       // false: the lock was not had and no header was read
};

enum class Writes : uint8_t {
  kEvery,    // every header read is written back (protect, unprotect)
  kChanged,  // only a header whose byte changed (restore)
  kNone,     // none (a dry run, the list)
};

struct ChainMode {
  // The screen's walk line ("Protecting mail at message number "); nullptr: no screen at all,
  // not even the banner (the list).
  const char* label = nullptr;
  const char* past = "";  // what the walk did to the chain ("protected"), for the notes
  Writes writes = Writes::kNone;
  bool keep_bytes = false;  // the tally keeps every byte (the list)
  std::function<Step(int32_t number, uint8_t byte)> rule;
  // A member the search does not find: the exit code and the failure's reason and remedy.
  int not_found_exit = 0;
  std::string not_found_reason, not_found_remedy;
};

// The search, the lock and the walk. A member not found ends the run (the screen's lines, the
// mode's failure and exit code). An empty chain or a lock not had returns a tally without
// messages (the screen's line for an empty chain shown, the LOCK report shown). A damaged
// chain returns what was walked up to the damage, the lock released.
ChainTally WalkMemberChain(const ChainMode& mode);

// The real path of the header file (every link resolved), or the Linux path it has when that
// cannot be resolved.
std::string HeaderRealPath();

// How a walk ends, for the mode that made it.
struct WalkEnd {
  std::string verb, past;      // "protect", "protected": the summary's words
  std::string would, already;  // the dry run's report: "Would be protected", "Protected already"
  std::vector<std::string> extra = {};  // the report's further lines
  std::string details;                  // the summary's parentheses
  uint8_t done_color = 7;               // the colour of the screen's "Done!"
};
// The end every walk shares: a dry run's report (standard output, after the screen), a damaged
// chain's account and exit code 7, else the host's "Done!" (not in a dry run), the summary of -v,
// and exit code 75 when the lock was not had.
void EndWalk(const ChainTally& tally, const WalkEnd& end);

// -v: the summary on standard error, "<what> NAME's N messages in PATH (<details>)", what
// being "protected 2 of" or "listed".
void SaySummary(const std::string& what, const ChainTally& tally, const std::string& details);

// The list: the member's name, the real path of the header file, and every message of the
// chain with its Protected byte, in chain order.
struct MailList {
  std::string member;
  std::string header_path;
  std::vector<std::pair<int32_t, uint8_t>> bytes;
};
// "# tambix list", a tab, the name, a tab, the path; then a line "number<TAB>byte" per message.
// The name and the path are UTF-8 text (AsData in UTF-8, whatever the locale), the backslash
// written as \x5C: a byte that is a control or not part of UTF-8 is \xNN.
std::string FormatMailList(const MailList& list);
// The list read as it comes, a piece at a time, a line at a time: no copy of the text is kept.
// Line ends are "\n" or "\r\n". The first line that does not fit ends the reading, and Finish
// then gives none.
class MailListReader {
 public:
  explicit MailListReader(std::string* fault);  // *fault: which line and why, on a refusal
  void Take(std::string_view piece);
  std::optional<MailList> Finish();

 private:
  void Line(std::string_view line);
  void Head(std::string_view line);
  bool RefuseRepeated();
  void Fail(size_t line, const std::string& what);

  std::string* fault_;
  MailList list_;
  std::string rest_;  // the line begun in the pieces so far
  size_t lines_ = 0;  // the lines read whole
  int64_t bytes_ = 0;
  bool failed_ = false;
};
// The positions of a list's messages in the order of their numbers (a number listed twice: in
// the order of the lines).
std::vector<uint32_t> ByNumber(const std::vector<std::pair<int32_t, uint8_t>>& bytes);
// The list a text holds; none when it is not one FormatMailList writes (a name that no member
// file can hold, a path that is not absolute, a number listed twice, any other line), and then
// *fault says which line and why.
std::optional<MailList> ParseMailList(std::string_view text, std::string* fault);

void ListMail();     // --list
void RestoreMail();  // --restore FILE (- for standard input)

}  // namespace tambix
