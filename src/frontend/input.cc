// Input by name, read through the port.
#include "frontend/input.h"

#include <cerrno>
#include <string>

#include "console/console.h"
#include "port/env.h"
#include "program/runtime.h"

namespace tambix {

int ReadNamedInput(const std::string& name, const std::function<void(std::string_view)>& take) {
  const auto piece_taken = [&](std::string_view piece) {
    ActOnPendingBreak();
    take(piece);
  };
  const int error = CurrentEnv().ReadInputOfPath(name, kMaxInputBytes, piece_taken).error;
  ActOnPendingBreak();  // a break during the read (EINTR), or just as it ended
  return error;
}

std::string InputName(const std::string& name) { return name == "-" ? "standard input" : name; }

std::string InputFault(int error) {
  if (error == ENODEV) return "it is a device or a socket, not a file, a FIFO or a pipe";
  if (error == EISDIR) return "it is a folder";
  return ErrorWords(error);
}

}  // namespace tambix
