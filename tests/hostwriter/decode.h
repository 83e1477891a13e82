// Plain byte reads for the writer's tests: they decode what the writer wrote without its help.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/host_writer.h"

namespace tambix::testing {

// The little-endian number of width bytes at offset at.
inline uint32_t Le(const Bytes& b, size_t at, int width) {
  uint32_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = value << 8 | b.at(at + size_t(i));
  return value;
}
inline int32_t Le32(const Bytes& b, size_t at) { return int32_t(Le(b, at, 4)); }

// The host's order of names: unsigned bytes, the shorter first on an equal prefix.
inline bool NameLess(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return uint8_t(x) < uint8_t(y); });
}

// A tree file as its bytes say.
struct TreeFile {
  const Bytes& bytes;
  size_t record_size() const { return Le(bytes, 2, 2); }
  size_t data_offset() const { return Le(bytes, 4, 4); }
  int32_t root() const { return Le32(bytes, 12); }
  int32_t count() const { return Le32(bytes, 20); }
  size_t records() const { return (bytes.size() - data_offset()) / record_size(); }
  size_t at(int32_t n) const { return data_offset() + size_t(n - 1) * record_size(); }
  int32_t left(int32_t n) const { return Le32(bytes, at(n) + 1); }
  int32_t right(int32_t n) const { return Le32(bytes, at(n) + 5); }
  std::string name(int32_t n, size_t field = 17) const {
    size_t p = at(n) + field;
    return std::string(bytes.begin() + p + 1, bytes.begin() + p + 1 + bytes[p]);
  }
  // In-order walk without recursion; stops (and fails the test) on a loop.
  std::vector<int32_t> InOrder() const {
    std::vector<int32_t> order, stack;
    for (int32_t n = root(); n != 0 || !stack.empty();) {
      if (order.size() + stack.size() > records()) {
        ADD_FAILURE() << "the walk visits more records than the file holds";
        return order;
      }
      if (n != 0) {
        stack.push_back(n);
        n = left(n);
      } else {
        n = stack.back();
        stack.pop_back();
        order.push_back(n);
        n = right(n);
      }
    }
    return order;
  }
  int Height(int32_t n) const {
    return n == 0 ? 0 : 1 + std::max(Height(left(n)), Height(right(n)));
  }
};

}  // namespace tambix::testing
