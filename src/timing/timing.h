// Multitasker detection, giving time slices away, and delays measured in clock ticks.
#pragma once

#include <cstdint>
#include <optional>

#include "port/env.h"

namespace tambix {

enum class MultitaskerKind : uint8_t {
  kNone = 0,
  kDoubleDos = 1,
  kDesqview = 2,
  kWindowsStandard = 3,
  kWindowsEnhanced = 4,
  kOs2 = 5,
};

// Delay methods; TimingMethod may hold any byte (the configuration sets it), and a value
// other than these three makes Pause return at once.
inline constexpr uint8_t kBiosTicks = 0;
inline constexpr uint8_t kDosClock = 1;
inline constexpr uint8_t kTickCounter = 2;

extern MultitaskerKind Multitasker;  // set once by DetectMultitasker
extern bool ReleaseCallUsable;
extern uint8_t TimingMethod;
extern uint16_t MonthLengths[12];
extern uint32_t PauseCalls;  // Pause calls since start-up (diagnostics and tests)

// Module start-up: ReleaseCallUsable true, TimingMethod DosClock, then the probes in order.
void DetectMultitasker();
// The delays' start-up state: PauseCalls 0 and MonthLengths as at start-up (run by
// DetectMultitasker).
void ResetDelays();
void GiveTimeSlice();

void Pause(int16_t ticks);
// A pause of ticks in which the kernel hands over the region lock of handle the moment its
// holder lets go (Env::AwaitRegionLock): the lock call's code, 0 once the lock is taken; a
// break ends the wait, and the run, at once. nullopt when the backend cannot wait so: nothing
// was waited, and the caller pauses instead.
std::optional<DosCode> AwaitLock(int handle, LockMode mode, int64_t offset, int64_t length,
                                 int16_t ticks);
void WaitBiosTicks(int16_t ticks);
void WaitDosClock(int16_t ticks);
void WaitTickCounter(int16_t ticks);
void AdvanceDate();

}  // namespace tambix
