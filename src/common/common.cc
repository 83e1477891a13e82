// Shared helpers: the host's string rules and the DOS file variable.
#include "common/common.h"

#include <algorithm>
#include <cstring>

#include "program/runtime.h"

namespace tambix {

uint8_t FileOpenMode = 2;  // read/write, the run-time's default until the configuration sets 42h

namespace {

// Closes f if it is open, then opens it by `open` (a port call that gives a handle); on
// success f holds the handle in `mode`. A failed answer is kept as the file's last (Keep).
template <typename Open>
DosCode OpenInto(FileVar& f, FileMode mode, const Open& open) {
  if (f.Mode != FileMode::kClosed) CloseFile(f);
  int handle = -1;
  const DosCode code = Keep(f, open(&handle));
  if (code != dos::kOk) return code;
  f.Handle = handle;
  f.Mode = mode;
  f.TransferUnit = 1;
  return dos::kOk;
}

}  // namespace

void StopForFile(const FileVar& f, const Failure& failure) {
  Failure noted = failure;
  noted.status = f.LastFailure;
  if (noted.host_name.empty()) noted.host_name.assign(f.Name, strnlen(f.Name, sizeof f.Name));
  if (noted.what.empty()) RunError(f.LastFailure.code);
  RunError(f.LastFailure.code, noted);
}

void UpperCase(std::string& s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = char(c - 32);
  }
}

void TrimSpaces(std::string& s) {
  size_t start = s.find_first_not_of(' ');
  // A string of blanks alone has no first character to keep and is emptied here; past this point a
  // non-blank exists, so both erase calls get valid positions.
  if (start == std::string::npos) {
    s.clear();
    return;
  }
  s.erase(0, start);
  s.erase(s.find_last_not_of(' ') + 1);
}

std::string GetPString(const uint8_t* field, size_t capacity) {
  // The length byte comes from the file and may exceed the field: 200 in a field of capacity 45
  // reads 45 bytes, not what lies beyond.
  size_t length = std::min<size_t>(field[0], capacity);
  return std::string(reinterpret_cast<const char*>(field + 1), length);
}

// Bytes past the new value keep their old content: AB written over HELLO leaves length 2 and then
// ABLLO. The 255 limit keeps the length within its one byte.
void PutPString(uint8_t* field, size_t capacity, std::string_view value) {
  size_t length = std::min({value.size(), capacity, kMaxString});
  field[0] = uint8_t(length);
  std::memcpy(field + 1, value.data(), length);
}

void AssignFile(FileVar& f, std::string_view name) {
  size_t length = std::min(name.size(), sizeof(f.Name) - 1);
  std::memcpy(f.Name, name.data(), length);
  f.Name[length] = '\0';
  f.Mode = FileMode::kClosed;
  f.Handle = -1;
  f.TransferUnit = 1;
  f.LastFailure = {};
}

DosCode OpenFileShared(FileVar& f) {
  // The low three bits are the access: 42h gives 2, so the file opens for reading and writing, and
  // only access 0 takes the read-only call.
  const bool read_only = (FileOpenMode & 7) == 0;
  Env& env = CurrentEnv();
  return OpenInto(f, read_only ? FileMode::kInput : FileMode::kInOut, [&](int* handle) {
    return read_only ? env.OpenReadOnly(f.Name, handle) : env.OpenShared(f.Name, handle);
  });
}

DosCode OpenFileReadOnly(FileVar& f, std::string_view name) {
  // This close has to come before AssignFile, which marks f closed and would hide the open handle
  // from OpenInto.
  if (f.Mode != FileMode::kClosed) CloseFile(f);
  AssignFile(f, name);
  return OpenInto(f, FileMode::kInput, [&](int* handle) {
    return CurrentEnv().OpenReadOnly(std::string(name), handle);
  });
}

DosCode CreateFile(FileVar& f) {
  return OpenInto(f, FileMode::kInOut,
                  [&](int* handle) { return CurrentEnv().Create(f.Name, handle); });
}

DosCode CloseFile(FileVar& f) {
  if (f.Mode == FileMode::kClosed) return dos::kOk;
  const DosCode code = Keep(f, CurrentEnv().Close(f.Handle));
  f.Mode = FileMode::kClosed;
  f.Handle = -1;
  return code;
}

DosCode CommitHandle(FileVar& f) { return Keep(f, CurrentEnv().Commit(f.Handle)); }

DosCode CommitByDuplicate(FileVar& f) {
  Env& env = CurrentEnv();
  int duplicate = -1;
  const DosCode code = Keep(f, env.Duplicate(f.Handle, &duplicate));
  if (code != dos::kOk) return code;
  return Keep(f, env.Close(duplicate));
}

DosCode FileSizeOf(FileVar& f, int64_t* size) {
  return Keep(f, CurrentEnv().FileSize(f.Handle, size));
}

DosCode GetFileTime(FileVar& f, uint32_t* packed) {
  return Keep(f, CurrentDos().GetFileTime(f.Handle, packed));
}

DosCode SetFileTime(FileVar& f, uint32_t packed) {
  return Keep(f, CurrentDos().SetFileTime(f.Handle, packed));
}

// A search has no file variable: its answer is the code alone (a missing file is no failure).
DosCode FindFile(const std::string& name, uint8_t attributes, FindResult* found) {
  return CurrentDos().FindFirst(name, attributes, found).code;
}

DosCode CreateReplacement(FileVar& f) {
  return OpenInto(f, FileMode::kInOut,
                  [&](int* handle) { return CurrentEnv().CreateReplacement(f.Name, handle); });
}

DosCode ReplaceFile(FileVar& f) {
  if (f.Mode == FileMode::kClosed) return Keep(f, dos::kInvalidHandle);
  const DosCode code = Keep(f, CurrentEnv().Replace(f.Handle));
  f.Mode = FileMode::kClosed;
  f.Handle = -1;
  return code;
}

int64_t FileSizeOrStop(FileVar& f, const Failure& failure) {
  int64_t size = 0;
  if (FileSizeOf(f, &size) != dos::kOk) StopForFile(f, failure);
  return size;
}

void CloseFileOrStop(FileVar& f, const Failure& failure) {
  if (CloseFile(f) != dos::kOk) StopForFile(f, failure);
}

}  // namespace tambix
