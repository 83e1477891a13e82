// The host's code page on the real binary: a member whose name holds a national letter, stored
// as the host's code page has it, typed and shown in a UTF-8 locale with TAMBIX_CODEPAGE, and
// found by its raw bytes everywhere else.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "support/host_writer.h"
#include "support/run_child.h"
#include "support/terminal_screen.h"

namespace tambix::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kMuellerHost = "M\x81LLER";  // as code pages 437 and 850 store MüLLER
const std::string kMueller = "M\xC3\xBCLLER";  // MüLLER in UTF-8
// The host's bytes shown as they are: 81 is a C1 control to an 8-bit terminal and no UTF-8.
const std::string kMuellerShown = "M\\x81LLER";
const std::string kOesterHost = "\x9DSTER";  // ØSTER in code page 850
const std::vector<int32_t> kMuellerChain = {3, 7, 5};

class CodePageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir("tambix-codepage");
    HostSpec plan;
    plan.members = {{"JOHN DOE", {1, 2}}, {kMuellerHost, kMuellerChain}, {kOesterHost, {4}}};
    layout_ = WriteHost(dir_, plan);
    original_ = ReadFileBytes(layout_.header);
  }
  void TearDown() override { RemoveTree(dir_); }

  ChildResult Run(const std::vector<std::string>& args, std::map<std::string, std::string> env,
                  const std::string& cwd = "") {
    ChildOptions options;
    options.cwd = cwd.empty() ? dir_ : cwd;
    options.env = std::move(env);
    return RunTambix(args, options);
  }

  std::string dir_;
  HostLayout layout_;
  Bytes original_;
};

