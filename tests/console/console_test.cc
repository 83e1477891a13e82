// Both console backends, seen through the captured standard output of the double.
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
#include "program/runtime.h"
#include "support/fake_env.h"
#include "support/halt_code.h"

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
// bell or a line end neither moves the cursor nor clears anything, on a terminal or in a file.
// Letters above 127 pass as they are.
TEST_F(ConsoleTest, ControlBytesInTextAreShownAsData) {
  const std::string name = "MAIL\x1b[2J\x1b]0;x\a\nDIR\x7f\x81\xe9";
  const std::string shown = "MAIL\\x1B[2J\\x1B]0;x\\x07\\x0ADIR\\x7F\x81\xe9";
  for (const bool terminal : {false, true}) {
    SCOPED_TRACE(terminal ? "terminal" : "plain");
    ResetConsole();
    env_.output.clear();
    env_.terminal = terminal;
    env_.environment["TERM"] = "xterm";
    env_.environment["NO_COLOR"] = "1";
    ConsoleStart();
    Write("at ");
    Write(name);
    EXPECT_EQ(WhereX(), int(4 + shown.size()));  // columns from 1
    WriteLn(name);
    ConsoleFinish();
    EXPECT_EQ(env_.output, "at " + shown + shown + "\n");
  }
  env_.errors.clear();
  Diagnose("cannot open: " + name);
  EXPECT_EQ(env_.errors, "tambix: cannot open: " + shown + "\n");
}

TEST_F(ConsoleTest, TerminalWritesALineAsItStandsAtLineEnds) {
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
  GotoXY(3, 4);  // another line: from column 1, down by lines, then to the column
  TextColor(1);
  Write("x");
  GotoXY(1, 2);
  ConsoleFinish();
  // The overwritten 12345 never reaches the terminal; columns are reached from column 1.
  EXPECT_EQ(env_.output,
            "\x1b[H\x1b[2J\x1b[25;31mred \x1b[5;96m7\n"
            "\r\x1b[2B\r\x1b[2C\x1b[25;34mx\r\x1b[2A\x1b[0m");
}

TEST_F(ConsoleTest, TerminalShowsOnlyWhatChangedWhileALineIsRewritten) {
  env_.terminal = true;
  env_.environment["TERM"] = "xterm";
  ConsoleStart();
  Write("number ");
  const int x = WhereX();
  for (int number : {1, 2}) {
    GotoXY(x, 1);
    ClrEol();
    WriteNumber(number);
  }
  EXPECT_EQ(env_.output, "");  // 1 and 2 never reach the terminal
  std::string expected;
  for (auto [number, shown] : {std::pair{13, "number 13"}, {9, "\r\x1b[7C9\x1b[K"}}) {
    usleep(150 * 1000);  // longer than the console keeps an unfinished line to itself
    GotoXY(x, 1);
    ClrEol();
    WriteNumber(number);
    expected += shown;
    EXPECT_EQ(env_.output, expected);
  }
  EXPECT_EQ(WhereX(), 9);
}

TEST_F(ConsoleTest, TerminalRowsFollowItsWidthAndAResize) {
  ResetConsole();
  testing::FakeEnv env;
  env.terminal = true;
  env.columns = 10;
  env.environment["TERM"] = "xterm";
  env.environment["NO_COLOR"] = "1";
  ConsoleStart();
  Write("abcdefgh");  // the number starts in the last two columns of the first row
  const int x = WhereX();
  WriteNumber(1234);
  FlushConsole();
  EXPECT_EQ(env.output, "abcdefgh1234");
  GotoXY(x, 1);
  ClrEol();
  WriteNumber(56);
  // Up to the first row, then the column; the row is full, so the erase of the wrapped rest
  // starts on the next row.
  FlushConsole();
  EXPECT_EQ(env.output, "abcdefgh1234\x1b[1A\r\x1b[8C56\n\r\x1b[K");
  EXPECT_EQ(WhereX(), 11);
  GotoXY(x, 1);
  ClrEol();
  WriteNumber(789);  // from the second row back to the first, on into the second
  FlushConsole();
  EXPECT_EQ(env.output, "abcdefgh1234\x1b[1A\r\x1b[8C56\n\r\x1b[K\x1b[1A\r\x1b[8C789");
  env.output.clear();
  env.columns = 4;  // the window shrinks: the line is written again whole from its first row
  raise(SIGWINCH);
  GotoXY(x, 1);
  ClrEol();
  WriteNumber(9);
  FlushConsole();
  EXPECT_EQ(env.output, "\x1b[2A\rabcdefgh9\x1b[K");
  WriteLn();
  ConsoleFinish();
  EXPECT_EQ(env.output, "\x1b[2A\rabcdefgh9\x1b[K\n");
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
  FlushConsole();
  GotoXY(2, 1);
  ClrEol();
  WriteLn();
  ConsoleFinish();
  EXPECT_EQ(env_.output, "abc\r\x1b[1C\x1b[K\n");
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

// The lines a wide terminal shows for the console's bytes: text, "\r", "\n", "ESC[nC" and
// "ESC[K"; colours and other sequences change no text.
std::vector<std::string> Shown(const std::string& bytes) {
  std::vector<std::string> lines(1);
  size_t x = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    std::string& line = lines.back();
    if (c == '\r') {
      x = 0;
    } else if (c == '\n') {
      lines.emplace_back();
      x = 0;
    } else if (c == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
      size_t end = i + 2;
      while (end < bytes.size() && (bytes[end] < 0x40 || bytes[end] > 0x7e)) ++end;
      const std::string params = bytes.substr(i + 2, end - i - 2);
      if (end < bytes.size() && bytes[end] == 'C')
        x += size_t(std::max(1, std::atoi(params.c_str())));
      if (end < bytes.size() && bytes[end] == 'K' && line.size() > x) line.resize(x);
      i = end;
    } else {
      if (line.size() <= x) line.resize(x + 1, ' ');
      line[x++] = c;
    }
  }
  if (lines.back().empty()) lines.pop_back();
  return lines;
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
