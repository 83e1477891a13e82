// Shared helpers of every module: the host's string rules and the DOS file variable.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "port/env.h"
#include "program/diagnosis.h"

namespace tambix {

// Strings of the host are byte strings of at most 255 characters unless a field says less.
inline constexpr size_t kMaxString = 255;

// a to z (97 to 122) become capitals; every other byte, those above 127 included, stays.
void UpperCase(std::string& s);
// Removes blanks (32 only; not tabs) from the start and then from the end.
void TrimSpaces(std::string& s);

// A length-prefixed string field inside a record: length byte, then at most `capacity` bytes.
std::string GetPString(const uint8_t* field, size_t capacity);
void PutPString(uint8_t* field, size_t capacity, std::string_view value);  // cuts to capacity

enum class FileMode : uint8_t { kClosed, kInput, kOutput, kInOut };

// The run-time's record for one DOS file: handle, mode, transfer unit (always 1 here, so
// positions and counts are bytes) and the assigned name (at most 79 characters). Beside them it
// keeps the port's whole answer to the last call on it that failed (LastFailure): the
// operations below give the DOS code that every rule of the host tests, and the errno and what
// the call found stay with the file for the line that explains the failure.
struct FileVar {
  int Handle = -1;
  FileMode Mode = FileMode::kClosed;
  uint16_t TransferUnit = 1;
  char Name[80] = {};
  Status LastFailure = {};
  bool IsOpen() const { return Mode != FileMode::kClosed; }
};

// Keeps a failed port answer as the file's last failure, and gives the answer's DOS code.
inline DosCode Keep(FileVar& f, Status status) {
  if (status.ok()) return dos::kOk;
  f.LastFailure = status;
  return f.LastFailure.code;
}

// The whole answer behind a code that a call on f gave: the file's last failure when that
// failure gave the code, else the code alone.
inline Status AnswerOf(const FileVar& f, DosCode code) {
  return f.LastFailure.code == code ? f.LastFailure : Status(code);
}

// The process-wide mode in which existing files are opened: the DOS open-mode byte. 42h is
// read/write access with deny-none sharing (set by the configuration's start-up); its low three
// bits give the access (0 read, 1 write, 2 read/write). POSIX has no deny modes: other
// processes are never refused, which is what deny-none asks.
inline constexpr uint8_t kOpenReadWriteDenyNone = 0x42;
extern uint8_t FileOpenMode;

// Binds a name (cut to 79 characters) to a file variable; the file stays closed.
void AssignFile(FileVar& f, std::string_view name);
// Opens the assigned file as an existing file in FileOpenMode; never creates it.
DosCode OpenFileShared(FileVar& f);
// Creates (or truncates) the assigned file.
DosCode CreateFile(FileVar& f);
// Opens the named file read-only, in the run-time's default sharing mode (the order list). The
// name is opened as given; the file variable keeps it cut to 79 characters, as AssignFile does.
DosCode OpenFileReadOnly(FileVar& f, std::string_view name);
// Closes the file if open; the result code is returned (callers may ignore it).
DosCode CloseFile(FileVar& f);

// The note of a stop without words of its own: the run-time error as it stands ("run-time error
// 30"). One object for every call that names none, so that no call builds an empty note.
inline const Failure kAsItStands{};

// What a positioned transfer does when it cannot be done.
enum class OnFailure : uint8_t {
  kStop,         // the program ends with the failure's report
  kRetry,        // tried again while the failure may pass (other nodes hold the file), then kStop
  kReturnShort,  // the result is returned, a short transfer among them: the caller decides
};

// One positioned transfer of count bytes (one system call). The result is 0, 100 when a read
// meets the end of the file, 101 when a write cannot place every byte, or another DOS code.
// With OnFailure::kReturnShort every result is returned; otherwise a failure ends the program
// as a run-time error (see FileSizeOrStop). A file variable has no other node to wait for, so
// kRetry stops as kStop does; the record-file layer's blocks retry (ReadBlock).
// Ends the program for a failed call on f (see FileSizeOrStop).
// The stop is noted with the file's last failure (f.LastFailure).
[[noreturn]] void StopForFile(const FileVar& f, const Failure& failure);
inline DosCode ReadFile(FileVar& f, int64_t position, void* buffer, uint32_t count,
                        OnFailure on_failure, const Failure& failure = kAsItStands) {
  const DosCode code = Keep(f, CurrentEnv().ReadAt(f.Handle, position, buffer, count));
  if (code != dos::kOk && on_failure != OnFailure::kReturnShort) StopForFile(f, failure);
  return code;
}
inline DosCode WriteFile(FileVar& f, int64_t position, const void* buffer, uint32_t count,
                         OnFailure on_failure, const Failure& failure = kAsItStands) {
  const DosCode code = Keep(f, CurrentEnv().WriteAt(f.Handle, position, buffer, count));
  if (code != dos::kOk && on_failure != OnFailure::kReturnShort) StopForFile(f, failure);
  return code;
}

// Writes the file's buffers and directory entry: the commit call of DOS 3.30 and later, or, for
// older DOS, a duplicate of the handle that is closed at once.
DosCode CommitHandle(FileVar& f);
DosCode CommitByDuplicate(FileVar& f);
// The file's size in bytes.
DosCode FileSizeOf(FileVar& f, int64_t* size);
// The file's time stamp: DOS packed date (high half) and time.
DosCode GetFileTime(FileVar& f, uint32_t* packed);
DosCode SetFileTime(FileVar& f, uint32_t packed);

// A directory search for one name (attributes 33 match plain files).
DosCode FindFile(const std::string& name, uint8_t attributes, FindResult* found);
// Opens a new, empty replacement for the file that f is assigned to (Env::CreateReplacement),
// for writing; closing f without ReplaceFile removes it again.
DosCode CreateReplacement(FileVar& f);
// Puts the replacement in the place of the file in one rename (Env::Replace); f is closed
// afterwards, whatever the result.
DosCode ReplaceFile(FileVar& f);

// The file operations that the program does not check itself: when the call fails, the program
// ends at once as a run-time error with the DOS code, noted as `failure` with the code, its host
// name the file variable's name unless it names another; a failure without `what` is noted as
// the run-time error as it stands ("run-time error 30"). What the failure leaves behind is
// closed or removed by the caller's ScopeExit, as the stop unwinds.
int64_t FileSizeOrStop(FileVar& f, const Failure& failure = kAsItStands);
// Closes the file if open (the variable is closed afterwards, whatever the result).
void CloseFileOrStop(FileVar& f, const Failure& failure = kAsItStands);

}  // namespace tambix
