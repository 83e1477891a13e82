// The text console: the program's only output. It keeps the unfinished line and nothing else;
// a terminal is shown that line again from its start (ANSI sequences), plain output gets it at
// its end. The cursor is known from what was written; the terminal is never asked.
#pragma once

#include <cstdint>
#include <string_view>

namespace tambix {

enum class ConsoleKind { kAuto, kTerminal, kPlain };

// Picks the backend (kAuto: a terminal when standard output is one and TERM is set and not
// "dumb"), honours NO_COLOR (no colours, cursor control kept) and routes SIGINT, SIGTERM and
// SIGHUP to the break request.
void ConsoleStart(ConsoleKind kind = ConsoleKind::kAuto);
// Shows and ends an unfinished line, and writes out everything kept back.
void ConsoleFinish();

// Every operation below first acts on a pending break (see ActOnPendingBreak).
void ClrScr();
void TextColor(uint8_t color);  // PC palette foreground; above 15: low four bits, blinking
uint8_t CurrentTextColor();
void Write(std::string_view text);  // control bytes in it are shown as data (AsData)
void WriteNumber(int64_t number);   // decimal, no leading blanks or zeros
void WriteLn(std::string_view text = {});
int WhereX();  // cursor column of the line, from 1
int WhereY();  // cursor row, from 1 (counted from the lines written)
// A column of this line; another row ends the unfinished line, as plain output must.
void GotoXY(int column, int row);
void ClrEol();

// Shows the unfinished line on a terminal now. Whoever starts a wait calls it first, so that
// a wait never hides what was written before it.
void FlushConsole();

// Marks a break as pending (async-signal-safe). typed: the interrupt key typed at the terminal
// (a SIGINT the kernel sent), the only break that shows "^C".
void RequestBreak(bool typed = false);
bool BreakPending();
// Acts on a pending break: the reason on standard error, the line ended ("^C" first when
// typed), the run ended with 255 (exit procedures run). A wait calls it at each clock reading.
void ActOnPendingBreak();
// The run has changed a host file: a break now says to run again rather than nothing changed.
void MarkHostChanged();

// A host file was locked (true) or unlocked (false); locks of several files count. While any
// is held no write to standard output waits: what the output does not take at once is kept
// back, whole and in order, and the last unlock writes it and shows the line as it stands.
void ScreenUnderLock(bool locked);
// At the end, after ConsoleFinish: one line on standard error when standard output refused
// the screen (a closed pipe, a full disk), with the system's reason. The exit code stays.
void SayScreenFailure();

// Tests: forget all console state (back to the plain backend, nothing pending, no break).
void ResetConsole();

}  // namespace tambix
