// A lock held through every retry on a machine that has been up for months: the tick counter
// comes from the monotonic clock, and the wait must cost as few sleeps as on the first day.
// The real backend runs with a simulated monotonic clock that moves only when it sleeps.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "console/console.h"
#include "datafile/datafile.h"
#include "fixture.h"
#include "port/posix_env.h"
#include "program/runtime.h"
#include "support/child_lock.h"
#include "support/fake_env.h"
#include "timing/timing.h"

namespace tambix::testing {
namespace {

constexpr int64_t kNanosPerDay = int64_t(86400) * 1000000000;

// A simulated monotonic clock for the backend (its clock and sleep hooks): every sleep moves it
// on by its length and is counted.
struct SimulatedClock {
  int64_t nanos;
  int64_t sleeps = 0;

  PosixEnvOptions Options() {
    PosixEnvOptions options;
    options.monotonic_nanos = [this] { return nanos; };
    options.sleep_micros = [this](int64_t micros) {
      nanos += micros * 1000;
      ++sleeps;
    };
    return options;
  }
};

struct Series {
  int64_t sleeps = 0;
  int64_t nanos = 0;  // simulated time the series took
  uint32_t pauses = 0;
  std::string output;
};

// One lock attempt series against a region that another process holds: 46 attempts
// with a 9-tick pause after each, timed by the tick counter.
Series HeldLockSeries(int64_t uptime_days) {
  ResetRuntime();
  ResetConsole();
  TempFolder folder;
  const std::string path = folder.Path("MAIL.HDR");
  WriteRecordFile(path, 100, 140, 1);
  Series series;
  {
    // The backend's own timing on the simulated clock; the console's text is kept.
    SimulatedClock clock{uptime_days * kNanosPerDay};
    FakeEnv env(clock.Options(), FakeEnv::Timing::kBackend);
    DetectMultitasker();
    TimingMethod = kTickCounter;
    DataFile f;
    OpenOnMultiNodeHost(f, path);
    ChildLock other(path, 0, 12, LockKind::kDescription);
    EXPECT_TRUE(other.held());
    const int64_t start = clock.nanos;
    clock.sleeps = 0;
    const uint32_t pauses = PauseCalls;
    EXPECT_FALSE(LockDataFile(f, 15));
    series.sleeps = clock.sleeps;
    series.nanos = clock.nanos - start;
    series.pauses = PauseCalls - pauses;
    series.output = env.output;
    other.Release();
    CloseDataFile(f);
    MultiNode = false;
  }
  return series;
}

TEST(LockOnALongUptime, RetrySeriesSleepsAsOftenAsOnTheFirstDay) {
  const Series first_day = HeldLockSeries(0);
  ASSERT_EQ(first_day.pauses, 46u);
  // 46 pauses of 9 ticks (494 ms each) on a clock that moves only while the backend sleeps.
  EXPECT_NEAR(double(first_day.nanos) / 1e9, 46 * 9 / 18.2065, 0.1 * 46);
  EXPECT_LT(first_day.sleeps, 46 * 40);
  for (int64_t days : {90, 400, 100000}) {
    SCOPED_TRACE(std::to_string(days) + " days of uptime");
    const Series series = HeldLockSeries(days);
    EXPECT_EQ(series.pauses, 46u);
    EXPECT_NE(series.output.find("LOCK Error 33 on file "), std::string::npos) << series.output;
    EXPECT_NEAR(double(series.sleeps), double(first_day.sleeps), 0.05 * double(first_day.sleeps));
    EXPECT_NEAR(double(series.nanos), double(first_day.nanos), 0.05 * double(first_day.nanos));
  }
}

}  // namespace
}  // namespace tambix::testing
