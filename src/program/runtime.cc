// Program start and end: the console's start-up, the exit chain, halts and run-time errors.
#include "program/runtime.h"

#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <string_view>

#include "console/console.h"
#include "port/env.h"
#include "text/host_text.h"

namespace tambix {
namespace {

ExitProcedure registered = nullptr;
bool host_changed = false;      // the run has changed a host file
bool lock_taken = false;        // the run has taken the host's region lock (a multinode host)
bool output_loss_said = false;  // a lost output was noted with what it was (StopForLostOutput)

constexpr int kHeapOverflow = 203;
constexpr int kUnhandledException = 217;
constexpr std::string_view kHeapOverflowReason = "out of memory (heap overflow)";
constexpr std::string_view kHeapOverflowRemedy =
    "free memory on the machine or raise the process's memory limit, then run again";

// Heap kept back for the end of a run that runs out of memory: the run-time error's lines, the
// exit procedures (the lock's release) and the notes said at the end. Never touched, so it
// costs address space only.
constexpr size_t kHeapKeptForTheEnd = size_t(512) << 10;
char* heap_kept = nullptr;

// The new handler: an allocation that failed gives the block kept back up, then fails as
// std::bad_alloc, which ends the run with run-time error 203. Throwing needs memory of its own
// (the exception object): the block given up provides it.
void OnHeapExhausted() {
  delete[] heap_kept;
  heap_kept = nullptr;
  throw std::bad_alloc();
}

// Before anything else of the run: the stack and the heap its end needs. False when the
// process cannot have them (a memory limit below what the program needs to start).
bool KeepMemoryForTheEnd() {
  if (heap_kept == nullptr && KeepStackForTheEnd()) {
    heap_kept = new (std::nothrow) char[kHeapKeptForTheEnd];
  }
  std::set_new_handler(OnHeapExhausted);
  return heap_kept != nullptr;
}

// The end of a run that could not even start for want of memory: nothing was read or changed.
// The line is written as it stands, since nothing may be allocated for it. Standard output
// gets nothing: no screen was started, and it may be carrying a list or a report.
int EndWithoutMemory() {
  WriteWithoutMemory(2, "tambix: run-time error 203: ");
  WriteWithoutMemory(2, kHeapOverflowReason);
  WriteWithoutMemory(2, "; ");
  WriteWithoutMemory(2, kHeapOverflowRemedy);
  WriteWithoutMemory(2, "\n");
  return kHeapOverflow;
}

// Runs one step of the program; a halt or run-time error inside it gives the new exit code.
void RunStep(const std::function<void()>& step, int* code) {
  try {
    try {
      step();
    } catch (const std::bad_alloc&) {
      RunError(kHeapOverflow, {.what = "run-time error 203",
                               .reason = std::string(kHeapOverflowReason),
                               .remedy = std::string(kHeapOverflowRemedy)});
    } catch (const std::exception&) {  // a fault of the program: it still ends in order
      RunError(kUnhandledException);
    }
  } catch (const HaltRequest& halt) {
    *code = halt.code;
  }
}

// The run-time error line, then the end of the program with the code.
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
               .remedy = host_changed ? std::string("the headers changed so far were written") +
                                            (lock_taken ? " and the lock released" : "") +
                                            "; run tambix again to finish"
                                      : "nothing was changed"});
  Halt(255);
}

// At the end, after the console's finish: one line on standard error when standard output
// refused the screen (a closed pipe, a full disk), with the system's reason. The exit code
// stays.
// Not said when the output that failed was named already, nor when standard output held no
// screen (the screen went to standard error).
void SayScreenFailure() {
  const Status failed = CurrentEnv().StdoutWriteError();
  if (failed.ok() || output_loss_said || ConsoleOnStandardError()) return;
  Diagnose("cannot write the screen: standard output: " + ErrorWords(failed.error));
}

}  // namespace

void StartConsole() {
  Env& env = CurrentEnv();
  // Once for the run: the screen, standard error and the code page's conversions (which the
  // locale's character set decides too) then take text in the same character set.
  UseShownCharset(LocaleIsUtf8(env) ? ShownCharset::kUtf8 : ShownCharset::kBytes);
  const std::string term = env.GetEnvironment("TERM").value_or("");
  if (term.empty() || term == "dumb" || !env.StdoutIsTerminal())
    return ConsoleStart(ConsoleKind::kPlain);
  ConsoleStart(env.GetEnvironment("NO_COLOR").value_or("").empty() ? ConsoleKind::kTerminal
                                                                   : ConsoleKind::kNoColor);
}

void MarkHostChanged() { host_changed = true; }
void MarkLockTaken() { lock_taken = true; }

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
  NoteFailure({.what = "run-time error " + std::to_string(code), .status = DosCode(code)});
  StopForRunError(code);
}

void RunError(int code, const Failure& failure) {
  NoteFailure(failure);
  StopForRunError(code);
}

int RunProgram(const std::function<void()>& body) {
  if (!KeepMemoryForTheEnd()) return EndWithoutMemory();
  SetBreakStop(StopForBreak);
  int code = 0;
  RunStep(body, &code);
  while (ExitProcedure procedure = registered) {
    registered = nullptr;
    RunStep(procedure, &code);
  }
  ConsoleFinish();
  host_changed = false;  // the run is over: the next one starts with nothing done
  lock_taken = false;
  SayFailures(code);
  SayScreenFailure();
  output_loss_said = false;
  return code;
}

void ResetRuntime() {
  registered = nullptr;
  host_changed = false;
  lock_taken = false;
  output_loss_said = false;
  SetBreakStop(StopForBreak);
  ResetFailures();
}

}  // namespace tambix
