// Both console backends, seen through the captured standard output of the double.
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/console.h"
#include "platform/runtime.h"
#include "support/fake_env.h"

namespace tambix {
namespace {

class ConsoleTest : public ::testing::Test {
 protected:
  ConsoleTest() { ResetConsole(); }
  ~ConsoleTest() override { ResetConsole(); }
  testing::FakeEnv env_;
};

TEST_F(ConsoleTest, PlainKeepsTheUnfinishedLineAndEditsItInPlace) {
  Write("Message ");
  int x = WhereX();
  for (int number : {1234, 57, 9}) {  // the walk's numbers, each rewritten in place
    GotoXY(x, WhereY());
    WriteNumber(number);
    ClrEol();
  }
  EXPECT_EQ(env_.output, "");  // nothing leaves before the line ends
  EXPECT_EQ(WhereX(), 10);
  WriteLn();
  EXPECT_EQ(env_.output, "Message 9\n");
  Write("tail");
  ConsoleFinish();
  EXPECT_EQ(env_.output, "Message 9\ntail\n");
}

TEST_F(ConsoleTest, PlainHasNoEscapesAndTracksTheCursor) {
  ClrScr();
  TextColor(14);
  WriteLn("one");
  Write("ab");
  GotoXY(5, WhereY());  // beyond the text: blanks fill the gap
  Write("c");
  EXPECT_EQ(WhereX(), 6);
  EXPECT_EQ(WhereY(), 2);
  GotoXY(2, WhereY());
  ClrEol();
  Write("Z\r");  // a carriage return goes back to column 1 of the same line
  EXPECT_EQ(WhereX(), 1);
  ConsoleFinish();
  EXPECT_EQ(env_.output, "one\naZ\n");
  EXPECT_EQ(CurrentTextColor(), 14);
}

TEST_F(ConsoleTest, TerminalWritesAnsiSequencesAtLineEnds) {
  env_.terminal = true;
  env_.environment["TERM"] = "xterm";
  env_.environment["NO_COLOR"] = "";  // set but empty: colours stay
  ConsoleStart();
  ClrScr();
  TextColor(4);
  Write("red ");
  EXPECT_EQ(env_.output, "");  // buffered until the line ends (or a tenth of a second passes)
  TextColor(14);
  Write("12345");
  GotoXY(5, 1);
  TextColor(0x8B);  // above 15: light cyan, blinking
  WriteNumber(7);
  ClrEol();
  WriteLn();
  GotoXY(3, 4);
  TextColor(1);
  Write("x");
  GotoXY(1, 2);
  ConsoleFinish();
  EXPECT_EQ(env_.output,
            "\x1b[H\x1b[2J\x1b[25;31mred \x1b[25;93m12345\x1b[5D\x1b[5;96m7\x1b[K\n"
            "\x1b[2B\x1b[2C\x1b[25;34mx\x1b[2A\x1b[3D\x1b[0m");
}

TEST_F(ConsoleTest, TerminalShowsALineRewrittenInPlaceWhileItGoesOn) {
  env_.terminal = true;
  env_.environment["TERM"] = "xterm";
  ConsoleStart();
  Write("number ");
  WriteNumber(1);
  EXPECT_EQ(env_.output, "");
  usleep(150 * 1000);  // longer than the console keeps an unfinished line to itself
  GotoXY(8, 1);
  ClrEol();
  WriteNumber(2);
  EXPECT_EQ(env_.output, "number 1\x1b[1D\x1b[K2");
}

TEST_F(ConsoleTest, NoColorDropsColoursButKeepsCursorControl) {
  env_.terminal = true;
  env_.environment["TERM"] = "xterm";
  // A string, not the literal: GCC 12 at -O3 warns falsely (-Wrestrict) on assigning a literal
  // to the fresh map entry here.
  env_.environment["NO_COLOR"] = std::string("1");
  ConsoleStart();
  TextColor(4);
  Write("abc");
  GotoXY(2, 1);
  ClrEol();
  WriteLn();
  ConsoleFinish();
  EXPECT_EQ(env_.output, "abc\x1b[2D\x1b[K\n");
  EXPECT_EQ(CurrentTextColor(), 4);
}

TEST_F(ConsoleTest, BackendChoice) {
  struct Case {
    bool tty;
    const char* term;
    bool terminal;
  } cases[] = {{true, "xterm", true}, {true, "dumb", false}, {false, "xterm", false}};
  for (const Case& c : cases) {
    ResetConsole();
    env_.output.clear();
    env_.terminal = c.tty;
    env_.environment["TERM"] = c.term;
    ConsoleStart();
    ClrScr();
    ConsoleFinish();
    EXPECT_EQ(env_.output, c.terminal ? "\x1b[H\x1b[2J" : "") << c.term << " tty " << c.tty;
  }
}

TEST_F(ConsoleTest, BreakIsActedOnAtTheNextOperation) {
  Write("Protecting ");
  RequestBreak();
  EXPECT_TRUE(BreakPending());
  try {
    WriteNumber(12);
    FAIL() << "no halt";
  } catch (const HaltRequest& halt) {
    EXPECT_EQ(halt.code, 255);
  }
  EXPECT_FALSE(BreakPending());
  EXPECT_EQ(env_.output, "Protecting ^C\n");
  WriteLn("after");  // acted on once
  EXPECT_EQ(env_.output, "Protecting ^C\nafter\n");
}

}  // namespace
}  // namespace tambix
