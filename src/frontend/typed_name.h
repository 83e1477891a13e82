// A typed name in the host's code page (TAMBIX_CODEPAGE), before anything of the host is
// looked at. A failure is returned to the caller, which decides when the run ends for it.
#pragma once

#include <optional>
#include <string>

#include "port/host_text.h"
#include "program/diagnosis.h"

namespace tambix {

struct HostName {
  std::optional<std::string> bytes = {};  // the name as the host's files hold it; none: a failure
  int exit_code = 0;     // 64 for an unknown code page, 67 for a name it cannot hold
  Failure failure = {};  // what to say for it
};

// The typed user name as the host's files hold it, in the code page TAMBIX_CODEPAGE names (the
// bytes as typed where no conversion is asked for), as the run took it once (UseHostCodePage).
HostName TypedNameInHost(const std::string& typed, const HostCodePage& page);

}  // namespace tambix
