// The directory of subboards: a sorted in-memory index per area kind with its index cache file,
// lookup by name, and the order list.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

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
  std::unique_ptr<SubboardIndexEntry[]> Index;  // Count entries, or none
  uint16_t Count = 0;
  int32_t CacheTime = 0;
  bool IndexChanged = false;
  bool IndexReordered = false;
  // The index was filled, from the cache file or from the tree, by a load that succeeded. An
  // index that never was is never written back to the cache file.
  bool IndexFilled = false;
  // The cache file holds exactly this index: this load read it or wrote it. Only then may a
  // release give the cache file the directory file's newer time stamp.
  bool CacheMatches = false;
};

extern SubboardList SubboardLists[3];  // indexed by AreaKind 1 and 2
extern bool SubboardsReady;
extern uint8_t FoundRecord[kDirRecordBuffer];
extern uint16_t CachedKind;
extern uint16_t CachedEntry;
extern int32_t FoundEntry;

// A run that writes no file (a dry run, a list, a refused restore): while set, the index cache
// files are neither renewed nor given a new time stamp, at a load or at a release. The index in
// memory is built and used as always. ResetSubboards clears it.
extern bool IndexCachesLeft;

bool LoadSubboards(AreaKind kind, const std::string& order_list);
void ReleaseSubboards(AreaKind kind);
void InitSubboards();
void ExitSubboards();

uint16_t FindIndexEntry(const std::string& name, AreaKind kind);
const uint8_t* FindSubboard(const std::string& name, AreaKind kind);  // nullptr: none
void UpdateSubboardEntry(const std::string& name, const uint8_t* base_header);

void ApplyOrderList(const std::string& order_list, AreaKind kind);

// --- Inner operations (exposed for tests) ---------------------------------------------------

// The list of a kind, or nullptr for a kind that does not exist (only 1 and 2 do).
SubboardList* ListOf(AreaKind kind);
// File names of a kind, as stored: "SUBBOARD.QV2" / "FILEDIR.QV2", "SUBBOARD.SQX" /
// "FILEDIR.SQX".
const char* DirectoryFileName(AreaKind kind);
const char* IndexCacheFileName(AreaKind kind);

// Fills the list's index by an in-order walk of its directory tree. False when the tree is
// damaged or its records cannot be handled (a line for the sysop has been written); *overflow
// tells whether the tree held more records than the index has room for (those were left out).
// Areas numbered above record 65535, which an entry cannot hold, are left out as well, and one
// line on standard error names them; the walk goes on past them.
bool FillIndexFromTree(AreaKind kind, bool* overflow);
// Writes the index to the kind's cache file, through a temporary file in the same folder that
// is renamed over it; the new file keeps the old one's mode, and its owner and group where the
// process may set them, and a symbolic link is followed (its target is replaced, in the
// target's folder). False (nothing reported) when the file cannot be created or renamed, or
// the existing cache is one this process may not open for writing (it is left as it is).
bool WriteIndexCache(AreaKind kind);
// Reads the kind's cache file into the index. False when it cannot be opened or its size is
// not Count x 16 bytes; the index is then all zero again.
bool ReadIndexCache(AreaKind kind);
// The kind's cache file in the data folder.
std::string IndexCachePath(AreaKind kind);
// Gives the cache file the directory file's time stamp `stamp`, so that it stays valid although
// this program wrote to the directory file. The cache is opened for writing, so under the link
// rule of every write (a link another user owns is not followed: the stamp is not set). A cache
// file that is gone is left gone; any other failure is one line at the end of the run.
void RestampIndexCache(AreaKind kind, uint32_t stamp);

// Compares a length-prefixed field (length cut to capacity) with a name, byte by byte as
// unsigned values over the shorter length, then by length: <0, 0 or >0.
int CompareNames(const uint8_t* field, size_t capacity, std::string_view name);

// Tests: forget all module state.
void ResetSubboards();

}  // namespace tambix
