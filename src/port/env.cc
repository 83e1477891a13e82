// The backend in force.
#include "port/env.h"
#include "port/posix_env.h"

#include <string>
#include <utility>

namespace tambix {

// Holds the backend pointer behind CurrentEnv, queues screen output that must not wait, and
// escapes control bytes for display.
Env* internal::current_env = nullptr;

Env& RealEnv() {
  static PosixEnv* real = new PosixEnv();  // never destroyed: exit paths may still use it
  return *real;
}

void InstallEnv(Env* env) { internal::current_env = env != nullptr ? env : &RealEnv(); }

bool Env::WriteScreen(std::string_view bytes, bool may_wait) {
  screen_held_ += bytes;
  if (may_wait && !screen_held_.empty()) WriteStdout(std::exchange(screen_held_, {}));
  // Only the accepted prefix is erased: if 3 of 10 bytes are taken, 7 stay ahead of later text.
  if (!screen_held_.empty()) screen_held_.erase(0, WriteStdoutNow(screen_held_));
  return screen_held_.empty();
}

std::string AsData(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string shown;
  shown.reserve(text.size());
  for (char c : text) {
    if (!IsControlByte(c)) {
      shown.push_back(c);
      continue;
    }
    const auto byte = static_cast<unsigned char>(c);
    // High four bits first, then the low four: byte 127 gives 7 and 15, shown as \x7F.
    shown.append({'\\', 'x', kHex[byte >> 4], kHex[byte & 15]});
  }
  return shown;
}

}  // namespace tambix
