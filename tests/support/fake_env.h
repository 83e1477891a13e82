// The platform double: real files through the POSIX backend, plus staged faults, counted
// transfers, clocks that move only as the test says (or a fixed step per reading), playable
// multitasker probes, a heap report of any figures and a captured console.
//
//   FakeEnv env;                 // installs itself as the current backend; removed on scope end
//   env.fault = [](const FakeEnv::Call& c) -> std::optional<DosCode> { ... };
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/posix_env.h"

namespace tambix::testing {

class FakeEnv : public PosixEnv {
 public:
  enum class Op { kOpen, kOpenReadOnly, kCreate, kRead, kWrite, kFileSize, kCommit, kDuplicate,
                  kClose, kGetTime, kSetTime, kFind, kRename, kRemove, kLock, kUnlock };
  struct Call {
    Op op;
    int handle = -1;
    std::string name;       // host name for name operations, the open file's name otherwise
    int64_t position = 0;
    uint32_t count = 0;
  };

  explicit FakeEnv(PosixEnvOptions options = {});  // installs itself
  ~FakeEnv() override;                              // restores the previous backend

  // Asked before every operation; a code makes the call fail with it and touch nothing.
  std::function<std::optional<DosCode>(const Call&)> fault;
  // Every file operation, in order (faulted ones too).
  std::vector<Call> calls;
  int Count(Op op) const;
  std::vector<Call> Calls(Op op) const;

  // Clocks. Each reading first adds the step (so a wait always ends), then reports.
  uint32_t bios_ticks = 0;
  uint8_t bios_midnight = 0;     // reported (and cleared) by the next BIOS reading
  uint32_t bios_step = 1;
  int64_t dos_hundredths = 0;    // since midnight
  int64_t dos_step = 1;
  uint32_t tick_counter = 0;
  uint32_t tick_step = 1;
  // Optional scripted readings, consumed first (then the stepping clock goes on).
  std::vector<BiosTime> bios_script;
  std::vector<uint8_t> hundredths_script;
  std::vector<uint32_t> tick_script;
  DosDate date;

  // DOS and multitaskers.
  DosVersionNumber version{7, 10};
  bool desqview = false, windows_enhanced = false, windows_standard = false, double_dos = false;
  uint8_t multiplex_result = 0x80;          // unsupported, as on plain DOS
  std::vector<std::string> services;        // "probe-desqview", "desqview-release", "idle", ...
  int time_slices = 0;                      // release calls of any kind

  HeapReport heap{4 * 1024 * 1024, 4 * 1024 * 1024};

  // Console device.
  bool terminal = false;
  std::string output;
  // (Overrides of every Env method are declared in fake_env.cc's class body via this header.)
};

}  // namespace tambix::testing
