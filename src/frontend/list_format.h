// The list and the report as text: the tab-separated list (the undo format, which --restore
// reads back), the tab-separated report, and either of them as JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "frontend/request.h"

namespace tambix {

// One section of the list: the member's name, the real path of the header file, and every
// message of the chain with its Protected byte, in chain order.
struct MailList {
  std::string member;
  std::string header_path;
  std::vector<std::pair<int32_t, uint8_t>> bytes;
};
// "# tambix list", a tab, the name, a tab, the path; then a line "number<TAB>byte" per message.
// The name and the path are UTF-8 text (AsData in UTF-8, whatever the locale), the backslash
// written as \x5C: a byte that is a control or not part of UTF-8 is \xNN. A list of several
// members is one such section after another.
std::string FormatMailList(const MailList& list);
// The list read as it comes, a piece at a time, a line at a time: no copy of the text is kept.
// Line ends are "\n" or "\r\n". Each line that begins as a head ("# tambix list" and a tab)
// begins a section. The first line that does not fit ends the reading, and Finish then gives
// none: a name that no member file can hold, a path that is not absolute, a number listed twice
// in a section, a member listed twice, any other line; *fault says which line and why.
class MailListReader {
 public:
  explicit MailListReader(std::string* fault);
  void Take(std::string_view piece);
  std::optional<std::vector<MailList>> Finish();

 private:
  void Line(std::string_view line);
  void Head(std::string_view line);
  bool RefuseRepeated();
  void Fail(size_t line, const std::string& what);

  std::string* fault_;
  std::vector<MailList> lists_;
  std::unordered_set<std::string> members_;  // the members of the sections so far
  size_t head_line_ = 0;                     // the line of the section in hand's head
  std::string rest_;                         // the line begun in the pieces so far
  size_t lines_ = 0;                         // the lines read whole
  int64_t bytes_ = 0;
  bool failed_ = false;
};
// The sections of a whole text, as MailListReader reads them.
std::optional<std::vector<MailList>> ParseMailLists(std::string_view text, std::string* fault);
// The positions of a section's messages in the order of their numbers (a number listed twice:
// in the order of the lines).
std::vector<uint32_t> ByNumber(const std::vector<std::pair<int32_t, uint8_t>>& bytes);

// One member's line of the report.
struct ReportEntry {
  std::string member;
  int32_t messages = 0;
  int32_t protected_count = 0;  // messages whose Protected byte is not 0
};

// The whole output of --list or --report in the request's format. In JSON a name is converted
// from the host's code page when TAMBIX_CODEPAGE names one (whatever the locale), else its bytes
// are taken as they are; paths never are converted.
std::string FormatLists(const std::vector<MailList>& lists, const std::string& header_path,
                        OutputFormat format);
std::string FormatReport(const std::vector<ReportEntry>& lines, const std::string& header_path,
                         OutputFormat format);

}  // namespace tambix
