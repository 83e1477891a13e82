// The text console: the program's only output. It knows its cursor from what it has written and
// never asks the terminal. Two backends: a terminal (ANSI sequences) and plain output (no
// sequences; the unfinished line is kept in memory so that in-place edits show their last state).
#pragma once

#include <cstdint>
#include <string_view>

namespace tambix {

enum class ConsoleKind { kAuto, kTerminal, kPlain };

// Console start-up: picks the backend (kAuto: terminal when standard output is a terminal and
// TERM is not "dumb"), honours NO_COLOR (no colours, cursor control kept), takes the colour
// found at start-up as current, and routes SIGINT, SIGTERM and SIGHUP to the break request.
void ConsoleStart(ConsoleKind kind = ConsoleKind::kAuto);
// Writes out anything pending; an unfinished plain line is ended with a line end.
void ConsoleFinish();

// Every operation below first acts on a pending break: it writes "^C" and a line end, then calls
// the break stop (SetBreakStop), which ends the program.
void ClrScr();
void TextColor(uint8_t color);  // PC palette foreground; above 15: low four bits, blinking
uint8_t CurrentTextColor();
void Write(std::string_view text);
void WriteNumber(int64_t number);  // decimal, no leading blanks or zeros
void WriteLn(std::string_view text = {});
int WhereX();  // cursor column, from 1
int WhereY();  // cursor row, from 1
void GotoXY(int column, int row);
void ClrEol();

// Writes out terminal output held in the buffer (the plain backend's unfinished line stays).
// Whoever starts a wait calls it first (the timing module's delays and time slices), so that a
// wait never hides what was shown before it.
void FlushConsole();

// Marks a break as pending (async-signal-safe); the next console operation acts on it. typed:
// the interrupt key typed at the terminal (a SIGINT the kernel sent), the only break that shows
// "^C"; a signal another program sent ends the line without it.
void RequestBreak(bool typed = false);
bool BreakPending();
// Acts on a pending break at once, as every operation above does first. A wait calls it at
// each reading of its clock, so that a break ends the wait rather than the wait's end.
void ActOnPendingBreak();
// What ends the run after a break was shown; it does not return. The program's run-time
// installs it (program/runtime.h) and notes the break there, since the console knows nothing
// above it.
using BreakStop = void (*)();
void SetBreakStop(BreakStop stop);

// A host file was locked (true) or unlocked (false); locks of several files count. While any
// is held, no write to standard output waits: a frame the output cannot take at once is kept
// back and written after the last unlock, which brings the screen up to date (waiting as long
// as the output needs).
void ScreenUnderLock(bool locked);

// Tests: forget all console state (back to the plain backend, nothing pending, no break).
void ResetConsole();

}  // namespace tambix
