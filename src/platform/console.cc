// The text console on the model of a line printer: it keeps the unfinished line (its text and
// each byte's colour) and nothing else. Plain output writes the line when it ends. A terminal
// is shown the whole line again, at most ten times a second while it changes and at its end:
// a carriage return (after a move up by the rows it wrapped to last time), an erase, the text.
// The terminal's cursor then stands at the end of what it shows, so only the columns it shows
// are remembered; the rows are counted with the width the terminal has at the time.
#include "platform/console.h"

#include <time.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <string>

#include "platform/env.h"
#include "platform/runtime.h"

namespace tambix {
namespace {

constexpr char kOwnColor = char(0xFF);  // the terminal's own colour: no colour set yet
constexpr int64_t kShowEveryMs = 100;

struct Console {
  bool terminal = false, colors = true;
  uint8_t color = 7;     // as set with TextColor
  char pen = kOwnColor;  // the colour new text takes: palette's low four bits, 16 blinking
  int x = 1, y = 1;
  std::string text, pens;  // the unfinished line and the colour of each of its bytes
  // A number at the end of the line, not formatted until the line or a frame needs its digits:
  // a walk rewrites its number in place for every message.
  bool deferred = false;
  int64_t number = 0;
  // Terminal: its width (0: unknown, rows never wrap), the columns of the line it shows, the
  // colour it writes in, whether the line changed since, and when it was last shown.
  int width = 0, shown = 0;
  char shown_pen = kOwnColor;
  bool dirty = false;
  int64_t shown_at_ms = 0;
  std::string held;  // bytes standard output did not take at once while a file was locked
  int locks = 0;
  bool changed = false, break_acted = false;
};

Console console;
volatile std::sig_atomic_t break_requested = 0, break_typed = 0, resized = 0;

// --- The system, where Env has no call for it yet ---------------------------------------------

int64_t MonotonicMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void OnSignal(int signal, siginfo_t* info, void*) {
  if (signal == SIGWINCH) {
    resized = 1;
  } else {
    RequestBreak(signal == SIGINT && info != nullptr && info->si_code == SI_KERNEL);
  }
}

// SIGWINCH has the width asked again; SIGPIPE is ignored, so that a closed output cannot end
// the run before its exit procedures.
void CatchSignals() {
  struct sigaction action = {};
  action.sa_sigaction = OnSignal;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGWINCH}) {
    action.sa_flags = SA_SIGINFO | (signal == SIGWINCH ? SA_RESTART : 0);
    sigaction(signal, &action, nullptr);
  }
  std::signal(SIGPIPE, SIG_IGN);
}

// --- Output ---------------------------------------------------------------------------------

// Hands bytes to standard output in order. While a host file is locked no write may wait:
// every other node waits for that lock, and a terminal stopped with Ctrl-S or a pipe nobody
// reads would hold it as long as they like. So the output takes what it takes at once and the
// rest is kept back behind what came before: the stream stays whole and in order, and no
// frame is cut off. Outside the lock everything is written, waiting as long as it takes.
void Send(std::string_view bytes) {
  console.held.append(bytes);
  if (console.locks > 0) {
    console.held.erase(0, CurrentEnv().WriteStdoutNow(console.held));
  } else if (!console.held.empty()) {
    CurrentEnv().WriteStdout(console.held);
    console.held.clear();
  }
}

int Digits(int64_t number) {  // of the decimal form, sign included
  int length = number < 0 ? 2 : 1;
  for (uint64_t rest = number < 0 ? 0 - uint64_t(number) : uint64_t(number); rest >= 10;
       rest /= 10) {
    ++length;
  }
  return length;
}

void TakeNumber() {  // the deferred number joins the line as digits
  if (!console.deferred) return;
  console.deferred = false;
  const std::string digits = std::to_string(console.number);
  console.text += digits;
  console.pens.append(digits.size(), console.pen);
}

bool LineEmpty() { return console.text.empty() && !console.deferred; }

