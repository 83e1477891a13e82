// Record files whose records form a binary search tree keyed by name: the member files and the
// subboard directory files. The tree is only read here.
#pragma once

#include <cstdint>

#include "datafile/datafile.h"

namespace tambix {

inline constexpr int32_t kTreeHeaderOffset = 12;

struct TreeHeader {
  int32_t RootRecord = 0;
  int32_t Unused = 0;
  int32_t TreeRecords = 0;
};

// Links at the start of every record of a tree file.
inline int32_t LeftLink(const uint8_t* record) { return GetI32(record + 1); }
inline int32_t RightLink(const uint8_t* record) { return GetI32(record + 5); }

// 0: the key sorts before the stored record, 1: equal, 2: after.
using TreeCompare = uint8_t (*)(const uint8_t* key, const uint8_t* stored);

void ReadTreeHeader(DataFile& file, TreeHeader& header);
int32_t TreeRoot(DataFile& file);
int32_t TreeCount(DataFile& file);

// Searches the tree for key. key_capacity is the size of the caller's key buffer, which on a
// match receives the stored record (RecordSize bytes).
void TreeSearch(DataFile& file, uint8_t* key, size_t key_capacity, TreeCompare compare,
                int32_t& number, int32_t& parent, uint8_t& outcome);

}  // namespace tambix
