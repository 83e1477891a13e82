// Multitasker detection and the time-slice release calls, played through the port's test double.
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_env.h"
#include "timing/timing.h"

namespace tambix {
namespace {

using testing::FakeEnv;
using Services = std::vector<std::string>;

// These strings must match, character for character, the entries the double writes to its service
// log, since the tests compare whole logs for equality.
const std::string kProbeDesqview = "probe-desqview";
const std::string kProbeWindowsEnhanced = "probe-windows-enhanced";
const std::string kDosVersion = "dos-version";
const std::string kProbeWindowsStandard = "probe-windows-standard";
const std::string kProbeDoubleDos = "probe-doubledos";
const std::string kDesqviewRelease = "desqview-release";
const std::string kDoubleDosRelease = "doubledos-release";
const std::string kMultiplexRelease = "multiplex-release";
const std::string kIdle = "idle";

// Which installation checks the played environment answers.
enum Answers : unsigned {
  // Each answer has its own bit, so a row can combine them with | and the test can pick them apart
  // with &: kWs | kDd is 12, and 12 & kWe is 0.
  kDv = 1,  // DESQview
  kWe = 2,  // Windows enhanced mode
  kWs = 4,  // Windows real or standard mode
  kDd = 8,  // DoubleDOS
};

// The order is part of the expectation, because a row's expected log is a prefix of this list. It
// must stay below the strings it copies, as objects in one source file are initialized in order of
// definition.
const Services kAllProbes = {kProbeDesqview, kProbeWindowsEnhanced, kDosVersion,
                             kProbeWindowsStandard, kProbeDoubleDos};

struct Environment {
  // Doubles as the test name suffix, so it must be unique and made of letters, digits or
  // underscores.
  const char* name;
  unsigned answers;
  uint8_t dos_major;
  MultitaskerKind expected;
  size_t probes_run;  // how many of kAllProbes ran, in their order
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of its
// type; without it, failures print the raw bytes of the row.
void PrintTo(const Environment& e, std::ostream* os) { *os << e.name; }

class DetectionTest : public ::testing::TestWithParam<Environment> {};

TEST_P(DetectionTest, FirstMatchWinsAndLaterProbesDoNotRun) {
  const Environment& e = GetParam();
  FakeEnv env;
  env.desqview = e.answers & kDv;
  env.windows_enhanced = e.answers & kWe;
  env.windows_standard = e.answers & kWs;
  env.double_dos = e.answers & kDd;
  env.version = {e.dos_major, 0};
  DetectMultitasker();
  EXPECT_EQ(Multitasker, e.expected);
  // Comparing the whole log checks the order and also that nothing ran after the match. With
  // probes_run 3 the log must be exactly probe-desqview, probe-windows-enhanced, dos-version.
  EXPECT_EQ(env.services, Services(kAllProbes.begin(), kAllProbes.begin() + e.probes_run));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Environments, DetectionTest, ::testing::Values(
    Environment{"PlainDos",                 0,                     7,  MultitaskerKind::kNone, 5},
    Environment{"DesqviewBeforeAll",        kDv | kWe | kWs | kDd, 20, MultitaskerKind::kDesqview, 1},
    Environment{"WindowsEnhancedBeforeOs2", kWe | kWs | kDd,       20, MultitaskerKind::kWindowsEnhanced, 2},
    Environment{"Os2BeforeWindowsStandard", kWs | kDd,             20, MultitaskerKind::kOs2, 3},
    Environment{"Os2Alone",                 0,                     20, MultitaskerKind::kOs2, 3},
    Environment{"VersionTenIsNotOs2",       0,                     10, MultitaskerKind::kNone, 5},
    Environment{"WindowsStandardBeforeDd",  kWs | kDd,             7,  MultitaskerKind::kWindowsStandard, 4},
    Environment{"DoubleDos",                kDd,                   5,  MultitaskerKind::kDoubleDos, 5}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST(DetectMultitasker, SetsTheStartUpDefaults) {
  FakeEnv env;
  env.desqview = true;
  DetectMultitasker();
  ASSERT_EQ(Multitasker, MultitaskerKind::kDesqview);
  // Every value checked at the end is first moved off its default, so the second detection has to
  // restore it for the test to pass.
  ReleaseCallUsable = false;
  MonthLengths[1] = 29;
  TimingMethod = 7;  // no waiting, but counted
  // A pause of zero counts too, which is why two calls give 2.
  Pause(0);
  Pause(9);
  ASSERT_EQ(PauseCalls, 2u);

  env.desqview = false;
  DetectMultitasker();
  EXPECT_EQ(Multitasker, MultitaskerKind::kNone);  // a new detection forgets the old kind
  EXPECT_EQ(TimingMethod, kDosClock);
  EXPECT_TRUE(ReleaseCallUsable);
  EXPECT_EQ(PauseCalls, 0u);
  EXPECT_EQ(MonthLengths[1], 28);
}

TEST(DetectMultitasker, RealBackendFindsNoMultitaskerAndFallsBackToIdle) {
  // No FakeEnv exists in this test, so the calls reach the real backend.
  DetectMultitasker();
  EXPECT_EQ(Multitasker, MultitaskerKind::kNone);
  GiveTimeSlice();
  EXPECT_FALSE(ReleaseCallUsable);  // the release call is not offered on this system
}

// Detects the environment the double plays, then forgets the probes so that only release calls
// are left in the service log.
void Detect(FakeEnv& env) {
  // Detection also sets ReleaseCallUsable back to true, so a case does not inherit false from an
  // earlier test.
  DetectMultitasker();
  env.services.clear();
  env.time_slices = 0;
}

TEST(GiveTimeSlice, DesqviewAndDoubleDosUseTheirOwnCalls) {
  {
    // Each environment gets its own block, so the first double is gone before the second is built.
    FakeEnv env;
    env.desqview = true;
    Detect(env);
    GiveTimeSlice();
    GiveTimeSlice();
    EXPECT_EQ(env.services, (Services{kDesqviewRelease, kDesqviewRelease}));
    EXPECT_EQ(env.time_slices, 2);
  }
  {
    FakeEnv env;
    env.double_dos = true;
    Detect(env);
    GiveTimeSlice();
    EXPECT_EQ(env.services, (Services{kDoubleDosRelease}));
    // The flag belongs to the multiplex call, which this kind does not use, so it keeps the value
    // detection gave it.
    EXPECT_TRUE(ReleaseCallUsable);
  }
}

// Environments whose time slices go through the multiplex release call, with the idle interrupt as
// fallback.
struct SharedBranch {
  const char* name;
  bool windows_enhanced, windows_standard;
  uint8_t dos_major;
  MultitaskerKind kind;
};
void PrintTo(const SharedBranch& b, std::ostream* os) { *os << b.name; }

class ReleaseCallTest : public ::testing::TestWithParam<SharedBranch> {
 protected:
  void SetUp() override {
    const SharedBranch& b = GetParam();
    env_.windows_enhanced = b.windows_enhanced;
    env_.windows_standard = b.windows_standard;
    env_.version = {b.dos_major, 0};
    Detect(env_);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no release test runs under
    // the wrong kind.
    ASSERT_EQ(Multitasker, b.kind);
  }
  FakeEnv env_;
};

TEST_P(ReleaseCallTest, WorkingReleaseCallIsUsedAlone) {
  env_.multiplex_result = 0;
  GiveTimeSlice();
  GiveTimeSlice();
  EXPECT_EQ(env_.services, (Services{kMultiplexRelease, kMultiplexRelease}));
  EXPECT_TRUE(ReleaseCallUsable);
}

TEST_P(ReleaseCallTest, FailedReleaseCallFallsBackToTheIdleInterruptForGood) {
  env_.multiplex_result = 0x80;  // returned unchanged: not supported
  GiveTimeSlice();
  // The slice whose release call fails is still given up, through idle in the same GiveTimeSlice
  // call.
  EXPECT_EQ(env_.services, (Services{kMultiplexRelease, kIdle}));
  EXPECT_FALSE(ReleaseCallUsable);

  // Clearing the log leaves only the later calls, so a renewed multiplex attempt would show up.
  env_.services.clear();
  env_.multiplex_result = 0;  // even a call that would now work is not tried again
  GiveTimeSlice();
  GiveTimeSlice();
  EXPECT_EQ(env_.services, (Services{kIdle, kIdle}));
  EXPECT_FALSE(ReleaseCallUsable);
}

TEST_P(ReleaseCallTest, AnyNonZeroResultCountsAsFailure) {
  // The result 1 differs from the 0x80 above, so a check for that one value would not pass.
  env_.multiplex_result = 1;
  GiveTimeSlice();
  EXPECT_FALSE(ReleaseCallUsable);
  EXPECT_EQ(env_.services.back(), kIdle);
}

// Each row runs through all three tests above. Os2 answers no Windows probe and is recognized by
// major version 20 alone.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ReleaseCallTest,
    ::testing::Values(
        SharedBranch{"None", false, false, 7, MultitaskerKind::kNone},
        SharedBranch{"WindowsStandard", false, true, 7, MultitaskerKind::kWindowsStandard},
        SharedBranch{"WindowsEnhanced", true, false, 7, MultitaskerKind::kWindowsEnhanced},
        SharedBranch{"Os2", false, false, 20, MultitaskerKind::kOs2}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tambix
