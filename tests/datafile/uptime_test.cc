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
#include "port/env_wrapper.h"
#include "port/posix_env.h"
#include "program/runtime.h"
#include "support/child_lock.h"
#include "timing/timing.h"

namespace tambix::testing {
namespace {

constexpr int64_t kNanosPerDay = int64_t(86400) * 1000000000;

// The real backend on a simulated clock: every sleep moves the monotonic clock on by its
// length and is counted. The console's text is kept instead of shown.
class UptimeEnv : public PosixEnv {
 public:
  explicit UptimeEnv(int64_t start_nanos) : PosixEnv(Options(this)), nanos_(start_nanos) {}
  UptimeEnv(const UptimeEnv&) = delete;
  UptimeEnv& operator=(const UptimeEnv&) = delete;

  void WriteStdout(std::string_view bytes) override { output.append(bytes); }

  int64_t nanos_;
  int64_t sleeps = 0;
  std::string output;

 private:
  static PosixEnvOptions Options(UptimeEnv* self) {
    PosixEnvOptions options;
    options.monotonic_nanos = [self] { return self->nanos_; };
    options.sleep_micros = [self](int64_t micros) {
      self->nanos_ += micros * 1000;
      ++self->sleeps;
    };
    return options;
  }

  ScopedEnv installed_{this};  // the backend in force while it lives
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
    UptimeEnv env(uptime_days * kNanosPerDay);
    DetectMultitasker();
    TimingMethod = kTickCounter;
    DataFile f;
    OpenOnMultiNodeHost(f, path);
    ChildLock other(path, 0, 12, LockKind::kDescription);
    EXPECT_TRUE(other.held());
    const int64_t start = env.nanos_;
    env.sleeps = 0;
    const uint32_t pauses = PauseCalls;
    EXPECT_FALSE(LockDataFile(f, 15));
    series.sleeps = env.sleeps;
    series.nanos = env.nanos_ - start;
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
