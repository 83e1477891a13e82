// The exit chain on every kind of program end.
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/console.h"
#include "platform/runtime.h"
#include "support/fake_env.h"

namespace tambix {
namespace {

// Three modules chained the documented way: each keeps the procedure registered before it and
// re-registers it first when it runs.
std::vector<std::string> ran;
ExitProcedure kept_a, kept_b, kept_c;
bool b_halts = false;

void ExitA() {
  RegisterExitProc(kept_a);
  ran.push_back("A");
}
// Halt does not return, so "B done" is recorded only when b_halts is false. Registering kept_b
// first is what lets the chain go on to A after a halt.
void ExitB() {
  RegisterExitProc(kept_b);
  ran.push_back("B");
  if (b_halts) Halt(7);
  ran.push_back("B done");
}
void ExitC() {
  RegisterExitProc(kept_c);
  ran.push_back("C");
  WriteLn("closing");  // a pending break is acted on here too
}

// Starting from an empty chain, kept_a becomes null, kept_b ExitA and kept_c ExitB, with ExitC
// left registered to run first.
void StartModules() {
  kept_a = RegisteredExitProc();
  RegisterExitProc(ExitA);
  kept_b = RegisteredExitProc();
  RegisterExitProc(ExitB);
  kept_c = RegisteredExitProc();
  RegisterExitProc(ExitC);
}

// The registered procedure, the console state and ran are global, so they are reset on both sides
// of each test. The destructor body runs before env_ is destroyed, so its resets still find the
// double in place.
class ExitChain : public ::testing::Test {
 protected:
  ExitChain() {
    ResetRuntime();
    ResetConsole();
    ran.clear();
    b_halts = false;
  }
  ~ExitChain() override {
    ResetRuntime();
    ResetConsole();
  }
  testing::FakeEnv env_;
};

// An unfinished line is ended before an error message, as "half" shows, and every message comes
// before the output of the exit procedures.
TEST_F(ExitChain, EveryEndRunsTheProceduresInReverseOrder) {
  struct Case {
    const char* name;
    std::function<void()> body;
    int code;
    const char* output;
  } cases[] = {
      {"normal end", [] { StartModules(); }, 0, "closing\n"},
      {"halt", [] { StartModules(), Halt(2); }, 2, "closing\n"},
      {"run-time error", [] { StartModules(), Write("half"), RunError(100); }, 100,
       "half\nRuntime error 100 (disk read error)\nclosing\n"},
      {"heap exhaustion", [] { StartModules(), throw std::bad_alloc(); }, 203,
       "Runtime error 203 (heap overflow)\nclosing\n"},
      {"break", [] { StartModules(), RequestBreak(), Write("x"); }, 255, "^C\nclosing\n"},
  };
  // There is no ResetRuntime between the cases, so each one relies on the chain being empty again
  // after the last, which the final check confirms.
  for (const Case& c : cases) {
    ran.clear();
    env_.output.clear();
    EXPECT_EQ(RunProgram(c.body), c.code) << c.name;
    EXPECT_EQ(ran, (std::vector<std::string>{"C", "B", "B done", "A"})) << c.name;
    EXPECT_EQ(env_.output, c.output) << c.name;
    EXPECT_EQ(RegisteredExitProc(), nullptr) << c.name;
  }
}

TEST_F(ExitChain, HaltInsideAnExitProcedureSetsTheCodeAndTheChainGoesOn) {
  b_halts = true;
  EXPECT_EQ(RunProgram([] { StartModules(); }), 7);
  EXPECT_EQ(ran, (std::vector<std::string>{"C", "B", "A"}));
}

// The body itself ends normally with the break still pending. ExitC has already registered kept_c
// when its WriteLn halts, so B and A still run, and "closing" is never written.
TEST_F(ExitChain, BreakDuringTheChainEndsWith255AndTheRestStillRuns) {
  EXPECT_EQ(RunProgram([] {
              StartModules();
              RequestBreak();
            }),
            255);  // ExitC's line meets the break
  EXPECT_EQ(ran, (std::vector<std::string>{"C", "B", "B done", "A"}));
  EXPECT_EQ(env_.output, "^C\n");
}

TEST_F(ExitChain, PendingPlainLineIsEndedAtTheEnd) {
  EXPECT_EQ(RunProgram([] { Write("Done!"); }), 0);
  EXPECT_EQ(env_.output, "Done!\n");
}

}  // namespace
}  // namespace tambix
