// Shared pieces of the fuzz targets: a private folder for the files an input becomes, the
// input's parts, and a fresh start of every module before each run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tambix::fuzz {

using Bytes = std::vector<uint8_t>;

// The process's own folder (on tmpfs when there is one), emptied before each input; ends in
// '/'. Short enough for a stored data path.
const std::string& Folder();
// Removes every file of the folder.
void EmptyFolder();
void WriteFile(const std::string& name, const Bytes& bytes);  // name within the folder
Bytes ReadFile(const std::string& name);
// Sets the file's modification time to now + seconds.
void SetFileAge(const std::string& name, int seconds);

// An input read front to back: each part is a 16-bit little-endian length and that many bytes
// (cut short at the end of the input); a missing length reads as 0.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte();
  Bytes Part();
  Bytes Rest();

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// One fuzz input: an empty folder and every module started afresh (ResetProgram) before and
// after `run`, so that one input never sees what an earlier one left.
int RunInput(void (*run)(const uint8_t*, size_t), const uint8_t* data, size_t size);

// With TAMBIX_FUZZ_SHOW set, writes a run's console output and exit code to standard error
// (for looking at what an input does: fuzz_walk <file>).
void Show(const std::string& output, int exit_code);

// A check of the code under test that failed: reported, then the process aborts, so the
// fuzzer keeps the input.
[[noreturn]] void Violation(const char* what);
// A property of the code under test that must hold: when it does not, the process aborts, so
// the fuzzer keeps the input.
void Check(bool holds);
// The input as the text a parser takes.
std::string_view TextOf(const uint8_t* data, size_t size);

}  // namespace tambix::fuzz
