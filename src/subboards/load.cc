// Loading and releasing the directories of areas: the in-memory index, and the time stamps
// that decide whether the index cache file can be trusted.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/scope_exit.h"
#include "config/config.h"
#include "console/console.h"
#include "datafile/datafile.h"
#include "port/env.h"
#include "program/diagnosis.h"
#include "program/runtime.h"
#include "subboards/subboards.h"
#include "tree/tree.h"

namespace tambix {

SubboardList SubboardLists[3];
bool SubboardsReady = false;
uint8_t FoundRecord[kDirRecordBuffer] = {};
uint16_t CachedKind = 0;
uint16_t CachedEntry = 0;
int32_t FoundEntry = 0;
bool IndexCachesLeft = false;

namespace {

ExitProcedure previous_exit_proc = nullptr;

// Directory records must hold the two links and fit the one record buffer.
constexpr RecordSizes kDirectoryRecordSizes = {
    .smallest = 9,
    .largest = kDirRecordBuffer,
    .what = "cannot load the subboard directory",
    .remedy = "repair the directory with the host's CONFIG program"};
// Index entries keep only the low 16 bits of a record number.
constexpr int32_t kMaxIndexedRecord = 0xFFFF;

// The released state of a list: no index (a held one is freed), no flags.
void ClearIndexState(SubboardList& list) {
  list.Index.reset();
  list.Count = 0;
  list.IndexChanged = false;
  list.IndexReordered = false;
  list.IndexFilled = false;
  list.CacheMatches = false;
}

// A load that cannot go on: closes the directory file and leaves the list released, without
// touching the cache file.
void AbandonLoad(SubboardList& list) {
  CloseDataFile(list.DirFile);
  ClearIndexState(list);
}

uint16_t IndexRoom(SubboardList& list) {
  int32_t counted = TreeCount(list.DirFile);
  uint16_t count = uint16_t(counted);  // only the low 16 bits size the index
  if (count <= kMaxIndexEntries) return count;
  WriteLn(FileNameOf(list.DirFile.File) + " counts " + std::to_string(counted) +
          " areas; only the first 4095 are loaded.");
  return kMaxIndexEntries;
}

void FillEntry(SubboardIndexEntry& entry, int32_t number, const uint8_t* record) {
  std::memset(&entry, 0, sizeof entry);
  entry.RecordNumber = uint16_t(number);
  uint8_t length = record[dir_field::kName];
  if (length > 8) length = 8;
  entry.Name[0] = length;
  std::memcpy(entry.Name + 1, record + dir_field::kName + 1, length);
  entry.AttrByte = record[dir_field::kAttrByte];
  std::memcpy(entry.AttrSet, record + dir_field::kAttrSet, 4);
}

// Areas whose record numbers lie past 16 bits are left out of the index; the line that says so
// names this many of them and counts the rest.
constexpr size_t kBeyondNamed = 10;

std::string BeyondText(int32_t number, const uint8_t* record) {
  uint8_t length = record[dir_field::kName];
  if (length > 8) length = 8;
  std::string name(reinterpret_cast<const char*>(record + dir_field::kName + 1), length);
  return name + " (record " + std::to_string(number) + ")";
}

// One line for all areas left out: entries keep 16 bits of a record number, so such an area
// would be taken for another one.
void ReportBeyond(const SubboardList& list, const std::vector<std::string>& named, size_t all) {
  std::string names;
  for (const std::string& text : named) names += (names.empty() ? "" : ", ") + text;
  if (all > named.size()) names += " and " + std::to_string(all - named.size()) + " more";
  NoteWarning({.what = FileNameOf(list.DirFile.File) + ": left out " + std::to_string(all) +
                       (all == 1 ? " area" : " areas") +
                       " numbered above record 65535, which the index cannot hold",
               .reason = names,
               .remedy = "the other areas are loaded."});
}

// Rebuilds the index from the tree; false (a line written) when the load cannot go on.
bool RebuildIndex(AreaKind kind) {
  SubboardList& list = *ListOf(kind);
  bool overflow = false;
  if (!FillIndexFromTree(kind, &overflow)) return false;
  if (overflow) {
    WriteLn(FileNameOf(list.DirFile.File) + " holds more areas than its count of " +
            std::to_string(list.Count) + "; the rest are left out.");
  }
  return true;
}

}  // namespace

SubboardList* ListOf(AreaKind kind) {
  if (kind != kMessageAreas && kind != kFileAreas) return nullptr;
  return &SubboardLists[kind];
}

const char* DirectoryFileName(AreaKind kind) {
  return kind == kMessageAreas ? "SUBBOARD.QV2" : "FILEDIR.QV2";
}

const char* IndexCacheFileName(AreaKind kind) {
  return kind == kMessageAreas ? "SUBBOARD.SQX" : "FILEDIR.SQX";
}

void InitSubboards() {
  for (AreaKind kind : {kMessageAreas, kFileAreas}) {
    SubboardList& list = SubboardLists[kind];
    InitDataFile(list.DirFile);
    ClearIndexState(list);
  }
  previous_exit_proc = RegisteredExitProc();
  RegisterExitProc(ExitSubboards);
  CachedKind = 0;
  CachedEntry = 0;
  SubboardsReady = true;
}

void ExitSubboards() {
  RegisterExitProc(previous_exit_proc);
  if (!SubboardsReady) return;
  ReleaseSubboards(kMessageAreas);
  ReleaseSubboards(kFileAreas);
}

void ResetSubboards() {
  for (SubboardList& list : SubboardLists) {
    CloseDataFile(list.DirFile);
    list = SubboardList{};
  }
  SubboardsReady = false;
  std::memset(FoundRecord, 0, sizeof FoundRecord);
  CachedKind = 0;
  CachedEntry = 0;
  FoundEntry = 0;
  IndexCachesLeft = false;
  previous_exit_proc = nullptr;
}

bool LoadSubboards(AreaKind kind, const std::string& order_list) {
  if (!SubboardsReady) InitSubboards();
  SubboardList* list = ListOf(kind);
  if (list == nullptr) return false;
  ReleaseSubboards(kind);

  AssignFile(list->DirFile.File, DataPath() + DirectoryFileName(kind));
  // The directory is only read here (its records are never written back).
  if (!OpenDataFile(list->DirFile, kDirectoryRecordSizes, Access::kRead)) return false;
  list->Count = IndexRoom(*list);
  if (list->Count > 0) list->Index = std::make_unique<SubboardIndexEntry[]>(list->Count);

  uint32_t directory_time = 0;
  bool directory_time_known = GetFileTime(list->DirFile.File, &directory_time) == dos::kOk;
  FindResult found;
  bool cache_found = FindFile(IndexCachePath(kind), kSearchFiles, &found) == dos::kOk;
  bool fresh = directory_time_known && cache_found &&
               int32_t(directory_time) <= int32_t(found.time);  // equal stamps: fresh

  if (fresh && ReadIndexCache(kind)) {
    list->CacheMatches = true;
  } else {
    if (!RebuildIndex(kind)) {
      AbandonLoad(*list);
      return false;
    }
    list->CacheMatches = !IndexCachesLeft && WriteIndexCache(kind);
  }
  list->IndexFilled = true;

  if (!order_list.empty()) ApplyOrderList(order_list, kind);
  return true;
}

void ReleaseSubboards(AreaKind kind) {
  SubboardList* list = ListOf(kind);
  if (list == nullptr) return;
  const bool write_back =
      !IndexCachesLeft && list->IndexChanged && !list->IndexReordered && list->IndexFilled;
  const bool may_restamp =
      !IndexCachesLeft && !list->IndexChanged && !list->IndexReordered && list->CacheMatches;
  // The index is freed whatever happens in between (a run-time error included), so that a
  // release is never repeated half-done.
  ScopeExit release([list] {
    ClearIndexState(*list);
    CachedKind = 0;
  });
  list->IndexChanged = false;  // a failing write below is not tried a second time

  if (list->DirFile.IsOpen()) {
    CommitFile(list->DirFile.File);  // the stamp then includes this program's writes
    uint32_t stamp = 0;
    bool known = GetFileTime(list->DirFile.File, &stamp) == dos::kOk;
    CloseDataFile(list->DirFile);
    if (known && may_restamp && int32_t(stamp) > list->CacheTime) RestampIndexCache(kind, stamp);
  }
  if (write_back) WriteIndexCache(kind);
}

bool FillIndexFromTree(AreaKind kind, bool* overflow) {
  SubboardList* list = ListOf(kind);
  *overflow = false;
  if (list == nullptr || !list->DirFile.IsOpen()) return false;
  uint8_t record[kDirRecordBuffer] = {};
  int32_t position = 0;
  std::vector<std::string> named;  // the first areas whose record numbers the index cannot hold
  size_t beyond = 0;               // all of them
  const LinkDamage damage = TreeWalkInOrder(list->DirFile, record, kDirectoryRecordSizes,
                                            [&](int32_t number, const uint8_t* stored) {
                                              if (number > kMaxIndexedRecord) {
                                                if (++beyond <= kBeyondNamed) {
                                                  named.push_back(BeyondText(number, stored));
                                                }
                                                return true;
                                              }
                                              if (position >= list->Count) {
                                                *overflow = true;
                                                return false;
                                              }
                                              FillEntry(list->Index[position++], number, stored);
                                              return true;
                                            });
  if (damage) {
    NoteFailure(DamageFailure(damage, kDirectoryRecordSizes.what, kDirectoryRecordSizes.remedy));
    WriteLn(DamageLine(damage));
    return false;
  }
  if (beyond > 0) ReportBeyond(*list, named, beyond);
  return true;
}

}  // namespace tambix
