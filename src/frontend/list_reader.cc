// The list read back: its sections, a line at a time.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "console/console.h"
#include "frontend/list_format.h"
#include "frontend/list_reader.h"
#include "frontend/request.h"
#include "msgbase/msgbase.h"
#include "port/env.h"
#include "text/text.h"

namespace tambix {
namespace {

constexpr std::string_view kListHead = "# tambix list";
constexpr std::string_view kNotListed = "# not listed\t";
constexpr std::string_view kIncomplete = "# incomplete";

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

}  // namespace

MailListReader::MailListReader(std::string* fault) : fault_(fault) {}

bool MailListReader::PlaceMember(uint32_t k) {
  const size_t mask = members_.size() - 1;
  size_t at = std::hash<std::string>{}(lists_[k].member) & mask;
  for (size_t probes = 0; probes < members_.size(); ++probes, at = (at + 1) & mask) {
    if (members_[at] == 0) {
      members_[at] = k + 1;
      return true;
    }
    if (lists_[members_[at] - 1].member == lists_[k].member) return false;
  }
  return false;  // never reached: at most half the slots are taken
}

bool MailListReader::NewMember() {
  const size_t count = lists_.size();
  if (2 * count > members_.size()) {  // grown to twice the size, every section placed again
    members_.assign(std::max<size_t>(16, 2 * members_.size()), 0);
    for (size_t k = 0; k + 1 < count; ++k) PlaceMember(uint32_t(k));
  }
  return PlaceMember(uint32_t(count - 1));
}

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

std::optional<std::vector<MailList>> MailListReader::Finish() {
  if (!failed_ && bytes_ == 0) Fail(1, "the file is empty");
  if (!failed_ && !rest_.empty()) Fail(lines_ + 1, "the last line has no end");
  if (!failed_) RefuseRepeated();
  if (failed_) return std::nullopt;
  return std::move(lists_);
}

void MailListReader::Fail(size_t line, const std::string& what) {
  *fault_ = "line " + std::to_string(line) + ": " + what;
  failed_ = true;
}

// A line without its end: "\n", or "\r\n" as a list saved on DOS or Windows has it.
void MailListReader::Line(std::string_view line) {
  if (++lines_ % kBreakLines == 0) ActOnPendingBreak();
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // The members the list left out: nothing to give back. Only these two comments are skipped, so
  // that a head mistyped is still a fault and not a section merged into the one before it.
  if (lines_ > 1 && (line.starts_with(kNotListed) || line == kIncomplete)) return;
  if (lines_ == 1 || (line.starts_with(kListHead) && line.substr(kListHead.size(), 1) == "\t")) {
    // A number listed twice in the section before is the first fault.
    if (RefuseRepeated()) return;
    return Head(line);
  }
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
  lists_.back().bytes.emplace_back(int32_t(*number), uint8_t(*byte));
}

void MailListReader::Head(std::string_view line) {
  const std::vector<std::string_view> head = Split(line, '\t');
  if (head.size() != 3 || head[0] != kListHead) {
    return Fail(lines_,
                "it is not \"" + std::string(kListHead) + "\", a tab, a name, a tab, a path");
  }
  const std::optional<std::string> member = FieldText(head[1]);
  const std::optional<std::string> path = FieldText(head[2]);
  if (!member || member->empty() || member->size() > size_t(member_field::kNameMax)) {
    return Fail(lines_, "the member's name is not one a member file holds");
  }
  if (!path || path->empty() || (*path)[0] != '/') {
    return Fail(lines_, "the header file is not an absolute path");
  }
  // No Linux path holds a NUL byte: one written as \x00 would be cut there by every call that
  // takes the path, and another file's name would seem to be this host's.
  if (path->find('\0') != std::string::npos) {
    return Fail(lines_, "the header file's path holds a NUL byte (\\x00), which no path holds");
  }
  lists_.push_back({.member = *member, .header_path = *path, .bytes = {}});
  if (!NewMember()) {
    lists_.pop_back();
    return Fail(lines_, "the member is listed twice");
  }
  head_line_ = lines_;
}

// The lines of the section in hand that list a number a line before them did; the first such
// line is the fault.
bool MailListReader::RefuseRepeated() {
  if (lists_.empty()) return false;
  const std::vector<std::pair<int32_t, uint8_t>>& bytes = lists_.back().bytes;
  const std::vector<uint32_t> order = ByNumber(bytes);
  size_t first = SIZE_MAX;
  for (size_t k = 1; k < order.size(); ++k) {
    if (bytes[order[k]].first == bytes[order[k - 1]].first) {
      first = std::min(first, size_t(order[k]));
    }
  }
  if (first == SIZE_MAX) return false;
  Fail(head_line_ + 1 + first,
       "message " + std::to_string(bytes[first].first) + " is listed twice");
  return true;
}

std::vector<uint32_t> ByNumber(const std::vector<std::pair<int32_t, uint8_t>>& bytes) {
  std::vector<uint32_t> order(bytes.size());
  for (uint32_t k = 0; k < order.size(); ++k) order[k] = k;
  std::ranges::stable_sort(order, {}, [&](uint32_t k) { return bytes[k].first; });
  return order;
}

std::optional<std::vector<MailList>> ParseMailLists(std::string_view text, std::string* fault) {
  MailListReader reader(fault);
  reader.Take(text);
  return reader.Finish();
}

}  // namespace tambix
