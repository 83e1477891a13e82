// The directory of subboards: a sorted in-memory index per area kind with its index cache file,
// lookup by name, and the order list.
#pragma once

#include <cstdint>
#include <string>

#include "datafile/datafile.h"

namespace tambix {

using AreaKind = uint16_t;  // 1 message subboards, 2 file areas
inline constexpr AreaKind kMessageAreas = 1;
inline constexpr AreaKind kFileAreas = 2;

inline constexpr int kDirRecordBuffer = 160;
inline constexpr int kMaxIndexEntries = 4095;

// Offsets within a directory record.
namespace dir_field {
inline constexpr int kName = 17;     // length byte + at most 8 characters
inline constexpr int kDirPath = 26;  // length byte + text
inline constexpr int kAttrByte = 108;
inline constexpr int kAttrSet = 110;
}  // namespace dir_field

#pragma pack(push, 1)
struct SubboardIndexEntry {
  uint16_t RecordNumber;  // little-endian on disk; this program runs little-endian only
  uint8_t Name[9];        // length byte + up to 8 characters
  uint8_t AttrByte;
  uint8_t AttrSet[4];
};
#pragma pack(pop)
static_assert(sizeof(SubboardIndexEntry) == 16);

struct SubboardList {
  DataFile DirFile;
  SubboardIndexEntry* Index = nullptr;
  uint16_t Count = 0;
  int32_t CacheTime = 0;
  bool IndexChanged = false;
  bool IndexReordered = false;
};

extern SubboardList SubboardLists[3];  // indexed by AreaKind 1 and 2
extern bool SubboardsReady;
extern uint8_t FoundRecord[kDirRecordBuffer];
extern uint16_t CachedKind;
extern uint16_t CachedEntry;
extern int32_t FoundEntry;

bool LoadSubboards(AreaKind kind, const std::string& order_list);
void ReleaseSubboards(AreaKind kind);
void InitSubboards();
void ExitSubboards();

uint16_t FindIndexEntry(const std::string& name, AreaKind kind);
const uint8_t* FindSubboard(const std::string& name, AreaKind kind);  // nullptr: none
void UpdateSubboardEntry(const std::string& name, const uint8_t* base_header);

void ApplyOrderList(const std::string& order_list, AreaKind kind);

// Tests: forget all module state.
void ResetSubboards();

}  // namespace tambix
