// How far a run of many members is: off a terminal with -v a line at most every ten seconds,
// between two members' walks; on a terminal at most once a second; never in a run of one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "frontend/frontend.h"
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

}  // namespace
}  // namespace tambix::testing
