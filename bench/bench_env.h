// The platform backend of the benchmarks: the real POSIX backend, with every file call counted
// per file, the header file's lock window timed and its transfers recorded, the console text
// dropped, RIZUV pointing at the host, and an optional staged refusal of transfers.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/posix_env.h"

namespace tambix::bench {

using Clock = std::chrono::steady_clock;

// Platform calls on one file (or in one window).
struct CallCounts {
  int64_t opens = 0;   // OpenShared, OpenReadOnly, Create
  int64_t reads = 0;   // ReadAt
  int64_t writes = 0;  // WriteAt
  int64_t read_bytes = 0;
  int64_t write_bytes = 0;
  int64_t locks = 0;  // LockRegion, lock and unlock
  int64_t other = 0;  // every other file call on a handle or name (sizes, stamps, ...)
  int64_t Transfers() const { return reads + writes; }
  int64_t Calls() const { return opens + reads + writes + locks + other; }
};

// One transfer as the platform saw it.
struct Transfer {
  bool write;
  int64_t position;
  uint32_t count;
};

class BenchEnv : public PosixEnv {
 public:
  // Installs itself as the current backend; the destructor restores the real one.
  BenchEnv();
  ~BenchEnv() override;

  // The folder that RIZUV names (the host folder), so the configuration is found from anywhere.
  std::string rizuv;
  // Base name (upper case) of the file whose lock window is timed: the header file.
  std::string watched = "MAIL.HDR";
  // Record the transfers of record_file (the watched file unless set), inside the lock window
  // or, with record_anywhere, throughout the run.
  bool record = false;
  std::string record_file;
  bool record_anywhere = false;
  // When set, transfers on files of this base name fail with this code (staged refusals).
  std::optional<std::string> refuse_file;
  DosCode refuse_code = 5;
  bool refuse_only_in_window = true;

  // Forgets the figures of the previous run.
  void BeginRun();

  // Figures of the last run.
  std::map<std::string, CallCounts> per_file;  // by upper-case base name
  CallCounts total;                            // every file call of the run
  CallCounts window;                           // calls inside the lock window (any file)
  std::vector<Transfer> transfers;             // record_file's transfers (when record)
  std::optional<Clock::time_point> locked_at, unlocked_at;
  std::string output_tail;  // the last console text (at most a few hundred bytes)
  std::string errors;       // what the program wrote to standard error
  double WindowSeconds() const;

  DosCode OpenShared(const std::string& name, int* handle) override;
  DosCode OpenReadOnly(const std::string& name, int* handle) override;
  DosCode Create(const std::string& name, int* handle) override;
  DosCode ReadAt(int handle, int64_t position, void* buffer, uint32_t count) override;
  DosCode WriteAt(int handle, int64_t position, const void* buffer, uint32_t count) override;
  DosCode FileSize(int handle, int64_t* size) override;
  DosCode Commit(int handle) override;
  DosCode Duplicate(int handle, int* duplicate) override;
  DosCode Close(int handle) override;
  DosCode GetFileTime(int handle, uint32_t* packed) override;
  DosCode SetFileTime(int handle, uint32_t packed) override;
  DosCode FindFirst(const std::string& name, uint8_t attributes, FindResult* found) override;
  DosCode Rename(const std::string& from, const std::string& to) override;
  DosCode Remove(const std::string& name) override;
  DosCode LockRegion(int handle, bool lock, int64_t offset, int64_t length) override;
  std::optional<std::string> GetEnvironment(const std::string& name) override;
  bool StdoutIsTerminal() override;
  void WriteStdout(std::string_view bytes) override;
  void WriteStderr(std::string_view bytes) override;

 private:
  struct Open {
    std::string base;
    CallCounts* counts;
  };
  std::vector<Open> handles_;  // by handle
  bool in_window_ = false;

  Open* Find(int handle);
  CallCounts& CountsOfName(const std::string& name);
  DosCode Opened(DosCode code, const std::string& name, int* handle);
  void CountOther(int handle);
  bool Refused(const Open* open) const;
  void Note(const Open* open, bool write, int64_t position, uint32_t count);
};

// Upper-case base name of a host name ("C:\BBS\mail.hdr" -> "MAIL.HDR").
std::string BaseName(const std::string& name);

}  // namespace tambix::bench
