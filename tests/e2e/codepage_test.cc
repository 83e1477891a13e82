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
// the host keeps as it is (it upper-cases a to z only), and not found as "Jürgen Müller",
// whose ü is another byte of the code page (81).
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
  } cases[] = {
      {"typed as stored",
       {"P", "J\xC3\x9CRGEN", "M\xC3\x9CLLER"},
       0,
       "Searching for J\xC3\x9CRGEN M\xC3\x9CLLER...Found!"},
      {"capital letters only where the name has them",
       {"P", "J\xC3\x9Crgen", "M\xC3\x9Cller"},
       0,
       "Searching for J\xC3\x9CRGEN M\xC3\x9CLLER...Found!"},
      {"a small \xC3\xBC",
       {"P", "J\xC3\xBCrgen", "M\xC3\xBCller"},
       67,
       "Could not find J\xC3\xBCRGEN M\xC3\xBCLLER in member file!"},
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
    const Bytes after = ReadFileBytes(dir + "MAIL.HDR");
    EXPECT_THAT(ForeignDifferences(original, after, layout), ::testing::IsEmpty());
    for (int32_t n = 1; n <= 25; ++n) {
      const bool his = n >= 23 && c.exit_code == 0;
      EXPECT_EQ(ProtectedByte(after, layout, n), his ? 1 : 0) << n;
    }
  }
  RemoveTree(dir);
}

}  // namespace
}  // namespace tambix::testing
