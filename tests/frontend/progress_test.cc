// How far a run of many members is: off a terminal with -v a line at most every ten seconds,
// between two members' walks; on a terminal at most once a second; never in a run of one. How
// far one long walk is, the same way while it goes, never waiting for standard error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "frontend/frontend.h"
#include "frontend/reset.h"
#include "program/runtime.h"
#include "support/fake_env.h"
#include "support/host_writer.h"

namespace tambix::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A clock that stands still but for the steps the test gives it (each member's lock of the
// header file moves it on by the case's step).
class SteppedClockEnv : public FakeEnv {
 public:
  int64_t MonotonicMillis() override { return now; }
  int64_t now = 1000000;
};

int CountOf(const std::string& text, const std::string& part) {
  int count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

TEST(Progress, SaidBetweenMembersAtMostEveryTenSecondsWithVerbose) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    int64_t step;
    bool terminal;
    int lines;
  };
  const Case cases[] = {
      {"Eleven Seconds A Member", {"-v", "--all", "--yes", "P"}, 11000, false, 3},
      {"Four Seconds A Member", {"-v", "--all", "--yes", "P"}, 4000, false, 1},
      {"Without Verbose", {"--all", "--yes", "P"}, 11000, false, 0},
      {"Terminal Every Second", {"--all", "--yes", "P"}, 1000, true, 4},
      {"One Member", {"-v", "P", "BOB"}, 11000, false, 0},
  };
  const std::string dir = MakeTempDir("tambix-progress");
  HostSpec plan;
  plan.config.node_count = 2;
  plan.members = {{"ALICE", {1}}, {"BOB", {2}}, {"CAROL", {3}}, {"DAVE", {4}}};
  WriteHost(dir, plan);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetProgram();
    SteppedClockEnv env;
    env.environment["RIZUV"] = dir;
    env.stderr_terminal = c.terminal;
    env.fault = [&](const FakeEnv::Call& call) -> std::optional<DosCode> {
      if (call.op == FakeEnv::Op::kLock && call.name.find("MAIL.HDR") != std::string::npos &&
          call.mode == LockMode::kExclusive) {
        env.now += c.step;
      }
      return std::nullopt;
    };
    const int code = RunProgram([&] { TambixMain(c.arguments); });
    CloseConfig();
    EXPECT_EQ(code, 0) << env.errors;
    EXPECT_EQ(CountOf(env.errors, " walked so far)\n"), c.lines) << env.errors;
    if (c.lines > 0) {
      EXPECT_THAT(env.errors, HasSubstr("tambix: member 4 of 4: DAVE ("));
      EXPECT_THAT(env.output, Not(HasSubstr("walked so far"))) << "the screen stays as it is";
    }
    ResetProgram();
  }
  RemoveTree(dir);
}

// A clock that moves on by a second at every reading.
class SecondAReadingEnv : public FakeEnv {
 public:
  int64_t MonotonicMillis() override { return now += 1000; }
  int64_t now = 1000000;
};

TEST(Progress, SaidDuringOneLongWalkWithoutWaitingForStandardError) {
  constexpr int32_t kMessages = 60000;
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    bool terminal, same_terminal, full;
    const char* first;  // the first progress line; nullptr: none is said
    int min_lines, max_lines;
  };
  // The clock is read every 256 messages, a second later each time: off a terminal a line every
  // ten readings, on one every reading. The chain runs backwards: the message number in hand
  // says nothing of how far the walk is.
  const Case cases[] = {
      {"Verbose Off A Terminal",
       {"-v", "P", "ALICE"},
       false,
       false,
       false,
       "tambix: ALICE: 2560 messages of the chain walked so far, at message 57441\n",
       22,
       24},
      {"Without Verbose", {"P", "ALICE"}, false, false, false, nullptr, 0, 0},
      {"A Terminal Of Its Own",
       {"P", "ALICE"},
       true,
       false,
       false,
       "tambix: ALICE: 256 messages of the chain walked so far, at message 59745\n",
       230,
       235},
      {"The Screen's Own Terminal", {"P", "ALICE"}, true, true, false, nullptr, 0, 0},
      {"A List's Terminal",
       {"--list", "ALICE"},
       true,
       true,
       false,
       "tambix: ALICE: 256 messages",
       230,
       235},
      {"A Full Pipe", {"-v", "P", "ALICE"}, false, false, true, nullptr, 0, 0},
      {"One Of Many",
       {"-v", "--all", "--yes", "P"},
       false,
       false,
       false,
       "tambix: member 1 of 2: ALICE: 2560 messages",
       22,
       24},
  };
  const std::string dir = MakeTempDir("tambix-walk-progress");
  HostSpec plan;
  plan.config.node_count = 2;
  MemberSpec alice{"ALICE"};
  for (int32_t number = kMessages; number >= 1; --number) alice.chain.push_back(number);
  plan.members = {alice, {"BOB", {kMessages + 1}}};
  WriteHost(dir, plan);
  std::string screen_without_progress;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetProgram();
    SecondAReadingEnv env;
    env.environment["RIZUV"] = dir;
    env.terminal = c.same_terminal;
    env.stderr_terminal = c.terminal;
    env.stderr_on_stdout_terminal = c.same_terminal;
    env.stderr_full = c.full;
    const int code = RunProgram([&] { TambixMain(c.arguments); });
    CloseConfig();
    EXPECT_EQ(code, 0) << env.errors;
    const int lines = CountOf(env.errors, " messages of the chain walked so far, at message ");
    EXPECT_GE(lines, c.min_lines) << env.errors;
    EXPECT_LE(lines, c.max_lines) << env.errors;
    if (c.first != nullptr) {
      EXPECT_THAT(env.errors, HasSubstr(c.first));
    }
    if (c.full) {
      EXPECT_GE(env.stderr_lines_skipped, 22) << "the lines were asked for, and left unsaid";
    }
    EXPECT_THAT(env.output, Not(HasSubstr("walked so far"))) << "the screen stays as it is";
    if (c.arguments == std::vector<std::string>{"P", "ALICE"} && !c.terminal) {
      screen_without_progress = env.output;
    }
    ResetProgram();
  }
  // The same walk's screen with the progress said beside it and without, byte for byte.
  ResetProgram();
  SecondAReadingEnv env;
  env.environment["RIZUV"] = dir;
  env.stderr_terminal = true;
  ASSERT_EQ(RunProgram([&] { TambixMain({"P", "ALICE"}); }), 0);
  CloseConfig();
  EXPECT_THAT(env.errors, HasSubstr("walked so far"));
  EXPECT_EQ(env.output, screen_without_progress);
  ResetProgram();
  RemoveTree(dir);
}

}  // namespace
}  // namespace tambix::testing
