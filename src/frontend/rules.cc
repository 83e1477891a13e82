// The byte rules of P, U and the restore.
#include "frontend/rules.h"

namespace tambix {
namespace {

Step StepTo(uint8_t byte, uint8_t left) {
  return {left == byte ? Fate::kAlready : Fate::kChanged, left};
}

}  // namespace

Step ProtectStep(uint8_t byte) { return StepTo(byte, ByteAfterProtect(byte)); }

Step UnprotectStep(uint8_t byte) { return StepTo(byte, ByteAfterUnprotect(byte)); }

Step RestoreStep(uint8_t now, uint8_t listed) {
  if (now == listed) return {Fate::kAlready, now};
  if (now == ByteAfterProtect(listed) || now == ByteAfterUnprotect(listed)) {
    return {Fate::kChanged, listed};
  }
  return {Fate::kLeft, now};
}

}  // namespace tambix
