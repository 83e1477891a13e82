// The members of a run by name: the typed name as the host's files hold it, the names of a
// --from file, and every member of the member file for --all.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "frontend/request.h"
#include "text/host_text.h"

namespace tambix {

// The mode and the name from the words after the options: mode_word the first word, the name
// the rest (with name_only, every word is the name and mode_word stays empty). The name is
// converted to the code page (TypedNameInHost), cut to 255 bytes and upper-cased.
Request ReadCommandLine(const std::vector<std::string>& arguments, bool name_only = false,
                        const HostCodePage& page = UseHostCodePage(CurrentEnv()));

// The names of --from, once the run is in its folder: one a line, blank lines and lines that
// begin with '#' skipped, a CRLF line end taken as a line end, each name taken as a typed one,
// a name that comes again left out. A pending break is acted on every kBreakLines lines.
// A file that cannot be read ends the run with 66, a name the code page cannot hold with 67,
// before any host file is read.
std::vector<std::string> NamesFromFile(const Request& request);
// The names of --all, once the MAIL subboard is open: every member record in the member tree's
// order. A damaged member tree ends the run with 7, nothing changed.
std::vector<std::string> EveryMember();
// The names of --from as NamesFromFile takes them, from text already read.
std::vector<std::string> NameLines(std::string_view text, const HostCodePage& page);

}  // namespace tambix
