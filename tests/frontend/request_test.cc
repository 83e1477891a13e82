// The run's Request as the command line gives it: the mode, where the members come from, and
// the flags; the command lines of many members that are refused before any file is opened;
// and a run of many members that a fatal error ends, naming the members it did not reach.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "config/config.h"
#include "console/console.h"
#include "frontend/frontend.h"
#include "frontend/names.h"
#include "frontend/request.h"
#include "frontend/reset.h"
#include "program/runtime.h"
#include "support/fake_env.h"
#include "support/host_writer.h"
#include "support/syntax_screen.h"

namespace tambix::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using Args = std::vector<std::string>;
using Names = std::vector<std::string>;

struct Parse {
  const char* name;
  Args arguments;
  RunMode mode;
  MemberSource source;
  Names names;
  std::string from = {};
  std::string flags = {};  // the flags set: n dry run, q quiet, y yes, j JSON
};
void PrintTo(const Parse& c, std::ostream* os) { *os << c.name; }

class RequestTest : public ::testing::TestWithParam<Parse> {
 protected:
  void SetUp() override { ResetProgram(); }
  void TearDown() override { ResetProgram(); }
  FakeEnv env_;
};

TEST_P(RequestTest, ReadsTheModeTheMembersAndTheFlags) {
  const Parse& c = GetParam();
  const Request request = ReadArguments(c.arguments);
  EXPECT_EQ(request.mode, c.mode);
  EXPECT_EQ(request.source, c.source);
  EXPECT_EQ(request.names, c.names);
  EXPECT_EQ(request.from, c.from);
  const auto flag = [&c](char f) { return c.flags.find(f) != std::string::npos; };
  EXPECT_EQ(request.dry_run, flag('n'));
  EXPECT_EQ(request.quiet, flag('q'));
  EXPECT_EQ(request.yes, flag('y'));
  EXPECT_EQ(request.format, flag('j') ? OutputFormat::kJson : OutputFormat::kTsv);
  EXPECT_EQ(request.Many(), c.source != MemberSource::kTyped);
  EXPECT_TRUE(env_.calls.empty()) << "no file is opened while the command line is read";
  EXPECT_EQ(env_.output, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, RequestTest,
                         ::testing::Values(Parse{"TypedName",
                                                 {"p", "john", "doe"},
                                                 RunMode::kProtect,
                                                 MemberSource::kTyped,
                                                 Names{"JOHN DOE"}},
                                           Parse{"TypedEmptyNameIsSearchedFor",
                                                 {"U"},
                                                 RunMode::kUnprotect,
                                                 MemberSource::kTyped,
                                                 Names{""}},
                                           Parse{"QuietShortAndLong",
                                                 {"-q", "--quiet", "P", "x"},
                                                 RunMode::kProtect,
                                                 MemberSource::kTyped,
                                                 Names{"X"},
                                                 "",
                                                 "q"},
                                           Parse{"AllWithYes",
                                                 {"--all", "--yes", "P"},
                                                 RunMode::kProtect,
                                                 MemberSource::kAll,
                                                 Names{},
                                                 "",
                                                 "y"},
                                           Parse{"AllInADryRunNeedsNoYes",
                                                 {"-n", "--all", "u"},
                                                 RunMode::kUnprotect,
                                                 MemberSource::kAll,
                                                 Names{},
                                                 "",
                                                 "n"},
                                           Parse{"FromAFileWithOptionsAfterIt",
                                                 {"--from", "my names.txt", "-n", "U"},
                                                 RunMode::kUnprotect,
                                                 MemberSource::kFile,
                                                 Names{},
                                                 "my names.txt",
                                                 "n"},
                                           Parse{"FromStandardInputForTheList",
                                                 {"--from=-", "--list"},
                                                 RunMode::kList,
                                                 MemberSource::kFile,
                                                 Names{},
                                                 "-"},
                                           Parse{"ListOfEveryMemberAsJson",
                                                 {"--list", "--all", "--json"},
                                                 RunMode::kList,
                                                 MemberSource::kAll,
                                                 Names{},
                                                 "",
                                                 "j"},
                                           Parse{"ReportTakesEveryMember",
                                                 {"--report"},
                                                 RunMode::kReport,
                                                 MemberSource::kAll,
                                                 Names{}},
                                           Parse{"ReportOfAFileAsJson",
                                                 {"--json", "--report", "--from", "f"},
                                                 RunMode::kReport,
                                                 MemberSource::kFile,
                                                 Names{},
                                                 "f",
                                                 "j"},
                                           Parse{"RestoreQuietly",
                                                 {"-q", "--restore", "l.tsv"},
                                                 RunMode::kRestore,
                                                 MemberSource::kTyped,
                                                 Names{},
                                                 "",
                                                 "q"},
                                           Parse{"NoModeWithoutOptionsWaitsForTheHost",
                                                 {"X", "john"},
                                                 RunMode::kNone,
                                                 MemberSource::kTyped,
                                                 Names{"JOHN"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Each is refused with the syntax screen, exit code 64 and one line that names what is wrong,
// before any file is opened (the --from file included), in a host where the run would work.
TEST(RefusedManyMemberLines, StopWithTheSyntaxScreenBeforeAnyFileIsOpened) {
  struct Case {
    Args arguments;
    std::string line;  // on standard error, after "tambix: "
  };
  const std::string kOptions = "; tambix --help lists the options; nothing was changed";
  const Case cases[] = {
      {{"--all", "P"},
       "--all with P without --yes: it changes every member's mail; add --yes when that is "
       "meant, or try -n first" +
           kOptions},
      {{"--all", "--yes", "U", "JOHN"},
       "a name after the mode as well as --all: the members are every member" + kOptions},
      {{"--from", "names", "P", "JOHN", "DOE"},
       "a name after the mode as well as --from: the members are the names of the file" + kOptions},
      {{"--from", "names", "--list", "JOHN"},
       "--list given with \"JOHN\": --list takes no name here: the members are the names of "
       "--from" +
           kOptions},
      {{"--report", "JOHN"},
       "--report given with \"JOHN\": --report takes no name here: the members are every member "
       "(--all)" +
           kOptions},
      {{"--report", "--list"},
       "--report and --list given together: each is a mode of its own" + kOptions},
      {{"-n", "--report"}, "--dry-run with --report: --report writes no file anyway" + kOptions},
      {{"--json", "P", "JOHN"},
       "--json without --list or --report: JSON is a way to write a list or a report" + kOptions},
      {{"--from", "a", "--from", "b", "P"},
       "--from given twice: a run takes its names from one file" + kOptions},
      {{"--from="}, "option --from needs a file: its name is empty" + kOptions},
      {{"--from"}, "option --from needs a file: none follows it" + kOptions},
      {{"--restore", "l", "--all"}, "--restore with --all: the list names its members" + kOptions},
      {{"--all", "--from", "f", "--list"},
       "--all with --from: a run takes every member or the names of a file" + kOptions},
      {{"--yes=1", "--all", "P"}, "option --yes takes no value: \"--yes=1\" gives one" + kOptions},
  };
  const std::string dir = MakeTempDir("tambix-request");
  HostSpec plan;
  plan.members = {{"JOHN DOE", {3, 7, 5}}};
  WriteHost(dir, plan);
  WriteFileBytes(dir + "names", Bytes{'J', 'O', 'H', 'N', '\n'});
  for (const Case& c : cases) {
    std::string trace;
    for (const std::string& a : c.arguments) trace += "[" + a + "] ";
    SCOPED_TRACE(trace);
    ResetProgram();
    FakeEnv env;
    env.environment["RIZUV"] = dir;
    const int code = RunProgram([&] { TambixMain(c.arguments); });
    EXPECT_EQ(code, 64);
    EXPECT_EQ(env.output, kSyntax);
    EXPECT_EQ(env.errors, "tambix: " + c.line + "\n");
    EXPECT_TRUE(env.calls.empty()) << "a file was opened: " << env.calls.front().name;
    ResetProgram();
  }
  RemoveTree(dir);
}

// A fatal error of the record files during the second member's walk ends the run at once, as
// in a run of one member; the line that names the members it did not reach follows the
// failure, and their mail is as it was.
TEST(FatalErrorAmongMembers, NamesTheMembersNotReached) {
  const std::string dir = MakeTempDir("tambix-request-fatal");
  HostSpec plan;
  plan.members = {{"ALICE", {1}}, {"BOB", {2}}, {"CAROL", {3}}, {"DAVE", {4}}};
  const HostLayout layout = WriteHost(dir, plan);
  const int64_t bobs_header = HeaderRecordOffset(layout.header_options, 2);
  ResetProgram();
  int code = -1;
  std::string errors;
  {
    FakeEnv env;
    env.environment["RIZUV"] = dir;
    env.dos_step = 50;  // pauses end at once
    env.bios_step = 10;
    env.tick_step = 10;
    env.fault = [&](const FakeEnv::Call& c) -> std::optional<DosCode> {
      if (c.op == FakeEnv::Op::kRead && c.position == bobs_header) return dos::kAccessDenied;
      return std::nullopt;
    };
    code = RunProgram([] { TambixMain({"--all", "--yes", "P"}); });
    CloseConfig();
    errors = env.errors;
  }
  ResetProgram();
  EXPECT_NE(code, 0);
  EXPECT_NE(code, kExitNoUser);
  EXPECT_THAT(errors, HasSubstr("tambix: members not reached: the run ended before the walks of "
                                "CAROL, DAVE; run again for them once the failure above is "
                                "mended\n"));
  EXPECT_THAT(errors, Not(HasSubstr("walks of BOB")));
  const Bytes after = ReadFileBytes(layout.header);
  EXPECT_EQ(ProtectedByte(after, layout.header_options, 1), 1) << "ALICE was walked";
  EXPECT_EQ(ProtectedByte(after, layout.header_options, 3), 0);
  EXPECT_EQ(ProtectedByte(after, layout.header_options, 4), 0);
  RemoveTree(dir);
}

// Another node holds the header file's lock while the first member's walk tries it once
// (--no-wait): that member's walk is not had, the others are walked under locks of their own,
// and the run ends with 75 and a total that names the member. The run is quiet, as from cron.
TEST(LockAmongMembers, ALockNotHadLeavesTheOthersWalked) {
  const std::string dir = MakeTempDir("tambix-request-lock");
  HostSpec plan;
  plan.config.node_count = 2;
  plan.members = {{"ALICE", {1}}, {"BOB", {2}}, {"CAROL", {3}}};
  const HostLayout layout = WriteHost(dir, plan);
  ResetProgram();
  int code = -1;
  std::string errors;
  int exclusive_locks = 0;
  {
    FakeEnv env;
    env.environment["RIZUV"] = dir;
    env.dos_step = 50;
    env.bios_step = 10;
    env.tick_step = 10;
    env.fault = [&](const FakeEnv::Call& c) -> std::optional<DosCode> {
      if (c.op != FakeEnv::Op::kLock || c.mode != LockMode::kExclusive) return std::nullopt;
      if (c.name.find("MAIL.HDR") == std::string::npos) return std::nullopt;
      return ++exclusive_locks == 1 ? std::optional<DosCode>(dos::kLockViolation) : std::nullopt;
    };
    code = RunProgram([] { TambixMain({"-q", "--no-wait", "-v", "--all", "--yes", "P"}); });
    CloseConfig();
    errors = env.errors;
    // Quiet: nothing on standard output, the host's LOCK report on standard error.
    EXPECT_EQ(env.output, "");
  }
  ResetProgram();
  EXPECT_EQ(code, kExitLockBusy) << errors;
  EXPECT_GE(exclusive_locks, 3) << "a lock of its own for each member";
  const Bytes after = ReadFileBytes(layout.header);
  EXPECT_EQ(ProtectedByte(after, layout.header_options, 1), 0) << "ALICE's lock was not had";
  EXPECT_EQ(ProtectedByte(after, layout.header_options, 2), 1);
  EXPECT_EQ(ProtectedByte(after, layout.header_options, 3), 1);
  EXPECT_THAT(errors, HasSubstr("; 1 member's lock not had (ALICE)\n"));
  EXPECT_THAT(errors, HasSubstr("LOCK Error 33 on file "));
  RemoveTree(dir);
}

// The names of a --from file: one a line as a typed name, comments, blank lines and repeats
// (also of another spelling of the same name) left out, in the order of their first line.
TEST(NameLines, TakesEachNameOnceInTheOrderOfTheFile) {
  struct Case {
    const char* text;
    Names names;
  };
  const Case cases[] = {
      {"", {}},
      {"john doe\n", {"JOHN DOE"}},
      {"# who\n\n  \t\nbob\r\nalice", {"BOB", "ALICE"}},
      {"bob\nalice\n  BOB \nAlice\nbob\n", {"BOB", "ALICE"}},
      {"mary   ann\tsmith\nmary ann smith\n", {"MARY ANN SMITH"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ResetProgram();
    FakeEnv env;
    EXPECT_EQ(NameLines(c.text, {}), c.names);
  }
  ResetProgram();
}

// Many names are taken in time linear in their number (a repeat is found by a set), and a
// break that comes while they are taken ends the run with 255 before the names are done.
TEST(NameLines, APendingBreakEndsTheTakingOfManyNames) {
  std::string text;
  for (int n = 0; n < 3 * int(kBreakLines); ++n) text += "member " + std::to_string(n) + "\n";
  ResetProgram();
  FakeEnv env;
  bool taken = false;
  const int code = RunProgram([&] {
    RequestBreak();
    const Names names = NameLines(text, {});
    taken = !names.empty();
  });
  EXPECT_EQ(code, 255);
  EXPECT_FALSE(taken) << "the names were taken whole despite the break";
  EXPECT_THAT(env.errors, HasSubstr("tambix: interrupted"));
  ResetProgram();
}

}  // namespace
}  // namespace tambix::testing
