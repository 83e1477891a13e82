// Shared pieces of the fuzz targets.
#include "fuzz_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>

#include "config/config.h"
#include "console/console.h"
#include "frontend/reset.h"
#include "msgbase/msgbase.h"
#include "program/runtime.h"
#include "subboards/subboards.h"
#include "tree/tree.h"

namespace tambix::fuzz {

namespace {

// mkdtemp fills in the six X characters in place, so it gets the string's own buffer. The slash is
// added only afterwards, which lets callers append a bare file name to the result.
std::string MakeFolder() {
  struct stat st;
  std::string pattern = (stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp");
  pattern += "/tambix-fuzz-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  return pattern + "/";
}

void RemoveFolder() {
  // rmdir refuses a folder that still holds entries, so the files have to go first.
  EmptyFolder();
  rmdir(Folder().c_str());
}

}  // namespace

const std::string& Folder() {
  // Never destroyed: the exit handler that removes the folder still needs its name.
  static const std::string* folder = [] {
    auto* made = new std::string(MakeFolder());
    // Registered inside the static's initializer, so the handler is installed once, and only in a
    // process that made a folder.
    std::atexit(RemoveFolder);
    return made;
  }();
  return *folder;
}

void EmptyFolder() {
  DIR* dir = opendir(Folder().c_str());
  if (dir == nullptr) return;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    // The folder is expected to hold plain files only: unlink does not remove a subfolder, and its
    // result is ignored.
    if (name != "." && name != "..") unlink((Folder() + name).c_str());
  }
  closedir(dir);
}

void WriteFile(const std::string& name, const Bytes& bytes) {
  std::ofstream out(Folder() + name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  if (!out) Violation("cannot write an input file");
}

Bytes ReadFile(const std::string& name) {
  // A file that cannot be opened reads as empty bytes, not as an error, so a caller cannot tell a
  // missing file from an empty one.
  std::ifstream in(Folder() + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void SetFileAge(const std::string& name, int seconds) {
  timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  // A negative value puts the stamp in the past: -100 makes the file 100 seconds old.
  times[0].tv_sec += seconds;
  times[1] = times[0];
  utimensat(AT_FDCWD, (Folder() + name).c_str(), times, 0);
}

uint8_t Input::Byte() { return at_ < size_ ? data_[at_++] : 0; }

Bytes Input::Part() {
  const size_t length = size_t(Byte()) | (size_t(Byte()) << 8);
  // at_ never passes size_, so the subtraction cannot wrap. A length of 10 with 4 bytes left takes
  // 4, and later reads find the input at its end.
  const size_t take = length < size_ - at_ ? length : size_ - at_;
  Bytes part(data_ + at_, data_ + at_ + take);
  at_ += take;
  return part;
}

Bytes Input::Rest() {
  Bytes rest(data_ + at_, data_ + size_);
  at_ = size_;
  return rest;
}

int RunInput(void (*run)(const uint8_t*, size_t), const uint8_t* data, size_t size) {
  EmptyFolder();
  ResetProgram();
  run(data, size);
  ResetProgram();
  return 0;
}

void Show(const std::string& output, int exit_code) {
  static const bool show = std::getenv("TAMBIX_FUZZ_SHOW") != nullptr;
  if (show) std::fprintf(stderr, "%s[exit code %d]\n", output.c_str(), exit_code);
}

void Violation(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  // abort skips the atexit handlers, so the folder and its files stay behind after a failed check.
  std::abort();
}

void Check(bool holds) {
  if (!holds) std::abort();
}

std::string_view TextOf(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace tambix::fuzz
