// The list and the report as text, and the list read back.
#include "frontend/list_format.h"

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frontend/json.h"
#include "msgbase/msgbase.h"
#include "port/env.h"
#include "port/host_text.h"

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

// The host's code page to UTF-8 for JSON, when TAMBIX_CODEPAGE names one (checked at the
// start of the run); none: the names' bytes as they are.
std::unique_ptr<TextConverter> JsonConverter() {
  const std::string page = CurrentEnv().GetEnvironment("TAMBIX_CODEPAGE").value_or("");
  if (page.empty()) return nullptr;
  for (const char* prefix : {"IBM", "CP"}) {
    if (auto converter = CurrentEnv().OpenConversion("UTF-8", prefix + page)) return converter;
  }
  return nullptr;
}

// The one document both JSON outputs write: the header file's path and the members.
std::string JsonDocument(const std::string& header_path, const JsonList& members) {
  return JsonList('{')
             .Member("header_file", JsonText(header_path, nullptr))
             .Member("members", members.Close())
             .Close() +
         "\n";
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

std::string FormatLists(const std::vector<MailList>& lists, const std::string& header_path,
                        OutputFormat format) {
  if (format == OutputFormat::kTsv) {
    std::string text;
    for (const MailList& list : lists) text += FormatMailList(list);
    return text;
  }
  const std::unique_ptr<TextConverter> from_host = JsonConverter();
  JsonList members('[');
  for (const MailList& list : lists) {
    JsonList messages('[');
    for (const auto& [number, byte] : list.bytes) {
      messages.Element(JsonList('{').Member("number", number).Member("protected", byte).Close());
    }
    members.Element(JsonList('{')
                        .Member("name", JsonText(list.member, from_host.get()))
                        .Member("messages", messages.Close())
                        .Close());
  }
  return JsonDocument(header_path, members);
}

std::string FormatReport(const std::vector<ReportEntry>& lines, const std::string& header_path,
                         OutputFormat format) {
  if (format == OutputFormat::kTsv) {
    std::string text = std::string(kReportHead) + "\t" + ListField(header_path) + "\n";
    for (const ReportEntry& line : lines) {
      text += ListField(line.member) + "\t" + std::to_string(line.messages) + "\t" +
              std::to_string(line.protected_count) + "\n";
    }
    return text;
  }
  const std::unique_ptr<TextConverter> from_host = JsonConverter();
  JsonList members('[');
  for (const ReportEntry& line : lines) {
    members.Element(JsonList('{')
                        .Member("name", JsonText(line.member, from_host.get()))
                        .Member("messages", line.messages)
                        .Member("protected", line.protected_count)
                        .Close());
  }
  return JsonDocument(header_path, members);
}

}  // namespace tambix
