// The port backend of the benchmarks: counters on the test support's call observer over the
// real POSIX backend. Every file call is counted per file, the header file's lock window timed
// and its transfers recorded, the console text dropped, RIZUV points at the host, and transfers
// may be refused (staged).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "observed_env.h"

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

class BenchEnv : public testing::ObservedEnv {
 public:
  // Installs itself over the real backend; the destructor restores the one before it.
  BenchEnv();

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

  // false: the backend's wait in the kernel is not offered (the lock's pauses are pauses, and
  // the attempts follow them), as on a file system whose waiting lock request does not work.
  bool kernel_wait = true;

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

  std::optional<std::string> GetEnvironment(const std::string& name) override;
  bool StdoutIsTerminal() override;
  void WriteStdout(std::string_view bytes) override;
  // Under the lock the console writes only what the output takes at once: here, all of it.
  size_t WriteStdoutNow(std::string_view bytes) override;
  void WriteStderr(std::string_view bytes) override;
  // The lock taken in the kernel's wait opens the lock window as a lock call does.
  std::optional<Status> AwaitRegionLock(int handle, LockMode mode, int64_t offset, int64_t length,
                                        int64_t millis) override;

 protected:
  std::optional<Status> Before(const CallView& call) override;
  void After(const CallView& call, const Status& code, int opened) override;

 private:
  struct Open {
    std::string base;
    CallCounts* counts;
  };
  std::vector<Open> handles_;  // by handle
  bool in_window_ = false;

  Open* Find(int handle);
  void OpenWindow(int handle);  // the watched file's lock was taken through handle
  void Count(const CallView& call, Open* open);
  bool Refused(const Open* open) const;
  void Note(const Open* open, bool write, int64_t position, uint32_t count);
};

// Upper-case base name of a host name ("C:\BBS\mail.hdr" -> "MAIL.HDR").
std::string BaseName(const std::string& name);

}  // namespace tambix::bench
