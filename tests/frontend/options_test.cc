// The options before the mode: what each command line sets, and the command lines that are
// refused before any file is opened.
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frontend/frontend.h"
#include "frontend/request.h"
#include "frontend/reset.h"
#include "program/runtime.h"
#include "support/fake_env.h"
#include "support/host_writer.h"
#include "support/syntax_screen.h"

namespace tambix {
namespace {

using Args = std::vector<std::string>;
using testing::kSyntax;

struct Read {
  const char* name;
  Args arguments;
  Request options;
  std::string mode, user_name;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Read;
// without it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const Read& c, std::ostream* os) { *os << c.name; }

// Options, Mode and UserName are program-wide, so they are reset on both sides of each case to
// keep one row from leaking into the next. As a member, env_ outlives TearDown, so both resets run
// while the double exists.
class ReadArgumentsTest : public ::testing::TestWithParam<Read> {
 protected:
  void SetUp() override { ResetProgram(); }
  void TearDown() override { ResetProgram(); }
  testing::FakeEnv env_;
};

TEST_P(ReadArgumentsTest, SetsTheOptionsModeAndName) {
  const Read& c = GetParam();
  const Request request = ReadArguments(c.arguments);
  EXPECT_EQ(request.dry_run, c.options.dry_run);
  EXPECT_EQ(request.mode == RunMode::kList, c.options.mode == RunMode::kList);
  EXPECT_EQ(request.verbose, c.options.verbose);
  EXPECT_EQ(request.no_wait, c.options.no_wait);
  EXPECT_EQ(request.restore, c.options.restore);
  EXPECT_EQ(request.directory, c.options.directory);
  EXPECT_EQ(request.mode_word, c.mode);
  EXPECT_EQ(request.names.empty() ? "" : request.names[0], c.user_name);
  EXPECT_TRUE(env_.calls.empty()) << "no file is opened while the command line is read";
  EXPECT_EQ(env_.output, "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadArgumentsTest,
    ::testing::Values(
        Read{"NoOptions", {"p", "john", "doe"}, {}, "P", "JOHN DOE"},
        Read{"LongForms",
             {"--dry-run", "--verbose", "--no-wait", "u", "john"},
             {.dry_run = true, .verbose = true, .no_wait = true},
             "U",
             "JOHN"},
        Read{
            "ShortFormsClustered", {"-vn", "P", "X"}, {.dry_run = true, .verbose = true}, "P", "X"},
        Read{"ListTakesEveryWordAsTheName",
             {"-l", "mary", "ann smith"},
             {.mode = RunMode::kList},
             "",
             "MARY ANN SMITH"},
        Read{"DashesLetListTakeAModeLetterAsTheName",
             {"--list", "--", "u", "thant"},
             {.mode = RunMode::kList},
             "",
             "U THANT"},
        Read{"RestoreKeepsTheBlankOfItsArgument",
             {"--restore", "my list.tsv"},
             {.restore = "my list.tsv"},
             "",
             ""},
        Read{"RestoreWithEqualsAndALeadingDash",
             {"--restore=-odd name"},
             {.restore = "-odd name"},
             "",
             ""},
        Read{"FolderWithABlankAndAttached",
             {"-C", "my host", "-vCsub", "P", "X"},
             {.verbose = true, .directory = "my host/sub"},
             "P",
             "X"},
        Read{"AbsoluteFolderReplacesTheOneBefore",
             {"-C", "a", "-C", "/srv/bbs", "P", "X"},
             {.directory = "/srv/bbs"},
             "P",
             "X"},
        Read{"DashesEndTheOptions", {"--", "-n", "x"}, {}, "-N", "X"},
        Read{"OptionsOnlyBeforeTheMode", {"-v", "P", "-x", "x"}, {.verbose = true}, "P", "-X X"},
        Read{"LoneDashIsAWord", {"-", "-x"}, {}, "-", "-X"},
        Read{"DashesBeforeTheModeMakeOptionWordsAName",
             {"--", "P", "-n", "--no-wait"},
             {},
             "P",
             "-N --NO-WAIT"},
        Read{"ArgumentsWithoutAWordAreSkipped",
             {"", " ", "-n", "\t", "P", "x"},
             {.dry_run = true},
             "P",
             "X"}),
    [](const auto& info) { return std::string(info.param.name); });

// A whole run in-process, in a host where P JOHN DOE would succeed: each command line is
// refused with the syntax screen, exit code 64 and one line that names what is wrong, before
// any file (the host's or -C's folder) is opened.
TEST(RefusedCommandLines, StopWithTheSyntaxScreenBeforeAnyFileIsOpened) {
  struct Case {
    Args arguments;
    std::string line;  // on standard error, after "tambix: "
  };
  const std::string kOptions = "; tambix --help lists the options; nothing was changed";
  const std::string kNoMode =
      ": the first word must be P (protect) or U (unprotect); tambix --help shows the syntax; "
      "nothing was changed";
  const Case cases[] = {
      {{"-x", "P", "JOHN", "DOE"},
       "unknown option \"-x\": it is none of tambix's options" + kOptions},
      {{"-nz", "P", "JOHN"}, "unknown option \"-z\": it is none of tambix's options" + kOptions},
      {{"--dry", "P", "JOHN"},
       "unknown option \"--dry\": it is none of tambix's options" + kOptions},
      {{"-C"}, "option -C needs a folder: none follows it" + kOptions},
      {{"-C", ""}, "option -C needs a folder: its name is empty" + kOptions},
      {{"--restore"}, "option --restore needs a file: none follows it" + kOptions},
      {{"--restore="}, "option --restore needs a file: its name is empty" + kOptions},
      {{"--restore", "a", "--restore", "b"},
       "--restore given twice: a run gives back one list" + kOptions},
      {{"--verbose=yes", "P", "JOHN"},
       "option --verbose takes no value: \"--verbose=yes\" gives one" + kOptions},
      {{"--list", "--restore", "a"},
       "--list and --restore given together: each is a mode of its own: list first, restore "
       "later from that list" +
           kOptions},
      {{"-n", "-l", "JOHN"},
       "--dry-run with --list: a dry run previews P, U or a restore, and --list writes no file "
       "anyway" +
           kOptions},
      {{"-l"}, "--list without a name: tambix --list <User Name> lists that chain" + kOptions},
      {{"-l", "P", "JOHN", "DOE"},
       "--list given with the mode \"P\": --list is a mode of its own, every word after it is "
       "the name (tambix --list -- P ... for a name that begins with that word)" +
           kOptions},
      {{"--restore", "a", "U", "JOHN"},
       "--restore given with \"U\": --restore is a mode of its own and takes no mode or name: "
       "the list names its member" +
           kOptions},
      {{"P", "John", "Doe", "-n"},
       "\"-n\" comes after the mode: options go before it (tambix -n P JOHN DOE); put -- "
       "before the mode to search for such a name"},
      {{"-v", "p", "JOHN", "--no-wait", "DOE"},
       "\"--no-wait\" comes after the mode: options go before it (tambix --no-wait P JOHN "
       "DOE); put -- before the mode to search for such a name"},
      {{"--list", "JOHN", "DOE", "-o", "before.tsv"},
       "\"-o\" comes after the mode: options go before it (tambix -o before.tsv --list JOHN "
       "DOE); put -- before the mode to search for such a name"},
      {{"U", "JOHN", "--restore=b"},
       "\"--restore=b\" comes after the mode: options go before it (tambix --restore=b U "
       "JOHN); put -- before the mode to search for such a name"},
      {{"-o", "x.tsv", "P", "JOHN"},
       "-o without --list or --report: -o names the file the list or the report is written to" +
           kOptions},
      {{"-l", "-o", "x", "--output=y", "JOHN"},
       "-o given twice: a list goes to one file" + kOptions},
      {{"-l", "--output=", "JOHN"}, "option -o needs a file: its name is empty" + kOptions},
      {{"-n"}, "no mode given" + kNoMode},
      {{"-v", "--", "X", "JOHN"}, "unknown mode \"X\"" + kNoMode},
      {{"--no-wait", "-C", "/nonexistent", "protect", "JOHN"},
       "unknown mode \"PROTECT\"" + kNoMode},
  };
  const std::string dir = testing::MakeTempDir("tambix-options");
  testing::HostSpec plan;
  plan.members = {{"JOHN DOE", {3, 7, 5}}};
  testing::WriteHost(dir, plan);
  for (const Case& c : cases) {
    std::string trace;
    for (const std::string& a : c.arguments) trace += "[" + a + "] ";
    SCOPED_TRACE(trace);
    ResetProgram();
    testing::FakeEnv env;
    env.environment["RIZUV"] = dir;
    const int code = RunProgram([&] { TambixMain(c.arguments); });
    EXPECT_EQ(code, 64);
    EXPECT_EQ(env.output, kSyntax);
    EXPECT_EQ(env.errors, "tambix: " + c.line + "\n");
    EXPECT_TRUE(env.calls.empty()) << "a file was opened: " << env.calls.front().name;
    ResetProgram();
  }
  testing::RemoveTree(dir);
}

}  // namespace
}  // namespace tambix
