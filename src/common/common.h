// Shared helpers of every module: the host's string rules and the DOS file variable.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/env.h"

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

// The platform's record for one DOS file: handle, mode, transfer unit (always 1 here, so
// positions and counts are bytes) and the assigned name (at most 79 characters).
struct FileVar {
  int Handle = -1;
  FileMode Mode = FileMode::kClosed;
  uint16_t TransferUnit = 1;
  char Name[80] = {};
};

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
// Closes the file if open; the result code is returned (callers may ignore it).
DosCode CloseFile(FileVar& f);

}  // namespace tambix
