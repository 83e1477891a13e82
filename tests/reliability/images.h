// Expected header-file images and readable differences, for tests that know every byte that
// may have changed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/host_writer.h"

namespace tambix::testing {

// The first `limit` differing bytes, each as "message n, byte b: expected x, found y" (or the
// file offset for bytes outside the records); empty when the images are equal.
std::vector<std::string> ByteDifferences(const Bytes& expected, const Bytes& actual,
                                         const HeaderFileOptions& options, size_t limit = 8);

// Sets the Protected byte of every message of the chain.
void SetProtected(Bytes& header_file, const HeaderFileOptions& options,
                  const std::vector<int32_t>& chain, uint8_t value);

// How many messages at the start of the chain have a Protected byte other than 0, when every
// message after them has 0; -1 when the changed messages are not such a prefix.
long ProtectedPrefix(const Bytes& header_file, const HeaderFileOptions& options,
                     const std::vector<int32_t>& chain);

// A chain of the given messages in an order that is the same for the same seed everywhere.
std::vector<int32_t> ShuffledChain(std::vector<int32_t> messages, uint32_t seed);

}  // namespace tambix::testing