// Columns a terminal gives the text: a UTF-8 continuation byte shares its letter's column.
int Columns(std::string_view text) {
  return int(
      std::count_if(text.begin(), text.end(), [](char c) { return (uint8_t(c) & 0xC0) != 0x80; }));
}

std::string ColorSequence(char pen) {
  static constexpr char kSgrOf[] = "04261537";  // the PC palette's colours in SGR order
  if (pen == kOwnColor) return "\x1b[0m";
  return std::string("\x1b[") + ((pen & 16) ? "5" : "25") + ((pen & 8) ? ";9" : ";3") +
         kSgrOf[pen & 7] + "m";
}

// The line drawn again from its start, over what the terminal shows of it.
std::string Frame() {
  if (resized) {
    resized = 0;
    console.width = CurrentEnv().TerminalColumns();
  }
  TakeNumber();
  std::string frame;
  if (console.shown > 0) {
    const int rows = console.width > 0 ? (console.shown - 1) / console.width : 0;
    frame = rows > 0 ? "\x1b[" + std::to_string(rows) + "A\r\x1b[J" : "\r\x1b[K";
  }
  const std::string& text = console.text;
  for (size_t at = 0, end = 0; at < text.size(); at = end) {
    for (end = at + 1; end < text.size() && console.pens[end] == console.pens[at];) ++end;
    if (console.colors && console.pens[at] != console.shown_pen) {
      console.shown_pen = console.pens[at];
      frame += ColorSequence(console.shown_pen);
    }
    frame.append(text, at, end - at);
  }
  console.shown = Columns(text);
  console.dirty = false;
  return frame;
}

// A terminal is shown a changed line now, or once a tenth of a second has passed since it
// was last shown; never while an earlier frame still waits for a locked output (the unlock
// shows the line as it stands then).
void ShowLine(bool now) {
  if (!console.terminal || !console.dirty) return;
  const int64_t ms = MonotonicMs();
  if (!now && ms - console.shown_at_ms < kShowEveryMs) return;
  console.shown_at_ms = ms;
  if (console.locks > 0 && !console.held.empty()) {
    Send({});
    if (!console.held.empty()) return;
  }
  Send(Frame());
}

void ForgetLine() {
  console.text.clear();
  console.pens.clear();
  console.deferred = console.dirty = false;
  console.shown = 0;
  console.x = 1;
}

void EndLine() {
  if (console.terminal) {
    Send((console.dirty ? Frame() : std::string()) + "\n");
    console.shown_at_ms = MonotonicMs();
  } else {
    TakeNumber();
    console.text += '\n';
    Send(console.text);
  }
  ForgetLine();
  ++console.y;
}

// Text without control bytes at the cursor, over what the line holds there.
void Put(std::string_view bytes) {
  if (bytes.empty()) return;
  TakeNumber();
  const size_t at = size_t(console.x - 1);
  if (console.text.size() < at) {
    console.text.resize(at, ' ');
    console.pens.resize(at, console.pen);
  }
  const size_t over = std::min(bytes.size(), console.text.size() - at);
  console.text.replace(at, over, bytes);
  console.pens.replace(at, over, bytes.size(), console.pen);
  console.x += int(bytes.size());
  console.dirty = true;
}

void PutText(std::string_view text) {  // control bytes shown as data
  if (std::any_of(text.begin(), text.end(), IsControlByte)) {
    Put(AsData(text));
  } else {
    Put(text);
  }
}

// --- Breaks ---------------------------------------------------------------------------------

// A break ends the run with exit code 255; the exit procedures then write what the run changed
// and release its lock. The first break is said on standard error. Only the interrupt key
// typed at the terminal shows "^C": the terminal echoed it after the line it shows, and the
// line, "^C" added, is drawn again over the echo. A signal another program sent (kill, a shell
// that hangs up) only ends the line. A later break, during the exit procedures, ends them.
[[noreturn]] void ActOnBreak() {
  break_requested = 0;
  const bool typed = break_typed != 0;
  break_typed = 0;
  if (console.break_acted) Halt(255);
  console.break_acted = true;
  NoteFailure({.what = "interrupted",
               .reason = "a break (Ctrl-C, SIGINT, SIGTERM or SIGHUP) ended the run",
               .remedy = console.changed ? "the headers changed so far were written and the lock "
                                           "released; run tambix again to finish"
                                         : "nothing was changed"});
  if (typed) {
    console.shown += 2;  // the echo's two columns
    Put("^C");
  }
  if (console.x > 1 || !LineEmpty()) EndLine();
  Halt(255);
}

