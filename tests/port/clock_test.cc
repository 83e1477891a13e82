// The real backend's clocks and services, and the double's scripted clocks.
#include <cstdint>
#include <ctime>
#include <limits>

#include <gtest/gtest.h>

#include "port/posix_env.h"
#include "support/fake_env.h"

namespace tambix {
namespace {

// A reading may repeat the previous one once; the next waits until the clock moves, so a loop
// of readings never sees the same value three times in a row.
TEST(RealClocks, NoValueIsReadThreeTimesInARow) {
  PosixEnv env;
  for (int i = 0; i < 3; ++i) {
    uint32_t t1 = env.ReadTickCounter(), t2 = env.ReadTickCounter(), t3 = env.ReadTickCounter();
    EXPECT_FALSE(t1 == t2 && t2 == t3);
    BiosTime b1 = env.ReadBiosTime(), b2 = env.ReadBiosTime(), b3 = env.ReadBiosTime();
    EXPECT_FALSE(b1.ticks == b2.ticks && b2.ticks == b3.ticks);
    EXPECT_EQ(b1.midnight + b2.midnight + b3.midnight, 0);
    EXPECT_LT(b3.ticks, 1573041u);  // ticks in a day (86400 s at 1193180/65536 per second)
    auto hundredths = [&env] {
      DosTime t = env.GetDosTime();
      EXPECT_LT(t.hundredths, 100);
      return ((t.hour * 60 + t.minute) * 60 + t.second) * 100 + t.hundredths;
    };
    int h1 = hundredths(), h2 = hundredths(), h3 = hundredths();
    EXPECT_FALSE(h1 == h2 && h2 == h3);
  }
}

// The tick count of a monotonic reading, exactly: floor(nanos * 1193180 / (65536 * 10^9)).
int64_t ExactTicks(int64_t nanos) {
  return int64_t(static_cast<unsigned __int128>(nanos) * 1193180 / (65536ull * 1000000000ull));
}

constexpr int64_t kNanosPerDay = int64_t(86400) * 1000000000;

// Every reading the kernel's signed 64-bit nanosecond clock can give converts exactly, and the
// time to the next tick leads to the first nanosecond of that tick.
TEST(TickConversion, ExactAtAnyUptime) {
  const int64_t readings[] = {
      0,
      1,
      54925493,  // the last nanosecond before the first tick (54.9254939 ms)
      90 * kNanosPerDay,
      400 * kNanosPerDay + 123456789,
      100000 * kNanosPerDay + 987654321,
      std::numeric_limits<int64_t>::max() - 1000000000,
      std::numeric_limits<int64_t>::max()};
  for (int64_t nanos : readings) {
    SCOPED_TRACE(nanos);
    const TickReading reading = TicksAtNanos(nanos);
    EXPECT_EQ(reading.ticks, ExactTicks(nanos));
    ASSERT_GE(reading.nanos_to_next, 1);
    EXPECT_LE(reading.nanos_to_next, 54925494);
    if (nanos <= std::numeric_limits<int64_t>::max() - reading.nanos_to_next) {
      EXPECT_EQ(ExactTicks(nanos + reading.nanos_to_next), reading.ticks + 1);
      EXPECT_EQ(ExactTicks(nanos + reading.nanos_to_next - 1), reading.ticks);
    }
  }
  EXPECT_EQ(TicksAtNanos(-5).ticks, 0);
}

// The real backend on a simulated monotonic clock that moves only while the backend sleeps:
// the counter reads the clock's ticks, and a repeated reading sleeps exactly to the next tick.
TEST(TickConversion, TickCounterOnASimulatedUptime) {
  for (int64_t days : {0, 90, 400, 100000}) {
    SCOPED_TRACE(std::to_string(days) + " days");
    int64_t nanos = days * kNanosPerDay + 1000;
    int sleeps = 0;
    PosixEnvOptions options;
    options.monotonic_nanos = [&nanos] { return nanos; };
    options.sleep_micros = [&](int64_t micros) {
      ++sleeps;
      nanos += micros * 1000;
    };
    PosixEnv env(options);
    const int64_t ticks = ExactTicks(nanos);
    const uint32_t first = env.ReadTickCounter();
    EXPECT_EQ(first, uint32_t(ticks));        // the counter wraps at 32 bits
    EXPECT_EQ(env.ReadTickCounter(), first);  // one repeat without a wait
    EXPECT_EQ(env.ReadTickCounter(), first + 1);
    EXPECT_EQ(sleeps, 1);
    // The sleep ended in the first microsecond of the next tick.
    EXPECT_EQ(ExactTicks(nanos), ticks + 1);
    EXPECT_EQ(ExactTicks(nanos - 1000), ticks);
  }
}

TEST(RealClocks, DateAndServices) {
  PosixEnv env;
  auto today = [] {
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    return (t.tm_year + 1900) * 10000 + (t.tm_mon + 1) * 100 + t.tm_mday;
  };
  int before = today();
  env.SetDosDate(DosDate{1999, 12, 31});  // the system clock is left alone
  DosDate d = env.GetDosDate();
  int reported = d.year * 10000 + d.month * 100 + d.day;
  int after = today();
  EXPECT_TRUE(reported == before || reported == after) << reported;  // the local date
  DosVersionNumber v = env.QueryDosVersion();
  EXPECT_GE(v.major * 100 + v.minor, 330);
  EXPECT_FALSE(env.ProbeDesqview() || env.ProbeWindowsEnhanced() || env.ProbeWindowsStandard() ||
               env.ProbeDoubleDos());
  EXPECT_EQ(env.MultiplexRelease(), 0x80);
  EXPECT_GT(env.Heap().largest_block, 0);
}

TEST(FakeClocks, ScriptsComeFirstThenTheClockStepsOnFromThem) {
  testing::FakeEnv env;
  env.bios_script = {{0xFFFF, 0}, {0x0001, 1}};
  env.hundredths_script = {95, 3};
  env.tick_script = {41};
  env.tick_step = 2;
  EXPECT_EQ(env.ReadBiosTime().ticks, 0xFFFFu);
  BiosTime midnight = env.ReadBiosTime();
  EXPECT_EQ(midnight.midnight, 1);
  EXPECT_EQ(env.ReadBiosTime().ticks, 2u);
  EXPECT_EQ(env.GetDosTime().hundredths, 95);
  DosTime wrapped = env.GetDosTime();
  EXPECT_EQ(wrapped.hundredths, 3);
  EXPECT_EQ(wrapped.second, 1);  // below the previous reading: the next second
  EXPECT_EQ(env.GetDosTime().hundredths, 4);
  EXPECT_EQ(env.ReadTickCounter(), 41u);
  EXPECT_EQ(env.ReadTickCounter(), 43u);
  env.bios_midnight = 1;
  EXPECT_EQ(env.ReadBiosTime().midnight, 1);
  EXPECT_EQ(env.ReadBiosTime().midnight, 0);  // reported once
}

TEST(FakeServices, RecordsFaultsAndServicesInOrder) {
  testing::FakeEnv env;
  env.windows_standard = true;
  EXPECT_FALSE(env.ProbeDesqview());
  EXPECT_TRUE(env.ProbeWindowsStandard());
  EXPECT_EQ(env.MultiplexRelease(), 0x80);
  env.DosIdle();
  EXPECT_EQ(env.services, (std::vector<std::string>{"probe-desqview", "probe-windows-standard",
                                                    "multiplex-release", "idle"}));
  EXPECT_EQ(env.time_slices, 2);
  EXPECT_EQ(&CurrentEnv(), &env);

  env.fault = [](const testing::FakeEnv::Call& c) -> std::optional<DosCode> {
    if (c.op == testing::FakeEnv::Op::kOpen) return dos::kAccessDenied;
    return std::nullopt;
  };
  int h = 7;
  EXPECT_EQ(env.OpenShared("/etc/hostname", &h), dos::kAccessDenied);
  EXPECT_EQ(h, -1);
  EXPECT_EQ(env.Count(testing::FakeEnv::Op::kOpen), 1);
  EXPECT_EQ(env.Calls(testing::FakeEnv::Op::kOpen)[0].name, "/etc/hostname");
}

TEST(FakeServices, RestoresThePreviousBackend) {
  Env* before = &CurrentEnv();
  {
    testing::FakeEnv outer;
    {
      testing::FakeEnv inner;
      EXPECT_EQ(&CurrentEnv(), &inner);
    }
    EXPECT_EQ(&CurrentEnv(), &outer);
  }
  EXPECT_EQ(&CurrentEnv(), before);
}

}  // namespace
}  // namespace tambix