TEST_F(CodePageTest, TheNameIsTypedAndShownInTheLocaleAndSearchedInTheHostsBytes) {
  const std::map<std::string, std::string> utf8_437 = {{"LANG", "C.UTF-8"},
                                                       {"TAMBIX_CODEPAGE", "437"}};
  struct Case {
    const char* label;
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    int exit_code;
    std::string screen;  // a text the screen holds ("" when the screen must stay empty)
    std::string error;   // a text standard error holds ("": nothing there)
    std::vector<int32_t> protects;
  } cases[] = {
      {"UTF-8 locale, 437",
       utf8_437,
       {"P", "M\xC3\xBCller"},
       0,
       "Searching for " + kMueller + "...Found!",
       "",
       kMuellerChain},
      {"LC_ALL's locale, 850",
       {{"LC_ALL", "C.UTF-8"}, {"TAMBIX_CODEPAGE", "850"}},
       {"P", "\xC3\x98ster"},
       0,
       "Searching for \xC3\x98STER...Found!",
       "",
       {4}},
      {"C locale, 437: the raw bytes",
       {{"TAMBIX_CODEPAGE", "437"}},
       {"P", "M\x81ller"},
       0,
       "Searching for " + kMuellerShown + "...Found!",
       "",
       kMuellerChain},
      {"LC_ALL=C before LANG",
       {{"LANG", "C.UTF-8"}, {"LC_ALL", "C"}, {"TAMBIX_CODEPAGE", "437"}},
       {"P", "M\x81ller"},
       0,
       "Searching for " + kMuellerShown + "...Found!",
       "",
       kMuellerChain},
      {"UTF-8 locale, no code page: the raw bytes",
       {{"LANG", "C.UTF-8"}},
       {"P", "M\x81ller"},
       0,
       "Searching for " + kMuellerShown + "...Found!",
       "",
       kMuellerChain},
      {"UTF-8 locale, no code page: UTF-8 is not the host's",
       {{"LANG", "C.UTF-8"}},
       {"P", "M\xC3\xBCller"},
       67,
       "Could not find " + kMueller + " in member file!",
       "no member record is named \"" + kMueller + "\"",
       {}},
      {"not found, shown in UTF-8",
       utf8_437,
       {"P", "M\xC3\xA4ller"},
       67,
       "Searching for M\xC3\xA4LLER...Could not find M\xC3\xA4LLER in member file!",
       "no member record is named \"M\xC3\xA4LLER\"",
       {}},
      {"a letter 437 lacks",
       utf8_437,
       {"P", "\xC4\x80"},
       67,
       "",
       "user not found: the name \"\xC4\x80\" holds \"\xC4\x80\", which code page 437 "
       "(TAMBIX_CODEPAGE) lacks",
       {}},
      {"not UTF-8",
       utf8_437,
       {"P", "M\x81ller"},
       67,
       "",
       "user not found: the name \"M\\x81ller\" is not UTF-8",
       {}},
      {"an unknown code page",
       {{"TAMBIX_CODEPAGE", "473"}},
       {"P", "JOHN", "DOE"},
       64,
       "",
       "unknown code page: TAMBIX_CODEPAGE=473 names no code page",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WriteFileBytes(layout_.header, original_);
    const ChildResult r = Run(c.args, c.env);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.output << r.errors;
    if (c.screen.empty()) {
      EXPECT_EQ(r.output, "");
    } else {
      EXPECT_THAT(r.output, HasSubstr(c.screen));
    }
    if (c.error.empty()) {
      EXPECT_EQ(r.errors, "");
    } else {
      EXPECT_THAT(r.errors, HasSubstr(c.error));
    }
    const Bytes after = ReadFileBytes(layout_.header);
    if (c.protects.empty()) {
      EXPECT_EQ(after, original_);
    }
    for (int32_t n : c.protects) EXPECT_EQ(ProtectedByte(after, layout_.header_options, n), 1);
  }
}

// An unknown code page stops before any host file is looked at, whatever the locale: in a
// folder without a host the run would otherwise say that the directory cannot be loaded.
TEST_F(CodePageTest, AnUnknownCodePageStopsBeforeTheHost) {
  const std::string empty = MakeTempDir("tambix-codepage-empty");
  for (const char* locale : {"C", "C.UTF-8"}) {
    SCOPED_TRACE(locale);
    const ChildResult r =
        Run({"P", "JOHN", "DOE"}, {{"LC_ALL", locale}, {"TAMBIX_CODEPAGE", "CP437"}}, empty);
    EXPECT_EQ(r.exit_code, 64);
    EXPECT_EQ(r.output, "");
    EXPECT_THAT(r.ErrorLines(),
                ::testing::ElementsAre(HasSubstr("TAMBIX_CODEPAGE=CP437 names no code page")));
  }
  RemoveTree(empty);
}

// On a terminal the converted name takes a column a letter: the search line wraps where the
// terminal wraps it, and the number line stays right below it. The screen model takes a cell a
// byte, so ü is fed to it as one placeholder byte (DEL, which the program never writes).
TEST_F(CodePageTest, ATerminalShowsTheNameInUtf8AColumnALetter) {
  const auto one_cell = [](std::string text, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
      text.replace(at, from.size(), to);
    }
    return text;
  };
  for (int columns : {80, 12}) {
    SCOPED_TRACE("columns " + std::to_string(columns));
    WriteFileBytes(layout_.header, original_);
    ChildOptions options;
    options.cwd = dir_;
    options.on_pty = true;
    options.pty_columns = columns;
    options.env = {{"LANG", "C.UTF-8"}, {"TAMBIX_CODEPAGE", "437"}};
    const ChildResult r = RunTambix({"P", "M\xC3\xBCller"}, options);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    ASSERT_THAT(r.output, Not(HasSubstr("\x7F")));
    Screen screen(columns, 25);
    screen.Feed(one_cell(r.output, "\xC3\xBC", "\x7F"));
    std::vector<std::string> rows;
    for (const std::string& row : screen.Rows()) rows.push_back(one_cell(row, "\x7F", "\xC3\xBC"));
    const auto search = std::find_if(rows.begin(), rows.end(), [](const std::string& row) {
      return row.rfind("Searching", 0) == 0;
    });
    ASSERT_NE(search, rows.end()) << r.output;
    const std::vector<std::string> expected =
        columns == 80 ? std::vector<std::string>{"Searching for " + kMueller + "...Found!", "",
                                                 "Protecting mail at message number 5", "Done!"}
                      : std::vector<std::string>{
                            "Searching fo", "r " + kMueller + "...F", "ound!",       "",
                            "Protecting m", "ail at messa",           "ge number 5", "Done!"};
    EXPECT_EQ(std::vector<std::string>(search, rows.end()), expected) << r.output;
  }
}

