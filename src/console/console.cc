// The line printer: the unfinished line, each byte with its colour, and nothing else remembered.
#include "console/console.h"

#include <algorithm>
#include <array>
#include <bit>
#include <csignal>
#include <cstdlib>
#include <string>
#include <utility>

#include "port/env.h"

namespace tambix {
namespace {

constexpr char kOwnColor = char(0xFF);  // the terminal's own colour: none set yet
constexpr auto kPowersOfTen = [] {
  std::array<uint64_t, 20> powers{1};
  for (size_t i = 1; i < powers.size(); ++i) powers[i] = powers[i - 1] * 10;
  return powers;
}();

struct Line {
  std::string text, pens;  // each byte's colour: low four bits of the palette, 16 blinking
  bool dirty = false;      // changed since a terminal was shown it
  int shown = 0;           // the columns of it a terminal shows
  // A number at the end, formatted only when the line needs its digits (see WriteNumber).
  bool deferred = false;
  char number_pen = kOwnColor;
  int64_t number = 0;
} line;
struct Console {
  bool terminal = false, colors = false, break_acted = false;
  uint8_t color = 7;
  char pen = kOwnColor, shown_pen = kOwnColor;
  int x = 1, y = 1, locks = 0;
  int64_t shown_at_ms = 0;
  std::string held;  // bytes standard output did not take at once under the lock
} console;
volatile std::sig_atomic_t break_requested = 0;  // a break: 1, typed: 2
void (*break_stop)() = nullptr;

// Hands bytes on in order; true once none is kept back. Under a host lock no write may wait (a
// stopped terminal or an unread pipe would hold the lock the other nodes wait for): the output
// takes what it takes at once, the rest waits behind it, whole.
bool Send(std::string_view bytes) {
  console.held.append(bytes);
  if (console.locks == 0 && !console.held.empty())
    CurrentEnv().WriteStdout(std::exchange(console.held, {}));
  if (console.locks > 0 && !console.held.empty())
    console.held.erase(0, CurrentEnv().WriteStdoutNow(console.held));
  return console.held.empty();
}

void TakeNumber() {
  if (!std::exchange(line.deferred, false)) return;
  const std::string digits = std::to_string(line.number);
  line.text += digits;
  line.pens.append(digits.size(), line.number_pen);
}
bool LineEmpty() { return line.text.empty() && !line.deferred; }

std::string ColorSequence(char pen) {
  if (pen == kOwnColor) return "\x1b[0m";
  return std::string("\x1b[") + ((pen & 16) ? "5" : "25") + ((pen & 8) ? ";9" : ";3") +
         "04261537"[pen & 7] + "m";  // the PC palette's colours in SGR order
}

// The line drawn again from its start: a move up by the rows it wrapped to at the width the
// terminal has now, a carriage return, an erase, the text. Plain output: the line.
std::string Frame() {
  TakeNumber();
  std::string frame;
  if (line.shown > 0) {
    const int width = CurrentEnv().TerminalColumns();
    const int rows = width > 0 ? (line.shown - 1) / width : 0;
    frame = rows > 0 ? "\x1b[" + std::to_string(rows) + "A\r\x1b[J" : "\r\x1b[K";
  }
  line.shown = 0;
  for (size_t i = 0; i < line.text.size(); ++i) {
    if (console.colors && line.pens[i] != console.shown_pen)
      frame += ColorSequence(console.shown_pen = line.pens[i]);
    frame += line.text[i];
    line.shown += (uint8_t(line.text[i]) & 0xC0) != 0x80;  // UTF-8: a column a letter
  }
  line.dirty = false;
  return frame;
}

// A changed line is shown now or a tenth of a second after the last time, unless an earlier
// frame waits for a locked output (the unlock shows the line then).
void ShowLine(bool now) {
  if (!console.terminal || !line.dirty) return;
  const int64_t ms = CurrentEnv().MonotonicMillis();
  if (!now && ms - console.shown_at_ms < 100) return;
  console.shown_at_ms = ms;
  if (Send({})) Send(Frame());
}

void EndLine() {
  if (console.terminal) console.shown_at_ms = CurrentEnv().MonotonicMillis();
  Send((line.dirty || line.deferred ? Frame() : "") + "\n");
  line = {};
  console.x = 1;
  ++console.y;
}

void Put(std::string_view text) {  // at the cursor, over what the line holds there
  if (text.empty()) return;
  if (std::ranges::any_of(text, IsControlByte)) return Put(AsData(text));
  TakeNumber();
  const size_t at = size_t(console.x - 1);
  line.text.resize(std::max(at, line.text.size()), ' ');
  line.pens.resize(line.text.size(), console.pen);
  const size_t over = std::min(text.size(), line.text.size() - at);
  line.text.replace(at, over, text);
  line.pens.replace(at, over, text.size(), console.pen);
  console.x += int(text.size());
  line.dirty = true;
}

// The first break ends the line; a typed one adds "^C", drawn over the terminal's own echo of
// it after the line. A later one (during the exit procedures) shows nothing. Then the stop.
[[noreturn]] void ActOnBreak() {
  const bool typed = std::exchange(break_requested, 0) == 2;
  if (!std::exchange(console.break_acted, true)) {
    if (typed && console.terminal) line.shown += 2;  // the echo
    if (typed) Put("^C");
    if (console.x > 1 || !LineEmpty()) EndLine();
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
int WhereX() { return Live().x; }
int WhereY() { return Live().y; }

void ConsoleStart(ConsoleKind kind) {
  Env& env = CurrentEnv();
  const std::string term = env.GetEnvironment("TERM").value_or("");
  console.terminal =
      kind == ConsoleKind::kTerminal ||
      (kind == ConsoleKind::kAuto && !term.empty() && term != "dumb" && env.StdoutIsTerminal());
  console.colors = console.terminal && env.GetEnvironment("NO_COLOR").value_or("").empty();
  console.shown_at_ms = env.MonotonicMillis();
  env.CatchSignals(RequestBreak, console.terminal);
}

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
  console.x = console.y = 1;
}

void TextColor(uint8_t color) {
  Live().color = color;
  console.pen = char((color & 15) | (color > 15 ? 16 : 0));
}

void Write(std::string_view text) { Live(), Put(text), ShowLine(false); }
void WriteLn(std::string_view text) { Write(text), EndLine(); }

void WriteNumber(int64_t number) {
  if (size_t(Live().x - 1) != line.text.size() || line.deferred)
    return Write(std::to_string(number));
  // The usual case, once for every message a walk passes: nothing is formatted.
  line.dirty = line.deferred = true;
  line.number_pen = console.pen;
  line.number = number;
  const uint64_t size = number < 0 ? 0 - uint64_t(number) : uint64_t(number);
  const int log10 = (std::bit_width(size | 1) * 1233) >> 12;  // log2 * log10(2), or one less
  console.x += (number < 0) + log10 + ((size | 1) >= kPowersOfTen[log10]);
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
  const size_t at = size_t(Live().x - 1);
  if (at <= line.text.size()) line.deferred = false;  // the walk's rewrite: no digits needed
  TakeNumber();                                       // cleared from within the number
  if (at < line.text.size()) line.text.resize(at), line.pens.resize(at);
  line.dirty = true;
}

void ResetConsole() {
  console = {}, line = {};
  break_requested = 0;
}

}  // namespace tambix
