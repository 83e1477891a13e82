// Tick delays under the three timing methods, with clocks that the port's test double scripts.
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "console/console.h"
#include "program/runtime.h"
#include "support/fake_env.h"
#include "support/halt_code.h"
#include "timing/timing.h"

namespace tambix {
namespace {

using testing::FakeEnv;

// A plain DOS machine whose release call works, so that every time slice is one service call.
class DelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetRuntime();  // the break's stop
    env_.multiplex_result = 0;
    DetectMultitasker();
    env_.services.clear();
    env_.time_slices = 0;
  }
  FakeEnv env_;
};

BiosTime Bios(uint32_t ticks, uint8_t midnight = 0) { return BiosTime{ticks, midnight}; }

// --- The three ways: edge first, then one time slice per reading ---------------------------

// A wait by one method on scripted readings: the time slices it gives, and how many readings
// of that method's script are left (a wait takes exactly the readings up to its end).
struct ScriptedWait {
  const char* what;
  uint8_t method;
  int16_t ticks;                   // the wait asked for
  int slices;                      // the time slices it gives
  size_t left;                     // the readings it leaves in the script
  std::vector<uint32_t> readings;  // BIOS ticks, DOS hundredths or tick counts
};
void PrintTo(const ScriptedWait& w, std::ostream* os) { *os << w.what; }
ScriptedWait Wait(const char* what, uint8_t method, int16_t ticks, int slices, size_t left,
                  std::vector<uint32_t> readings) {
  return ScriptedWait{what, method, ticks, slices, left, std::move(readings)};
}

class ScriptedWaitTest : public DelayTest, public ::testing::WithParamInterface<ScriptedWait> {};

TEST_P(ScriptedWaitTest, GivesItsTimeSlicesAndTakesItsReadings) {
  const ScriptedWait& w = GetParam();
  TimingMethod = w.method;
  for (uint32_t reading : w.readings) {
    if (w.method == kBiosTicks) env_.bios_script.push_back(Bios(reading));
    if (w.method == kDosClock) env_.hundredths_script.push_back(uint8_t(reading));
    if (w.method == kTickCounter) env_.tick_script.push_back(reading);
  }
  Pause(w.ticks);
  EXPECT_EQ(env_.time_slices, w.slices);
  const size_t left = w.method == kBiosTicks  ? env_.bios_script.size()
                      : w.method == kDosClock ? env_.hundredths_script.size()
                                              : env_.tick_script.size();
  EXPECT_EQ(left, w.left);
}

INSTANTIATE_TEST_SUITE_P(
    EdgeFirst, ScriptedWaitTest,
    ::testing::Values(
        // Three readings on the start value, the edge at 101, then two ticks and two spare
        // readings: exactly the six readings up to 103 are taken.
        Wait("BiosTicksWaitForTheEdgeWithoutTimeSlices", kBiosTicks, 2, 2, 2,
             {100, 100, 100, 101, 102, 103, 500, 501}),
        // One tick is 5 hundredths: edge at 11, then 13 and 16 (5 elapsed).
        Wait("DosClockWaitsForTheEdgeWithoutTimeSlices", kDosClock, 1, 2, 1,
             {10, 10, 11, 13, 16, 40}),
        // Edge 8, ends at 10.
        Wait("TickCounterWaitsForTheEdgeWithoutTimeSlices", kTickCounter, 2, 2, 1,
             {7, 7, 7, 8, 9, 10, 99})),
    [](const auto& info) { return std::string(info.param.what); });

struct ShortWait {
  uint8_t method;
  int16_t ticks;
};
void PrintTo(const ShortWait& w, std::ostream* os) {
  *os << "method " << int(w.method) << ", " << w.ticks << " ticks";
}

class ZeroOrNegativeWaitTest : public DelayTest, public ::testing::WithParamInterface<ShortWait> {};

