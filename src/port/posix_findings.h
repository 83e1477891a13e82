// Inside the POSIX backend: what a call that failed on a path finds there, taken as it fails.
#pragma once

#include <sys/stat.h>

#include <string>

#include "port/posix_resolve.h"
#include "port/status.h"

namespace tambix {

// A statx answer in the port's terms.
PathStatus PathStatusFromStatx(const struct statx& sx);

// What a failed call on a file finds, for the line that explains it: the file's kind, size,
// owner, mode and attributes; when it is missing, the first folder on the way that is not one
// and the first one this user may not enter; whether this user has the rights that were asked
// (kMayRead, kMayRead | kMayWrite); and for a replacement, a folder this user may not create
// files in. A link the write rule refused comes from the walk itself (WriteTarget).
Findings FindingsAt(const std::string& path, int rights, bool replacing);

// The failed answer with what FindingsAt found on path; a success passes as it is.
Status FoundAt(Status status, const std::string& path, int rights, bool replacing = false);

// The failed answer with the file the call had looked at (its stat) and nothing more: a file
// it found of the wrong kind, or with a second name, or that ended before a read (path empty:
// a call on a handle, which knows no path).
Status FileFoundAt(Status status, const std::string& path, const struct stat& st);

// A read of the file behind handle that met its end: kShortRead with the file's size as the
// read met it. Apart from the read itself, which every transfer makes.
[[gnu::noinline]] Status ShortReadOf(int handle);

// The answer of a walk for a write that failed: a link the rule refused as the walk saw it,
// or else what FindingsAt finds.
Status WalkFailure(const WriteTarget& target, const std::string& path, bool replacing);

}  // namespace tambix
