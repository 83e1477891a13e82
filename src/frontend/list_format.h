// The list and the report as text: the tab-separated list (the undo format, which --restore
// reads back), the tab-separated report, and either of them as JSON.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "frontend/request.h"
#include "text/text.h"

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
// written as \x5C: a byte that is a control or not part of UTF-8 is \xNN, and so is every byte
// of the name above 127 (the host's bytes, whose letters only the code page knows). A list of
// several members is one such section after another.
std::string FormatMailList(const MailList& list);
// The list read as it comes, a piece at a time, a line at a time: no copy of the text is kept.
// Line ends are "\n" or "\r\n". Each line that begins as a head ("# tambix list" and a tab)
// begins a section. After the first line, the comments of a list that left members out ("# not
// listed" and a tab, "# incomplete") are skipped. The first line that does not fit ends the
// reading, and Finish then gives none: a name that no member file can hold, a path that is not
// absolute, a number listed twice in a section, a member listed twice, any other line; *fault says
// which line and why.
class MailListReader {
 public:
  explicit MailListReader(std::string* fault);
  MailListReader(const MailListReader&) = delete;  // its set looks into its own sections
  MailListReader& operator=(const MailListReader&) = delete;
  void Take(std::string_view piece);
  std::optional<std::vector<MailList>> Finish();

 private:
  void Line(std::string_view line);
  void Head(std::string_view line);
  bool RefuseRepeated();
  void Fail(size_t line, const std::string& what);

  // The last section's member is a new one: it takes its place in members_. False when an
  // earlier section is of the same member.
  bool NewMember();
  bool PlaceMember(uint32_t k);

  std::string* fault_;
  std::vector<MailList> lists_;
  // The sections so far, each by its position in lists_ (0: a free slot, else the position + 1),
  // found by its member's name: a repeated member is found at once, no name is held twice, and
  // a section costs four to sixteen bytes here, never a node of its own. At most half full.
  std::vector<uint32_t> members_;
  size_t head_line_ = 0;  // the line of the section in hand's head
  std::string rest_;      // the line begun in the pieces so far
  size_t lines_ = 0;      // the lines read whole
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

// Why a member asked for is not in the output.
enum class LeftOutReason : uint8_t {
  kNotFound,      // no member record holds the name
  kLockNotHad,    // the header file's lock was not had
  kDamagedChain,  // a damaged link stopped the walk: half a chain is not given
  kNotReached,    // the run ended (a fatal error, a break) before its walk ended
};
// "not found", "lock not had", "damaged chain", "not reached": the reason as the output names
// it.
std::string_view LeftOutText(LeftOutReason reason);

// A member asked for that the output does not hold, as the host's files hold the name.
struct LeftOut {
  std::string member;
  LeftOutReason reason;
};

// The whole output of --list or --report in the request's format. Output that leaves a member
// out says so: in the tab-separated text a comment line "# not listed<TAB>NAME<TAB>reason" for
// each, then "# incomplete" as the last line; in JSON "complete": false and the member in
// "not_listed" with its reason.
//
// A name in the report and in JSON is converted from the host's code page when the run's
// code_page (TAMBIX_CODEPAGE as taken at the start) names one (whatever the locale); without it,
// and always in the tab-separated list (the undo format, which must name the member byte for byte
// whatever the restoring run's code page), every byte above 127 is \xNN. Paths never are converted.
std::string FormatLists(const std::vector<MailList>& lists, const std::vector<LeftOut>& left_out,
                        const std::string& header_path, OutputFormat format,
                        const HostCodePage& code_page);
// The report: a head naming the header file, a comment naming the columns, a line per member
// ("name<TAB>messages<TAB>protected"), then "# total<TAB>messages<TAB>protected" of the members
// listed.
std::string FormatReport(const std::vector<ReportEntry>& lines,
                         const std::vector<LeftOut>& left_out, const std::string& header_path,
                         OutputFormat format, const HostCodePage& code_page);

}  // namespace tambix