// Zero or a negative count still waits for the edge, then gives one slice and reads once.
TEST_P(ZeroOrNegativeWaitTest, GivesOneSliceAfterTheEdge) {
  TimingMethod = GetParam().method;
  env_.bios_script = {Bios(5), Bios(5), Bios(6), Bios(9), Bios(60), Bios(61)};
  env_.hundredths_script = {5, 5, 6, 9, 60, 61};
  env_.tick_script = {5, 5, 6, 9, 60, 61};
  Pause(GetParam().ticks);
  EXPECT_EQ(env_.time_slices, 1);
  size_t left = 2;
  EXPECT_EQ(env_.bios_script.size(), TimingMethod == kBiosTicks ? left : 6u);
  EXPECT_EQ(env_.hundredths_script.size(), TimingMethod == kDosClock ? left : 6u);
  EXPECT_EQ(env_.tick_script.size(), TimingMethod == kTickCounter ? left : 6u);
}

INSTANTIATE_TEST_SUITE_P(Methods, ZeroOrNegativeWaitTest,
                         ::testing::Values(ShortWait{kBiosTicks, 0}, ShortWait{kBiosTicks, -1},
                                           ShortWait{kBiosTicks, -32768}, ShortWait{kDosClock, 0},
                                           ShortWait{kDosClock, -1}, ShortWait{kDosClock, -32768},
                                           ShortWait{kTickCounter, 0}, ShortWait{kTickCounter, -1},
                                           ShortWait{kTickCounter, -32768}));

// A break ends a wait at the wait's next reading of its clock, however long the wait: whether
// it came before the wait (the first reading), in the wait for the edge or after it.
TEST_F(DelayTest, ABreakEndsEveryWaitAtItsNextReading) {
  for (uint8_t method : {kBiosTicks, kDosClock, kTickCounter}) {
    for (int at : {-1, 0, 1, 5}) {
      SCOPED_TRACE("method " + std::to_string(method) + ", break at reading " + std::to_string(at));
      ResetConsole();
      TimingMethod = method;
      env_.clock_readings = 0;
      if (at < 0) RequestBreak();
      env_.on_clock_reading = [at](int reading) {
        if (reading == at) RequestBreak();
      };
      EXPECT_EQ(testing::HaltCode([] { Pause(1000); }), 255);
      EXPECT_EQ(env_.clock_readings, at + 1);
    }
  }
  env_.on_clock_reading = nullptr;
  ResetConsole();
  ResetRuntime();
}

TEST_F(DelayTest, UnknownMethodReturnsAtOnceWithoutTimeSlice) {
  env_.bios_script = {Bios(1), Bios(2)};
  env_.hundredths_script = {1, 2};
  env_.tick_script = {1, 2};
  for (int method : {3, 4, 128, 255}) {
    TimingMethod = uint8_t(method);
    Pause(9);
  }
  EXPECT_EQ(env_.time_slices, 0);
  EXPECT_TRUE(env_.services.empty());
  EXPECT_EQ(env_.bios_script.size(), 2u);
  EXPECT_EQ(env_.hundredths_script.size(), 2u);
  EXPECT_EQ(env_.tick_script.size(), 2u);
  EXPECT_EQ(PauseCalls, 4u);  // counted all the same
}

// The real clocks move on their own: a wait by each method ends (the suite's time limit would
// catch one that does not).
TEST(RealClocks, EveryMethodEnds) {
  DetectMultitasker();
  for (uint8_t method : {kBiosTicks, kDosClock, kTickCounter}) {
    TimingMethod = method;
    Pause(1);
    Pause(0);
  }
  EXPECT_EQ(PauseCalls, 6u);
}

// --- Measured lengths with a clock that moves one unit per reading ---------------------------

TEST_F(DelayTest, SteppingClocksGiveTheMeasuredLength) {
  struct Case {
    uint8_t method;
    int16_t ticks;
    int slices;
  } cases[] = {
      {kBiosTicks, 9, 9},
      {kBiosTicks, 4, 4},
      {kDosClock, 9, 49},
      {kDosClock, 4, 22},
      {kDosClock, 1, 5},
      {kDosClock, 3, 16},
      {kDosClock, 7000, 38500},  // 35000 hundredths and
                                 // more: no 16-bit
                                 // overflow
      {kTickCounter, 9, 9},
      {kTickCounter, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "method " << int(c.method) << ", " << c.ticks << " ticks");
    env_.time_slices = 0;
    TimingMethod = c.method;
    Pause(c.ticks);
    EXPECT_EQ(env_.time_slices, c.slices);
  }
}

