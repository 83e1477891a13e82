// The walk's screen on a terminal: cleared as the walk begins (unless --no-clear or
// TAMBIX_NO_CLEAR says not to), and every line said on standard error before the clear comes
// after it, so that it stays on the screen.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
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

constexpr std::string_view kClear = "\x1b[2J";

// A terminal on standard output and standard error; what standard error held when the screen
// was cleared is kept.
class TerminalEnv : public FakeEnv {
 public:
  void WriteStdout(std::string_view bytes) override {
    if (bytes.find(kClear) != std::string_view::npos) errors_at_clear.push_back(errors);
    FakeEnv::WriteStdout(bytes);
  }
  size_t WriteStdoutNow(std::string_view bytes) override {
    if (bytes.find(kClear) != std::string_view::npos) errors_at_clear.push_back(errors);
    return FakeEnv::WriteStdoutNow(bytes);
  }
  std::vector<std::string> errors_at_clear;
};

TEST(ScreenStart, LinesBeforeTheWalkComeAfterTheClearAndNoClearKeepsTheScreen) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::map<std::string, std::string> environment;
    bool clears;
  };
  const Case cases[] = {
      {"Cleared", {"P", "JOHN", "DOE"}, {}, true},
      {"DryRunCleared", {"-n", "P", "JOHN", "DOE"}, {}, true},
      {"OptionKeepsTheScreen", {"--no-clear", "P", "JOHN", "DOE"}, {}, false},
      {"VariableKeepsTheScreen", {"U", "JOHN", "DOE"}, {{"TAMBIX_NO_CLEAR", "1"}}, false},
      {"EmptyVariableClears", {"U", "JOHN", "DOE"}, {{"TAMBIX_NO_CLEAR", ""}}, true},
  };
  const std::string dir = MakeTempDir("tambix-screen-start");
  HostSpec plan;
  plan.members = {{"JOHN DOE", {3, 7, 5}}};
  WriteHost(dir, plan);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetProgram();
    TerminalEnv env;
    env.terminal = true;
    env.columns = 80;
    env.stderr_terminal = true;
    env.environment = c.environment;
    env.environment["RIZUV"] = dir;
    env.environment["TERM"] = "xterm";
    const int code = RunProgram([&] { TambixMain(c.arguments); });
    CloseConfig();
    EXPECT_EQ(code, 0) << env.errors;
    // On a terminal the run says which header file it works on, before the walk.
    EXPECT_THAT(env.errors, HasSubstr("tambix: working on "));
    if (c.clears) {
      ASSERT_EQ(env.errors_at_clear.size(), 1u);
      EXPECT_EQ(env.errors_at_clear[0], "") << "said before the clear, and cleared away";
    } else {
      EXPECT_TRUE(env.errors_at_clear.empty());
      EXPECT_THAT(env.output, ::testing::Not(HasSubstr(std::string(kClear))));
    }
    EXPECT_THAT(env.output, HasSubstr("TAMBIX v1.0, Mail Protection Toggle for QV"));
    ResetProgram();
  }
  RemoveTree(dir);
}

}  // namespace
}  // namespace tambix::testing
