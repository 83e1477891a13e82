// Runs code that is expected to end the program (a halt or a run-time error) inside a test.
#pragma once

#include "program/runtime.h"

namespace tambix::testing {

// Runs body; returns the exit code it ended the program with, or -1 if it returned.
template <typename Body>
int HaltCode(Body body) {
  try {
    body();
  } catch (const HaltRequest& halt) {
    return halt.code;
  }
  return -1;
}

}  // namespace tambix::testing
