// Both console backends, seen through the captured standard output of the double.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "console/console.h"
#include "port/env.h"
#include "program/runtime.h"
#include "support/fake_env.h"
#include "support/halt_code.h"
#include "support/terminal_screen.h"
#include "text/text.h"

namespace tambix {
namespace {

using testing::HaltCode;

class ConsoleTest : public ::testing::Test {
 protected:
  ConsoleTest() {
    ResetConsole();
    ResetRuntime();  // the break's stop
  }
  ~ConsoleTest() override { ResetConsole(); }
  testing::FakeEnv env_;
};

// A number written at the end of the line is formatted only when needed; the cursor still moves
// by its digits at once, at every power of ten and at both ends of the range.
TEST_F(ConsoleTest, TheCursorMovesByTheDigitsOfANumberNotYetFormatted) {
  for (int64_t number : {int64_t(0), int64_t(-1), int64_t(9), int64_t(10), int64_t(99),
                         int64_t(100), int64_t(-999), int64_t(1000), int64_t(999999999),
                         int64_t(1000000000), INT64_MAX, INT64_MIN, INT64_MIN + 1}) {
    ResetConsole();
    WriteNumber(number);
    EXPECT_EQ(WhereX(), 1 + int(std::to_string(number).size())) << number;
    Write("|");
    WriteLn();
    EXPECT_EQ(env_.output, std::to_string(number) + "|\n") << number;
    env_.output.clear();
  }
}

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

// A number at the end of a plain line is kept unformatted until the line needs it: every way
// the line can go on must still give the bytes the number's digits give.
TEST_F(ConsoleTest, PlainNumbersGiveTheirDigitsHoweverTheLineGoesOn) {
  struct Case {
    const char* what;
    void (*after)();  // runs after Write("n=") and WriteNumber(-12345), at column 9
    const char* output;
    int x;
  } cases[] = {
      {"line end", [] { WriteLn(); }, "n=-12345\n", 1},
      {"more text", [] { Write("!"); }, "n=-12345!\n", 10},
      {"another number", [] { WriteNumber(0); }, "n=-123450\n", 10},
      {"cleared where it begins",
       [] {
         GotoXY(3, 1);
         ClrEol();
       },
       "n=\n", 3},
      {"cleared from within",
       [] {
         GotoXY(6, 1);
         ClrEol();
       },
       "n=-12\n", 6},
      {"cleared after it", [] { ClrEol(); }, "n=-12345\n", 9},
      {"overwritten in place",
       [] {
         GotoXY(4, 1);
         WriteNumber(9);
       },
       "n=-92345\n", 5},
      {"rewritten in place",
       [] {
         GotoXY(3, 1);
         ClrEol();
         WriteNumber(7);
       },
       "n=7\n", 4},
      {"another row",
       [] {
         GotoXY(2, 3);
         Write("x");
       },
       "n=-12345\n x\n", 3},
      {"screen cleared", [] { ClrScr(); }, "n=-12345\n", 1},
      {"largest",
       [] {
         GotoXY(3, 1);
         ClrEol();
         WriteNumber(INT64_MIN);
       },
       "n=-9223372036854775808\n", 23},
  };
  for (const Case& c : cases) {
    ResetConsole();
    env_.output.clear();
    Write("n=");
    WriteNumber(-12345);
    EXPECT_EQ(WhereX(), 9) << c.what;
    c.after();
    EXPECT_EQ(WhereX(), c.x) << c.what;
    ConsoleFinish();
    EXPECT_EQ(env_.output, c.output) << c.what;
  }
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
  Write("Z\r");  // a control byte is data: shown as \x0D, never a carriage return
  EXPECT_EQ(WhereX(), 7);
  ConsoleFinish();
  EXPECT_EQ(env_.output, "one\naZ\\x0D\n");
  EXPECT_EQ(CurrentTextColor(), 14);
}

// Names from the host's files reach the screen as data: a name holding an escape sequence, a
// bell, a line end or a C1 control (9B, or U+009B as C2 9B, which begin a control sequence on
// 8-bit and UTF-8 terminals) neither moves the cursor nor clears anything, on a terminal or in
// a file, on the screen and on standard error. Letters pass in the locale's character set.
TEST_F(ConsoleTest, ControlBytesInTextAreShownAsData) {
  const std::string name =
      "MAIL\x1b[2J\x1b]0;x\a\nDIR\x7f\x81\xe9\x9b"
      "2J\xc2\x9b"
      "2J\xc3\xbc";
  const struct {
    const char* locale;
    std::string shown;
  } locales[] = {
      {"C", "MAIL\\x1B[2J\\x1B]0;x\\x07\\x0ADIR\\x7F\\x81\xe9\\x9B2J\xc2\\x9B2J\xc3\xbc"},
      {"C.UTF-8", "MAIL\\x1B[2J\\x1B]0;x\\x07\\x0ADIR\\x7F\\x81\\xE9\\x9B2J\\xC2\\x9B2J\xc3\xbc"},
  };
  const char* const saved = std::getenv("LC_ALL");
  const std::string outer = saved != nullptr ? saved : "";
  for (const auto& [locale, shown] : locales) {
    setenv("LC_ALL", locale, 1);
    for (const bool terminal : {false, true}) {
      SCOPED_TRACE(std::string(locale) + (terminal ? ", terminal" : ", plain"));
      ResetConsole();
      env_.output.clear();
      env_.errors.clear();
      env_.terminal = terminal;
      env_.environment["TERM"] = "xterm";
      env_.environment["NO_COLOR"] = "1";
      StartConsole();  // takes the locale's character set
      Write("at ");
      Write(name);
      EXPECT_EQ(WhereX(), int(4 + shown.size()));  // columns from 1
      WriteLn(name);
      ConsoleFinish();
      EXPECT_EQ(env_.output, "at " + shown + shown + "\n");
      Diagnose("cannot open: " + name);
      EXPECT_EQ(env_.errors, "tambix: cannot open: " + shown + "\n");
    }
  }
  if (saved != nullptr) {
    setenv("LC_ALL", outer.c_str(), 1);
  } else {
    unsetenv("LC_ALL");
  }
  UseShownCharset(ShownCharset::kBytes);
}

// What a terminal of this width shows for the console's bytes (its line discipline turns each
// line end into a carriage return and a line feed).
std::vector<std::string> Shown(const std::string& bytes, int columns = 80) {
  testing::Screen screen(columns, 25);
  for (char c : bytes) screen.Feed(c == '\n' ? std::string_view("\r\n") : std::string_view(&c, 1));
  return screen.Rows();
}

TEST_F(ConsoleTest, TerminalWritesALineAsItStandsAtLineEnds) {
  env_.terminal = true;
  env_.environment["TERM"] = "xterm";
  env_.environment["NO_COLOR"] = "";  // set but empty: colours stay
  StartConsole();
  ClrScr();
  TextColor(4);
  Write("red ");
  EXPECT_EQ(env_.output, "\x1b[H\x1b[2J");  // the line waits for its end (or a tenth of a second)
  TextColor(14);
  Write("12345");
  GotoXY(5, 1);
  TextColor(0x8B);  // above 15: light cyan, blinking
  WriteNumber(7);
  ClrEol();
  WriteLn();
  GotoXY(3, 4);  // another row: a new line, as in plain output
  TextColor(1);
  Write("x");
  GotoXY(1, 2);
  ConsoleFinish();
  // The overwritten 12345 never reaches the terminal; the colours come back to its own.
  EXPECT_EQ(env_.output,
            "\x1b[H\x1b[2J\x1b[25;31mred \x1b[5;96m7\n"
            "\x1b[25;34m  x\n\x1b[0m");
  EXPECT_EQ(Shown(env_.output), (std::vector<std::string>{"red 7", "  x"}));
}

// While a line is rewritten in place it is drawn again whole at most ten times a second: a
// carriage return, an erase, the line.
TEST_F(ConsoleTest, TerminalRedrawsTheLineAtMostTenTimesASecond) {
  env_.terminal = true;
  env_.environment["TERM"] = "xterm";
  StartConsole();
  Write("number ");
  const int x = WhereX();
  for (int number : {1, 2}) {
    GotoXY(x, 1);
    ClrEol();
    WriteNumber(number);
  }
  EXPECT_EQ(env_.output, "");  // 1 and 2 never reach the terminal
  std::string expected;
  for (auto [number, shown] : {std::pair{13, "number 13"}, {9, "\r\x1b[Knumber 9"}}) {
    usleep(150 * 1000);  // longer than the console keeps a changed line to itself
    GotoXY(x, 1);
    ClrEol();
    WriteNumber(number);
    expected += shown;
    EXPECT_EQ(env_.output, expected);
  }
  EXPECT_EQ(WhereX(), 9);
  FlushConsole();  // unchanged since it was shown: nothing more
  WriteLn();
  EXPECT_EQ(env_.output, expected + "\n");
  EXPECT_EQ(Shown(env_.output), std::vector<std::string>{"number 9"});
}

// A line that wraps is drawn again from the row it begins on, counted with the terminal's
// width; after a resize with the new width, as a terminal that rewraps its rows has it.
TEST_F(ConsoleTest, TerminalRowsFollowItsWidthAndAResize) {
  ResetConsole();
  testing::FakeEnv env;
  env.terminal = true;
  env.columns = 10;
  env.environment["TERM"] = "xterm";
  env.environment["NO_COLOR"] = "1";
  StartConsole();
  Write("abcdefgh");  // the number starts in the last two columns of the first row
  const int x = WhereX();
  struct Step {
    int number;
    const char* frame;
    std::vector<std::string> rows;
  } steps[] = {
      {1234, "abcdefgh1234", {"abcdefgh12", "34"}},
      // Up from the second row; the line now fills the first row exactly.
      {56, "\x1b[1A\r\x1b[Jabcdefgh56", {"abcdefgh56"}},
      // The cursor waits in the first row's last column: no row to go up.
      {789, "\r\x1b[Kabcdefgh789", {"abcdefgh78", "9"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.number);
    const size_t before = env.output.size();
    GotoXY(x, 1);
    ClrEol();
    WriteNumber(step.number);
    FlushConsole();
    EXPECT_EQ(env.output.substr(before), step.frame);
    EXPECT_EQ(Shown(env.output, 10), step.rows);
  }
  EXPECT_EQ(WhereX(), 12);
  // The window shrinks to four columns and the terminal rewraps the line: up two rows.
  env.columns = 4;
  raise(SIGWINCH);
  const size_t before = env.output.size();
  GotoXY(x, 1);
  ClrEol();
  WriteNumber(9);
  WriteLn();
  ConsoleFinish();
  EXPECT_EQ(env.output.substr(before), "\x1b[2A\r\x1b[Jabcdefgh9\n");
  EXPECT_EQ(Shown("abcdefgh789" + env.output.substr(before), 4),
            (std::vector<std::string>{"abcd", "efgh", "9"}));
}

// The rows a line wrapped to are counted in columns: a UTF-8 letter of two bytes takes one.
TEST_F(ConsoleTest, TerminalCountsColumnsNotBytes) {
  env_.terminal = true;
  env_.columns = 10;
  env_.environment["TERM"] = "xterm";
  env_.environment["NO_COLOR"] = "1";
  StartConsole();
  Write("abcdefghi\xc3\xa9");  // ten columns in eleven bytes: the first row, full
  FlushConsole();
  Write("!");
  FlushConsole();
  EXPECT_EQ(env_.output, "abcdefghi\xc3\xa9\r\x1b[Kabcdefghi\xc3\xa9!");
  Write("?");
  FlushConsole();  // eleven columns: now one row up
  EXPECT_THAT(env_.output, ::testing::EndsWith("!\x1b[1A\r\x1b[Jabcdefghi\xc3\xa9!?"));
}

TEST_F(ConsoleTest, NoColorDropsColoursButKeepsCursorControl) {
  env_.terminal = true;
  env_.environment["TERM"] = "xterm";
  // A string, not the literal: GCC 12 at -O3 warns falsely (-Wrestrict) on assigning a literal
  // to the fresh map entry here.
  env_.environment["NO_COLOR"] = std::string("1");
  StartConsole();
  TextColor(4);
  Write("abc");
  FlushConsole();
  GotoXY(2, 1);
  ClrEol();
  WriteLn();
  ConsoleFinish();
  EXPECT_EQ(env_.output, "abc\r\x1b[Ka\n");
  EXPECT_EQ(Shown(env_.output), std::vector<std::string>{"a"});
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
    StartConsole();
    ClrScr();
    ConsoleFinish();
    EXPECT_EQ(env_.output, c.terminal ? "\x1b[H\x1b[2J" : "") << c.term << " tty " << c.tty;
  }
}

// A break is acted on at the next operation, once. Only the interrupt key typed at the terminal
// shows "^C"; a signal from another program ends the unfinished line and writes nothing else.
TEST_F(ConsoleTest, BreakIsActedOnAtTheNextOperation) {
  struct Case {
    bool typed;
    const char* output;
  } cases[] = {{true, "Protecting ^C\n"}, {false, "Protecting \n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed ? "typed" : "signal");
    ResetConsole();
    env_.output.clear();
    Write("Protecting ");
    RequestBreak(c.typed);
    EXPECT_TRUE(BreakPending());
    ASSERT_EQ(HaltCode([] { WriteNumber(12); }), 255);
    EXPECT_FALSE(BreakPending());
    EXPECT_EQ(env_.output, c.output);
    WriteLn("after");  // acted on once
    EXPECT_EQ(env_.output, std::string(c.output) + "after\n");
    // A second break (during the exit procedures) ends them too, and shows nothing more.
    RequestBreak(true);
    EXPECT_THROW(WriteLn("never"), HaltRequest);
    EXPECT_EQ(env_.output, std::string(c.output) + "after\n");
  }
}

// A break that comes while the walk shows its next number in place of the last one is acted on
// by whichever of the three operations comes first, and "^C" stands where the cursor is then:
// after the number, over its first two digits once the cursor is back, or alone once the rest
// of the line is cleared. The next number is never shown.
TEST_F(ConsoleTest, BreakDuringTheRewriteOfANumberStandsWhereTheCursorIs) {
  const char* const shown[] = {"number 33126^C\n", "number ^C126\n", "number ^C\n"};
  for (int acted_at = 0; acted_at < 3; ++acted_at) {
    SCOPED_TRACE(shown[acted_at]);
    ResetConsole();
    env_.output.clear();
    Write("number ");
    const int column = WhereX();
    const int row = WhereY();
    WriteNumber(33126);
    ASSERT_EQ(HaltCode([&] {
                if (acted_at == 0) RequestBreak(true);
                GotoXY(column, row);
                if (acted_at == 1) RequestBreak(true);
                ClrEol();
                if (acted_at == 2) RequestBreak(true);
                WriteNumber(190705);
              }),
              255);
    EXPECT_EQ(env_.output, shown[acted_at]);
  }
}

// Ctrl-C typed at a terminal: its echo "^C" stands after the line as the terminal showed it,
// here wrapping onto a new row. The line, "^C" added, is drawn again from its first row.
TEST_F(ConsoleTest, TerminalDrawsTheLineOverTheEchoOfCtrlC) {
  env_.terminal = true;
  env_.columns = 10;
  env_.environment["TERM"] = "xterm";
  StartConsole();
  Write("abcdefgh");
  WriteNumber(12);
  FlushConsole();
  const std::string shown = env_.output;  // the first row full, the cursor waiting in it
  env_.output.clear();
  RequestBreak(true);
  EXPECT_EQ(HaltCode([] { ClrEol(); }), 255);
  EXPECT_EQ(env_.output, "\x1b[1A\r\x1b[Jabcdefgh12^C\n");
  EXPECT_EQ(Shown(shown + "^C" + env_.output, 10), (std::vector<std::string>{"abcdefgh12", "^C"}));
}

// Under the lock the output takes only what it takes at once; what it does not take waits, in
// order, and the unlock writes it. Plain output stays byte for byte what it is without a lock.
TEST_F(ConsoleTest, UnderTheLockNothingWaitsAndTheUnlockCatchesUp) {
  ScreenUnderLock(true);
  env_.stdout_room = 6;  // a pipe with room for six bytes
  WriteLn("Protecting");
  EXPECT_EQ(env_.output, "Protec");
  env_.stdout_room = 0;  // then a stopped terminal
  Write("Done");
  WriteLn("!");
  EXPECT_EQ(env_.output, "Protec");
  env_.stdout_room = 4;  // room again: the held bytes go first
  WriteLn("x");
  EXPECT_EQ(env_.output, "Protecting");
  env_.stdout_room = 0;
  ScreenUnderLock(false);  // the unlock waits for the output as long as it takes
  EXPECT_EQ(env_.output, "Protecting\nDone!\nx\n");
  WriteLn("after");
  EXPECT_EQ(env_.output, "Protecting\nDone!\nx\nafter\n");
  // Locks of two files: the output may wait only once both are released.
  ScreenUnderLock(true);
  ScreenUnderLock(true);
  WriteLn("two");
  ScreenUnderLock(false);
  EXPECT_EQ(env_.output, "Protecting\nDone!\nx\nafter\n");
  ScreenUnderLock(false);
  EXPECT_EQ(env_.output, "Protecting\nDone!\nx\nafter\ntwo\n");

  // The terminal: a frame the output does not take waits whole; while it waits no further
  // frame joins it, and the unlock shows the line as it stands then, as a run without the
  // lock would have left it.
  std::string unlocked;
  for (bool locked : {false, true}) {
    ResetConsole();
    env_.output.clear();
    env_.terminal = true;
    env_.columns = 40;
    env_.stdout_room.reset();
    ConsoleStart(ConsoleKind::kTerminal);
    TextColor(14);
    WriteLn("Found!");
    if (locked) {
      ScreenUnderLock(true);
      env_.stdout_room = 0;
    }
    Write("Protecting mail at message number ");
    for (int n : {1616, 917, 12}) {
      GotoXY(35, WhereY());
      ClrEol();
      WriteNumber(n);
      FlushConsole();
    }
    WriteLn();
    if (locked) {
      EXPECT_EQ(env_.output, unlocked.substr(0, env_.output.size()));
      EXPECT_LT(env_.output.size(), unlocked.size());
      ScreenUnderLock(false);
    }
    ConsoleFinish();
    if (!locked) {
      unlocked = env_.output;
    } else {
      // The numbers passed while the output took nothing are never shown.
      EXPECT_EQ(env_.output.find("917"), std::string::npos);
      EXPECT_EQ(Shown(env_.output), Shown(unlocked));
      EXPECT_EQ(Shown(env_.output).back(), "Protecting mail at message number 12");
    }
  }
}

}  // namespace
}  // namespace tambix
