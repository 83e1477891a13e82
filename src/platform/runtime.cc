// Program end: the exit chain, halts and run-time errors.
#include "platform/runtime.h"

#include <exception>
#include <new>
#include <string>

#include "platform/console.h"
#include "platform/env.h"

namespace tambix {
namespace {

ExitProcedure registered = nullptr;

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

}  // namespace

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
  int code = 0;
  RunStep(body, &code);
  while (ExitProcedure procedure = registered) {
    registered = nullptr;
    RunStep(procedure, &code);
  }
  ConsoleFinish();
  SayFailures(code);
  SayScreenFailure();
  return code;
}

void ResetRuntime() {
  registered = nullptr;
  ResetFailures();
}

}  // namespace tambix
