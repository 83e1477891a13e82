// The list and the report as text, and the list read back.
#include "frontend/list_format.h"

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frontend/json.h"
#include "msgbase/msgbase.h"
#include "port/codepage.h"
#include "port/env.h"

namespace tambix {
namespace {

constexpr std::string_view kListHead = "# tambix list";
constexpr std::string_view kReportHead = "# tambix report";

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

// A name or a path as a JSON string: UTF-8 text as the list's fields are, a name converted from
// the host's code page first when from_host is given (a byte it cannot convert as \xNN).
std::string JsonText(std::string_view text, TextConverter* from_host) {
  if (from_host == nullptr) return JsonString(ListField(text));
  std::string data;
  for (;;) {
    size_t taken = 0;
    data += ListField(from_host->ConvertPrefix(text, &taken));
    if (taken == text.size()) return JsonString(data);
    static constexpr char kHex[] = "0123456789ABCDEF";
    const auto byte = static_cast<unsigned char>(text[taken]);
    data += "\\x";
    data += kHex[byte >> 4];
    data += kHex[byte & 15];
    text.remove_prefix(taken + 1);
  }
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

// A list's head line as its parts, or none when the line is no head.
std::optional<MailList> ParseHead(std::string_view line, std::string* fault) {
  const std::vector<std::string_view> head = Split(line, '\t');
  if (head.size() != 3 || head[0] != kListHead) {
    *fault = "it is not \"" + std::string(kListHead) + "\", a tab, a name, a tab, a path";
    return std::nullopt;
  }
  MailList list;
  const std::optional<std::string> member = FieldText(head[1]);
  const std::optional<std::string> path = FieldText(head[2]);
  if (!member || member->empty() || member->size() > size_t(member_field::kNameMax)) {
    *fault = "the member's name is not one a member file holds";
    return std::nullopt;
  }
  if (!path || path->empty() || (*path)[0] != '/') {
    *fault = "the header file is not an absolute path";
    return std::nullopt;
  }
  list.member = *member;
  list.header_path = *path;
  return list;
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

std::optional<std::vector<MailList>> ParseMailLists(std::string_view text, std::string* fault) {
  const auto fail = [fault](size_t line, const std::string& what) {
    *fault = "line " + std::to_string(line) + ": " + what;
    return std::nullopt;
  };
  if (text.empty()) return fail(1, "the file is empty");
  if (text.back() != '\n') return fail(Split(text, '\n').size(), "the last line has no end");
  text.remove_suffix(1);
  const std::vector<std::string_view> lines = Split(text, '\n');
  std::vector<MailList> lists;
  std::set<std::string> members;
  std::set<int32_t> numbers;  // those of the section in hand
  for (size_t i = 0; i < lines.size(); ++i) {
    // The first line, and every line that begins as a head, heads a section.
    if (i == 0 || lines[i].starts_with(std::string(kListHead) + "\t")) {
      std::optional<MailList> head = ParseHead(lines[i], fault);
      if (!head) return fail(i + 1, *fault);
      if (!members.insert(head->member).second) {
        return fail(i + 1, "the member is listed twice");
      }
      lists.push_back(std::move(*head));
      numbers.clear();
      continue;
    }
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
    lists.back().bytes.emplace_back(int32_t(*number), uint8_t(*byte));
  }
  return lists;
}

std::string FormatLists(const std::vector<MailList>& lists, const std::string& header_path,
                        OutputFormat format, TextConverter* from_host) {
  if (format == OutputFormat::kTsv) {
    std::string text;
    for (const MailList& list : lists) text += FormatMailList(list);
    return text;
  }
  JsonList members('[');
  for (const MailList& list : lists) {
    JsonList messages('[');
    for (const auto& [number, byte] : list.bytes) {
      messages.Element(JsonList('{').Member("number", number).Member("protected", byte).Close());
    }
    members.Element(JsonList('{')
                        .Member("name", JsonText(list.member, from_host))
                        .Member("messages", messages.Close())
                        .Close());
  }
  return JsonList('{')
             .Member("header_file", JsonText(header_path, nullptr))
             .Member("members", members.Close())
             .Close() +
         "\n";
}

std::string FormatReport(const std::vector<ReportEntry>& lines, const std::string& header_path,
                         OutputFormat format, TextConverter* from_host) {
  if (format == OutputFormat::kTsv) {
    std::string text = std::string(kReportHead) + "\t" + ListField(header_path) + "\n";
    for (const ReportEntry& line : lines) {
      text += ListField(line.member) + "\t" + std::to_string(line.messages) + "\t" +
              std::to_string(line.protected_count) + "\n";
    }
    return text;
  }
  JsonList members('[');
  for (const ReportEntry& line : lines) {
    members.Element(JsonList('{')
                        .Member("name", JsonText(line.member, from_host))
                        .Member("messages", line.messages)
                        .Member("protected", line.protected_count)
                        .Close());
  }
  return JsonList('{')
             .Member("header_file", JsonText(header_path, nullptr))
             .Member("members", members.Close())
             .Close() +
         "\n";
}

}  // namespace tambix
