// File helpers, DOS time stamps, the filler pattern, the configuration record and the record
// files' header block.
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "common/coding.h"
#include "host_writer.h"

namespace tambix::testing {
namespace {

// Provides the file, folder and time stamp helpers of the host writer, and builds the
// configuration record and the record files' header block in memory. Both images are filled with
// PatternByte first and the known fields are written over it, so the order matters. Operations
// that must succeed end in Fail, which adds the text of errno and so has to be called before
// anything else can change it. Reading helpers are milder: a missing file gives empty bytes or a
// zero stamp.
[[noreturn]] void Fail(const std::string& what, const std::string& path) {
  throw std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

// Text above max_length throws, but the end of the buffer cuts silently, for files made short on
// purpose. In a 160-byte image, a 7-character path at offset 155 stores the length 7 and only its
// first 4 characters. Bytes after the text keep the pattern; nothing is zeroed.
void PutString(Bytes& bytes, size_t offset, const std::string& text, size_t max_length,
               const char* field) {
  if (text.size() > max_length) {
    throw std::runtime_error(std::string(field) + " longer than " + std::to_string(max_length) +
                             " characters: " + text);
  }
  if (offset >= bytes.size()) return;
  bytes[offset] = uint8_t(text.size());
  for (size_t i = 0; i < text.size() && offset + 1 + i < bytes.size(); ++i) {
    bytes[offset + 1 + i] = uint8_t(text[i]);
  }
}

}  // namespace

uint8_t PatternByte(int32_t record, uint32_t offset) {
  // Unsigned arithmetic wraps the same way on every machine, so the pattern can be recomputed
  // anywhere. The + 1 keeps record 0, offset 0 from starting at zero, which the mixing steps would
  // leave at zero.
  uint32_t x = uint32_t(record) * 0x9E3779B1u + (offset + 1) * 0x85EBCA77u;
  x ^= x >> 15;
  x *= 0x2C1B3C6Du;
  x ^= x >> 12;
  return uint8_t(x ^ (x >> 8));
}

Bytes ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::map<std::string, Bytes> FilesUnder(const std::string& dir) {
  std::map<std::string, Bytes> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    struct stat st;
    // lstat does not follow symbolic links, so a link counts as a non-plain entry. Testing the
    // type before reading also matters for a FIFO, where opening it could block.
    const bool plain = lstat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode);
    files[entry.path().string()] = plain ? ReadFileBytes(entry.path().string()) : Bytes{};
  }
  return files;
}

void WriteFileBytes(const std::string& path, const Bytes& bytes) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) Fail("cannot create", path);
  size_t written = bytes.empty() ? 0 : std::fwrite(bytes.data(), 1, bytes.size(), file);
  // fclose flushes what is still buffered, so a full disk may show only here. It runs before the
  // check, so the file is closed after a short write as well.
  bool closed = std::fclose(file) == 0;
  if (written != bytes.size() || !closed) Fail("cannot write", path);
}

uint32_t DosPackedTime(int year, int month, int day, int hour, int minute, int second) {
  // 1995-06-15 13:45:31 packs as year 15, month 6, day 15, hour 13, minute 45 and 31 / 2 = 15,
  // giving 0x1ECF6DAF. The year has seven bits, so 1980 to 2107 fit, and within that range a later
  // time is a larger number.
  return (uint32_t(year - 1980) & 0x7F) << 25 | (uint32_t(month) & 0x0F) << 21 |
         (uint32_t(day) & 0x1F) << 16 | (uint32_t(hour) & 0x1F) << 11 |
         (uint32_t(minute) & 0x3F) << 5 | (uint32_t(second / 2) & 0x1F);
}

void SetFileDosTime(const std::string& path, uint32_t packed) {
  std::tm tm{};
  tm.tm_year = int(packed >> 25) + 1980 - 1900;
  tm.tm_mon = int((packed >> 21) & 0x0F) - 1;
  tm.tm_mday = int((packed >> 16) & 0x1F);
  tm.tm_hour = int((packed >> 11) & 0x1F);
  tm.tm_min = int((packed >> 5) & 0x3F);
  tm.tm_sec = int(packed & 0x1F) * 2;
  // Lets mktime work out whether daylight saving applies on that date; a fixed 0 would move summer
  // stamps by an hour.
  tm.tm_isdst = -1;
  SetFileUnixTime(path, int64_t(std::mktime(&tm)));
}

