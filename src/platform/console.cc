// The text console. The cursor is known only from what was written; the terminal is never
// asked. The terminal backend moves the cursor relative to that known position; the plain
// backend keeps the unfinished line in memory and edits it there.
#include "platform/console.h"

#include <time.h>

#include <csignal>
#include <string>

#include "platform/env.h"
#include "platform/runtime.h"

namespace tambix {
namespace {

constexpr uint8_t kStartColor = 7;  // light grey: shown as the terminal's own colour

struct Console {
  bool terminal = false;
  bool colors = true;
  bool color_changed = false;
  uint8_t color = kStartColor;
  int x = 1, y = 1;
  std::string pending;  // terminal: bytes not yet written; plain: the unfinished line
};

Console console;
volatile std::sig_atomic_t break_requested = 0;

void Emit(std::string_view bytes) { console.pending += bytes; }

int64_t MonotonicMilliseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int64_t last_flush_ms = 0;

void FlushTerminal() {
  last_flush_ms = MonotonicMilliseconds();
  if (console.pending.empty()) return;
  std::string bytes;
  bytes.swap(console.pending);
  CurrentEnv().WriteStdout(bytes);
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
    Emit("\n");
    FlushTerminal();
  } else {
    console.pending += '\n';
    CurrentEnv().WriteStdout(console.pending);
    console.pending.clear();
  }
  console.x = 1;
  ++console.y;
}

// The plain backend: the character at the cursor column of the pending line.
void PlainPut(char c) {
  size_t at = size_t(console.x - 1);
  if (console.pending.size() < at) console.pending.resize(at, ' ');
  if (console.pending.size() == at) {
    console.pending += c;
  } else {
    console.pending[at] = c;
  }
}

void Put(char c) {
  switch (c) {
    case '\n':
      EndLine();
      return;
    case '\r':
      if (console.terminal) Emit("\r");
      console.x = 1;
      return;
    case '\b':
      if (console.x > 1) {
        if (console.terminal) Emit("\b");
        --console.x;
      }
      return;
    case '\a':
      if (console.terminal) Emit("\a");
      return;
    default:
      if (console.terminal) {
        console.pending += c;
      } else {
        PlainPut(c);
      }
      ++console.x;
  }
}

void PutText(std::string_view text) {
  for (char c : text) Put(c);
}

// The PC palette in SGR order: blue, green, cyan, red, magenta, brown and grey swap places.
constexpr int kAnsiOf[8] = {0, 4, 2, 6, 1, 5, 3, 7};

std::string ColorSequence(uint8_t color) {
  int base = (color & 8) ? 90 : 30;
  bool blink = color > 15;
  return "\x1b[" + std::string(blink ? "5" : "25") + ";" +
         std::to_string(base + kAnsiOf[color & 7]) + "m";
}

void Move(int count, char up, char down) {
  if (count == 0) return;
  Emit("\x1b[" + std::to_string(count > 0 ? count : -count) + (count > 0 ? down : up));
}

// Every operation first acts on a pending break.
void CheckBreak() {
  if (!break_requested) return;
  break_requested = 0;
  NoteFailure({.what = "interrupted",
               .reason = "a break (Ctrl-C, SIGINT, SIGTERM or SIGHUP) ended the run",
               .remedy = "what was changed before it was written and every lock released; run "
                         "tambix again to finish"});
  PutText("^C");
  EndLine();
  Halt(255);
}

void OnSignal(int) { RequestBreak(); }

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
  struct sigaction action = {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);  // a closed output must not end the run before its exit procedures
}

void ConsoleFinish() {
  if (console.terminal) {
    if (console.color_changed && console.colors) Emit("\x1b[0m");
    FlushTerminal();
  } else if (!console.pending.empty()) {
    EndLine();
  }
}

void FlushConsole() {
  if (console.terminal) FlushTerminal();
}

void ClrScr() {
  CheckBreak();
  if (console.terminal) {
    Emit("\x1b[H\x1b[2J");
  } else if (!console.pending.empty()) {
    EndLine();  // the text was shown; a plain record keeps it
  }
  console.x = console.y = 1;
}

void TextColor(uint8_t color) {
  CheckBreak();
  console.color = color;
  console.color_changed = true;
  if (console.terminal && console.colors) Emit(ColorSequence(color));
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

void WriteNumber(int64_t number) {
  CheckBreak();
  PutText(std::to_string(number));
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
  if (console.terminal) {
    Move(row - console.y, 'A', 'B');
    Move(column - console.x, 'D', 'C');
  } else if (row != console.y && !console.pending.empty()) {
    EndLine();  // plain output cannot go back to another line: a new one starts there
  }
  console.x = column;
  console.y = row;
}

void ClrEol() {
  CheckBreak();
  if (console.terminal) {
    Emit("\x1b[K");
  } else if (console.pending.size() > size_t(console.x - 1)) {
    console.pending.resize(size_t(console.x - 1));
  }
}

void RequestBreak() { break_requested = 1; }

bool BreakPending() { return break_requested != 0; }

void ResetConsole() {
  console = Console{};
  last_flush_ms = 0;
  break_requested = 0;
}

}  // namespace tambix
