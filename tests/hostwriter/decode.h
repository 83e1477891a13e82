// Plain byte reads for the writer's tests: they decode what the writer wrote without its help.
#pragma once

#include <cstddef>
#include <cstdint>

#include "support/host_writer.h"

namespace tambix::testing {

// The little-endian number of width bytes at offset at.
inline uint32_t Le(const Bytes& b, size_t at, int width) {
  uint32_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = value << 8 | b.at(at + size_t(i));
  return value;
}
inline int32_t Le32(const Bytes& b, size_t at) { return int32_t(Le(b, at, 4)); }

}  // namespace tambix::testing
