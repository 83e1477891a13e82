// Finding areas by name in a loaded index, with a one-entry cache of the record last found.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "datafile/datafile.h"
#include "subboards/subboards.h"

namespace tambix {

namespace {

constexpr size_t kEntryNameCapacity = 8;
// The name in FoundRecord may claim more characters than the record buffer holds.
constexpr size_t kFoundNameCapacity = kDirRecordBuffer - dir_field::kName - 1;

// The stored length byte is capped at 8 because ReadIndexCache fills entries straight from a file,
// without FillEntry's own cap. The view points into the entry, so it must not outlive the index.
std::string_view EntryName(const SubboardIndexEntry& entry) {
  size_t length = std::min<size_t>(entry.Name[0], kEntryNameCapacity);
  return {reinterpret_cast<const char*>(entry.Name + 1), length};
}

// An empty name begins every stored name, while Contains refuses it.
bool BeginsWith(std::string_view stored, std::string_view name) {
  return stored.size() >= name.size() && std::memcmp(stored.data(), name.data(), name.size()) == 0;
}

bool Contains(std::string_view stored, std::string_view name) {
  return !name.empty() && stored.find(name) != std::string_view::npos;
}

// Prefix search in index order: the first match, replaced by a later exact one.
int32_t FindByPrefix(const SubboardList& list, std::string_view name) {
  // With GENERAL at 1 and GEN at 2, a search for GEN first takes 1, then returns 2 for the exact
  // match; a search for GE runs to the end and returns 1.
  int32_t taken = 0;
  for (int32_t i = 1; i <= list.Count; ++i) {
    const SubboardIndexEntry& entry = list.Index[i - 1];
    if (entry.RecordNumber == 0) continue;
    std::string_view stored = EntryName(entry);
    if (!BeginsWith(stored, name)) continue;
    if (taken == 0) taken = i;
    if (stored.size() == name.size()) return i;
  }
  return taken;
}

int32_t FindBySubstring(const SubboardList& list, std::string_view name) {
  for (int32_t i = 1; i <= list.Count; ++i) {
    const SubboardIndexEntry& entry = list.Index[i - 1];
    if (entry.RecordNumber != 0 && Contains(EntryName(entry), name)) return i;
  }
  return 0;
}

}  // namespace

// The field is a length byte followed by characters. When the common part is equal the shorter
// name sorts first: GEN against GENERAL compares 3 bytes, then gives -1 as 3 < 7. The binary
// search in FindIndexEntry relies on the index standing in this order.
int CompareNames(const uint8_t* field, size_t capacity, std::string_view name) {
  size_t length = std::min<size_t>(field[0], capacity);
  size_t common = std::min(length, name.size());
  int order = std::memcmp(field + 1, name.data(), common);  // unsigned bytes
  if (order != 0) return order;
  if (length == name.size()) return 0;
  return length < name.size() ? -1 : 1;
}

// Returns a position counted from 1, with 0 for no match. A reordered index is no longer sorted by
// name, so it is scanned from the start instead of halved.
uint16_t FindIndexEntry(const std::string& name, AreaKind kind) {
  const SubboardList* list = ListOf(kind);
  if (list == nullptr || list->Index == nullptr) return 0;
  if (list->IndexReordered) {
    for (int32_t i = 1; i <= list->Count; ++i) {
      if (CompareNames(list->Index[i - 1].Name, kEntryNameCapacity, name) == 0) return uint16_t(i);
    }
    return 0;
  }
  int32_t low = 1;
  int32_t high = list->Count;
  // Entries left empty (the directory counts more areas than its tree gave, or some could not
  // be indexed) stand at the end, although an empty name sorts first: the search leaves them out.
  while (high > 0 && list->Index[high - 1].RecordNumber == 0 &&
         list->Index[high - 1].Name[0] == 0) {
    --high;
  }
  while (low <= high) {
    int32_t middle = (low + high) / 2;
    int order = CompareNames(list->Index[middle - 1].Name, kEntryNameCapacity, name);
    if (order == 0) return uint16_t(middle);
    if (order < 0) {
      low = middle + 1;
    } else {
      high = middle - 1;
    }
  }
  return 0;
}

// The result points to the shared FoundRecord, which a later lookup may overwrite; FoundEntry
// gives its index position.
const uint8_t* FindSubboard(const std::string& name, AreaKind kind) {
  SubboardList* list = ListOf(kind);
  if (list == nullptr) {
    FoundEntry = 0;
    return nullptr;
  }
  // ReleaseSubboards zeroes CachedKind, so a record kept from a released list cannot match here.
  if (CachedKind == kind &&
      CompareNames(FoundRecord + dir_field::kName, kFoundNameCapacity, name) == 0) {
    FoundEntry = CachedEntry;
    return FoundRecord;
  }

  bool found = false;
  // A reordered list goes straight to FindByPrefix, which also prefers an exact name.
  if (!list->IndexReordered) {
    FoundEntry = FindIndexEntry(name, kind);
    found = FoundEntry != 0;
  }
  if (!found) {
    FoundEntry = FindByPrefix(*list, name);
    found = FoundEntry != 0;
  }
  if (!found) FoundEntry = FindBySubstring(*list, name);

  // FindIndexEntry does not test the record number as the other two searches do, so an entry
  // without a record is turned away here.
  if (FoundEntry != 0 && list->Index[FoundEntry - 1].RecordNumber != 0) {
    // Clearing first keeps bytes of a longer, earlier record from showing behind a shorter one.
    std::memset(FoundRecord, 0, sizeof FoundRecord);
    ReadRecord(list->DirFile, list->Index[FoundEntry - 1].RecordNumber, FoundRecord);
    CachedKind = kind;
    CachedEntry = uint16_t(FoundEntry);
    return FoundRecord;
  }
  FoundEntry = 0;
  return nullptr;
}

void UpdateSubboardEntry(const std::string& name, const uint8_t* base_header) {
  SubboardList& list = *ListOf(kMessageAreas);
  uint16_t n = FindIndexEntry(name, kMessageAreas);
  if (n != 0) {
    SubboardIndexEntry& entry = list.Index[n - 1];
    entry.AttrByte = base_header[0];
    std::memcpy(entry.AttrSet, base_header + 2, 4);
    // FoundRecord still holds the record as read before; dropping the cache makes the next
    // FindSubboard read it again.
    if (CachedEntry == n && CachedKind == kMessageAreas) {
      CachedEntry = 0;
      CachedKind = 0;
    }
  }
  // This makes ReleaseSubboards write the index cache anew rather than only restamp it, unless the
  // list was reordered or IndexCachesLeft is set.
  list.IndexChanged = true;
}

}  // namespace tambix
