// A typed name in the host's code page (TAMBIX_CODEPAGE), before anything of the host is
// looked at. A name that cannot be given to the host ends the run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "msgbase/msgbase.h"
#include "program/diagnosis.h"
#include "text/host_text.h"

namespace tambix {

// The typed user name as the host's files hold it, in the code page TAMBIX_CODEPAGE names (the
// bytes as typed where no conversion is asked for), as the run took it once (UseHostCodePage).
// An unknown code page (64) or a name it cannot hold (67) ends the run with its failure said,
// before any host file is read.
std::string TypedNameInHost(const std::string& typed, const HostCodePage& page);

// The name upper-cased in the host's code page as well (ü to Ü in 437): each byte above 127
// whose letter has a capital the code page holds becomes that capital. Only while the run
// converts (HostCodePage::Use::kConverting); none otherwise.
std::optional<std::string> CodePageCapitals(const std::string& host, const HostCodePage& page);

// What the search for a member by name found.
struct MemberMatch {
  int32_t number = 0;  // the member record, read into the caller's buffer; 0: none
  // Found by the name upper-cased in the code page, the host's own upper-casing (a to z only)
  // having found nobody: the name that found it.
  std::optional<std::string> by_code_page = {};
  // Refused: the host's upper-casing and the code page's found two different members, these.
  std::vector<std::string> both = {};
};

// The member `name` names (the host's bytes, upper-cased as the host does). A typed name (the
// command line's, those of --from) is tried upper-cased in the code page as well; a name that
// the member file gave (--all, a list to restore) is its bytes.
MemberMatch FindNamedMember(const std::string& name, const HostCodePage& page, bool typed,
                            MemberRecord& record);

// A member not found: what may help, noted with its failure (said after it): the members whose
// names are close, and a name of letters outside ASCII typed without TAMBIX_CODEPAGE. For the
// first five names not found in a run (each look reads the whole member file); in a run of many
// members each guess names the name it is for.
void NoteNotFoundHelp(const std::string& name, const HostCodePage& page, bool typed, bool many);
// Tests: the next run helps its first names not found again.
void ForgetNotFoundHelp();

}  // namespace tambix
