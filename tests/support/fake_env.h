// The port's test double: the call observer (observed_env.h) over a real POSIX backend of its own,
// plus a few parts that stand apart from each other:
//   - faults: a record of every file call, and staged failures (`fault`, refused lock kinds);
//   - timing: clocks that move only as the test says (or a fixed step per reading), playable
//     multitasker probes and counted time slices; or, with Timing::kBackend, the backend's own
//     clocks and sleeps (on the options' simulated clock, when the test gives one);
//   - the console: standard output and standard error captured, a terminal of any width;
//   - the process: staged environment variables, DOS version and heap report.
// What the machine gives the backend for real (files, locks, processes) stays real.
//
//   FakeEnv env;                 // installs itself as the current backend; removed on scope end
//   env.fault = [](const FakeEnv::Call& c) -> std::optional<DosCode> { ... };
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "observed_env.h"
#include "port/dos_codes.h"
#include "port/posix_env.h"

namespace tambix::testing {

class FakeEnv : public ObservedEnv {
 public:
  using Op = ObservedEnv::Op;
  struct Call {
    Op op;
    int handle = -1;
    std::string name = {};  // host name for name operations, the open file's name otherwise
    int64_t position = 0;   // transfers: the position; locks: the offset
    uint32_t count = 0;     // transfers: the count; locks: the length; find: the attributes
    LockMode mode = LockMode::kUnlock;  // locks: what was asked (shared or exclusive)
  };

  enum class Timing { kStaged, kBackend };
  // Installs itself; restores the previous backend when it ends. The options go to the backend
  // underneath (its lock call and environment hooks are asked after the staged ones below).
  explicit FakeEnv(PosixEnvOptions options = {}, Timing timing = Timing::kStaged);

  // Asked before every file operation; an answer (a code, or a code with its errno) makes the
  // call fail with it and touch nothing.
  std::function<std::optional<Status>(const Call&)> fault;
  // Every file operation, in order (faulted ones too).
  std::vector<Call> calls;
  int Count(Op op) const;
  std::vector<Call> Calls(Op op) const;

  // Clocks (Timing::kStaged). Each reading first adds the step (so a wait always ends), then
  // reports.
  uint32_t bios_ticks = 0;
  uint8_t bios_midnight = 0;  // reported (and cleared) by the next BIOS reading
  uint32_t bios_step = 1;
  int64_t dos_hundredths = 0;  // since midnight
  int64_t dos_step = 1;
  uint32_t tick_counter = 0;
  uint32_t tick_step = 1;
  // Optional scripted readings, consumed first (then the stepping clock goes on from the last
  // scripted value: a scripted hundredth below the clock's counts as the next second).
  std::vector<BiosTime> bios_script;
  std::vector<uint8_t> hundredths_script;
  std::vector<uint32_t> tick_script;
  DosDate date;       // GetDosDate reports it, SetDosDate replaces it
  int date_sets = 0;  // SetDosDate calls
  // Called before every reading of any of the three clocks, with the count of readings so far
  // (a test plays a signal arriving in the middle of a wait).
  std::function<void(int readings)> on_clock_reading;
  int clock_readings = 0;
  // Called before every reading of the millisecond clock (the screen's pace, the lock's cost),
  // which stays the backend's own: a test plays a signal arriving while the line is shown.
  std::function<void()> on_millis_reading;

  // DOS and multitaskers (the probes and releases: Timing::kStaged). `services` records, in order:
  // "probe-desqview", "probe-windows-enhanced", "dos-version", "probe-windows-standard",
  // "probe-doubledos", "desqview-release", "doubledos-release", "multiplex-release", "idle".
  DosVersionNumber version{7, 10};
  bool desqview = false, windows_enhanced = false, windows_standard = false, double_dos = false;
  uint8_t multiplex_result = 0x80;  // unsupported, as on plain DOS
  std::vector<std::string> services;
  int time_slices = 0;  // release calls of any kind (idle included)

  HeapReport heap{4 * 1024 * 1024, 4 * 1024 * 1024};

  // The file-system identity: TakeFileIdentity never changes this process's ids (the test runs
  // on); it records what was asked and answers file_identity_error. Once it succeeded,
  // EffectiveUser reports that uid; before, effective_user when staged, else the real one.
  std::optional<uint32_t> effective_user;
  std::vector<std::pair<uint32_t, uint32_t>> identities_taken;  // uid and gid, in order
  int file_identity_error = 0;

  // Environment variables staged here are found before the real environment (also by the
  // backend when it maps a drive letter).
  std::map<std::string, std::string> environment;

