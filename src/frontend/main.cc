// Program entry: tambix <P|U> <User Name>
#include <string>
#include <vector>

#include "frontend/frontend.h"
#include "port/env.h"
#include "program/runtime.h"

int main(int argc, char** argv) {
  tambix::FillStandardDescriptors();  // first of all: no file may become the screen
  // The arguments are copied inside the run, where running out of memory is run-time error 203.
  return tambix::RunProgram(
      [&] { tambix::TambixMain(std::vector<std::string>(argv + 1, argv + argc)); });
}