// Runs the sample host writer with these arguments; its exit code (-1 when it did not end).
int WriteDemoHost(std::vector<std::string> args) {
  args.insert(args.begin(), TAMBIX_DEMO_HOST);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The demo host's JÜRGEN MÜLLER, stored in code page 437 (Ü is byte 9A), as the README shows
// him: found in a UTF-8 locale with TAMBIX_CODEPAGE=437 when typed with the capital Ü, which
// the host keeps as it is (it upper-cases a to z only), and as "Jürgen Müller", whose ü is
// another byte of the code page (81), by the name upper-cased in the code page, which is said.
TEST(DemoHostCodePage, TheMemberWithANationalLetterIsFoundInAUtf8Locale) {
  const std::string dir = MakeTempDir("tambix-demo-cp");
  ASSERT_EQ(WriteDemoHost({"--nodes", "2", dir}), 0);
  const HeaderFileOptions layout{.records = 25};
  const Bytes original = ReadFileBytes(dir + "MAIL.HDR");
  struct Case {
    const char* label;
    std::vector<std::string> args;
    int exit_code;
    std::string screen;
    std::string error;  // what standard error holds ("": nothing)
  } cases[] = {
      {"typed as stored",
       {"P", "J\xC3\x9CRGEN", "M\xC3\x9CLLER"},
       0,
       "Searching for J\xC3\x9CRGEN M\xC3\x9CLLER...Found!",
       ""},
      {"capital letters only where the name has them",
       {"P", "J\xC3\x9Crgen", "M\xC3\x9Cller"},
       0,
       "Searching for J\xC3\x9CRGEN M\xC3\x9CLLER...Found!",
       ""},
      {"a small \xC3\xBC",
       {"P", "J\xC3\xBCrgen", "M\xC3\xBCller"},
       0,
       "Searching for J\xC3\xBCRGEN M\xC3\xBCLLER...Found!",
       "tambix: found by the code page's capitals: no member is named J\xC3\xBCRGEN "
       "M\xC3\xBCLLER as the host upper-cases names (a to z only); J\xC3\x9CRGEN "
       "M\xC3\x9CLLER, the name upper-cased in code page 437, was found and walked\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WriteFileBytes(dir + "MAIL.HDR", original);
    ChildOptions options;
    options.cwd = dir;
    options.env = {{"LANG", "C.UTF-8"}, {"TAMBIX_CODEPAGE", "437"}};
    const ChildResult r = RunTambix(c.args, options);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.output << r.errors;
    EXPECT_THAT(r.output, HasSubstr(c.screen));
    EXPECT_EQ(r.errors, c.error);
    const Bytes after = ReadFileBytes(dir + "MAIL.HDR");
    EXPECT_THAT(ForeignDifferences(original, after, layout), ::testing::IsEmpty());
    for (int32_t n = 1; n <= 25; ++n) {
      const bool his = n >= 23 && c.exit_code == 0;
      EXPECT_EQ(ProtectedByte(after, layout, n), his ? 1 : 0) << n;
    }
  }
  RemoveTree(dir);
}

// A name not found is helped: the members whose names are close (two edits at most, three of
// them, the closest first), the code page to set for letters outside ASCII, and a name that only
// the code page's capitals find, said and walked; a typed name that names two members, one as
// the host upper-cases it and one in the code page's capitals, is refused with both named.
TEST(NotFoundHelp, CloseNamesTheCodePageAndItsCapitals) {
  TempFolder folder("tambix-not-found");
  HostSpec plan;
  plan.members = {{"J\x9A"
                   "RGEN M\x9A"
                   "LLER",
                   {1, 2}},  // JÜRGEN MÜLLER in code page 437
                  {"JOHN DOE", {3}},
                  {"JOHN DOW", {}},
                  {"JON DOE", {}},
                  {"JOAN DOE", {}},
                  {"JOHNNY DOE", {}},
                  {"M\x81LLER", {4}},  // MüLLER, as the host upper-cases Müller
                  {"M\x9A"
                   "LLER",
                   {5}}};  // MÜLLER
  plan.header.records = 5;
  const HostLayout layout = WriteHost(folder.path(), plan);
  const Bytes original = ReadFileBytes(layout.header);
  const std::map<std::string, std::string> utf8_437 = {{"LANG", "C.UTF-8"},
                                                       {"TAMBIX_CODEPAGE", "437"}};
  const std::string not_found = "tambix: user not found: ";
  struct Case {
    const char* label;
    std::map<std::string, std::string> env;
    std::vector<std::string> name;
    int exit_code;
    std::vector<std::string> errors;  // every line of standard error, each holding this text
    std::vector<int32_t> protects;
  };
  const std::vector<Case> cases = {
      {"close names, the closest first",
       {},
       {"John", "Doee"},
       67,
       {not_found, "tambix: did you mean JOHN DOE, JOAN DOE or JOHN DOW?"},
       {}},
      {"nobody close", {}, {"Zebulon"}, 67, {not_found}, {}},
      {"letters outside ASCII without a code page",
       {{"LANG", "C.UTF-8"}},
       {"J\xC3\xBCrgen", "M\xC3\xBCller"},
       67,
       {not_found,
        "tambix: the name holds letters outside ASCII and TAMBIX_CODEPAGE is not set, so they "
        "were searched for as the bytes typed; set TAMBIX_CODEPAGE to the host's DOS code page "
        "(437 and 850 agree on the German letters: TAMBIX_CODEPAGE=437)"},
       {}},
      {"found by the code page's capitals",
       utf8_437,
       {"J\xC3\xBCrgen", "M\xC3\xBCller"},
       0,
       {"tambix: found by the code page's capitals: "},
       {1, 2}},
      {"a typo the code page's capitals bring close",
       utf8_437,
       {"J\xC3\xBCrgen", "M\xC3\xBCler"},
       67,
       {not_found, "tambix: did you mean J\xC3\x9CRGEN M\xC3\x9CLLER?"},
       {}},
      {"two members",
       utf8_437,
       {"M\xC3\xBCller"},
       67,
       {"MAIL.MBR: the name M\xC3\xBCLLER is two members' names: M\xC3\xBCLLER as the "
        "host upper-cases it (a to z), M\xC3\x9CLLER upper-cased in code page 437 "
        "(TAMBIX_CODEPAGE)"},
       {}},
      {"the capital typed is one member", utf8_437, {"M\xC3\x9Cller"}, 0, {}, {5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WriteFileBytes(layout.header, original);
    ChildOptions options;
    options.cwd = folder.path();
    options.env = c.env;
    std::vector<std::string> args = {"-q", "P"};
    args.insert(args.end(), c.name.begin(), c.name.end());
    const ChildResult r = RunTambix(args, options);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.errors;
    const std::vector<std::string> lines = r.ErrorLines();
    ASSERT_EQ(lines.size(), c.errors.size()) << r.errors;
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_THAT(lines[i], HasSubstr(c.errors[i]));
    const Bytes after = ReadFileBytes(layout.header);
    for (int32_t n = 1; n <= 5; ++n) {
      const bool walked = std::ranges::find(c.protects, n) != c.protects.end();
      EXPECT_EQ(ProtectedByte(after, layout.header_options, n), walked ? 1 : 0) << n;
    }
  }
  // Each look reads the whole member file: a run looks for its first five names not found. In a
  // run of many members each guess names its name.
  const std::string names = folder.path() + "names.txt";
  const std::string misspelled =
      "JOHN DOEA\nJOHN DOEB\nJOHN DOEC\nJOHN DOED\nJOHN DOEE\nJOHN DOEF\n";
  WriteFileBytes(names, Bytes(misspelled.begin(), misspelled.end()));
  ChildOptions options;
  options.cwd = folder.path();
  const ChildResult many = RunTambix({"-q", "--from", names, "P"}, options);
  EXPECT_EQ(many.exit_code, 67);
  EXPECT_EQ(std::ranges::count_if(many.ErrorLines(),
                                  [](const std::string& line) {
                                    return line.find(": did you mean JOHN DOE, ") !=
                                           std::string::npos;
                                  }),
            5)
      << many.errors;
  EXPECT_THAT(many.errors, HasSubstr("tambix: JOHN DOEE: did you mean JOHN DOE, JOAN DOE or "
                                     "JOHN DOW?"));
}

// The report shows the host's bytes above 127 as \xNN without a code page, and its letters with
// one, whatever the locale.
TEST_F(CodePageTest, TheReportShowsTheLettersOnlyWithTheCodePage) {
  const ChildResult bytes = Run({"--report"}, {{"LANG", "C.UTF-8"}});
  EXPECT_EQ(bytes.exit_code, 0) << bytes.errors;
  EXPECT_THAT(bytes.Lines(), ::testing::Contains(kMuellerShown + "\t3\t0"));
  EXPECT_THAT(bytes.Lines(), ::testing::Contains("\\x9DSTER\t1\t0"));
  for (const char* locale : {"C", "C.UTF-8"}) {
    SCOPED_TRACE(locale);
    const ChildResult letters = Run({"--report"}, {{"LC_ALL", locale}, {"TAMBIX_CODEPAGE", "437"}});
    EXPECT_EQ(letters.exit_code, 0) << letters.errors;
    EXPECT_THAT(letters.Lines(), ::testing::Contains(kMueller + "\t3\t0"));
    EXPECT_THAT(letters.Lines(), ::testing::Contains("\xC2\xA5STER\t1\t0")) << "9D is ¥ in 437";
  }
}

}  // namespace
}  // namespace tambix::testing

namespace tambix::testing {
namespace {

// A control byte of a stored name is shown as itself, escaped, never as what a code page maps
// it to (IBM932 maps 7F to 1A): in the report's lines and in its JSON.
TEST(ControlBytes, AreEscapedAsThemselvesWhateverTheCodePage) {
  TempFolder folder("tambix-control");
  HostSpec plan;
  plan.members = {{"DEL\x7FNAME", {1}}, {"JOHN DOE", {2}}};
  const HostLayout layout = WriteHost(folder.path(), plan);
  ChildOptions options;
  options.cwd = layout.dir;
  options.env = {{"LC_ALL", "C.UTF-8"}, {"TAMBIX_CODEPAGE", "932"}};
  const ChildResult tsv = RunTambix({"--report"}, options);
  EXPECT_EQ(tsv.exit_code, 0) << tsv.errors;
  EXPECT_THAT(tsv.Lines(), ::testing::Contains("DEL\\x7FNAME\t1\t0"));
  const ChildResult json = RunTambix({"--report", "--json"}, options);
  EXPECT_EQ(json.exit_code, 0) << json.errors;
  EXPECT_THAT(json.output, ::testing::HasSubstr("\"DEL\\\\x7FNAME\""));
  EXPECT_THAT(json.output, ::testing::Not(::testing::HasSubstr("x1A")));
}

}  // namespace
}  // namespace tambix::testing
