// The restore from a list: each section's Protected bytes given back to its member's chain.
#pragma once

#include "frontend/request.h"

namespace tambix {

void RestoreMail(const Request& request);  // --restore FILE

}  // namespace tambix
