// The modes of a run, each over the request's members in order: P and U (and their dry runs),
// the list and the report.
#pragma once

#include <string>
#include <vector>

#include "frontend/request.h"

namespace tambix {

using Members = std::vector<std::string>;  // the run's members, in the order they are walked

void WalkMail(const Request& request, const Members& members);    // P, U
void ListMail(const Request& request, const Members& members);    // --list
void ReportMail(const Request& request, const Members& members);  // --report

}  // namespace tambix
