// The list of a member's chain for scripts (--list) and its way back (--restore FILE): the
// chain's Protected bytes as a walk read them under the lock, and a walk that gives each listed
// message its byte back where P or U changed it since.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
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
#include "program/diagnosis.h"
#include "program/runtime.h"
#include "subboards/subboards.h"

namespace tambix {
namespace {

constexpr std::string_view kListHead = "# tambix list";
// A list larger than this is no list this program wrote (a chain of millions of messages
// takes a fraction of it).
constexpr int64_t kMaxListBytes = 64 * 1024 * 1024;

// A field as the list holds it, UTF-8 text whatever the locale: the backslash as \x5C, then
// as data in UTF-8 (AsData), so that neither a tab nor a line end in a member's name or a path
// can end the field, no control byte reaches a terminal that shows the list, and every host
// byte that is not UTF-8 is \xNN, which FieldText reads back.
std::string ListField(std::string_view text) {
  std::string field;
  for (const char c : text) {
    if (c == '\\') {
      field += "\\x5C";
    } else {
      field += c;
    }
  }
  return AsData(field, ShownCharset::kUtf8);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A field's bytes: every \xNN read back as its byte. A byte from 128 up that is not written so
// is taken as it is, as lists written before such bytes were escaped hold them.
std::optional<std::string> FieldText(std::string_view field) {
  std::string text;
  for (size_t i = 0; i < field.size(); ++i) {
    if (IsControlByte(field[i])) return std::nullopt;  // a written list escapes every one
    if (field[i] != '\\') {
      text += field[i];
      continue;
    }
    if (i + 3 >= field.size()) return std::nullopt;  // \xNN: three more bytes
    if (field[i + 1] != 'x') return std::nullopt;
    const int high = HexDigit(field[i + 2]);
    const int low = HexDigit(field[i + 3]);
    if (high < 0 || low < 0) return std::nullopt;
    text += char(high * 16 + low);
    i += 3;
  }
  return text;
}

// A decimal number of digits only, from `least` to `most`.
std::optional<int64_t> Decimal(std::string_view digits, int64_t least, int64_t most) {
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  int64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < least || value > most) return std::nullopt;
  return value;
}

// The fields of a line between tabs.
std::vector<std::string_view> Split(std::string_view line, char separator) {
  std::vector<std::string_view> parts;
  for (size_t at = 0;;) {
    const size_t end = line.find(separator, at);
    parts.push_back(line.substr(at, end == std::string_view::npos ? end : end - at));
    if (end == std::string_view::npos) return parts;
    at = end + 1;
  }
}

// Ends a restore that cannot be made before any header is touched: the list file is named.
// No file of the host is written, not even the index caches (left from the start of a restore
// until its list is found to be this host's).
[[noreturn]] void RefuseRestore(int exit_code, const Failure& failure) {
  NoteFailure(failure);
  CloseConfig();
  CloseMessageBase(ActiveBase);
  Halt(exit_code);
}

[[noreturn]] void RefuseList(const std::string& reason) {
  RefuseRestore(kExitDataError, {.what = "cannot restore from " + Options.restore,
                                 .reason = reason,
                                 .remedy = "give a list that tambix --list wrote on this host; "
                                           "nothing was changed"});
}

std::string InputName(const std::string& name) { return name == "-" ? "standard input" : name; }

// The list a user names is input, not a host file: read through its Linux path as typed, a
// FIFO, a pipe or standard input as well as a file, and parsed as it comes, a line at a time,
// so that no copy of the whole text is kept. A break ends the read at once.
MailList ReadList(const std::string& name) {
  std::string fault;
  MailListReader reader(&fault);
  const auto take = [&](std::string_view piece) {
    ActOnPendingBreak();
    reader.Take(piece);
  };
  const int error = CurrentEnv().ReadInputOfPath(name, kMaxListBytes, take).error;
  ActOnPendingBreak();  // a break during the read (EINTR), or just as it ended
  if (error == EFBIG) {
    RefuseList("it holds more than " + std::to_string(kMaxListBytes) +
               " bytes (64 MiB), more than any list");
  }
  if (error != 0) {
    std::string reason = ErrorWords(error);
    if (error == ENODEV) reason = "it is a device or a socket, not a file, a FIFO or a pipe";
    if (error == EISDIR) reason = "it is a folder";
    RefuseRestore(kExitNoInput, {.what = "cannot read the list",
                                 .reason = InputName(name) + ": " + reason,
                                 .remedy = "nothing was changed"});
  }
  std::optional<MailList> list = reader.Finish();
  if (!list) RefuseList(fault);
  return std::move(*list);
}

// Whether the list's header file is this host's: the same real path, as written or as it
// resolves now (a list written before a link in its path was made).
bool SameHeaderFile(const std::string& listed, const std::string& ours) {
  if (listed == ours) return true;
  std::string real;
  return CurrentEnv().RealPath(listed, &real).ok() && real == ours;
}

std::string Were(int32_t count) { return count == 1 ? " was " : " were "; }

// Why a list's file could not be written, as the line says it.
std::string FileFault(const std::string& file, DosCode code) {
  const std::string_view words = DescribeDosCode(code);
  std::string reason = (words.empty() ? std::string("error") : std::string(words)) + " (code " +
                       std::to_string(code) + ")";
  Env& env = CurrentEnv();
  const size_t slash = file.rfind('/');
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : file.substr(0, slash);
  if (code == dos::kShortWrite) reason += ": the disk is full (or a quota was reached)";
  if (code == dos::kAccessDenied && !env.AccessPath(folder, kMayWrite | kMayEnter).ok()) {
    reason += ": user " + env.UserName(env.EffectiveUser()) + " may not create files in " + folder;
  }
  return reason;
}

// -o FILE: the list is written to a new file beside FILE (created exclusively under a name
// nobody can guess, under the link rule of every write), synced, and renamed over FILE only
// once it is whole. Any failure removes the new file and leaves FILE as it was.
void WriteListFile(const std::string& file, const std::string& text) {
  Env& env = CurrentEnv();
  int handle = -1;
  DosCode code = env.CreateReplacementOfPath(file, &handle).code;
  constexpr size_t kPiece = size_t(1) << 20;
  for (size_t at = 0; code == dos::kOk && at < text.size(); at += kPiece) {
    const size_t count = std::min(kPiece, text.size() - at);
    code = env.WriteAt(handle, int64_t(at), text.data() + at, uint32_t(count)).code;
  }
  if (code == dos::kOk) code = env.Commit(handle).code;
  if (code == dos::kOk) {
    code = env.Replace(handle).code;  // closes the handle, and removes the new file on a failure
  } else if (handle >= 0) {
    (void)env.Close(handle);  // removes the new file; the first failure is the one said
  }
  if (code != dos::kOk) {
    StopForLostOutput("the list", file, FileFault(file, code) + "; " + file + " was left as it was",
                      kExitIoError);
  }
}

}  // namespace

std::string FormatMailList(const MailList& list) {
  std::string text = std::string(kListHead) + "\t" + ListField(list.member) + "\t" +
                     ListField(list.header_path) + "\n";
  for (const auto& [number, byte] : list.bytes) {
    text += std::to_string(number) + "\t" + std::to_string(byte) + "\n";
  }
  return text;
}

MailListReader::MailListReader(std::string* fault) : fault_(fault) {}

void MailListReader::Take(std::string_view piece) {
  bytes_ += piece.size();
  while (!failed_ && !piece.empty()) {
    const size_t end = piece.find('\n');
    if (end == std::string_view::npos) {
      rest_.append(piece);
      return;
    }
    if (rest_.empty()) {
      Line(piece.substr(0, end));
    } else {
      rest_.append(piece.substr(0, end));
      Line(rest_);
      rest_.clear();
    }
    piece.remove_prefix(end + 1);
  }
}

std::optional<MailList> MailListReader::Finish() {
  if (!failed_ && bytes_ == 0) Fail(1, "the file is empty");
  if (!failed_ && !rest_.empty()) Fail(lines_ + 1, "the last line has no end");
  if (!failed_) RefuseRepeated();
  if (failed_) return std::nullopt;
  return std::move(list_);
}

void MailListReader::Fail(size_t line, const std::string& what) {
  *fault_ = "line " + std::to_string(line) + ": " + what;
  failed_ = true;
}

// A line without its end: "\n", or "\r\n" as a list saved on DOS or Windows has it.
void MailListReader::Line(std::string_view line) {
  ++lines_;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (lines_ == 1) return Head(line);
  const size_t tab = line.find('\t');
  const bool two =
      tab != std::string_view::npos && line.find('\t', tab + 1) == std::string_view::npos;
  const std::optional<int64_t> number =
      two ? Decimal(line.substr(0, tab), 1, INT32_MAX) : std::nullopt;
  const std::optional<int64_t> byte = two ? Decimal(line.substr(tab + 1), 0, 255) : std::nullopt;
  if (!number || !byte) {
    // A number listed twice on an earlier line is the first fault.
    if (RefuseRepeated()) return;
    return Fail(lines_, "it is not a message number (1 or more), a tab and a byte (0 to 255)");
  }
  list_.bytes.emplace_back(int32_t(*number), uint8_t(*byte));
}

void MailListReader::Head(std::string_view line) {
  const std::vector<std::string_view> head = Split(line, '\t');
  if (head.size() != 3 || head[0] != kListHead) {
    return Fail(1, "it is not \"" + std::string(kListHead) + "\", a tab, a name, a tab, a path");
  }
  const std::optional<std::string> member = FieldText(head[1]);
  const std::optional<std::string> path = FieldText(head[2]);
  if (!member || member->empty() || member->size() > size_t(member_field::kNameMax)) {
    return Fail(1, "the member's name is not one a member file holds");
  }
  if (!path || path->empty() || (*path)[0] != '/') {
    return Fail(1, "the header file is not an absolute path");
  }
  list_.member = *member;
  list_.header_path = *path;
}

// The lines that list a number a line before them did; the first such line is the fault.
bool MailListReader::RefuseRepeated() {
  const std::vector<uint32_t> order = ByNumber(list_.bytes);
  size_t first = SIZE_MAX;
  for (size_t k = 1; k < order.size(); ++k) {
    if (list_.bytes[order[k]].first == list_.bytes[order[k - 1]].first) {
      first = std::min(first, size_t(order[k]));
    }
  }
  if (first == SIZE_MAX) return false;
  Fail(first + 2, "message " + std::to_string(list_.bytes[first].first) + " is listed twice");
  return true;
}

std::vector<uint32_t> ByNumber(const std::vector<std::pair<int32_t, uint8_t>>& bytes) {
  std::vector<uint32_t> order(bytes.size());
  for (uint32_t k = 0; k < order.size(); ++k) order[k] = k;
  std::ranges::stable_sort(order, {}, [&](uint32_t k) { return bytes[k].first; });
  return order;
}

std::optional<MailList> ParseMailList(std::string_view text, std::string* fault) {
  MailListReader reader(fault);
  reader.Take(text);
  return reader.Finish();
}

void ListMail() {
  const ChainMode mode{
      .past = "listed",
      .writes = Writes::kNone,
      .keep_bytes = true,
      .rule =
          [](int32_t, uint8_t byte) {
            return Step{Fate::kAlready, byte};
          },
      .not_found_exit = kExitNoUser,
      .not_found_reason = "no member record is named \"" + ShownHostText(UserName) + "\"",
      .not_found_remedy =
          "give the user's real name as the member file holds it; no list was "
          "written"};
  const ChainTally tally = WalkMemberChain(mode);
  if (!tally.locked) Halt(kExitLockBusy);
  const auto summary = [&] {
    if (Options.verbose) SaySummary("listed", tally, "");
  };
  if (tally.damage) {
    // A list of half a chain would give back only half of it: none is written.
    NoteFailure(DamageFailure(tally.damage, "damaged mail chain",
                              "no list was written; repair the MAIL subboard with the host's "
                              "CONFIG program"));
    summary();
    Halt(kExitDamagedChain);
  }
  // Written after the unlock, in one piece, and past the console: a tab is the list's own.
  const std::string text = FormatMailList(
      {.member = tally.member_name, .header_path = HeaderRealPath(), .bytes = tally.bytes});
  if (Options.output.empty()) {
    CurrentEnv().WriteStdout(text);
    EndIfOutputLost("the list");
  } else {
    WriteListFile(Options.output, text);
  }
  summary();
}

namespace {

// A restore's notes of one kind ("left as it is", "not restored"): the first kNamedNotes are
// said each on a line of its own, the rest counted on one line after them.
constexpr int32_t kNamedNotes = 20;
class CappedNotes {
 public:
  explicit CappedNotes(std::string rest) : rest_(std::move(rest)) {}
  bool Full() const { return said_.size() >= size_t(kNamedNotes); }
  // make gives the note; it is asked only for the notes that are named.
  template <typename Make>
  void Add(const Make& make) {
    if (Full()) {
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

}  // namespace

void RestoreMail() {
  const MailList list = ReadList(Options.restore);
  const std::string ours = HeaderRealPath();
  if (!SameHeaderFile(list.header_path, ours)) {
    RefuseList("it lists " + list.header_path + ", and this host's header file is " + ours);
  }
  UserName = list.member;
  MemberRecord member;
  int32_t number = 0;
  FindMember(UserName, member, number);
  // The search upper-cases a name and takes its first 25 bytes: only the very name found is
  // the list's member.
  if (number == 0 ||
      GetPString(member.Bytes + member_field::kName, member_field::kNameMax) != UserName) {
    RefuseList("it lists " + ShownHostText(UserName) + ", whom this host's member file " +
               FileNameOf(ActiveBase.MemberFile.File) + " does not hold");
  }

  // The listed messages found by number in a sorted index of their positions: a look-up per
  // message of the chain, in time that grows with the logarithm of the list.
  const std::vector<uint32_t> order = ByNumber(list.bytes);
  std::vector<bool> seen(list.bytes.size());
  const auto listed = [&](int32_t n) -> std::optional<uint32_t> {
    const auto it =
        std::ranges::lower_bound(order, n, {}, [&](uint32_t k) { return list.bytes[k].first; });
    if (it == order.end() || list.bytes[*it].first != n) return std::nullopt;
    return *it;
  };
  CappedNotes left("messages left as they are");  // said in chain order, after the unlock
  const ChainMode mode{
      .label = "Restoring mail at message number ",
      .past = "restored as listed where P or U had changed it",
      .writes = Writes::kChanged,
      .rule = [&](int32_t n, uint8_t byte) -> Step {
        const std::optional<uint32_t> at = listed(n);
        if (!at) {
          left.Add([&] {
            return Warning{.what = "message " + std::to_string(n) + " left as it is",
                           .reason = "it is in " + ShownHostText(UserName) +
                                     "'s chain but not in the list (it came after the list was "
                                     "made)"};
          });
          return {Fate::kLeft, byte};
        }
        seen[*at] = true;
        const uint8_t was = list.bytes[*at].second;
        if (byte == was) return {Fate::kAlready, byte};
        // P leaves 1 from 0 (and any other byte as it is); U leaves 0 from anything.
        if (byte == 0 || (byte == 1 && was == 0)) return {Fate::kChanged, was};
        left.Add([&] {
          return Warning{.what = "message " + std::to_string(n) + " left as it is",
                         .reason = "its protected byte is " + std::to_string(byte) +
                                   ", listed as " + std::to_string(was) +
                                   ", and neither P nor U leaves " + std::to_string(byte) +
                                   " from " + std::to_string(was) + ": someone else set it"};
        });
        return {Fate::kLeft, byte};
      },
      .not_found_exit = kExitDataError,
      .not_found_reason =
          "the list's member " + ShownHostText(UserName) + " is no longer in the member file",
      .not_found_remedy = "nothing was changed"};
  const ChainTally tally = WalkMemberChain(mode);
  IndexCachesLeft = Options.dry_run;  // the list was this host's: the run ends as any other
  left.Say();
  CappedNotes gone("messages not restored");
  if (tally.locked && !tally.damage) {
    for (size_t k = 0; k < list.bytes.size(); ++k) {
      if (k % 4096 == 0) ActOnPendingBreak();
      if (seen[k]) continue;
      gone.Add([&] {
        return Warning{
            .what = "message " + std::to_string(list.bytes[k].first) + " not restored",
            .reason = "it is in the list but no longer in " + ShownHostText(UserName) + "'s chain"};
      });
    }
  }
  gone.Say();
  const int32_t gone_count = gone.Count();
  std::string details = std::to_string(tally.already) + Were(tally.already) +
                        "as listed already, " + std::to_string(tally.left) + Were(tally.left) +
                        "left alone";
  if (gone_count > 0) {
    details += ", " + std::to_string(gone_count) + Were(gone_count) + "no longer in the chain";
  }
  EndWalk(tally, {.verb = "restore",
                  .past = "restored",
                  .would = "Would be restored",
                  .already = "As listed already",
                  .extra = {"Left as they are: " + std::to_string(tally.left),
                            "Listed but no longer in the chain: " + std::to_string(gone_count)},
                  .details = details,
                  .done_color = NormalColor});
}

}  // namespace tambix
