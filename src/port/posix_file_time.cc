// The real backend: the packed DOS time stamps of files, and finding a file by its host name.
#include <sys/stat.h>

#include <ctime>
#include <optional>
#include <string>

#include "port/dos_codes.h"
#include "port/path.h"
#include "port/posix_env.h"
#include "port/posix_state.h"

namespace tambix {
namespace {

uint32_t PackDosTime(time_t seconds) {
  struct tm t;
  if (localtime_r(&seconds, &t) == nullptr || t.tm_year < 80) return (1u << 5 | 1u) << 16;
  if (t.tm_year > 207)
    return uint32_t((127u << 9 | 12u << 5 | 31u) << 16 | 23u << 11 | 59u << 5 | 29u);
  uint32_t date = uint32_t((t.tm_year - 80) << 9 | (t.tm_mon + 1) << 5 | t.tm_mday);
  uint32_t time = uint32_t(t.tm_hour << 11 | t.tm_min << 5 | t.tm_sec / 2);
  return date << 16 | time;
}

std::optional<time_t> UnpackDosTime(uint32_t packed) {
  struct tm t = {};
  const uint32_t date = packed >> 16;
  const uint32_t time = packed & 0xFFFF;
  t.tm_year = int((date >> 9) & 127) + 80;
  t.tm_mon = int((date >> 5) & 15) - 1;
  t.tm_mday = int(date & 31);
  t.tm_hour = int(time >> 11);
  t.tm_min = int((time >> 5) & 63);
  t.tm_sec = int(time & 31) * 2;
  t.tm_isdst = -1;
  time_t seconds = mktime(&t);
  if (seconds == time_t(-1)) return std::nullopt;
  return seconds;
}

}  // namespace

Status PosixEnv::GetFileTime(int handle, uint32_t* packed) {
  if (!state_->handles.contains(handle)) return dos::kInvalidHandle;
  struct stat st;
  if (fstat(handle, &st) != 0) return FromErrno(errno);
  *packed = PackDosTime(st.st_mtim.tv_sec);
  return dos::kOk;
}

Status PosixEnv::SetFileTime(int handle, uint32_t packed) {
  if (!state_->handles.contains(handle)) return dos::kInvalidHandle;
  std::optional<time_t> seconds = UnpackDosTime(packed);
  if (!seconds) return dos::kInvalidParameter;
  struct timespec times[2] = {{0, UTIME_OMIT}, {*seconds, 0}};
  if (futimens(handle, times) != 0) return FromErrno(errno);
  return dos::kOk;
}

Status PosixEnv::FindFirst(const std::string& name, uint8_t attributes, FindResult* found) {
  DosCode code = dos::kOk;
  std::optional<std::string> path = HostPath(*this, name, &code);
  if (!path) return code;
  struct stat st;
  if (stat(path->c_str(), &st) != 0) return NameFailure(errno, *path);
  bool folders = (attributes & 0x10) != 0;
  if (!S_ISREG(st.st_mode) && !(folders && S_ISDIR(st.st_mode))) return dos::kNoMoreFiles;
  found->size = st.st_size;
  found->time = PackDosTime(st.st_mtim.tv_sec);
  return dos::kOk;
}

}  // namespace tambix
