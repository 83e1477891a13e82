// The line printer: the unfinished line, each byte with its colour, and nothing else remembered.
#include "console/console.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "port/env.h"
#include "text/host_text.h"
#include "text/text.h"

namespace tambix {
namespace {

constexpr char kOwnColor = char(0xFF);  // the terminal's own colour: none set yet
struct Line {
  std::vector<std::pair<char, char>> cells;  // byte, pen (palette's low four bits, 16 blinking)
  bool dirty = false, deferred = false;  // changed since shown; the number at the end unformatted
  int shown = 0;                         // the columns of it a terminal shows
  int64_t number = 0;
} line;
struct Console {
  bool terminal = false, colors = false, break_acted = false;
  bool to_stderr = false;  // the screen goes to standard error, plain (ConsoleToStandardError)
  uint8_t color = 7;
  char pen = kOwnColor, shown_pen = kOwnColor;
  int x = 1, y = 1, locks = 0;  // x 0: just after the deferred number
  int64_t shown_at_ms = 0;
  std::string held;  // the bytes the output did not take at once under a lock, in order (Send)
} console;
volatile std::sig_atomic_t break_requested = 0;  // a break: 1, typed: 2
void (*break_stop)() = nullptr;

// The screen's writes, in order: to standard output, or to standard error for a screen sent
// there. Under a host lock none waits (a stopped terminal or an unread pipe would hold up the
// nodes waiting for the lock): what the output does not take at once is kept here, whole, ahead
// of later bytes, until a write without a lock sends it with them. Standard error has no write
// that never waits, so under a lock its screen is kept back whole. The console alone keeps these
// bytes; the backend only writes. True once nothing is kept back.
bool Send(std::string_view bytes) {
  Env& env = CurrentEnv();
  console.held += bytes;
  if (console.locks == 0 && !console.held.empty()) {
    const std::string all = std::exchange(console.held, {});
    if (console.to_stderr) {
      env.WriteStderr(all);
    } else {
      env.WriteStdout(all);
    }
  }
  if (!console.to_stderr && !console.held.empty()) {
    console.held.erase(0, env.WriteStdoutNow(console.held));
  }
  return console.held.empty();
}
void TakeNumber() {
  if (!std::exchange(line.deferred, false)) return;
  for (char digit : std::to_string(line.number)) line.cells.push_back({digit, console.pen});
  if (console.x == 0) console.x = int(line.cells.size()) + 1;
}
int X() {  // the cursor's column, counted without formatting a deferred number
  return console.x > 0 ? console.x
                       : int(line.cells.size() + std::to_string(line.number).size()) + 1;
}
bool LineEmpty() { return line.cells.empty() && !line.deferred; }
std::string ColorSequence(char pen) {
  if (pen == kOwnColor) return "\x1b[0m";
  return std::string("\x1b[") + ((pen & 16) ? "5" : "25") + ((pen & 8) ? ";9" : ";3") +
         "04261537"[pen & 7] + "m";  // the PC palette's colours in SGR order
}

// The line drawn again from its start: a move up by the rows it wrapped to at the width the
// terminal has now, a carriage return, an erase, the text. Plain output: the line.
std::string Frame() {
  TakeNumber();
  const int width = line.shown > 0 ? CurrentEnv().TerminalColumns() : 0;
  std::string frame = line.shown > 0 ? "\r\x1b[K" : "";
  if (width > 0 && line.shown > width)
    frame = "\x1b[" + std::to_string((line.shown - 1) / width) + "A\r\x1b[J";
  line.shown = 0;
  for (auto [byte, pen] : line.cells) {
    if (console.colors && pen != console.shown_pen) frame += ColorSequence(console.shown_pen = pen);
    frame += byte;
    line.shown += (uint8_t(byte) & 0xC0) != 0x80;  // UTF-8: a column a letter
  }
  line.dirty = false;
  return frame;
}

// A changed line, now or a tenth of a second after the last time, unless an earlier frame is
// still kept back under the lock (the unlock shows the line then).
void ShowLine(bool now) {
  if (!console.terminal || !line.dirty) return;
  const int64_t ms = CurrentEnv().MonotonicMillis();
  if (!now && ms - console.shown_at_ms < 100) return;
  console.shown_at_ms = ms;
  if (Send({})) Send(Frame());
}
void EndLine() {
  if (console.terminal) console.shown_at_ms = CurrentEnv().MonotonicMillis();
  Send((line.dirty ? Frame() : "") + "\n");
  line = {};
  console.x = 1;
  ++console.y;
}

void PutShown(std::string_view text) {  // at the cursor, over what the line holds there
  if (text.empty()) return;
  TakeNumber();
  size_t at = size_t(console.x - 1);
  line.cells.resize(std::max(at + text.size(), line.cells.size()), {' ', console.pen});
  for (char byte : text) line.cells[at++] = {byte, console.pen};
  console.x += int(text.size());
  line.dirty = true;
}
// Text as data (AsData); the walk's labels and numbers are plain ASCII and go straight in.
void Put(std::string_view text) {
  if (!IsPrintableAscii(text)) return PutShown(AsData(text));
  PutShown(text);
}

// As RequestBreak says; a typed "^C" is drawn over the terminal's own echo of it.
[[noreturn]] void ActOnBreak() {
  const bool typed = std::exchange(break_requested, 0) == 2;
  if (!std::exchange(console.break_acted, true)) {
    if (typed && console.terminal) line.shown += 2;  // the echo
    if (typed) Put("^C");
    if (console.x != 1 || !LineEmpty()) EndLine();
  }
  if (break_stop != nullptr) break_stop();
  std::abort();  // no stop installed, or it returned: the run cannot go on
}
Console& Live() {  // every operation first acts on a pending break
  if (break_requested != 0) ActOnBreak();
  return console;
}

}  // namespace

void RequestBreak(bool typed) { break_requested = typed || break_requested == 2 ? 2 : 1; }
bool BreakPending() { return break_requested != 0; }
void ActOnPendingBreak() { Live(); }
void SetBreakStop(void (*stop)()) { break_stop = stop; }
void FlushConsole() { ShowLine(true); }
uint8_t CurrentTextColor() { return Live().color; }
int WhereX() {
  Live();
  return X();
}
int WhereY() { return Live().y; }

void ConsoleStart(ConsoleKind kind) {
  console.terminal = kind != ConsoleKind::kPlain;
  console.colors = kind == ConsoleKind::kTerminal;
  console.shown_at_ms = CurrentEnv().MonotonicMillis();
  CurrentEnv().CatchSignals(RequestBreak, console.terminal);
}
void ConsoleToStandardError() {
  console.to_stderr = true;
  console.terminal = console.colors = false;
}
bool ConsoleOnStandardError() { return console.to_stderr; }
bool ConsoleOnTerminal() { return console.terminal; }
void ConsoleFinish() {
  console.locks = 0;  // every lock is gone by now: what was kept back goes out
  console.break_acted = false;
  ShowLine(true);
  if (!LineEmpty()) EndLine();
  Send(std::exchange(console.shown_pen, kOwnColor) != kOwnColor ? ColorSequence(kOwnColor) : "");
}
void ScreenUnderLock(bool locked) {
  console.locks = std::max(0, console.locks + (locked ? 1 : -1));
  if (console.locks == 0 && Send({})) ShowLine(true);
}

void ClrScr() {
  if (Live().terminal) Send("\x1b[H\x1b[2J");
  if (!console.terminal && !LineEmpty()) EndLine();  // a plain record keeps the text shown
  line = {};
  console.x = 1;
  console.y = 1;
}
void TextColor(uint8_t color) {
  TakeNumber();  // a number not yet formatted keeps the colour it was written in
  Live().color = color;
  console.pen = char((color & 15) | (color > 15 ? 16 : 0));
}
void Write(std::string_view text) {
  Live();
  Put(text);
  ShowLine(false);
}
void WriteLn(std::string_view text) {
  Write(text);
  EndLine();
}
void WriteHostText(std::string_view host_text) {
  Live();
  PutShown(ShownHostText(host_text));
  ShowLine(false);
}
// Once for every message a walk passes: a number at the line's end waits unformatted.
void WriteNumber(int64_t number) {
  Live();
  if (line.deferred || X() - 1 != int(line.cells.size())) return Write(std::to_string(number));
  line.dirty = line.deferred = true;
  line.number = number;
  console.x = 0;
  ShowLine(false);
}
void GotoXY(int column, int row) {
  Live();
  if (column < 1 || row < 1) return;  // outside the window: the cursor stays
  if (row != console.y && !LineEmpty()) EndLine();
  console.x = column;
  console.y = row;
}
void ClrEol() {
  Live();
  const size_t at = size_t(X() - 1);
  if (at <= line.cells.size()) line.deferred = false;  // the walk's rewrite: no digits needed
  TakeNumber();                                        // cleared from within the number
  if (at < line.cells.size()) line.cells.resize(at);
  line.dirty = true;
}
void ResetConsole() {
  break_requested = 0;
  console = {};
  line = {};
}

}  // namespace tambix
