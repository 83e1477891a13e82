// Shared helpers: the host's string rules and the DOS file variable.
#include "common/common.h"

#include <algorithm>
#include <cstring>

#include "program/runtime.h"

namespace tambix {

uint8_t FileOpenMode = 2;  // read/write, the run-time's default until the configuration sets 42h

namespace {

// Closes f if it is open, then opens it by `open` (a port call that gives a handle); on
// success f holds the handle in `mode`. The file variable speaks the host's codes: an answer's
// errno ends here (each layer above says what failed in the host's terms).
template <typename Open>
DosCode OpenInto(FileVar& f, FileMode mode, const Open& open) {
  if (f.Mode != FileMode::kClosed) CloseFile(f);
  int handle = -1;
  const DosCode code = open(&handle).code;
  if (code != dos::kOk) return code;
  f.Handle = handle;
  f.Mode = mode;
  f.TransferUnit = 1;
  return dos::kOk;
}

}  // namespace

void StopForFile(const FileVar& f, DosCode code, const Failure& failure) {
  Failure noted = failure;
  noted.code = code;
  if (noted.host_name.empty()) noted.host_name.assign(f.Name, strnlen(f.Name, sizeof f.Name));
  if (noted.what.empty()) RunError(code);
  RunError(code, noted);
}

void UpperCase(std::string& s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = char(c - 32);
  }
}

void TrimSpaces(std::string& s) {
  size_t start = s.find_first_not_of(' ');
  if (start == std::string::npos) {
    s.clear();
    return;
  }
  s.erase(0, start);
  s.erase(s.find_last_not_of(' ') + 1);
}

std::string GetPString(const uint8_t* field, size_t capacity) {
  size_t length = std::min<size_t>(field[0], capacity);
  return std::string(reinterpret_cast<const char*>(field + 1), length);
}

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
}

DosCode OpenFileShared(FileVar& f) {
  const bool read_only = (FileOpenMode & 7) == 0;
  Env& env = CurrentEnv();
  return OpenInto(f, read_only ? FileMode::kInput : FileMode::kInOut, [&](int* handle) {
    return read_only ? env.OpenReadOnly(f.Name, handle) : env.OpenShared(f.Name, handle);
  });
}

DosCode OpenFileReadOnly(FileVar& f, std::string_view name) {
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
  const DosCode code = CurrentEnv().Close(f.Handle).code;
  f.Mode = FileMode::kClosed;
  f.Handle = -1;
  return code;
}

DosCode CommitHandle(FileVar& f) { return CurrentEnv().Commit(f.Handle).code; }

DosCode CommitByDuplicate(FileVar& f) {
  Env& env = CurrentEnv();
  int duplicate = -1;
  const DosCode code = env.Duplicate(f.Handle, &duplicate).code;
  if (code != dos::kOk) return code;
  return env.Close(duplicate).code;
}

DosCode FileSizeOf(FileVar& f, int64_t* size) { return CurrentEnv().FileSize(f.Handle, size).code; }

DosCode GetFileTime(FileVar& f, uint32_t* packed) {
  return CurrentDos().GetFileTime(f.Handle, packed).code;
}

DosCode SetFileTime(FileVar& f, uint32_t packed) {
  return CurrentDos().SetFileTime(f.Handle, packed).code;
}

DosCode FindFile(const std::string& name, uint8_t attributes, FindResult* found) {
  return CurrentDos().FindFirst(name, attributes, found).code;
}

DosCode CreateReplacement(FileVar& f) {
  return OpenInto(f, FileMode::kInOut,
                  [&](int* handle) { return CurrentEnv().CreateReplacement(f.Name, handle); });
}

DosCode ReplaceFile(FileVar& f) {
  if (f.Mode == FileMode::kClosed) return dos::kInvalidHandle;
  const DosCode code = CurrentEnv().Replace(f.Handle).code;
  f.Mode = FileMode::kClosed;
  f.Handle = -1;
  return code;
}

int64_t FileSizeOrStop(FileVar& f, const Failure& failure) {
  int64_t size = 0;
  DosCode code = FileSizeOf(f, &size);
  if (code != dos::kOk) StopForFile(f, code, failure);
  return size;
}

void CloseFileOrStop(FileVar& f, const Failure& failure) {
  DosCode code = CloseFile(f);
  if (code != dos::kOk) StopForFile(f, code, failure);
}

}  // namespace tambix
