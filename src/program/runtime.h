// Program start (the console) and end: the exit chain, halts with an exit code, run-time errors.
#pragma once

#include <functional>
#include <string>

#include "program/diagnosis.h"

namespace tambix {

// Program start: the console on what standard output is, a terminal when it is one and TERM is
// set and not "dumb" (NO_COLOR drops the colours only), else plain.
void StartConsole();

// The run-time keeps one registered exit procedure. A module that needs one keeps the procedure
// registered before it and registers its own in its place; the procedure, when it runs, first
// re-registers the one it kept. At the end of the program the run-time takes the registered
// procedure, clears the registration and calls it, while one is registered.
using ExitProcedure = void (*)();
ExitProcedure RegisteredExitProc();
void RegisterExitProc(ExitProcedure procedure);

// Thrown by Halt; RunProgram catches it. Code outside the run-time never catches it.
struct HaltRequest {
  int code;
};

// Ends the program with an exit code, from anywhere: the exit procedures run.
[[noreturn]] void Halt(int code);
// A run-time error: prints "Runtime error <code>" with a short description, then ends the
// program with the code as exit code (exit procedures run).
// Notes the run-time error for standard error as it stands ("run-time error 101").
[[noreturn]] void RunError(int code);
// The same, after noting what failed where (the file and the remedy).
[[noreturn]] void RunError(int code, const Failure& failure);

// From now on the run has changed a host file: a break then says that part of the work was
// done and the run is to be repeated; before, that nothing was changed.
void MarkHostChanged();
// The run has taken the host's region lock: a break's line says it was released.
void MarkLockTaken();

// An errno value's words as the lines say them ("no space left on device").
std::string ErrorWords(int error);
// Output a user asked for (the list, the dry run's report, the help) that was not written
// whole: "cannot write <what>: <where>: <reason>; nothing was changed" is noted, the end's line
// about the screen is not said again for it, and the run ends with exit_code.
[[noreturn]] void StopForLostOutput(const std::string& what, const std::string& where,
                                    const std::string& reason, int exit_code);

// Runs body, then the exit procedures (also after a halt, a run-time error or a break inside
// body or inside an exit procedure), ends the console's pending line, says on standard error
// what failed (SayFailures) and whether the screen could not be written, and returns the exit
// code.
// Heap exhaustion (std::bad_alloc) is run-time error 203: a block of heap and the stack kept
// back at the start give the end its memory. A start that cannot keep them back ends at once
// with the same error, before body runs.
int RunProgram(const std::function<void()>& body);

// Tests: forget the registered procedure and the notes, and install the break's stop (as
// RunProgram does).
void ResetRuntime();

}  // namespace tambix
