// Program entry: tambix <P|U> <User Name>
#include <string>
#include <vector>

#include "frontend/frontend.h"
#include "port/env.h"
#include "program/runtime.h"

int main(int argc, char** argv) {
  tambix::FillStandardDescriptors();  // first of all: no file may become the screen
  std::vector<std::string> arguments(argv + 1, argv + argc);
  return tambix::RunProgram([&] { tambix::TambixMain(arguments); });
}
