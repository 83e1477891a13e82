// The real backend: clocks, multitasker services and the heap report.
#include <cerrno>
#include <ctime>

#include "port/posix_env.h"
#include "port/posix_state.h"

namespace tambix {
namespace {

// The PC timer: 1193180 Hz divided by 65536, about 18.2065 ticks per second.
constexpr int64_t kTimerHz = 1193180;
constexpr int64_t kTimerDivisor = 65536;
constexpr int64_t kMicros = 1000000;
constexpr int64_t kNanos = 1000000000;
// Ticks per nanosecond in lowest terms: 1193180 / (65536 * 10^9) = 59659 / 3276800000000. Every
// 3276800000000 ns (about 55 minutes) hold exactly 59659 ticks, so a reading is split into
// whole periods and a remainder, and no product grows past about 2 * 10^17: the conversion
// holds for every reading of a signed 64-bit nanosecond clock, the kernel's range.
constexpr int64_t kPeriodTicks = 59659;
constexpr int64_t kPeriodNanos = 3276800000000;
static_assert(kPeriodTicks * kTimerDivisor * kNanos == kPeriodNanos * kTimerHz);
// The time slice given away by the idle services: short against a tick (55 ms), long enough
// that a waiting process wakes only a few dozen times a second.
constexpr int64_t kIdleMicros = 20000;

struct LocalClock {
  struct tm fields;
  int64_t micros_of_day;  // since local midnight
};

LocalClock ReadLocalClock() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  LocalClock c;
  localtime_r(&now.tv_sec, &c.fields);
  c.micros_of_day =
      (int64_t(c.fields.tm_hour) * 3600 + c.fields.tm_min * 60 + c.fields.tm_sec) * kMicros +
      now.tv_nsec / 1000;
  return c;
}

int64_t KernelMonotonicNanos() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * kNanos + now.tv_nsec;
}

}  // namespace

TickReading TicksAtNanos(int64_t nanos) {
  if (nanos < 0) nanos = 0;  // a monotonic clock starts at 0; a source below it counts as 0
  const int64_t periods = nanos / kPeriodNanos;
  const int64_t rest = nanos % kPeriodNanos;
  const int64_t ticks_in_period = rest * kPeriodTicks / kPeriodNanos;
  // The first nanosecond of the next tick: ceil((ticks_in_period + 1) * period / ticks).
  const int64_t next = ((ticks_in_period + 1) * kPeriodNanos + kPeriodTicks - 1) / kPeriodTicks;
  return TickReading{periods * kPeriodTicks + ticks_in_period, next - rest};
}

namespace {

int64_t TicksAt(int64_t micros) { return micros * kTimerHz / (kTimerDivisor * kMicros); }

// Microseconds from micros until the tick count moves on (micros of one day at most).
int64_t MicrosToNextTick(int64_t micros) {
  int64_t next = TicksAt(micros) + 1;
  int64_t at = (next * kTimerDivisor * kMicros + kTimerHz - 1) / kTimerHz;
  return at > micros ? at - micros : 1;
}

// Gives the processor away, through the sleep a test installed or nanosleep. The console is
// not this layer's business: whoever starts a wait writes out what the console holds first (the
// timing module does). True when a signal ended the sleep early: the wait that asked for it
// looks at once whether the signal was a break.
bool Sleep(const PosixEnvOptions& options, int64_t micros) {
  if (micros < 1) micros = 1;
  if (options.sleep_micros) {
    options.sleep_micros(micros);
    return false;
  }
  struct timespec span = {time_t(micros / kMicros), long(micros % kMicros) * 1000};
  return nanosleep(&span, nullptr) != 0 && errno == EINTR;
}

// Reads a clock through read(&value) (which returns the microseconds until it moves on). A
// reading may repeat the previous one once; a second repeat sleeps until the clock moves. So a
// wait's first reading never stalls, and a loop of readings cannot spin. A sleep that a signal
// ended gives the repeated reading back, so that a break ends the wait without waiting for the
// clock's next tick.
template <typename T, typename Read>
T ReadMoving(const PosixEnvOptions& options, ClockReadings<T>& clock, Read read) {
  for (;;) {
    T value;
    int64_t wait = read(&value);
    if (!clock.last || *clock.last != value) {
      clock.last = value;
      clock.repeated = false;
      return value;
    }
    if (!clock.repeated) {
      clock.repeated = true;
      return value;
    }
    if (Sleep(options, wait)) return value;
  }
}

}  // namespace

BiosTime PosixEnv::ReadBiosTime() {
  uint32_t ticks = ReadMoving(state_->options, state_->bios, [](uint32_t* value) {
    int64_t micros = ReadLocalClock().micros_of_day;
    *value = uint32_t(TicksAt(micros));
    return MicrosToNextTick(micros);
  });
  return BiosTime{ticks, 0};  // the operating system keeps the date: no midnight flag
}

DosTime PosixEnv::GetDosTime() {
  int64_t hundredths = ReadMoving(state_->options, state_->hundredths, [](int64_t* value) {
    int64_t micros = ReadLocalClock().micros_of_day;
    *value = micros / 10000;
    return 10000 - micros % 10000;
  });
  DosTime t;
  t.hour = uint8_t(hundredths / 360000);
  t.minute = uint8_t(hundredths / 6000 % 60);
  t.second = uint8_t(hundredths / 100 % 60);
  t.hundredths = uint8_t(hundredths % 100);
  return t;
}

// Ticks since the system started (a monotonic clock, wrapping at 32 bits), so a wait never
// meets a reset at midnight or a change of the wall clock.
uint32_t PosixEnv::ReadTickCounter() {
  const PosixEnvOptions& options = state_->options;
  return ReadMoving(options, state_->ticks, [&options](uint32_t* value) {
    int64_t nanos = options.monotonic_nanos ? options.monotonic_nanos() : KernelMonotonicNanos();
    TickReading reading = TicksAtNanos(nanos);
    *value = uint32_t(reading.ticks);
    return (reading.nanos_to_next + 999) / 1000;
  });
}

DosDate PosixEnv::GetDosDate() {
  struct tm fields = ReadLocalClock().fields;
  return DosDate{uint16_t(fields.tm_year + 1900), uint8_t(fields.tm_mon + 1),
                 uint8_t(fields.tm_mday)};
}

void PosixEnv::SetDosDate(const DosDate&) {}  // the system clock is never changed

bool PosixEnv::ProbeDesqview() { return false; }
bool PosixEnv::ProbeWindowsEnhanced() { return false; }
bool PosixEnv::ProbeWindowsStandard() { return false; }
bool PosixEnv::ProbeDoubleDos() { return false; }
void PosixEnv::DesqviewRelease() { Sleep(state_->options, kIdleMicros); }
void PosixEnv::DoubleDosRelease() { Sleep(state_->options, kIdleMicros); }
uint8_t PosixEnv::MultiplexRelease() { return 0x80; }  // unsupported, as on plain DOS
void PosixEnv::DosIdle() { Sleep(state_->options, kIdleMicros); }

DosVersionNumber PosixEnv::QueryDosVersion() { return {7, 10}; }

HeapReport PosixEnv::Heap() { return HeapReport{4 * 1024 * 1024, 4 * 1024 * 1024}; }

int64_t PosixEnv::MonotonicMillis() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace tambix
