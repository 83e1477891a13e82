/*
 * Builds the header image that a test expects and describes where the real file departs from it. A
 * test lays SetProtected over a copy of the original bytes and compares that copy with the file
 * through ByteDifferences; ProtectedPrefix instead measures how far a broken-off walk came.
 */
#include "reliability/images.h"

#include <algorithm>
#include <sstream>

namespace tambix::testing {

std::vector<std::string> ByteDifferences(const Bytes& expected, const Bytes& actual,
                                         const HeaderFileOptions& options, size_t limit) {
  std::vector<std::string> out;
  if (expected.size() != actual.size()) {
    out.push_back("size: expected " + std::to_string(expected.size()) + ", found " +
                  std::to_string(actual.size()));
  }
  // Bytes past the shorter image show up in the size line alone, which also counts towards the
  // limit.
  const size_t common = std::min(expected.size(), actual.size());
  for (size_t at = 0; at < common && out.size() < limit; ++at) {
    if (expected[at] == actual[at]) continue;
    std::ostringstream line;
    const int64_t first = HeaderRecordOffset(options, 1);
    if (int64_t(at) >= first) {
      // With message 1 at offset 1000 and records of 200 bytes, offset 1405 is message 3, byte 5.
      line << "message " << (int64_t(at) - first) / options.record_size + 1 << ", byte "
           << (int64_t(at) - first) % options.record_size;
    } else {
      line << "file offset " << at;
    }
    line << ": expected " << int(expected[at]) << ", found " << int(actual[at]);
    out.push_back(line.str());
  }
  return out;
}

void SetProtected(Bytes& header_file, const HeaderFileOptions& options,
                  const std::vector<int32_t>& chain, uint8_t value) {
  for (int32_t n : chain) {
    header_file.at(size_t(HeaderRecordOffset(options, n)) + header_offset::kProtected) = value;
  }
}

long ProtectedPrefix(const Bytes& header_file, const HeaderFileOptions& options,
                     const std::vector<int32_t>& chain) {
  size_t prefix = 0;
  while (prefix < chain.size() && ProtectedByte(header_file, options, chain[prefix]) != 0) {
    ++prefix;
  }
  // Flags 1, 1, 0, 0 give 2; flags 1, 0, 1 stop the prefix at 1, then meet a later flag and give
  // -1.
  for (size_t i = prefix; i < chain.size(); ++i) {
    if (ProtectedByte(header_file, options, chain[i]) != 0) return -1;
  }
  return long(prefix);
}

std::vector<int32_t> ShuffledChain(std::vector<int32_t> messages, uint32_t seed) {
  // A small fixed generator (not std::shuffle, whose order differs between libraries).
  uint32_t state = seed * 2654435761u + 1;
  for (size_t i = messages.size(); i > 1; --i) {
    state = state * 1664525u + 1013904223u;
    // The low bits of such a generator repeat after few steps, so the shift drops them before the
    // remainder picks a place.
    std::swap(messages[i - 1], messages[(state >> 8) % i]);
  }
  return messages;
}

}  // namespace tambix::testing
