// The one mapping from errno to DOS result codes.
//
//   errno                                   DOS code
//   -------------------------------------   -----------------------------------------------
//   ENOENT                                  2  file not found (3 when the folder is missing;
//                                              the open and search calls check the folder)
//   ENOTDIR, ENAMETOOLONG, ELOOP            3  path not found
//   EMFILE, ENFILE                          4  too many open files
//   EACCES, EPERM, EROFS, EISDIR, ETXTBSY,  5  access denied
//   ENOTEMPTY, EBUSY
//   EBADF                                   6  invalid handle
//   ENOMEM                                  8  not enough memory
//   EXDEV                                   17 not the same device
//   EAGAIN                                  33 lock violation (a mandatory lock on the range)
//   EEXIST                                  80 file exists
//   EINVAL, EOVERFLOW, EFBIG                87 invalid parameter
//   ENOSPC, EDQUOT                          101 short write (disk full)
//   EIO                                     30 read fault (29 write fault on writes)
//   anything else                           31 general failure
//
// Region locks (FromLockErrno): EACCES and EAGAIN 33 (held by another process), EINVAL,
// EOPNOTSUPP and ENOSYS 1 (the file system offers no such locks), ENOLCK 1 (no working lock
// service, as on an NFS client whose lock manager is not running: a full lock table is not
// what it means there), EBADF 6, EDEADLK 33; anything else as above.
// Writes (FromWriteErrno): EIO 29; ENOSPC, EDQUOT and EFBIG 101. Reads: EIO 30.
// EINTR never reaches this table: the backend repeats interrupted calls.
#include <cerrno>

#include "port/dos_codes.h"

namespace tambix {

Status FromErrno(int error) { return {DosCodeFromErrno(error), error}; }

DosCode DosCodeFromErrno(int error) {
  switch (error) {
    case 0:
      return dos::kOk;
    case ENOENT:
      return dos::kFileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return dos::kPathNotFound;
    case EMFILE:
    case ENFILE:
      return dos::kTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY:
    case ENOTEMPTY:
    case EBUSY:
      return dos::kAccessDenied;
    case EBADF:
      return dos::kInvalidHandle;
    case ENOMEM:
      return dos::kNotEnoughMemory;
    case EXDEV:
      return dos::kNotSameDevice;
    case EAGAIN:
      return dos::kLockViolation;
    case EEXIST:
      return dos::kFileExists;
    case EINVAL:
    case EOVERFLOW:
    case EFBIG:
      return dos::kInvalidParameter;
    case ENOSPC:
    case EDQUOT:
      return dos::kShortWrite;
    case EIO:
      return dos::kReadFault;
    default:
      return dos::kGeneralFailure;
  }
}

Status FromReadErrno(int error) { return FromErrno(error); }

Status FromWriteErrno(int error) {
  switch (error) {
    case EIO:
      return {dos::kWriteFault, error};
    case EFBIG:
      return {dos::kShortWrite, error};
    default:
      return FromErrno(error);
  }
}

Status FromLockErrno(int error) {
  switch (error) {
    case EACCES:
    case EAGAIN:
    case EDEADLK:
      return {dos::kLockViolation, error};
    case EINVAL:
    case EOPNOTSUPP:
    case ENOSYS:
    case ENOLCK:
      return {dos::kInvalidFunction, error};
    default:
      return FromErrno(error);
  }
}

std::string_view DescribeDosCode(DosCode code) {
  switch (code) {
    case dos::kOk:
      return "no error";
    case dos::kInvalidFunction:
      return "invalid function";
    case dos::kFileNotFound:
      return "file not found";
    case dos::kPathNotFound:
      return "path not found";
    case dos::kTooManyOpenFiles:
      return "too many open files";
    case dos::kAccessDenied:
      return "access denied";
    case dos::kInvalidHandle:
      return "invalid handle";
    case dos::kNotEnoughMemory:
      return "not enough memory";
    case dos::kInvalidData:
      return "invalid data";
    case dos::kNotSameDevice:
      return "not the same device";
    case dos::kNoMoreFiles:
      return "no more files";
    case dos::kWriteFault:
      return "write fault";
    case dos::kReadFault:
      return "read fault";
    case dos::kGeneralFailure:
      return "general failure";
    case dos::kLockViolation:
      return "lock violation";
    case dos::kSharingBufferExceeded:
      return "lock table full";
    case dos::kFileExists:
      return "file exists";
    case dos::kInvalidParameter:
      return "invalid parameter";
    case dos::kShortRead:
      return "disk read error";
    case dos::kShortWrite:
      return "disk write error";
    case 203:
      return "heap overflow";
    case 217:
      return "unhandled exception";
    default:
      return {};
  }
}

}  // namespace tambix
