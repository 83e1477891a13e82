// The list of a member's chain for scripts (--list) and its way back (--restore FILE): the
// chain's Protected bytes as a walk read them under the lock, and a walk that gives each listed
// message its byte back where P or U changed it since.
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/common.h"
#include "common/scope_exit.h"
#include "config/config.h"
#include "datafile/datafile.h"
#include "frontend/chain.h"
#include "frontend/frontend.h"
#include "msgbase/msgbase.h"
#include "port/codepage.h"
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

std::string ReadListFile(const std::string& name) {
  FileVar file;
  const DosCode code = OpenFileReadOnly(file, name);
  if (code != dos::kOk) {
    RefuseRestore(kExitNoInput, {.what = "cannot read the list",
                                 .host_name = name,
                                 .code = code,
                                 .remedy = "nothing was changed",
                                 .access = Access::kRead});
  }
  ScopeExit close([&file] { CloseFile(file); });
  int64_t size = 0;
  DosCode read = FileSizeOf(file, &size);
  if (read == dos::kOk && size > kMaxListBytes) {
    RefuseList("it holds " + std::to_string(size) + " bytes, more than any list");
  }
  std::string text(size_t(size), '\0');
  if (read == dos::kOk && size > 0) {
    read = ReadFile(file, 0, text.data(), uint32_t(size), OnFailure::kReturnShort);
  }
  if (read != dos::kOk) {
    RefuseRestore(kExitNoInput, {.what = "cannot read the list",
                                 .host_name = name,
                                 .code = read,
                                 .remedy = "nothing was changed",
                                 .access = Access::kRead});
  }
  return text;
}

// Whether the list's header file is this host's: the same real path, as written or as it
// resolves now (a list written before a link in its path was made).
bool SameHeaderFile(const std::string& listed, const std::string& ours) {
  if (listed == ours) return true;
  std::string real;
  return CurrentEnv().RealPath(listed, &real) == 0 && real == ours;
}

std::string Were(int32_t count) { return count == 1 ? " was " : " were "; }

}  // namespace

std::string FormatMailList(const MailList& list) {
  std::string text = std::string(kListHead) + "\t" + ListField(list.member) + "\t" +
                     ListField(list.header_path) + "\n";
  for (const auto& [number, byte] : list.bytes) {
    text += std::to_string(number) + "\t" + std::to_string(byte) + "\n";
  }
  return text;
}

std::optional<MailList> ParseMailList(std::string_view text, std::string* fault) {
  const auto fail = [fault](size_t line, const std::string& what) -> std::optional<MailList> {
    *fault = "line " + std::to_string(line) + ": " + what;
    return std::nullopt;
  };
  if (text.empty()) return fail(1, "the file is empty");
  if (text.back() != '\n') return fail(Split(text, '\n').size(), "the last line has no end");
  text.remove_suffix(1);
  const std::vector<std::string_view> lines = Split(text, '\n');
  const std::vector<std::string_view> head = Split(lines[0], '\t');
  if (head.size() != 3 || head[0] != kListHead) {
    return fail(1, "it is not \"" + std::string(kListHead) + "\", a tab, a name, a tab, a path");
  }
  MailList list;
  const std::optional<std::string> member = FieldText(head[1]);
  const std::optional<std::string> path = FieldText(head[2]);
  if (!member || member->empty() || member->size() > size_t(member_field::kNameMax)) {
    return fail(1, "the member's name is not one a member file holds");
  }
  if (!path || path->empty() || (*path)[0] != '/') {
    return fail(1, "the header file is not an absolute path");
  }
  list.member = *member;
  list.header_path = *path;
  std::set<int32_t> numbers;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::vector<std::string_view> fields = Split(lines[i], '\t');
    const std::optional<int64_t> number =
        fields.size() == 2 ? Decimal(fields[0], 1, INT32_MAX) : std::nullopt;
    const std::optional<int64_t> byte =
        fields.size() == 2 ? Decimal(fields[1], 0, 255) : std::nullopt;
    if (!number || !byte) {
      return fail(i + 1, "it is not a message number (1 or more), a tab and a byte (0 to 255)");
    }
    if (!numbers.insert(int32_t(*number)).second) {
      return fail(i + 1, "message " + std::to_string(*number) + " is listed twice");
    }
    list.bytes.emplace_back(int32_t(*number), uint8_t(*byte));
  }
  return list;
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
  CurrentEnv().WriteStdout(FormatMailList(
      {.member = tally.member_name, .header_path = HeaderRealPath(), .bytes = tally.bytes}));
  summary();
}