TEST_F(DelayTest, LargerClockStepsEndTheWaitSooner) {
  TimingMethod = kBiosTicks;
  env_.bios_step = 3;
  Pause(9);
  EXPECT_EQ(env_.time_slices, 3);
  env_.time_slices = 0;
  Pause(10);  // 9 ticks after three readings, 12 after the fourth
  EXPECT_EQ(env_.time_slices, 4);
}

// --- Wraps and resets -----------------------------------------------------------------------

INSTANTIATE_TEST_SUITE_P(
    WrapsAndResets, ScriptedWaitTest,
    ::testing::Values(
        // Only the low word counts: FFFFh then 0001h is two ticks, whatever the high word says
        // (2 at 0001h, 3 at 0002h).
        Wait("BiosTickWordWrapCountsModulo65536", kBiosTicks, 3, 2, 1,
             {0x1FFFE, 0x1FFFF, 0x20001, 0x20002, 0x20003}),
        // Two ticks are 11 hundredths: 95 -> 3 is 8, then 5 is 10, then 6 is 11.
        Wait("DosClockSecondChangeCountsTheWrappedHundredths", kDosClock, 2, 3, 1,
             {94, 95, 3, 5, 6, 50}),
        // The edge may itself be the second change.
        Wait("DosClockEdgeIsAnyChangeOfTheHundredths", kDosClock, 1, 1, 1, {99, 99, 0, 5, 70}),
        // Edge 101; 4 ticks to 105; the reset to 2 counts as at least 3 (the reset tick and two
        // more); then 3 and 4 bring the count to 9.
        Wait("TickCounterWaitAcrossTheMidnightResetEnds", kTickCounter, 9, 4, 1,
             {100, 101, 105, 2, 3, 4, 5}),
        // Edge 0, ends at 2.
        Wait("TickCounterResetDuringTheEdgeWaitIsTheEdge", kTickCounter, 2, 2, 1,
             {0x1800AF, 0x1800AF, 0, 1, 2, 3}),
        // A short wait ends at the first reading after a reset.
        Wait("TickCounterResetAfterTheTargetStillEnds", kTickCounter, 1, 1, 1, {50, 51, 0, 70})),
    [](const auto& info) { return std::string(info.param.what); });

// --- Midnight -------------------------------------------------------------------------------

TEST_F(DelayTest, BiosMidnightAdvancesTheDateOnceAndEndsAShortWait) {
  TimingMethod = kBiosTicks;
  env_.date = {2003, 6, 30};
  // The count drops to 0 at midnight: a large elapsed value modulo 65536, so 9 ticks are over.
  env_.bios_script = {Bios(0x1800AE), Bios(0x1800AF), Bios(0, 1), Bios(1), Bios(2)};
  Pause(9);
  EXPECT_EQ(env_.time_slices, 1);
  EXPECT_EQ(env_.bios_script.size(), 2u);
  EXPECT_EQ(env_.date.year, 2003);
  EXPECT_EQ(env_.date.month, 7);
  EXPECT_EQ(env_.date.day, 1);
}

TEST_F(DelayTest, BiosMidnightDuringTheEdgeWaitAdvancesTheDate) {
  TimingMethod = kBiosTicks;
  env_.date = {2003, 6, 15};
  env_.bios_script = {Bios(7, 1), Bios(7), Bios(8), Bios(9, 1), Bios(10)};
  Pause(2);  // the start reading and the last one both report midnight
  EXPECT_EQ(env_.date.day, 17);
  EXPECT_EQ(env_.time_slices, 2);
}

TEST_F(DelayTest, MidnightFlagOtherThanOneLeavesTheDate) {
  TimingMethod = kBiosTicks;
  env_.date = {2003, 6, 15};
  env_.bios_script = {Bios(7, 2), Bios(8, 0x80), Bios(9, 0xFF), Bios(10)};
  Pause(1);
  EXPECT_EQ(env_.date.day, 15);
}

