// The list and the report as text: the tab-separated list (the undo format, which --restore
// reads back), the tab-separated report, and either of them as JSON.
#pragma once

#include <cstdint>
#include <functional>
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
