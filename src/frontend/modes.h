// The modes of a run, each over the request's members in order: P and U (and their dry runs),
// the list, the report, and the restore from a list.
#pragma once

#include "frontend/request.h"

namespace tambix {

void WalkMail(const Request& request);     // P, U
void ListMail(const Request& request);     // --list
void ReportMail(const Request& request);   // --report
void RestoreMail(const Request& request);  // --restore FILE

}  // namespace tambix
