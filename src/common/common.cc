// Shared helpers: the host's string rules and the DOS file variable.
#include "common/common.h"

#include <algorithm>
#include <cstring>

namespace tambix {

uint8_t FileOpenMode = 2;  // read/write, the platform's default until the configuration sets 42h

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
  if (f.Mode != FileMode::kClosed) CloseFile(f);
  bool read_only = (FileOpenMode & 7) == 0;
  int handle = -1;
  DosCode code = read_only ? CurrentEnv().OpenReadOnly(f.Name, &handle)
                           : CurrentEnv().OpenShared(f.Name, &handle);
  if (code != dos::kOk) return code;
  f.Handle = handle;
  f.Mode = read_only ? FileMode::kInput : FileMode::kInOut;
  f.TransferUnit = 1;
  return dos::kOk;
}

DosCode CreateFile(FileVar& f) {
  if (f.Mode != FileMode::kClosed) CloseFile(f);
  int handle = -1;
  DosCode code = CurrentEnv().Create(f.Name, &handle);
  if (code != dos::kOk) return code;
  f.Handle = handle;
  f.Mode = FileMode::kInOut;
  f.TransferUnit = 1;
  return dos::kOk;
}

DosCode CloseFile(FileVar& f) {
  if (f.Mode == FileMode::kClosed) return dos::kOk;
  DosCode code = CurrentEnv().Close(f.Handle);
  f.Mode = FileMode::kClosed;
  f.Handle = -1;
  return code;
}

}  // namespace tambix
