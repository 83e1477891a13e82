// The errno tables of the POSIX backend, by kind of call (see dos_codes.cc).
#pragma once

#include "port/status.h"

namespace tambix {

// The answer of a failed read or write call, the errno with its code: as FromErrno, except that
// EIO is a read fault (30) on reads and a write fault (29) on writes, and a full disk is a short
// write (101).
Status FromReadErrno(int error);
Status FromWriteErrno(int error);
// The answer of a failed region lock call: a range held elsewhere is a lock violation (33), a
// file system without such locks, or without a working lock service (ENOLCK), gives invalid
// function (1).
Status FromLockErrno(int error);

}  // namespace tambix
