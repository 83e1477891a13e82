// The answers of the port: the host's DOS codes, and the Status every Env call that can fail
// gives, the code with the errno behind it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tambix {

// Result of a port call in the host's terms: 0 for success, else a DOS error code.
// The mapping from errno is the one table in dos_codes.cc.
using DosCode = uint16_t;

namespace dos {
inline constexpr DosCode kOk = 0;
inline constexpr DosCode kInvalidFunction = 1;  // also: the file system offers no region locks
inline constexpr DosCode kFileNotFound = 2;
inline constexpr DosCode kPathNotFound = 3;
inline constexpr DosCode kTooManyOpenFiles = 4;
inline constexpr DosCode kAccessDenied = 5;
inline constexpr DosCode kInvalidHandle = 6;
inline constexpr DosCode kNotEnoughMemory = 8;
inline constexpr DosCode kInvalidData = 13;
inline constexpr DosCode kNotSameDevice = 17;
inline constexpr DosCode kNoMoreFiles = 18;
inline constexpr DosCode kWriteFault = 29;
inline constexpr DosCode kReadFault = 30;
inline constexpr DosCode kGeneralFailure = 31;
inline constexpr DosCode kLockViolation = 33;
inline constexpr DosCode kSharingBufferExceeded = 36;
inline constexpr DosCode kFileExists = 80;
inline constexpr DosCode kInvalidParameter = 87;
inline constexpr DosCode kShortRead = 100;
inline constexpr DosCode kShortWrite = 101;
}  // namespace dos

// Maps an errno value to its DOS code (the documented table in dos_codes.cc).
DosCode DosCodeFromErrno(int error);
// A short description of a DOS code for the sysop ("file not found"); empty when unknown.
std::string_view DescribeDosCode(DosCode code);

// What a path leads to, as the file system shows it (stat and statx).
struct PathStatus {
  uint32_t mode = 0;  // the kind of file and its mode bits (st_mode)
  uint32_t uid = 0, gid = 0;
  uint64_t links = 1;  // its names (hard links)
  int64_t size = 0;
  bool immutable = false;    // its i attribute: nobody may change it, root included
  bool append_only = false;  // its a attribute: nobody may change what it holds
};

// A symbolic link that the link rule of the writes refused (see port/posix_resolve.h): the link
// as a path, its owner, its names, and the folder that holds it with who may write that folder.
struct RefusedLink {
  std::string link = {};
  uint32_t owner = 0;
  uint64_t names = 1;  // above 1: refused for that alone, whoever owns it
  std::string folder = {};
  PathStatus folder_status = {};
};

// A folder on the way to a file, as the failing call saw it.
struct FolderSeen {
  std::string path = {};
  std::optional<PathStatus> status = {};  // nothing: it does not exist
};

// What a call that failed on a named file found on its way, taken at the moment it failed, so
// that the line that explains the failure needs to look at nothing again (another look could
// see another state). Every part is optional: a call says what it met.
struct Findings {
  std::string path = {};                          // the Linux path the call used
  std::optional<PathStatus> file = {};            // the file it reached (links followed)
  std::optional<RefusedLink> refused_link = {};   // a link it would not follow for a write
  std::optional<FolderSeen> missing_folder = {};  // the first folder on the way that is not one
  std::optional<FolderSeen> barred_folder = {};   // the first folder this user may not enter
  // The file's folder, when a replacement may not create files in it.
  std::optional<FolderSeen> folder = {};
  int file_access_error = 0;  // the errno of access(2) for the right that was asked; 0: granted
};

// A failure travels in one of three ways, each for its reason:
// - as a value: the Status below (and the Outcome of one member's walk above it), carried up
//   with its errno and findings until a caller can say what failed and why;
// - inside datafile, as the host's own file operations do: a bool answer with the DOS code in
//   LastIoError and the whole Status kept in the file variable (FileVar::LastFailure), because
//   the host's rules test the DOS code the last operation left, and a caller asks for it after
//   the fact;
// - as Halt, for the stops that end the run (a bad request, an input that cannot be read, a
//   name the host cannot hold, a host file that fails past its retries): the failure is said,
//   then nothing is left to do but leave with its exit code.
//
// The answer of every Env call that can fail, in one convention: the DOS code the host's own
// programs would see for the same call (0: done), with the errno value behind it where the
// system gave one. The code comes first because every rule of the program is written in the
// host's terms (33: another node holds the bytes, so wait; 100: the file ended), and because
// some answers have no errno at all: a short read, a device the port refused unopened, a link
// the write-path rule refused. The errno rides along so that the lines on standard error keep
// their detail ("ENODEV" and "EISDIR" are both 5 to the host). A failure on a named file also
// names what the call found on its way (Findings), kept by the port: the answer stays a small
// value of eight bytes that is copied and returned in one register on every transfer, and a
// success names nothing. [[nodiscard]]: an answer is looked at, or dropped with a (void) that says
// why.
struct [[nodiscard]] Status {
  DosCode code = dos::kOk;
  uint16_t found = 0;  // what the call found (Found()); 0: it told nothing more
  int error = 0;       // the errno value behind code; 0 where the port chose the code itself

  constexpr Status() = default;
  // Not explicit: a code the port chose is an answer as it stands (return dos::kAccessDenied).
  constexpr Status(DosCode dos_code) : code(dos_code) {}
  constexpr Status(DosCode dos_code, int errno_value) : code(dos_code), error(errno_value) {}
  Status(int) = delete;  // an errno value is no DOS code: FromErrno says which one it gives

  // The same answer, naming what the call found (a success stays bare).
  Status With(Findings findings) const;
  // What the call found; nothing when it told nothing, or when so many failures followed it
  // that its findings were let go (the port keeps those of the last kKeptFindings failures).
  const Findings* Found() const;
  static constexpr uint32_t kKeptFindings = 64;

  constexpr bool ok() const { return code == dos::kOk; }
  friend constexpr bool operator==(const Status& status, DosCode code) {
    return status.code == code;
  }
  // Against a plain number it would be an errno's test: ok(), a dos:: code, or error.
  friend bool operator==(const Status& status, int number) = delete;
};
// A system call's errno in the port's terms: its DOS code (DosCodeFromErrno) with it; 0 is done.
Status FromErrno(int error);

}  // namespace tambix
