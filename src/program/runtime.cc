// Program start and end: the console's start-up, the exit chain, halts and run-time errors.
#include "program/runtime.h"

#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "console/console.h"
#include "port/codepage.h"
#include "port/env.h"

namespace tambix {
namespace {

ExitProcedure registered = nullptr;
bool host_changed = false;      // the run has changed a host file
bool output_loss_said = false;  // a lost output was noted with what it was (StopForLostOutput)

constexpr int kHeapOverflow = 203;
constexpr int kUnhandledException = 217;

// Runs one step of the program; a halt or run-time error inside it gives the new exit code.
void RunStep(const std::function<void()>& step, int* code) {
  try {
    try {
      step();
    } catch (const std::bad_alloc&) {
      RunError(kHeapOverflow, {.what = "run-time error 203",
                               .reason = "out of memory (heap overflow)",
                               .remedy = "free memory on the machine or raise the process's "
                                         "memory limit, then run again"});
    } catch (const std::exception&) {  // a fault of the program: it still ends in order
      RunError(kUnhandledException);
    }
  } catch (const HaltRequest& halt) {
    *code = halt.code;
  }
}

// The platform's run-time error line, then the end of the program with the code.
[[noreturn]] void StopForRunError(int code) {
  if (WhereX() > 1) WriteLn();
  std::string line = "Runtime error " + std::to_string(code);
  std::string_view description = DescribeDosCode(DosCode(code));
  if (code > 0 && code <= 0xFFFF && !description.empty()) {
    line += " (";
    line += description;
    line += ")";
  }
  WriteLn(line);
  Halt(code);
}

// A break the console has shown ends the run with exit code 255; the exit procedures then
// write what the run changed and release its lock. A later break, during the exit procedures,
// only ends them: its note is the first one's, said once with it.
void StopForBreak() {
  NoteFailure({.what = "interrupted",
               .reason = "a break (Ctrl-C, SIGINT, SIGTERM or SIGHUP) ended the run",
               .remedy = host_changed ? "the headers changed so far were written and the lock "
                                        "released; run tambix again to finish"
                                      : "nothing was changed"});
  Halt(255);
}

// At the end, after the console's finish: one line on standard error when standard output
// refused the screen (a closed pipe, a full disk), with the system's reason. The exit code
// stays.
// Not said when the output that failed was named already, nor when standard output held no
// screen (the screen went to standard error).
void SayScreenFailure() {
  const int error = CurrentEnv().StdoutWriteError();
  if (error == 0 || output_loss_said || ConsoleOnStandardError()) return;
  Diagnose("cannot write the screen: standard output: " + ErrorWords(error));
}

}  // namespace

void StartConsole() {
  Env& env = CurrentEnv();
  // Once for the run: the screen, standard error and the code page's conversions (which the
  // locale's character set decides too) then take text in the same character set.
  UseShownCharset(LocaleIsUtf8() ? ShownCharset::kUtf8 : ShownCharset::kBytes);
  const std::string term = env.GetEnvironment("TERM").value_or("");
  if (term.empty() || term == "dumb" || !env.StdoutIsTerminal())
    return ConsoleStart(ConsoleKind::kPlain);
  ConsoleStart(env.GetEnvironment("NO_COLOR").value_or("").empty() ? ConsoleKind::kTerminal
                                                                   : ConsoleKind::kNoColor);
}

void MarkHostChanged() { host_changed = true; }

std::string ErrorWords(int error) {
  std::string reason = std::strerror(error);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = char(reason[0] + 32);
  return reason;
}

void StopForLostOutput(const std::string& what, const std::string& where, const std::string& reason,
                       int exit_code) {
  NoteFailure({.what = "cannot write " + what,
               .reason = where + ": " + reason,
               .remedy = host_changed ? "" : "nothing was changed"});
  output_loss_said = true;
  Halt(exit_code);
}

ExitProcedure RegisteredExitProc() { return registered; }

void RegisterExitProc(ExitProcedure procedure) { registered = procedure; }

void Halt(int code) { throw HaltRequest{code}; }

void RunError(int code) {
  NoteFailure({.what = "run-time error " + std::to_string(code), .code = DosCode(code)});
  StopForRunError(code);
}

void RunError(int code, const Failure& failure) {
  NoteFailure(failure);
  StopForRunError(code);
}

int RunProgram(const std::function<void()>& body) {
  SetBreakStop(StopForBreak);
  int code = 0;
  RunStep(body, &code);
  while (ExitProcedure procedure = registered) {
    registered = nullptr;
    RunStep(procedure, &code);
  }
  ConsoleFinish();
  host_changed = false;  // the run is over: the next one starts with nothing done
  SayFailures(code);
  SayScreenFailure();
  output_loss_said = false;
  return code;
}

void ResetRuntime() {
  registered = nullptr;
  host_changed = false;
  output_loss_said = false;
  SetBreakStop(StopForBreak);
  ResetFailures();
}

}  // namespace tambix