TEST_F(DelayTest, OtherMethodsNeverTouchTheDate) {
  env_.date = {2003, 6, 15};
  env_.bios_midnight = 1;  // would be reported by a BIOS reading
  for (uint8_t method : {kDosClock, kTickCounter}) {
    TimingMethod = method;
    Pause(2);
  }
  EXPECT_EQ(env_.date.day, 15);
}

// --- The date -------------------------------------------------------------------------------

TEST_F(DelayTest, AdvanceDateAcrossMonthLeapAndYearEnds) {
  struct Case {
    DosDate from, to;
    uint16_t february;
  } cases[] = {
      {{2003, 1, 15}, {2003, 1, 16}, 28}, {{2003, 1, 31}, {2003, 2, 1}, 28},
      {{2003, 2, 28}, {2003, 3, 1}, 28},  {{2004, 2, 28}, {2004, 2, 29}, 29},
      {{2000, 2, 28}, {2000, 2, 29}, 29}, {{2100, 2, 28}, {2100, 2, 29}, 29},  // no century rule
      {{2004, 2, 29}, {2004, 3, 1}, 29},  {{2003, 4, 30}, {2003, 5, 1}, 28},
      {{2003, 4, 29}, {2003, 4, 30}, 28}, {{1999, 12, 31}, {2000, 1, 1}, 28},
      {{2004, 12, 31}, {2005, 1, 1}, 29}, {{1980, 1, 1}, {1980, 1, 2}, 29},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.from.year << "-" << int(c.from.month) << "-" << int(c.from.day));
    env_.date = c.from;
    AdvanceDate();
    EXPECT_EQ(env_.date.year, c.to.year);
    EXPECT_EQ(env_.date.month, c.to.month);
    EXPECT_EQ(env_.date.day, c.to.day);
    EXPECT_EQ(MonthLengths[1], c.february);
  }
}

TEST_F(DelayTest, AdvanceDateLeavesAnImpossibleMonthAlone) {
  for (uint8_t month : {0, 13, 255}) {
    env_.date = {2003, month, 10};
    AdvanceDate();
    EXPECT_EQ(env_.date.month, month);
    EXPECT_EQ(env_.date.day, 10);
  }
}

// --- A wait shows what the console holds before it starts ------------------------------------

// The double, noting what the console had written when the first clock reading or time slice
// of a wait came (the moment the real backend may first give the processor away).
class WatchedEnv : public FakeEnv {
 public:
  std::optional<std::string> shown;  // output at the first clock reading or time slice
  BiosTime ReadBiosTime() override { return Note(FakeEnv::ReadBiosTime()); }
  DosTime GetDosTime() override { return Note(FakeEnv::GetDosTime()); }
  uint32_t ReadTickCounter() override { return Note(FakeEnv::ReadTickCounter()); }
  uint8_t MultiplexRelease() override { return Note(FakeEnv::MultiplexRelease()); }
  void DosIdle() override {
    Note(0);
    FakeEnv::DosIdle();
  }

 private:
  template <typename T>
  T Note(T value) {
    if (!shown) shown = output;
    return value;
  }
};

TEST(WaitShowsTheConsole, TerminalOutputIsWrittenBeforeEveryKindOfWait) {
  struct Case {
    const char* what;
    std::function<void()> wait;
  } cases[] = {
      {"BIOS ticks", [] { WaitBiosTicks(1); }},     {"DOS clock", [] { WaitDosClock(1); }},
      {"tick counter", [] { WaitTickCounter(1); }}, {"pause", [] { Pause(1); }},
      {"time slice", [] { GiveTimeSlice(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WatchedEnv env;
    env.terminal = true;
    DetectMultitasker();  // the DOS clock; plain DOS, where a time slice is the idle call
    ResetConsole();
    ConsoleStart(ConsoleKind::kTerminal);
    Write("Waiting");  // held in the console's buffer: progress is written ten times a second
    ASSERT_EQ(env.output, "");
    c.wait();
    EXPECT_EQ(env.shown.value_or("(no wait)"), "Waiting");
    ResetConsole();
  }
}

}  // namespace
}  // namespace tambix