void RestoreMail() {
  std::string fault;
  const std::optional<MailList> list = ParseMailList(ReadListFile(Options.restore), &fault);
  if (!list) RefuseList(fault);
  const std::string ours = HeaderRealPath();
  if (!SameHeaderFile(list->header_path, ours)) {
    RefuseList("it lists " + list->header_path + ", and this host's header file is " + ours);
  }
  UserName = list->member;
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

  std::unordered_map<int32_t, uint8_t> listed(list->bytes.begin(), list->bytes.end());
  std::set<int32_t> seen;
  std::vector<Warning> left;  // said in chain order, after the walk and its unlock
  const ChainMode mode{
      .label = "Restoring mail at message number ",
      .past = "restored as listed where P or U had changed it",
      .writes = Writes::kChanged,
      .rule = [&](int32_t n, uint8_t byte) -> Step {
        const auto it = listed.find(n);
        if (it == listed.end()) {
          left.push_back({.what = "message " + std::to_string(n) + " left as it is",
                          .reason = "it is in " + ShownHostText(UserName) +
                                    "'s chain but not in the list (it came after the list was "
                                    "made)"});
          return {Fate::kLeft, byte};
        }
        seen.insert(n);
        const uint8_t was = it->second;
        if (byte == was) return {Fate::kAlready, byte};
        // P leaves 1 from 0 (and any other byte as it is); U leaves 0 from anything.
        if (byte == 0 || (byte == 1 && was == 0)) return {Fate::kChanged, was};
        left.push_back({.what = "message " + std::to_string(n) + " left as it is",
                        .reason = "its protected byte is " + std::to_string(byte) + ", listed as " +
                                  std::to_string(was) + ", and neither P nor U leaves " +
                                  std::to_string(byte) + " from " + std::to_string(was) +
                                  ": someone else set it"});
        return {Fate::kLeft, byte};
      },
      .not_found_exit = kExitDataError,
      .not_found_reason =
          "the list's member " + ShownHostText(UserName) + " is no longer in the member file",
      .not_found_remedy = "nothing was changed"};
  const ChainTally tally = WalkMemberChain(mode);
  IndexCachesLeft = Options.dry_run;  // the list was this host's: the run ends as any other
  for (const Warning& warning : left) NoteWarning(warning);
  int32_t gone = 0;
  if (tally.locked && !tally.damage) {
    for (const auto& [n, byte] : list->bytes) {
      if (seen.contains(n)) continue;
      ++gone;
      NoteWarning(
          {.what = "message " + std::to_string(n) + " not restored",
           .reason = "it is in the list but no longer in " + ShownHostText(UserName) + "'s chain"});
    }
  }
  std::string details = std::to_string(tally.already) + Were(tally.already) +
                        "as listed already, " + std::to_string(tally.left) + Were(tally.left) +
                        "left alone";
  if (gone > 0) details += ", " + std::to_string(gone) + Were(gone) + "no longer in the chain";
  EndWalk(tally, {.verb = "restore",
                  .past = "restored",
                  .would = "Would be restored",
                  .already = "As listed already",
                  .extra = {"Left as they are: " + std::to_string(tally.left),
                            "Listed but no longer in the chain: " + std::to_string(gone)},
                  .details = details,
                  .done_color = NormalColor});
}

}  // namespace tambix
