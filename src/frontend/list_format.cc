// The list and the report as text, and the list read back.
#include "frontend/list_format.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frontend/json.h"
#include "frontend/request.h"
#include "msgbase/msgbase.h"
#include "port/env.h"
#include "text/host_text.h"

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

constexpr char kHex[] = "0123456789ABCDEF";

std::string HexByte(unsigned char byte) {
  return std::string("\\x") + kHex[byte >> 4] + kHex[byte & 15];
}

// A member's name as a field: converted from the host's code page when from_host is given (a
// byte it cannot convert as \xNN), else every byte above 127 as \xNN, so that no host byte is
// shown as a letter it may not be.
std::string NameField(std::string_view name, TextConverter* from_host) {
  std::string field;
  if (from_host == nullptr) {
    for (const char c : name) {
      const auto byte = static_cast<unsigned char>(c);
      field += byte > 127 ? HexByte(byte) : ListField(std::string_view(&c, 1));
    }
    return field;
  }
  // An ASCII control byte (00 to 1F, 7F) is never converted, only escaped as itself: a code page
  // may map it to another control (IBM932 maps 7F to 1A), which would show another byte.
  const auto control = [](char c) { return static_cast<unsigned char>(c) < 32 || c == 127; };
  while (!name.empty()) {
    const size_t run = size_t(std::find_if(name.begin(), name.end(), control) - name.begin());
    std::string_view text = name.substr(0, run);
    while (!text.empty()) {
      size_t taken = 0;
      field += ListField(from_host->ConvertPrefix(text, &taken));
      if (taken == text.size()) break;
      field += HexByte(static_cast<unsigned char>(text[taken]));
      text.remove_prefix(taken + 1);
    }
    if (run == name.size()) break;
    field += ListField(name.substr(run, 1));
    name.remove_prefix(run + 1);
  }
  return field;
}

// A report's name: a name that begins with '#' would read as a comment line, so its '#' is
// \x23.
std::string ReportName(std::string_view name, TextConverter* from_host) {
  if (!name.starts_with('#')) return NameField(name, from_host);
  return "\\x23" + NameField(name.substr(1), from_host);
}

// The host's code page to UTF-8 for the names of the report and of JSON, when the run's code
// page (taken and checked at its start) names one; none: every byte above 127 as \xNN.
std::unique_ptr<TextConverter> NameConverter(const HostCodePage& code_page) {
  const std::string& page = code_page.value;
  if (page.empty()) return nullptr;
  for (const char* prefix : {"IBM", "CP"}) {
    if (auto converter = CurrentEnv().OpenConversion("UTF-8", prefix + page)) return converter;
  }
  return nullptr;
}

// The tab-separated lines that say which members the output left out, and that it is not whole.
std::string LeftOutLines(const std::vector<LeftOut>& left_out, TextConverter* from_host) {
  std::string text;
  for (const LeftOut& member : left_out) {
    text += "# not listed\t" + NameField(member.member, from_host) + "\t" +
            std::string(LeftOutText(member.reason)) + "\n";
  }
  if (!left_out.empty()) text += "# incomplete\n";
  return text;
}

// The one document both JSON outputs write: the header file's path, whether it holds every
// member asked for, the members, the members left out and why, and what more the output adds
// (the report's total).
std::string JsonDocument(const std::string& header_path, const JsonList& members,
                         const std::vector<LeftOut>& left_out, TextConverter* from_host,
                         const std::string& more = "") {
  JsonList not_listed('[');
  for (const LeftOut& member : left_out) {
    not_listed.Element(JsonList('{')
                           .Member("name", JsonString(NameField(member.member, from_host)))
                           .Member("reason", JsonString(LeftOutText(member.reason)))
                           .Close());
  }
  JsonList document('{');
  document.Member("header_file", JsonString(ListField(header_path)))
      .Member("complete", left_out.empty() ? "true" : "false")
      .Member("members", members.Close())
      .Member("not_listed", not_listed.Close());
  if (!more.empty()) document.Member("total", more);
  return document.Close() + "\n";
}

}  // namespace

std::string_view LeftOutText(LeftOutReason reason) {
  switch (reason) {
    case LeftOutReason::kNotFound:
      return "not found";
    case LeftOutReason::kLockNotHad:
      return "lock not had";
    case LeftOutReason::kDamagedChain:
      return "damaged chain";
    case LeftOutReason::kNotReached:
      return "not reached";
  }
  return "not found";
}

std::string FormatMailList(const MailList& list) {
  std::string text = std::string(kListHead) + "\t" + NameField(list.member, nullptr) + "\t" +
                     ListField(list.header_path) + "\n";
  for (const auto& [number, byte] : list.bytes) {
    text += std::to_string(number) + "\t" + std::to_string(byte) + "\n";
  }
  return text;
}

std::string FormatLists(const std::vector<MailList>& lists, const std::vector<LeftOut>& left_out,
                        const std::string& header_path, OutputFormat format,
                        const HostCodePage& code_page) {
  if (format == OutputFormat::kTsv) {
    std::string text;
    for (const MailList& list : lists) text += FormatMailList(list);
    // The list is the undo format: its names, these too, are the host's bytes.
    return text + LeftOutLines(left_out, nullptr);
  }
  const std::unique_ptr<TextConverter> from_host = NameConverter(code_page);
  JsonList members('[');
  for (const MailList& list : lists) {
    JsonList messages('[');
    for (const auto& [number, byte] : list.bytes) {
      messages.Element(JsonList('{').Member("number", number).Member("protected", byte).Close());
    }
    members.Element(JsonList('{')
                        .Member("name", JsonString(NameField(list.member, from_host.get())))
                        .Member("messages", messages.Close())
                        .Close());
  }
  return JsonDocument(header_path, members, left_out, from_host.get());
}

std::string FormatReport(const std::vector<ReportEntry>& lines,
                         const std::vector<LeftOut>& left_out, const std::string& header_path,
                         OutputFormat format, const HostCodePage& code_page) {
  const std::unique_ptr<TextConverter> from_host = NameConverter(code_page);
  int64_t messages = 0;
  int64_t protected_count = 0;
  for (const ReportEntry& line : lines) {
    messages += line.messages;
    protected_count += line.protected_count;
  }
  if (format == OutputFormat::kTsv) {
    std::string text = std::string(kReportHead) + "\t" + ListField(header_path) + "\n" +
                       "# member\tmessages\tprotected\n";
    for (const ReportEntry& line : lines) {
      text += ReportName(line.member, from_host.get()) + "\t" + std::to_string(line.messages) +
              "\t" + std::to_string(line.protected_count) + "\n";
    }
    text += "# total\t" + std::to_string(messages) + "\t" + std::to_string(protected_count) + "\n";
    return text + LeftOutLines(left_out, from_host.get());
  }
  JsonList members('[');
  for (const ReportEntry& line : lines) {
    members.Element(JsonList('{')
                        .Member("name", JsonString(NameField(line.member, from_host.get())))
                        .Member("message_count", line.messages)
                        .Member("protected_count", line.protected_count)
                        .Close());
  }
  const std::string total = JsonList('{')
                                .Member("message_count", messages)
                                .Member("protected_count", protected_count)
                                .Close();
  return JsonDocument(header_path, members, left_out, from_host.get(), total);
}

}  // namespace tambix