  // Character sets: the locale's, as LocaleCharset answers it (unset: the real look-up), and
  // the names iconv is played not to know (OpenConversion answers nullptr for a conversion from
  // or to one of them; every other conversion is iconv's own).
  std::optional<std::string> locale_charset;
  std::set<std::string> unknown_charsets;

  // Console device.
  bool terminal = false;
  int columns = 0;  // the terminal's width; 0: not known
  std::string output;
  std::string errors;  // what the program wrote to standard error
  bool stderr_terminal = false;
  bool stderr_on_stdout_terminal = false;  // standard error is standard output's terminal
  // Standard error takes no line without waiting (WriteStderrNow): a pipe nobody reads.
  bool stderr_full = false;
  int stderr_lines_skipped = 0;  // lines WriteStderrNow left unsaid
  // What standard output takes without waiting (WriteStdoutNow) before it would block: unset,
  // everything; a test sets it to play a stopped terminal (0) or a pipe with little room, and
  // may change it between writes. A waiting write (WriteStdout) always takes everything.
  std::optional<size_t> stdout_room;
  int stdout_error = 0;  // reported by StdoutWriteError (a closed pipe: EPIPE)

  // Plays a file system that refuses a kind of region lock with EINVAL (below any `fault`):
  // description locks (F_OFD_SETLK), as some network mounts do, or classic POSIX locks too.
  bool refuse_description_locks = false;
  bool refuse_posix_locks = false;
  // Whether the lock now held on this handle's file is a classic POSIX lock (the fallback).
  bool HoldsPosixLock(int handle) const { return backend_.HoldsPosixLock(handle); }
  // The holder FindLockHolder reports when set (a wineserver, an smbd, a lock nobody may see:
  // pid 0); unset, the real backend looks for it. Every question is recorded with its mode.
  std::optional<LockHolder> lock_holder;
  std::vector<LockMode> holder_questions;

  Status LockRegion(int handle, LockMode mode, int64_t offset, int64_t length) override;
  // The backend's wait in the kernel, only on its own clocks (Timing::kBackend) and with no
  // staged `fault`; otherwise none (the lock's pauses are the staged clocks' pauses, and every
  // attempt is a staged lock call).
  std::optional<Status> AwaitRegionLock(int handle, LockMode mode, int64_t offset, int64_t length,
                                        int64_t millis) override;
  LockHolder FindLockHolder(int handle, LockMode mode, int64_t offset, int64_t length) override;

  DosVersionNumber QueryDosVersion() override;

  BiosTime ReadBiosTime() override;
  DosTime GetDosTime() override;
  uint32_t ReadTickCounter() override;
  int64_t MonotonicMillis() override;
  DosDate GetDosDate() override;
  void SetDosDate(const DosDate& d) override;

  bool ProbeDesqview() override;
  bool ProbeWindowsEnhanced() override;
  bool ProbeWindowsStandard() override;
  bool ProbeDoubleDos() override;
  void DesqviewRelease() override;
  void DoubleDosRelease() override;
  uint8_t MultiplexRelease() override;
  void DosIdle() override;

  HeapReport Heap() override;
  std::string LocaleCharset() override;
  std::unique_ptr<TextConverter> OpenConversion(const std::string& to,
                                                const std::string& from) override;

  uint32_t EffectiveUser() override;
  Status TakeFileIdentity(uint32_t uid, uint32_t gid) override;

  bool StdoutIsTerminal() override;
  int TerminalColumns() override;
  void WriteStdout(std::string_view bytes) override;
  size_t WriteStdoutNow(std::string_view bytes) override;
  Status StdoutWriteError() override {  // as the real backend answers it
    return stdout_error == 0 ? Status{} : FromWriteErrno(stdout_error);
  }
  void WriteStderr(std::string_view bytes) override;
  bool StderrIsTerminal() override { return stderr_terminal; }
  bool WriteStderrNow(std::string_view line) override;
  bool StderrOnStdoutTerminal() override { return stderr_on_stdout_terminal; }

 protected:
  std::optional<Status> Before(const CallView& call) override;
  void After(const CallView&, const Status&, int) override {}

 private:
  Timing timing_;
  LockMode lock_mode_ = LockMode::kUnlock;  // of the lock call being made
  // The real backend underneath, playing the refused locks and seeing the staged environment
  // through its hooks.
  PosixEnv backend_;

  PosixEnvOptions BackendOptions(PosixEnvOptions options);
  bool Staged() const { return timing_ == Timing::kStaged; }
};

}  // namespace tambix::testing
