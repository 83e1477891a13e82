// The output a run was asked for: the list or the report.
#pragma once

#include <string>

#include "frontend/request.h"

namespace tambix {

// Writes text, once every member was walked and its lock released, to standard output or to
// the request's -o file. Output that is not written whole ends the run with 74 and a line
// naming what ("the list", "the report"); the -o file is then left as it was.
void WriteOutput(const Request& request, const std::string& text, const std::string& what);

}  // namespace tambix
