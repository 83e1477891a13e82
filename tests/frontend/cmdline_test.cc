// The command line's words, the mode and the name, the banner and the syntax screen.
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "console/console.h"
#include "frontend/frontend.h"
#include "frontend/names.h"
#include "frontend/request.h"
#include "frontend/reset.h"
#include "frontend/screens.h"
#include "program/runtime.h"
#include "support/fake_env.h"
#include "support/halt_code.h"

namespace tambix {
namespace {

using testing::HaltCode;

using Args = std::vector<std::string>;

// One row of the table below: the arguments as the shell would hand them over, and what Mode and
// UserName must hold afterwards. The name becomes part of the test's name, so it must be unique
// and hold only letters, digits or underscores.
struct CommandLine {
  const char* name;
  Args arguments;
  std::string mode, user_name;
};
// GoogleTest finds this by argument-dependent lookup and prints a case by its name.
void PrintTo(const CommandLine& c, std::ostream* os) { *os << c.name; }

class ReadCommandLineTest : public ::testing::TestWithParam<CommandLine> {};

TEST_P(ReadCommandLineTest, SetsModeAndUserName) {
  const CommandLine& c = GetParam();
  const Request request = ReadCommandLine(c.arguments);
  EXPECT_EQ(request.mode_word, c.mode);
  EXPECT_EQ(request.names, std::vector<std::string>{c.user_name});
}

// Joined by one blank these make 301 characters; the cut at 255 keeps the 200 of the first, the
// blank and 54 of the second.
const std::string kLongA(200, 'a');
const std::string kLongB(100, 'b');

// Mode and name are cut separately, each at 255. In ControlCharactersSeparate the literal is
// broken before "doe" because a hex escape takes every hex digit that follows, and "\x1fd" would
// be one escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadCommandLineTest,
    ::testing::Values(
        CommandLine{"ProtectJohnDoe", {"p", "john", "doe"}, "P", "JOHN DOE"},
        CommandLine{
            "RunsOfBlanksInOneArgument", {"U", "mary   ann    smith"}, "U", "MARY ANN SMITH"},
        CommandLine{"RunsOfBlanksAcrossArguments",
                    {"  u ", " mary", "", "ann ", "  smith  "},
                    "U",
                    "MARY ANN SMITH"},
        CommandLine{"NoWords", {}, "", ""}, CommandLine{"OnlyBlanks", {" ", "\t", ""}, "", ""},
        CommandLine{"WholeWordIsTheMode", {"protect", "john"}, "PROTECT", "JOHN"},
        CommandLine{"OtherLetterMode", {"x", "john"}, "X", "JOHN"},
        CommandLine{"ModeWithoutName", {"P"}, "P", ""},
        CommandLine{"ControlCharactersSeparate",
                    {"p\tjohn\x01\x1f"
                     "doe\r\n"},
                    "P",
                    "JOHN DOE"},
        CommandLine{"DeleteDoesNotSeparate", {"p", "jo\x7fhn"}, "P", "JO\x7fHN"},
        CommandLine{"QuotesMeanNothing", {"p", "\"john doe\"", "'x y'"}, "P", "\"JOHN DOE\" 'X Y'"},
        CommandLine{"OnlyAToZAreRaised",
                    {"p", "jos\xc3\xa9", "m\xfcller", "r2-d2_{x}"},
                    "P",
                    "JOS\xc3\xa9 M\xfcLLER R2-D2_{X}"},
        CommandLine{"LongNameIsCutAt255",
                    {"u", kLongA, kLongB},
                    "U",
                    std::string(200, 'A') + " " + std::string(54, 'B')},
        CommandLine{"LongModeIsCutAt255", {std::string(300, 'm')}, std::string(255, 'M'), ""},
        CommandLine{"SecondWordAloneIsCutAt255",
                    {"p", std::string(256, 'z'), "q"},
                    "P",
                    std::string(255, 'Z')}),
    [](const auto& info) { return std::string(info.param.name); });

// Words keep their case here. The bytes 0x80 and 0xff must count as 128 and 255: read as signed
// characters they would be negative, fall under 32 and vanish as separators.
TEST(CommandWords, SplitsEveryArgumentOnCodesUpTo32) {
  EXPECT_EQ(CommandWords({}), Args{});
  EXPECT_EQ(CommandWords({"", " \t\v\f\x01"}), Args{});
  EXPECT_EQ(CommandWords({"a b", "c", "d\te"}), (Args{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(CommandWords({"a", "b"}), (Args{"a", "b"}));          // arguments never run together
  EXPECT_EQ(CommandWords({"!~\x80\xff"}), (Args{"!~\x80\xff"}));  // codes above 32 stay
}

// The console in tests is the plain backend writing through the double.
class ScreenTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetProgram(); }
  void TearDown() override { ResetConsole(); }
  // Inside this namespace, testing means tambix::testing; GoogleTest's own names need the leading
  // colons. As a member, the double outlives TearDown, so the console is reset while it still
  // exists.
  testing::FakeEnv env_;
};

const char kTitle[] = "TAMBIX v1.0, Mail Protection Toggle for QV\n";
const char kCredits[] =
    "Protects or unprotects every message in a user's mail\n"
    "Works beside running nodes, under the host's own lock\n";

std::string SyntaxScreen() {
  return std::string("\n") + kTitle + kCredits +
         "\n"
         "Syntax: TAMBIX <P|U> <User Name>\n"
         "   P = Protect messages\n"
         "   U = Unprotect messages\n"
         "   User name must be REAL name\n";
}

TEST_F(ScreenTest, BannerWritesFiveLinesAndLeavesLightCyan) {
  TextColor(2);
  ShowBanner();
  // One title line, two credit lines and two blank ones make the five.
  EXPECT_EQ(env_.output, std::string(kTitle) + kCredits + "\n\n");
  EXPECT_EQ(CurrentTextColor(), 11);
}

TEST_F(ScreenTest, SyntaxScreenKeepsTheColourAndEndsWithTheCodeGiven) {
  TextColor(5);
  // ShowSyntax does not return: it throws HaltRequest, and HaltCode gives back the code it
  // carried.
  EXPECT_EQ(HaltCode([] { ShowSyntax(kExitUsage); }), 64);
  EXPECT_EQ(env_.output, SyntaxScreen());
  EXPECT_EQ(CurrentTextColor(), 5);
}

// On a terminal the colours show as escape sequences. The sequence of each colour is taken from
// the console itself, so this checks which colour is set before which line.
class TerminalScreenTest : public ScreenTest {
 protected:
  void SetUp() override {
    ScreenTest::SetUp();
    env_.environment["NO_COLOR"] = "";
    ConsoleStart(ConsoleKind::kTerminal);
  }
  std::string ColorSequence(uint8_t color) {
    TextColor(color);
    WriteLn("x");  // a colour reaches the terminal with the first text written in it
    // Dropping the "x" and the line end leaves just the colour's sequence. This needs an empty
    // output on entry, which is why the output is cleared before returning.
    std::string sequence = env_.output.substr(0, env_.output.size() - 2);
    env_.output.clear();
    return sequence;
  }
};

TEST_F(TerminalScreenTest, BannerSetsEachLinesColourFirst) {
  // Cyan is asked for last, so colour 11 is current when the banner starts and its yellow title is
  // a real change.
  std::string yellow = ColorSequence(14), magenta = ColorSequence(13), cyan = ColorSequence(11);
  // Without these checks, a console that wrote no sequences would let the comparison below pass
  // without testing any colour.
  ASSERT_FALSE(yellow.empty());
  ASSERT_NE(yellow, magenta);
  ShowBanner();
  std::string credits = kCredits;
  // Index of the second credit line's first character: the first line is expected in magenta, the
  // second in cyan.
  size_t second = credits.find('\n') + 1;
  EXPECT_EQ(env_.output, yellow + kTitle + magenta + credits.substr(0, second) + cyan +
                             credits.substr(second) + "\n\n");
}

TEST_F(TerminalScreenTest, SyntaxScreenWritesNoEscapeSequences) {
  EXPECT_THROW(ShowSyntax(0), HaltRequest);
  EXPECT_EQ(env_.output, SyntaxScreen());  // no colour set, no screen cleared
}

TEST_F(ScreenTest, ResetFrontendForgetsTheState) {
  NormalColor = 12;
  ResetFrontend();
  EXPECT_EQ(NormalColor, 0);
}

}  // namespace
}  // namespace tambix
