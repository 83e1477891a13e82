// What the program asks of DOS itself rather than of a file system: the BIOS and DOS clocks and
// the date, the multitaskers' probes and time-slice releases, the DOS version, the heap report,
// a directory search and the packed time stamps of files. The real backend (PosixEnv) answers
// them on POSIX, the way a DOS box with none of those multitaskers would; a test double plays a
// machine with any of them, and moves the clocks as the test says.
#pragma once

#include <cstdint>
#include <string>

#include "port/status.h"

namespace tambix {

// Attribute mask of a directory search that matches plain files: read-only + archive.
inline constexpr uint8_t kSearchFiles = 33;

struct FindResult {
  int64_t size = 0;
  uint32_t time = 0;  // DOS packed date (high 16 bits) and time (low 16 bits), local time
};

struct BiosTime {
  uint32_t ticks = 0;    // ticks since midnight, 18.2065 per second
  uint8_t midnight = 0;  // 1 once after midnight has passed (reported and cleared by a reading)
};

struct DosTime {
  uint8_t hour = 0, minute = 0, second = 0, hundredths = 0;
};

struct DosDate {
  uint16_t year = 1980;
  uint8_t month = 1, day = 1;
};

struct DosVersionNumber {
  uint8_t major = 0, minor = 0;
};

struct HeapReport {
  int32_t largest_block = 0;  // largest single block that can be allocated now
  int32_t free_memory = 0;    // total free memory
};

class DosServices {
 public:
  virtual ~DosServices() = default;

  // --- Clocks ------------------------------------------------------------------------------
  // A reading that would repeat the previous reading of the same clock may block until that
  // clock moves on; so edge waits never spin on the real backend.
  virtual BiosTime ReadBiosTime() = 0;
  virtual DosTime GetDosTime() = 0;
  virtual uint32_t ReadTickCounter() = 0;
  virtual DosDate GetDosDate() = 0;
  virtual void SetDosDate(const DosDate& date) = 0;  // the real backend leaves the clock alone

  // --- Multitasker services ----------------------------------------------------------------
  virtual bool ProbeDesqview() = 0;
  virtual bool ProbeWindowsEnhanced() = 0;
  virtual bool ProbeWindowsStandard() = 0;
  virtual bool ProbeDoubleDos() = 0;
  virtual void DesqviewRelease() = 0;
  virtual void DoubleDosRelease() = 0;
  virtual uint8_t MultiplexRelease() = 0;  // AL after the release call: 0 when it worked
  virtual void DosIdle() = 0;              // the idle interrupt: gives the processor away

  // --- The machine -------------------------------------------------------------------------
  virtual DosVersionNumber QueryDosVersion() = 0;
  virtual HeapReport Heap() = 0;

  // --- Files, as DOS shows them ------------------------------------------------------------
  // Handles are the Env's (Env::OpenShared and the other opens); names are the host's.
  virtual Status GetFileTime(int handle, uint32_t* packed) = 0;
  virtual Status SetFileTime(int handle, uint32_t packed) = 0;
  // Directory search for one name; attributes 33 match plain files only.
  virtual Status FindFirst(const std::string& name, uint8_t attributes, FindResult* found) = 0;
};

// The real POSIX backend's DOS services (the backend of RealEnv).
DosServices& RealDos();
// Installs DOS services (tests); nullptr restores the real ones.
void InstallDos(DosServices* dos);
namespace internal {
extern DosServices* current_dos;  // the services in force once asked for; set by InstallDos
}  // namespace internal
// The DOS services in force: the real backend's unless a test installed others.
inline DosServices& CurrentDos() {
  if (internal::current_dos == nullptr) [[unlikely]] {
    internal::current_dos = &RealDos();
  }
  return *internal::current_dos;
}

}  // namespace tambix
