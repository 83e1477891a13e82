// The text console. The cursor is known only from what was written; the terminal is never
// asked where it is. Columns are columns of the line as written, however long. The plain backend
// keeps the unfinished line in memory and edits it there. The terminal backend does the same and
// shows the line on the terminal when output is written out (at a line end, before a wait, ten
// times a second while the line is rewritten in place): only what changed since the terminal saw
// it, reached by a carriage return and a move to the right on the right row, which it knows from
// the terminal's width. Nothing relies on the terminal's cursor column, which a typed key moves.
#include "console/console.h"

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "port/env.h"

namespace tambix {
namespace {

constexpr uint8_t kStartColor = 7;  // light grey: shown as the terminal's own colour
constexpr char kUnknown = '\0';     // a cell whose content the terminal does not show as written
constexpr char kOwnColor = char(0xFF);  // a cell written before any colour was set
constexpr char kSkipped = char(0xFE);   // a cell the cursor moved over: the terminal's stays

struct Console {
  bool terminal = false;
  bool colors = true;
  bool color_changed = false;
  uint8_t color = kStartColor;
  int x = 1, y = 1;
  std::string pending;  // terminal: bytes not yet written; plain: the unfinished line
  // Terminal only. The width (0: unknown, rows never wrap); the unfinished line as written and
  // as the terminal shows it, each with one colour per character; where the terminal's cursor
  // stands (a column of the line, and whether it waits in a row's last column after filling it);
  // the colour the terminal writes in (-1: not set yet).
  int width = 0;
  std::string line, line_colors;
  std::string shown, shown_colors;
  int shown_x = 1;
  bool shown_wrap = false;
  int shown_color = -1;
  // Plain only: a number written at the end of the line and not formatted yet (a walk rewrites
  // its number in place for every message; only the last one of the line is ever written out).
  bool number_deferred = false;
  int64_t number = 0;
  // Bytes finished for standard output and not written yet: while the header file is locked a
  // frame the output cannot take at once waits here, whole, and goes out after the unlock.
  std::string held;
  int locks = 0;             // host files locked now
  bool break_acted = false;  // a break was shown: a later one ends the run without a word
};

Console console;
volatile std::sig_atomic_t break_requested = 0;
volatile std::sig_atomic_t break_typed = 0;  // the interrupt key: the terminal echoed "^C"
volatile std::sig_atomic_t resized = 0;
BreakStop break_stop = nullptr;

void Emit(std::string_view bytes) { console.pending += bytes; }

// Decimal digits of a number, without leading blanks or zeros, formatted from the end of `end`.
std::string_view FormatNumber(int64_t number, char* end) {
  char* first = end;
  uint64_t rest = number < 0 ? 0 - uint64_t(number) : uint64_t(number);
  do {
    *--first = char('0' + rest % 10);
    rest /= 10;
  } while (rest != 0);
  if (number < 0) *--first = '-';
  return {first, size_t(end - first)};
}

int NumberLength(int64_t number) {
  uint64_t rest = number < 0 ? 0 - uint64_t(number) : uint64_t(number);
  int length = number < 0 ? 2 : 1;
  for (uint64_t power = 10; rest >= power && length < 20; power *= 10) ++length;
  return length;
}

// Plain: the deferred number joins the line.
void TakeDeferredNumber() {
  if (!console.number_deferred) return;
  console.number_deferred = false;
  char digits[24];
  console.pending.append(FormatNumber(console.number, digits + sizeof digits));
}

bool PlainLineEmpty() { return console.pending.empty() && !console.number_deferred; }

void EmitCount(int count, char final) {
  char text[16];
  text[0] = '\x1b';
  text[1] = '[';
  char* end = std::to_chars(text + 2, text + sizeof text - 1, count).ptr;
  *end++ = final;
  Emit(std::string_view(text, size_t(end - text)));
}

int64_t MonotonicMilliseconds() { return CurrentEnv().MonotonicMillis(); }

int64_t last_flush_ms = 0;

// The PC palette in SGR order: blue, green, cyan, red, magenta, brown and grey swap places.
constexpr int kAnsiOf[8] = {0, 4, 2, 6, 1, 5, 3, 7};

std::string ColorSequence(uint8_t color) {
  int base = (color & 8) ? 90 : 30;
  bool blink = color > 15;
  return "\x1b[" + std::string(blink ? "5" : "25") + ";" +
         std::to_string(base + kAnsiOf[color & 7]) + "m";
}

// --- The terminal's rows -------------------------------------------------------------------

int RowOf(int column) { return console.width > 0 ? (column - 1) / console.width : 0; }

// The row of the line, from 0, on which the terminal's cursor stands.
int CursorRow() { return RowOf(console.shown_x - (console.shown_wrap ? 1 : 0)); }

// Takes the terminal's cursor to a column of the line: up or down to the column's row, a
// carriage return, then right.
void MoveTo(int column) {
  const int from = CursorRow();
  const int to = RowOf(column);
  const int at = console.width > 0 ? (column - 1) % console.width + 1 : column;
  if (to < from) EmitCount(from - to, 'A');
  for (int row = from; row < to; ++row) Emit("\n");  // a row below may not exist yet
  Emit("\r");
  if (at > 1) EmitCount(at - 1, 'C');
  console.shown_x = column;
  console.shown_wrap = false;
}

// The terminal's cursor after it wrote `count` characters.
void Advance(int count) {
  console.shown_x += count;
  console.shown_wrap = console.width > 0 && (console.shown_x - 1) % console.width == 0;
}

void SetTerminalColor(char color) {
  if (!console.colors) return;
  if (color == kOwnColor) {
    if (console.shown_color >= 0) Emit("\x1b[0m");
    console.shown_color = -1;
  } else if (console.shown_color != uint8_t(color)) {
    Emit(ColorSequence(uint8_t(color)));
    console.shown_color = uint8_t(color);
  }
}

// The window changed size: rows anew from the new width (the terminal rewrapped the line or
// kept it; either way it is written again whole at the next showing).
void TakeNewWidth() {
  resized = 0;
  console.width = CurrentEnv().TerminalColumns();
  console.shown.assign(console.shown.size(), kUnknown);
  console.shown_wrap = false;
}

// Brings the terminal up to date with the unfinished line: writes what differs from what it
// shows, erases what is left beyond the line's end, and leaves its cursor at the console's.
void ShowLine() {
  if (resized) TakeNewWidth();
  std::string& line = console.line;
  std::string& shown = console.shown;
  size_t from = 0;
  const size_t common = std::min(line.size(), shown.size());
  while (from < common && line[from] == shown[from] &&
         console.line_colors[from] == console.shown_colors[from]) {
    ++from;
  }
  if (from < line.size() || shown.size() > line.size()) {
    if (console.shown_x != int(from) + 1 || console.shown_wrap) MoveTo(int(from) + 1);
    for (size_t at = from; at < line.size();) {
      size_t run = at;
      while (run < line.size() && console.line_colors[run] == console.line_colors[at]) ++run;
      if (console.line_colors[at] == kSkipped) {
        MoveTo(int(run) + 1);
      } else {
        SetTerminalColor(console.line_colors[at]);
        Emit(std::string_view(line).substr(at, run - at));
        Advance(int(run - at));
      }
      at = run;
    }
    if (shown.size() > line.size()) {
      // The rest of the old text, also where it wrapped onto the rows below.
      if (console.shown_wrap) MoveTo(console.shown_x);
      Emit(CursorRow() < RowOf(int(shown.size())) ? "\x1b[J" : "\x1b[K");
    }
    shown = line;
    console.shown_colors = console.line_colors;
  }
  if (console.shown_x != console.x) MoveTo(console.x);
}

void ForgetLine() {
  console.line.clear();
  console.line_colors.clear();
  console.shown.clear();
  console.shown_colors.clear();
  console.shown_x = 1;
  console.shown_wrap = false;
}

// Hands finished bytes to standard output, in order. While the header file is locked no write
// may block: every other node waits for that lock, and a terminal stopped with Ctrl-S or a pipe
// that nobody reads would hold it as long as they like. So under the lock the output takes
// only what it takes at once, and the rest is kept back behind what came before it; the bytes
// that leave are always a whole prefix of the stream, so the frames reach the output complete
// and in order. Outside the lock everything is written, waiting as long as the output needs.
void Send(std::string_view bytes) {
  Env& env = CurrentEnv();
  if (console.locks == 0) {
    if (!console.held.empty()) {
      env.WriteStdout(console.held);
      console.held.clear();
    }
    env.WriteStdout(bytes);
    return;
  }
  console.held.append(bytes);
  console.held.erase(0, env.WriteStdoutNow(console.held));
}

void FlushTerminal() {
  last_flush_ms = MonotonicMilliseconds();
  if (console.locks > 0 && !console.held.empty()) {
    Send({});
    // The output still takes nothing: no new frame joins the queue. The line as it stands
    // when the output takes bytes again is shown from what the terminal will have by then.
    if (!console.held.empty()) return;
  }
  ShowLine();
  if (console.pending.empty()) return;
  std::string bytes;
  bytes.swap(console.pending);
  Send(bytes);
}

// A line that is rewritten in place (the walk's message number) never ends while the work
// goes on: what the terminal has not seen is written out ten times a second.
constexpr int64_t kShowEveryMs = 100;

void ShowProgress() {
  if (console.terminal && MonotonicMilliseconds() - last_flush_ms >= kShowEveryMs) {
    FlushTerminal();
  }
}

void EndLine() {
  if (console.terminal) {
    ShowLine();
    Emit("\n");
    ForgetLine();
    console.x = 1;
    ++console.y;
    FlushTerminal();
    return;
  }
  TakeDeferredNumber();
  console.pending += '\n';
  Send(console.pending);
  console.pending.clear();
  console.x = 1;
  ++console.y;
}

// Text without control characters at the cursor.
void PutPrintable(std::string_view text) {
  if (text.empty()) return;
  TakeDeferredNumber();
  const size_t at = size_t(console.x - 1);
  std::string& line = console.terminal ? console.line : console.pending;
  if (at == line.size()) {
    line.append(text);  // the usual case: the line goes on at its end
  } else {
    if (line.size() < at) line.resize(at, ' ');
    line.replace(at, std::min(text.size(), line.size() - at), text);
  }
  if (console.terminal) {
    const char color = console.color_changed ? char(console.color) : kOwnColor;
    std::string& colors = console.line_colors;
    if (colors.size() < at) colors.resize(at, kSkipped);
    if (at == colors.size()) {
      colors.append(text.size(), color);
    } else {
      colors.resize(line.size(), color);
      colors.replace(at, text.size(), text.size(), color);
    }
  }
  console.x += int(text.size());
}

// Text at the cursor. Every control byte in it is shown as data (AsData): the texts the program
// writes carry names from the host's files, and the console's own line ends come from WriteLn.
void PutText(std::string_view text) {
  while (!text.empty()) {
    size_t run = 0;
    while (run < text.size() && !IsControlByte(text[run])) ++run;
    PutPrintable(text.substr(0, run));
    if (run == text.size()) return;
    PutPrintable(AsData(text.substr(run, 1)));
    text.remove_prefix(run + 1);
  }
}

void Move(int count, char up, char down) {
  if (count == 0) return;
  EmitCount(count > 0 ? count : -count, count > 0 ? down : up);
}

[[noreturn]] void ActOnBreak();

// Every operation first acts on a pending break (and takes a new window size).
inline void CheckBreak() {
  if (resized) [[unlikely]] {
    TakeNewWidth();
  }
  if (break_requested) [[unlikely]] {
    ActOnBreak();
  }
}

// The first break of a run is shown: only the interrupt key typed at the terminal shows "^C"
// (the host's echo of Ctrl-C); a signal sent by a program (kill, a shell that hangs up, a
// service manager) writes nothing on the screen but ends an unfinished line.
void ShowBreak(bool typed) {
  if (!typed) {
    if (console.x > 1 || !PlainLineEmpty()) EndLine();
    return;
  }
  if (console.terminal) {
    // The terminal wrote "^C" at its cursor: those two cells are written again.
    const size_t at = size_t(console.shown_x - 1);
    if (console.shown.size() < at + 2) {
      console.shown.resize(at + 2, kUnknown);
      console.shown_colors.resize(at + 2, kOwnColor);
    }
    console.shown[at] = console.shown[at + 1] = kUnknown;
    Advance(2);
  }
  PutText("^C");
  EndLine();
}

// A break is shown, then the program's run-time stops the run (the stop installed). A later
// break, during the exit procedures, shows nothing.
void ActOnBreak() {
  break_requested = 0;
  const bool typed = break_typed != 0;
  break_typed = 0;
  if (!console.break_acted) ShowBreak(typed);
  console.break_acted = true;
  if (break_stop != nullptr) break_stop();
  std::abort();  // no stop was installed (or it returned): the program cannot go on
}

void OnBreak(bool typed) { RequestBreak(typed); }
void OnResize() { resized = 1; }

bool IsDumb(const std::optional<std::string>& term) {
  return !term || term->empty() || *term == "dumb";
}

}  // namespace

void ConsoleStart(ConsoleKind kind) {
  Env& env = CurrentEnv();
  bool terminal =
      kind == ConsoleKind::kTerminal ||
      (kind == ConsoleKind::kAuto && env.StdoutIsTerminal() && !IsDumb(env.GetEnvironment("TERM")));
  std::optional<std::string> no_color = env.GetEnvironment("NO_COLOR");
  if (console.terminal) FlushTerminal();
  last_flush_ms = MonotonicMilliseconds();
  console.terminal = terminal;
  console.colors = !(no_color && !no_color->empty());
  console.color = kStartColor;
  console.color_changed = false;
  console.width = terminal ? env.TerminalColumns() : 0;
  ForgetLine();
  env.CatchSignals(OnBreak, terminal ? OnResize : nullptr);
}

void ConsoleFinish() {
  console.locks = 0;  // every lock is gone by now: what was kept back goes out
  console.break_acted = false;
  if (console.terminal) {
    ShowLine();
    if (console.shown_color >= 0) Emit("\x1b[0m");
    FlushTerminal();
  } else if (!PlainLineEmpty()) {
    EndLine();
  }
  Send({});
}

void ScreenUnderLock(bool locked) {
  console.locks += locked ? 1 : -1;
  if (console.locks < 0) console.locks = 0;
  if (console.locks > 0) return;
  // The screen brought up to date, waiting as long as the output needs.
  if (console.terminal) {
    FlushTerminal();
  } else {
    Send({});
  }
}

void ActOnPendingBreak() { CheckBreak(); }

void SetBreakStop(BreakStop stop) { break_stop = stop; }

void FlushConsole() {
  if (console.terminal) FlushTerminal();
}

void ClrScr() {
  CheckBreak();
  if (console.terminal) {
    Emit("\x1b[H\x1b[2J");
    ForgetLine();
  } else if (!PlainLineEmpty()) {
    EndLine();  // the text was shown; a plain record keeps it
  }
  console.x = console.y = 1;
}

void TextColor(uint8_t color) {
  CheckBreak();
  console.color = color;
  console.color_changed = true;
}

uint8_t CurrentTextColor() {
  CheckBreak();
  return console.color;
}

void Write(std::string_view text) {
  CheckBreak();
  PutText(text);
  ShowProgress();
}

// Called once for every message a walk passes. In plain output a number at the end of the line
// is kept as a number until the line needs its digits; a walk clears it unformatted when it
// rewrites the number in place. Nothing is allocated.
void WriteNumber(int64_t number) {
  CheckBreak();
  if (!console.terminal && !console.number_deferred &&
      size_t(console.x - 1) == console.pending.size()) {
    console.number_deferred = true;
    console.number = number;
    console.x += NumberLength(number);
    return;
  }
  char digits[24];
  PutPrintable(FormatNumber(number, digits + sizeof digits));
  ShowProgress();
}

void WriteLn(std::string_view text) {
  CheckBreak();
  PutText(text);
  EndLine();
}

int WhereX() {
  CheckBreak();
  return console.x;
}

int WhereY() {
  CheckBreak();
  return console.y;
}

void GotoXY(int column, int row) {
  CheckBreak();
  if (column < 1 || row < 1) return;  // outside the window: the cursor stays
  if (row == console.y) {             // the usual case: a column of this line
    console.x = column;
    return;
  }
  if (console.terminal) {
    // Another line: from the first row of this one, one row per line between them.
    ShowLine();
    MoveTo(1);
    Move(row - console.y, 'A', 'B');
    ForgetLine();
  } else if (!PlainLineEmpty()) {
    EndLine();  // plain output cannot go back to another line: a new one starts there
  }
  console.x = column;
  console.y = row;
}

void ClrEol() {
  CheckBreak();
  if (console.number_deferred) {
    // Cleared from where it begins (the usual rewrite in place), or from within it.
    if (size_t(console.x - 1) <= console.pending.size()) {
      console.number_deferred = false;
    } else {
      TakeDeferredNumber();
    }
  }
  std::string& line = console.terminal ? console.line : console.pending;
  if (line.size() > size_t(console.x - 1)) {
    line.resize(size_t(console.x - 1));
    if (console.terminal) console.line_colors.resize(line.size());
  }
}

void RequestBreak(bool typed) {
  if (typed) break_typed = 1;
  break_requested = 1;
}

bool BreakPending() { return break_requested != 0; }

void ResetConsole() {
  console = Console{};
  last_flush_ms = 0;
  break_requested = 0;
  break_typed = 0;
  resized = 0;
}

}  // namespace tambix
