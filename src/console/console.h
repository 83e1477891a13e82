// The text console, the program's only output: the unfinished line and nothing else, shown on a
// terminal again from its start (ANSI), to plain output at its end.
#pragma once

#include <cstdint>
#include <string_view>

namespace tambix {

// What standard output is, as the program's start-up found it (StartConsole); SIGINT, SIGTERM
// and SIGHUP request a break from now on.
enum class ConsoleKind { kPlain, kTerminal, kNoColor };  // kNoColor: a terminal, no colours
void ConsoleStart(ConsoleKind kind);
void ConsoleFinish();  // ends an unfinished line and writes out everything kept back
// From now on the screen goes to standard error, as plain output: standard output then holds
// only what a user asked for (the list), nothing of the host's screen.
void ConsoleToStandardError();
bool ConsoleOnStandardError();
bool ConsoleOnTerminal();  // the screen is a terminal's: ClrScr clears it

// Each first acts on a pending break (ActOnPendingBreak) and shows control bytes as data
// (AsData). Columns and rows count from 1; rows are the lines written.
void ClrScr();
void TextColor(uint8_t color);  // PC palette foreground; above 15: low four bits, blinking
uint8_t CurrentTextColor();
void Write(std::string_view text);
void WriteNumber(int64_t number);  // decimal, no leading blanks or zeros
void WriteLn(std::string_view text = {});
// Text from the host's files (a member's name): converted for the locale and made data once
// (ShownHostText), then written as it is.
void WriteHostText(std::string_view host_text);
int WhereX();
int WhereY();
void GotoXY(int column, int row);  // another row ends the unfinished line, as in plain output
void ClrEol();
void FlushConsole();  // shows the line on a terminal now: a wait never hides what came before

// Marks a break as pending (async-signal-safe); typed: the interrupt key typed at the terminal
// (a SIGINT the kernel sent), the only break that shows "^C". The first break acted on shows it
// or ends the line; every break then calls the stop the run-time installs, which does not return.
void RequestBreak(bool typed = false);
bool BreakPending();
void ActOnPendingBreak();
void SetBreakStop(void (*stop)());

// A host file was locked (true) or unlocked; locks count. While any is held no write to
// standard output waits (a stopped terminal or an unread pipe would hold up the nodes waiting
// for the lock): what it does not take at once is kept back, whole and in order, and the last
// unlock writes it and shows the line as it stands.
void ScreenUnderLock(bool locked);
void ResetConsole();  // tests: back to the plain backend, no line, no break pending

}  // namespace tambix