void SetFileUnixTime(const std::string& path, int64_t seconds) {
  timespec times[2];
  times[0].tv_sec = time_t(seconds);
  times[0].tv_nsec = 0;
  times[1] = times[0];
  if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) Fail("cannot set the time of", path);
}

uint32_t FileDosTime(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  std::tm tm{};
  time_t seconds = st.st_mtime;
  localtime_r(&seconds, &tm);
  // Earlier years cannot be packed: 1979 would wrap to 127 and read as 2107, so they are all
  // reported as the start of 1980.
  if (tm.tm_year < 80) return DosPackedTime(1980, 1, 1, 0, 0, 0);
  return DosPackedTime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                       tm.tm_sec);
}

std::string MakeTempDir(const std::string& prefix) {
  std::string base = "/tmp";
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir != nullptr && *tmpdir != '\0') {
    std::string candidate = tmpdir;
    while (candidate.size() > 1 && candidate.back() == '/') candidate.pop_back();
    // The 9 covers the slash, the dash, the six characters mkdtemp fills in and the closing slash.
    // With the prefix "subboards" (9 characters), a base of up to 27 fits.
    if (candidate.size() + prefix.size() + 9 <= 45) base = candidate;
  }
  std::string templ = base + "/" + prefix + "-XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) Fail("cannot make a folder like", templ);
  return templ + "/";
}

void RemoveTree(const std::string& path) {
  auto remove_one = [](const char* name, const struct stat*, int, FTW*) {
    return std::remove(name) == 0 ? 0 : -1;
  };
  // FTW_DEPTH visits contents before their folder, which must be empty to be removed. FTW_PHYS
  // removes links themselves instead of walking into their targets. The result is ignored, so a
  // missing path is no error.
  nftw(path.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS);
}

void MakeFolders(const std::string& path) {
  std::string dir = path.empty() || path.back() == '/' ? path : path + "/";
  // Starting at 1 skips a leading slash, which would give an empty name. "/a/b" gets a closing
  // slash above and makes "/a", then "/a/b"; an empty path makes nothing.
  for (size_t slash = dir.find('/', 1); slash != std::string::npos;
       slash = dir.find('/', slash + 1)) {
    std::string part = dir.substr(0, slash);
    if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
      Fail("cannot make the folder", part);
    }
  }
}

std::string AbsoluteFolder(const std::string& folder) {
  // realpath resolves only existing paths, so the folder has to be made first.
  MakeFolders(folder);
  char resolved[PATH_MAX];
  if (realpath(folder.c_str(), resolved) == nullptr) Fail("cannot resolve the folder", folder);
  const std::string result = resolved;
  return result.back() == '/' ? result : result + "/";
}

Bytes ConfigBytes(const ConfigSpec& plan) {
  Bytes bytes(plan.size);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = PatternByte(0, uint32_t(i));
  auto put16 = [&](size_t offset, int16_t value) {
    // Written whole or not at all: in a 58-byte image the node number at 57 would need 59 bytes
    // and is left out.
    if (offset + 2 <= bytes.size()) PutU16(&bytes[offset], uint16_t(value));
  };
  auto put8 = [&](size_t offset, uint8_t value) {
    if (offset < bytes.size()) bytes[offset] = value;
  };
  put16(config_offset::kNodeNumber, plan.node_number);
  put16(config_offset::kNodeCount, plan.node_count);
  put16(config_offset::kVersion, plan.version);
  PutString(bytes, config_offset::kDataPath, plan.data_path, 45, "data path");
  PutString(bytes, config_offset::kChatPath, plan.chat_path, 45, "chat path");
  put8(config_offset::kTimingMethod, plan.timing_method);
  put8(config_offset::kTextColor, plan.text_color);
  return bytes;
}

void WriteConfig(const std::string& path, const ConfigSpec& plan) {
  WriteFileBytes(path, ConfigBytes(plan));
}

// Gives only the 12-byte block; filling the file from there up to data_offset is left to the
// caller.
Bytes DataFileHeaderBytes(uint16_t record_size, int32_t data_offset) {
  Bytes bytes(12);
  for (uint32_t i = 0; i < 12; ++i) bytes[i] = PatternByte(0, i);
  PutU16(&bytes[2], record_size);
  PutI32(&bytes[4], data_offset);
  return bytes;
}

}  // namespace tambix::testing
