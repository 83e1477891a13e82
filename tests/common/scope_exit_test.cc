// The scope guard: its action runs once when the scope ends, by return or by a halt unwinding.
#include "common/scope_exit.h"

#include <gtest/gtest.h>

#include "program/runtime.h"
#include "support/halt_code.h"

namespace tambix {
namespace {

TEST(ScopeExit, RunsOnceWhenTheScopeEndsNormallyOrByAHalt) {
  int runs = 0;
  {
    ScopeExit guard([&runs] { ++runs; });
    EXPECT_EQ(runs, 0);  // not before the scope ends
  }
  EXPECT_EQ(runs, 1);

  const int code = testing::HaltCode([&runs] {
    ScopeExit guard([&runs] { ++runs; });
    Halt(7);
  });
  EXPECT_EQ(code, 7);
  EXPECT_EQ(runs, 2);  // run once, while the halt left the scope
}

TEST(ScopeExit, ADismissedGuardDoesNothingEvenWhenAHaltLeavesItsScope) {
  int runs = 0;
  {
    ScopeExit guard([&runs] { ++runs; });
    guard.Dismiss();
  }
  EXPECT_EQ(runs, 0);
  try {
    ScopeExit kept([&runs] { ++runs; });
    ScopeExit dismissed([&runs] { runs += 10; });
    dismissed.Dismiss();
    Halt(7);
  } catch (const HaltRequest&) {
  }
  EXPECT_EQ(runs, 1);  // only the guard still armed
}

}  // namespace
}  // namespace tambix
