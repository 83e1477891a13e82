// The exit chain on every kind of program end.
#include <cerrno>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "console/console.h"
#include "program/runtime.h"
#include "support/fake_env.h"

namespace tambix {
namespace {

// Three modules chained the documented way: each keeps the procedure registered before it and
// re-registers it first when it runs.
std::vector<std::string> ran;
// What was registered just before each module's own procedure. After StartModules, kept_b holds
// ExitA and kept_c holds ExitB, while ExitC is the one registered.
ExitProcedure kept_a, kept_b, kept_c;
// Makes ExitB halt halfway. It is a global that outlives a test, so the fixture sets it back.
bool b_halts = false;

void ExitA() {
  RegisterExitProc(kept_a);
  ran.push_back("A");
}
// Putting kept_b back comes first because Halt leaves this procedure at once: with b_halts set, "B
// done" is never recorded, and ExitA runs only because it is already registered again.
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

// Each module must read the registered procedure before it registers its own. The other way round
// it would keep itself, and its exit procedure would register itself again instead of the one
// before it.
void StartModules() {
  kept_a = RegisteredExitProc();
  RegisterExitProc(ExitA);
  kept_b = RegisteredExitProc();
  RegisterExitProc(ExitB);
  kept_c = RegisteredExitProc();
  RegisterExitProc(ExitC);
}

// The runtime, the console and the globals above outlive a test, so they are reset on both sides
// of it. As a member, env_ is built before the constructor's body and destroyed after the
// destructor's, so it exists during all the resets.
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

TEST_F(ExitChain, EveryEndRunsTheProceduresInReverseOrder) {
  struct Case {
    const char* name;
    std::function<void()> body;
    int code;
    // A line left open is ended before the next message, so "half" comes out as "half\n". The "x"
    // written after a break request never appears, and "^C" shows only for RequestBreak(true).
    const char* output;
  } cases[] = {
      {"normal end", [] { StartModules(); }, 0, "closing\n"},
      {"halt", [] { StartModules(), Halt(2); }, 2, "closing\n"},
      {"run-time error", [] { StartModules(), Write("half"), RunError(100); }, 100,
       "half\nRuntime error 100 (disk read error)\nclosing\n"},
      {"heap exhaustion", [] { StartModules(), throw std::bad_alloc(); }, 203,
       "Runtime error 203 (heap overflow)\nclosing\n"},
      {"Ctrl-C", [] { StartModules(), RequestBreak(true), Write("x"); }, 255, "^C\nclosing\n"},
      {"break by a signal", [] { StartModules(), Write("half"), RequestBreak(), Write("x"); }, 255,
       "half\nclosing\n"},
  };
  for (const Case& c : cases) {
    ran.clear();
    env_.output.clear();
    EXPECT_EQ(RunProgram(c.body), c.code) << c.name;
    EXPECT_EQ(ran, (std::vector<std::string>{"C", "B", "B done", "A"})) << c.name;
    EXPECT_EQ(env_.output, c.output) << c.name;
    // An empty registration shows that the chain was used up. Anything left would be picked up as
    // kept_a by the next case and run again there.
    EXPECT_EQ(RegisteredExitProc(), nullptr) << c.name;
  }
}

// The body ends normally, which alone would give 0; the 7 from ExitB replaces it.
TEST_F(ExitChain, HaltInsideAnExitProcedureSetsTheCodeAndTheChainGoesOn) {
  b_halts = true;
  EXPECT_EQ(RunProgram([] { StartModules(); }), 7);
  EXPECT_EQ(ran, (std::vector<std::string>{"C", "B", "A"}));
}

TEST_F(ExitChain, BreakDuringTheChainEndsWith255AndTheRestStillRuns) {
  EXPECT_EQ(RunProgram([] {
              StartModules();
              RequestBreak(true);
            }),
            255);  // ExitC's line meets the break
  EXPECT_EQ(ran, (std::vector<std::string>{"C", "B", "B done", "A"}));
  // "closing" is missing because the break takes effect before ExitC's text goes out. ExitB still
  // follows, since ExitC had put it back before writing.
  EXPECT_EQ(env_.output, "^C\n");
}

// No exit procedure is registered and nothing follows the text, so the newline comes from the end
// of the run itself.
TEST_F(ExitChain, PendingPlainLineIsEndedAtTheEnd) {
  EXPECT_EQ(RunProgram([] { Write("Done!"); }), 0);
  EXPECT_EQ(env_.output, "Done!\n");
}

// What failed is said on standard error once, after the chain, and only when the run failed.
TEST_F(ExitChain, NotedFailuresAreSaidOnceAtTheEndOfAFailedRunOnly) {
  const Failure lock{.what = "cannot lock", .reason = "held", .remedy = "wait"};
  struct Case {
    const char* name;
    std::function<void()> body;
    int code;
    const char* errors;
  } cases[] = {
      {"success", [] { StartModules(); }, 0, ""},
      {"a circumstance, then success",
       [] { NoteCircumstance({.what = "CONFIG.QV2 not found", .reason = "looked in ."}); }, 0, ""},
      {"a circumstance, then a failure",
       [&] {
         NoteCircumstance({.what = "CONFIG.QV2 not found", .reason = "looked in ."});
         NoteFailure(lock);
       },
       0, "tambix: CONFIG.QV2 not found: looked in .\ntambix: cannot lock: held; wait\n"},
      {"the same failure twice", [&] { NoteFailure(lock), NoteFailure(lock); }, 0,
       "tambix: cannot lock: held; wait\n"},
      {"a halt that nothing explained", [] { Halt(3); }, 3, "tambix: stopped with exit code 3\n"},
      {"a run-time error without a file", [] { RunError(100); }, 100,
       "tambix: run-time error 100: disk read error (code 100)\n"},
      {"an earlier failure, then a run-time error", [&] { NoteFailure(lock), RunError(100); }, 100,
       "tambix: cannot lock: held; wait\ntambix: run-time error 100: disk read error (code "
       "100)\n"},
      {"a failure inside an exit procedure",
       [] { RegisterExitProc([] { NoteFailure({.what = "cannot write", .reason = "full"}); }); }, 0,
       "tambix: cannot write: full\n"},
      {"heap exhaustion", [] { throw std::bad_alloc(); }, 203,
       "tambix: run-time error 203: out of memory (heap overflow); free memory on the machine "
       "or raise the process's memory limit, then run again\n"},
      {"a break before any change", [] { RequestBreak(), Write("x"); }, 255,
       "tambix: interrupted: a break (Ctrl-C, SIGINT, SIGTERM or SIGHUP) ended the run; nothing "
       "was changed\n"},
      {"a break after a change",
       [] { MarkLockTaken(), MarkHostChanged(), RequestBreak(), Write("x"); }, 255,
       "tambix: interrupted: a break (Ctrl-C, SIGINT, SIGTERM or SIGHUP) ended the run; the "
       "headers changed so far were written and the lock released; run tambix again to "
       "finish\n"},
      {"a break after a change on a host that takes no lock (one node)",
       [] { MarkHostChanged(), RequestBreak(), Write("x"); }, 255,
       "tambix: interrupted: a break (Ctrl-C, SIGINT, SIGTERM or SIGHUP) ended the run; the "
       "headers changed so far were written; run tambix again to finish\n"},
  };
  for (const Case& c : cases) {
    env_.errors.clear();
    EXPECT_EQ(RunProgram(c.body), c.code) << c.name;
    EXPECT_EQ(env_.errors, c.errors) << c.name;
  }
  env_.errors.clear();
  EXPECT_EQ(RunProgram([] {}), 0);  // the notes of earlier runs are forgotten
  EXPECT_EQ(env_.errors, "");
}

// A screen that could not be written is said once at the end, with the system's reason.
TEST_F(ExitChain, AScreenThatCouldNotBeWrittenIsSaidOnce) {
  RunProgram([] {});
  EXPECT_EQ(env_.errors, "");
  // The body writes nothing, so the message can only come from a look at this error when the run
  // ends.
  env_.stdout_error = EPIPE;
  RunProgram([] {});
  EXPECT_EQ(env_.errors, "tambix: cannot write the screen: standard output: broken pipe\n");
}

}  // namespace
}  // namespace tambix
