// Delays measured in clock ticks, by one of three clocks. Every way first writes out what the
// console holds (a wait never hides what was shown before it), waits for the clock's next change
// (the edge) without giving time away, then gives a time slice before each further reading until
// the wait is over. A break ends every wait at its next reading of the clock (a signal also ends
// the backend's sleep between two readings), not when the wait is over.
#include <algorithm>

#include "console/console.h"
#include "port/env.h"
#include "timing/timing.h"

namespace tambix {

uint8_t TimingMethod = kDosClock;
uint16_t MonthLengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
uint32_t PauseCalls = 0;

namespace {

constexpr uint16_t kStartMonthLengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// Low word of the BIOS tick count; a reading that reports midnight advances the date.
uint16_t ReadBiosLowWord() {
  ActOnPendingBreak();
  BiosTime time = CurrentDos().ReadBiosTime();
  if (time.midnight == 1) AdvanceDate();
  return uint16_t(time.ticks);
}

uint8_t ReadHundredths() {
  ActOnPendingBreak();
  return CurrentDos().GetDosTime().hundredths;
}

uint32_t ReadTicks() {
  ActOnPendingBreak();
  return CurrentDos().ReadTickCounter();
}

}  // namespace

void ResetDelays() {
  PauseCalls = 0;
  std::copy(std::begin(kStartMonthLengths), std::end(kStartMonthLengths), MonthLengths);
}

void Pause(int16_t ticks) {
  ++PauseCalls;
  switch (TimingMethod) {
    case kBiosTicks:
      WaitBiosTicks(ticks);
      break;
    case kDosClock:
      WaitDosClock(ticks);
      break;
    case kTickCounter:
      WaitTickCounter(ticks);
      break;
    default:
      break;  // an unknown method does not wait at all
  }
}

// The PC timer's ticks as milliseconds (1193180 / 65536 ticks a second): 9 ticks are 494 ms.
std::optional<DosCode> AwaitLock(int handle, LockMode mode, int64_t offset, int64_t length,
                                 int16_t ticks) {
  FlushConsole();
  ActOnPendingBreak();
  const int64_t millis = int64_t(ticks) * 65536 * 1000 / 1193180;
  const std::optional<Status> taken =
      CurrentEnv().AwaitRegionLock(handle, mode, offset, length, millis);
  ActOnPendingBreak();
  if (!taken) return std::nullopt;
  return taken->code;
}

// The remaining count is kept wider than 16 bits: the drop of the count at midnight is taken
// modulo 65536 as a large elapsed value, which must end the wait rather than wrap the
// remainder back above zero.
void WaitBiosTicks(int16_t ticks) {
  FlushConsole();
  uint16_t start = ReadBiosLowWord();
  uint16_t previous;
  do {
    previous = ReadBiosLowWord();
  } while (previous == start);
  int32_t remaining = ticks;
  do {
    GiveTimeSlice();
    uint16_t now = ReadBiosLowWord();
    remaining -= uint16_t(now - previous);
    previous = now;
  } while (remaining > 0);
}

void WaitDosClock(int16_t ticks) {
  FlushConsole();
  // 5.5 hundredths per tick, truncated toward zero: 9 ticks are 49, 4 ticks 22.
  int32_t remaining = 5 * int32_t(ticks) + ticks / 2;
  uint8_t start = ReadHundredths();
  uint8_t previous;
  do {
    previous = ReadHundredths();
  } while (previous == start);
  do {
    GiveTimeSlice();
    uint8_t now = ReadHundredths();
    remaining -= now >= previous ? now - previous : (100 - previous) + now;
    previous = now;
  } while (remaining > 0);
}

// The wait ends when the counter reaches edge + ticks. The BIOS sets the counter back to zero
// at midnight; a reading below the previous one is taken as that reset, and the target is moved
// by the ticks still owed, counting the reset itself as one tick (the fewest that can have
// passed), so that a wait across midnight ends and is never shorter than asked.
void WaitTickCounter(int16_t ticks) {
  FlushConsole();
  uint32_t start = ReadTicks();
  uint32_t edge;
  do {
    edge = ReadTicks();
  } while (edge == start);
  int32_t target = int32_t(edge + uint32_t(int32_t(ticks)));
  uint32_t previous = edge;
  for (;;) {
    GiveTimeSlice();
    uint32_t now = ReadTicks();
    if (now < previous) target = int32_t(uint32_t(target) - previous - 1);
    if (int32_t(now) >= target) return;
    previous = now;
  }
}

void AdvanceDate() {
  DosServices& dos = CurrentDos();
  DosDate date = dos.GetDosDate();
  if (date.month < 1 || date.month > 12) return;  // not a date DOS gives; leave it alone
  MonthLengths[1] = date.year % 4 == 0 ? 29 : 28;
  ++date.day;
  if (date.day > MonthLengths[date.month - 1]) {
    date.day = 1;
    ++date.month;
  }
  if (date.month > 12) {
    date.month = 1;
    ++date.year;
  }
  dos.SetDosDate(date);
}

}  // namespace tambix
