// The platform double: real files through the POSIX backend, plus staged faults, counted
// transfers, clocks that move only as the test says (or a fixed step per reading), playable
// multitasker probes, a heap report of any figures and a captured console.
//
//   FakeEnv env;                 // installs itself as the current backend; removed on scope end
//   env.fault = [](const FakeEnv::Call& c) -> std::optional<DosCode> { ... };
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/posix_env.h"

namespace tambix::testing {

class FakeEnv : public PosixEnv {
 public:
  enum class Op {
    kOpen,
    kOpenReadOnly,
    kCreate,
    kRead,
    kWrite,
    kFileSize,
    kCommit,
    kDuplicate,
    kClose,
    kGetTime,
    kSetTime,
    kFind,
    kRename,
    kRemove,
    kLock,
    kUnlock
  };
  struct Call {
    Op op;
    int handle = -1;
    std::string name = {};    // host name for name operations, the open file's name otherwise
    int64_t position = 0;     // transfers: the position; locks: the offset
    uint32_t count = 0;       // transfers: the count; locks: the length; find: the attributes
    std::string target = {};  // rename: the new name
  };

  explicit FakeEnv(PosixEnvOptions options = {});  // installs itself
  ~FakeEnv() override;                             // restores the previous backend

  // Asked before every operation; a code makes the call fail with it and touch nothing.
  std::function<std::optional<DosCode>(const Call&)> fault;
  // Every file operation, in order (faulted ones too).
  std::vector<Call> calls;
  int Count(Op op) const;
  std::vector<Call> Calls(Op op) const;

  // Clocks. Each reading first adds the step (so a wait always ends), then reports.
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

  // DOS and multitaskers. `services` records, in order: "probe-desqview",
  // "probe-windows-enhanced", "dos-version", "probe-windows-standard", "probe-doubledos",
  // "desqview-release", "doubledos-release", "multiplex-release", "idle".
  DosVersionNumber version{7, 10};
  bool desqview = false, windows_enhanced = false, windows_standard = false, double_dos = false;
  uint8_t multiplex_result = 0x80;  // unsupported, as on plain DOS
  std::vector<std::string> services;
  int time_slices = 0;  // release calls of any kind (idle included)

  HeapReport heap{4 * 1024 * 1024, 4 * 1024 * 1024};

  // Environment variables staged here are found before the real environment.
  std::map<std::string, std::string> environment;

  // Console device.
  bool terminal = false;
  std::string output;
  std::string errors;  // what the program wrote to standard error

  // Plays a file system that refuses a kind of region lock with EINVAL (below any `fault`):
  // description locks (F_OFD_SETLK), as some network mounts do, or classic POSIX locks too.
  bool refuse_description_locks = false;
  bool refuse_posix_locks = false;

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
  DosVersionNumber DosVersion() override;

  BiosTime ReadBiosTime() override;
  DosTime GetDosTime() override;
  uint32_t ReadTickCounter() override;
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

  bool StdoutIsTerminal() override;
  void WriteStdout(std::string_view bytes) override;
  void WriteStderr(std::string_view bytes) override;

 protected:
  int LockCall(int fd, int command, bool lock, int64_t offset, int64_t length) override;

 private:
  Env* previous_;
  std::map<int, std::string> names_;  // open handles and the names they were opened by

  // Records the call and asks `fault`; a code means the call fails without touching anything.
  std::optional<DosCode> Enter(Call call);
  Call OnHandle(Op op, int handle, int64_t position = 0, uint32_t count = 0) const;
  DosCode Opened(DosCode code, const std::string& name, int* handle);
};

}  // namespace tambix::testing
