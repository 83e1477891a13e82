// The byte rules: what each mode makes of one message's Protected byte. Every mode's walk, its
// dry run and its undo take them from here.
#pragma once

#include <cstdint>

namespace tambix {

// What a mode's rule makes of one message.
enum class Fate : uint8_t {
  kAlready,  // its byte is already as the mode leaves it
  kChanged,  // it gets another byte
  kLeft,     // the mode leaves it alone although it is not as the mode leaves it (restore)
};
struct Step {
  Fate fate = Fate::kAlready;
  uint8_t byte = 0;  // the byte it gets (kChanged), or keeps
};

// P sets a 0 to 1 and leaves any other byte; U sets every byte to 0.
inline uint8_t ByteAfterProtect(uint8_t byte) { return byte == 0 ? 1 : byte; }
inline uint8_t ByteAfterUnprotect(uint8_t /*byte*/) { return 0; }

// P or U on a message whose byte is `byte`.
Step ProtectStep(uint8_t byte);
Step UnprotectStep(uint8_t byte);
// A restore: a message listed with `listed` and found with `now` gets its listed byte back
// where `now` is what P or U leaves from `listed`; a byte that neither leaves (someone else set
// it) is left.
Step RestoreStep(uint8_t now, uint8_t listed);
// The list and the report: every byte stays.
inline Step KeepStep(uint8_t byte) { return {Fate::kAlready, byte}; }

}  // namespace tambix