inline void CheckBreak() {
  if (break_requested) [[unlikely]] {
    ActOnBreak();
  }
}

}  // namespace

void RequestBreak(bool typed) {
  if (typed) break_typed = 1;
  break_requested = 1;
}
bool BreakPending() { return break_requested != 0; }
void ActOnPendingBreak() { CheckBreak(); }
void MarkHostChanged() { console.changed = true; }

void ConsoleStart(ConsoleKind kind) {
  Env& env = CurrentEnv();
  const std::optional<std::string> term = env.GetEnvironment("TERM");
  const std::optional<std::string> no_color = env.GetEnvironment("NO_COLOR");
  console.terminal =
      kind == ConsoleKind::kTerminal || (kind == ConsoleKind::kAuto && env.StdoutIsTerminal() &&
                                         term && !term->empty() && *term != "dumb");
  console.colors = !no_color || no_color->empty();
  console.color = 7;
  console.pen = kOwnColor;
  console.width = console.terminal ? env.TerminalColumns() : 0;
  console.shown_at_ms = MonotonicMs();
  CatchSignals();
}

void ConsoleFinish() {
  console.locks = 0;  // every lock is gone by now: what was kept back goes out
  console.changed = console.break_acted = false;
  ShowLine(true);
  if (!LineEmpty()) EndLine();
  if (console.shown_pen != kOwnColor) Send(ColorSequence(console.shown_pen = kOwnColor));
  Send({});
}

void SayScreenFailure() {
  const int error = CurrentEnv().StdoutWriteError();
  if (error == 0) return;
  std::string reason = std::strerror(error);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = char(reason[0] + 32);
  Diagnose("cannot write the screen: standard output: " + reason);
}

void ScreenUnderLock(bool locked) {
  console.locks = std::max(0, console.locks + (locked ? 1 : -1));
  if (console.locks > 0) return;
  Send({});
  ShowLine(true);
}

void FlushConsole() { ShowLine(true); }

void ClrScr() {
  CheckBreak();
  if (console.terminal) {
    ForgetLine();
    Send("\x1b[H\x1b[2J");
  } else if (!LineEmpty()) {
    EndLine();  // the text was shown; a plain record keeps it
  }
  console.x = console.y = 1;
}

void TextColor(uint8_t color) {
  CheckBreak();
  TakeNumber();  // the number keeps the colour it was written in
  console.color = color;
  console.pen = char((color & 15) | (color > 15 ? 16 : 0));
}

uint8_t CurrentTextColor() {
  CheckBreak();
  return console.color;
}

void Write(std::string_view text) {
  CheckBreak();
  PutText(text);
  ShowLine(false);
}

void WriteNumber(int64_t number) {
  CheckBreak();
  if (console.deferred || size_t(console.x - 1) != console.text.size()) {
    Put(std::to_string(number));
  } else {  // the usual case, once for every message a walk passes: nothing is formatted
    console.deferred = console.dirty = true;
    console.number = number;
    console.x += Digits(number);
  }
  ShowLine(false);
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
  if (row != console.y && !LineEmpty()) EndLine();
  console.x = column;
  console.y = row;
}

void ClrEol() {
  CheckBreak();
  const size_t at = size_t(console.x - 1);
  if (console.deferred && at <= console.text.size()) {
    console.deferred = false;  // cleared where it begins: the walk's rewrite in place
    console.dirty = true;
  }
  TakeNumber();  // cleared from within it
  if (console.text.size() > at) {
    console.text.resize(at);
    console.pens.resize(at);
    console.dirty = true;
  }
}

void ResetConsole() {
  console = Console{};
  break_requested = 0;
  break_typed = 0;
  resized = 0;
}

}  // namespace tambix
