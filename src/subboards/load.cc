// Loading and releasing the directories of areas: the in-memory index, its cache file and the
// time stamps that decide whether the cache file can be trusted.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/scope_exit.h"
#include "config/config.h"
#include "datafile/datafile.h"
#include "platform/console.h"
#include "platform/diagnosis.h"
#include "platform/env.h"
#include "platform/runtime.h"
#include "subboards/subboards.h"
#include "tree/tree.h"

namespace tambix {

SubboardList SubboardLists[3];
bool SubboardsReady = false;
uint8_t FoundRecord[kDirRecordBuffer] = {};
uint16_t CachedKind = 0;
uint16_t CachedEntry = 0;
int32_t FoundEntry = 0;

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

std::string CachePath(AreaKind kind) { return DataPath() + IndexCacheFileName(kind); }

// What failed on a cache file; the cache is only a copy of the directory's index.
Failure CacheFailure(AreaKind kind, const char* what) {
  return {.what = what,
          .host_name = CachePath(kind),
          .remedy = std::string(IndexCacheFileName(kind)) +
                    " was left as it was; it is only a copy of the directory's index, which a "
                    "later run renews"};
}

// A temporary name in the folder of the file that the rename replaces (the cache file, or the
// file its symbolic link leads to), one per process, so that two programs writing the cache at
// the same moment never share a temporary file.
std::string TempCachePath(AreaKind kind, const std::string& target) {
  char name[16];
  std::snprintf(name, sizeof name, "%s%06ld.TMP", kind == kMessageAreas ? "SB" : "FD",
                static_cast<long>(getpid() % 1000000));
  if (target == CachePath(kind)) return DataPath() + name;
  return target.substr(0, target.rfind('/') + 1) + name;  // an absolute path
}

uint32_t IndexBytes(const SubboardList& list) { return uint32_t(list.Count) * 16; }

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
  Diagnose(FileNameOf(list.DirFile.File) + ": left out " + std::to_string(all) +
           (all == 1 ? " area" : " areas") +
           " numbered above record 65535, which the index cannot hold: " + names +
           "; the other areas are loaded.");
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

// Gives the cache file the directory file's time stamp, so that it stays valid although this
// program wrote to the directory file.
void RestampCache(AreaKind kind, uint32_t stamp) {
  FileVar cache;
  AssignFile(cache, CachePath(kind));
  if (OpenFileShared(cache) != dos::kOk) return;
  SetFileTime(cache, stamp);
  CloseFileOrStop(cache, CacheFailure(kind, "cannot close the index cache"));
}

void DiscardTemp(FileVar& temp, const std::string& name) {
  CloseFile(temp);
  RemoveFile(name);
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
  previous_exit_proc = nullptr;
}

bool LoadSubboards(AreaKind kind, const std::string& order_list) {
  if (!SubboardsReady) InitSubboards();
  SubboardList* list = ListOf(kind);
  if (list == nullptr) return false;
  ReleaseSubboards(kind);

  AssignFile(list->DirFile.File, DataPath() + DirectoryFileName(kind));
  if (!OpenDataFile(list->DirFile, kDirectoryRecordSizes)) return false;
  list->Count = IndexRoom(*list);
  if (list->Count > 0) list->Index = std::make_unique<SubboardIndexEntry[]>(list->Count);

  uint32_t directory_time = 0;
  bool directory_time_known = GetFileTime(list->DirFile.File, &directory_time) == dos::kOk;
  FindResult found;
  bool cache_found = FindFile(CachePath(kind), kSearchFiles, &found) == dos::kOk;
  bool fresh = directory_time_known && cache_found &&
               int32_t(directory_time) <= int32_t(found.time);  // equal stamps: fresh

  if (fresh && ReadIndexCache(kind)) {
    list->CacheMatches = true;
  } else {
    if (!RebuildIndex(kind)) {
      AbandonLoad(*list);
      return false;
    }
    list->CacheMatches = WriteIndexCache(kind);
  }
  list->IndexFilled = true;

  if (!order_list.empty()) ApplyOrderList(order_list, kind);
  return true;
}

void ReleaseSubboards(AreaKind kind) {
  SubboardList* list = ListOf(kind);
  if (list == nullptr) return;
  const bool write_back = list->IndexChanged && !list->IndexReordered && list->IndexFilled;
  const bool may_restamp = !list->IndexChanged && !list->IndexReordered && list->CacheMatches;
  // The index is freed whatever happens in between (a run-time error included), so that a
  // release is never repeated half-done.
  ScopeExit release([list] {
    ClearIndexState(*list);
    CachedKind = 0;
  });
  list->IndexChanged = false;  // a failing write below is not tried a second time

  if (list->DirFile.IsOpen) {
    CommitFile(list->DirFile.File);  // the stamp then includes this program's writes
    uint32_t stamp = 0;
    bool known = GetFileTime(list->DirFile.File, &stamp) == dos::kOk;
    CloseDataFile(list->DirFile);
    if (known && may_restamp && int32_t(stamp) > list->CacheTime) RestampCache(kind, stamp);
  }
  if (write_back) WriteIndexCache(kind);
}

bool FillIndexFromTree(AreaKind kind, bool* overflow) {
  SubboardList* list = ListOf(kind);
  *overflow = false;
  if (list == nullptr || !list->DirFile.IsOpen) return false;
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

bool WriteIndexCache(AreaKind kind) {
  SubboardList* list = ListOf(kind);
  if (list == nullptr) return false;
  // A cache this process may not write (another user's read-only file) is left as it is,
  // as one that cannot be created.
  std::string target;
  bool replaceable = false;
  if (FindReplaceTarget(CachePath(kind), &target, &replaceable) != dos::kOk || !replaceable) {
    return false;
  }
  const std::string temp_name = TempCachePath(kind, target);
  FileVar temp;
  AssignFile(temp, temp_name);
  if (CreateFile(temp) != dos::kOk) return false;

  const Failure write_failure = CacheFailure(kind, "cannot write the index cache");
  uint32_t bytes = IndexBytes(*list);
  if (bytes > 0) {
    WriteFileOrStop(temp, 0, list->Index.get(), bytes, write_failure,
                    [&] { DiscardTemp(temp, temp_name); });
  }
  CommitFile(temp);  // the directory entry then carries the time of this write
  uint32_t stamp = 0;
  if (GetFileTime(temp, &stamp) != dos::kOk) {
    DiscardTemp(temp, temp_name);
    return false;
  }
  CloseFileOrStop(temp, write_failure, [&] { RemoveFile(temp_name); });
  if (RenameFile(temp_name, target) != dos::kOk) {  // keeps the mode, owner and group
    RemoveFile(temp_name);
    return false;
  }
  list->CacheTime = int32_t(stamp);  // a rename keeps the time of the write
  return true;
}

bool ReadIndexCache(AreaKind kind) {
  SubboardList* list = ListOf(kind);
  if (list == nullptr) return false;
  FileVar cache;
  AssignFile(cache, CachePath(kind));
  if (OpenFileShared(cache) != dos::kOk) return false;
  const BeforeStop close_cache = [&] { CloseFile(cache); };

  const int64_t size =
      FileSizeOrStop(cache, CacheFailure(kind, "cannot measure the index cache"), close_cache);
  const uint32_t bytes = IndexBytes(*list);
  bool usable = size == int64_t(bytes);  // a cache of another size is never trusted
  if (usable && bytes > 0) {
    // A short read: shortened by another program meanwhile.
    usable = ReadFileUnlessShort(cache, 0, list->Index.get(), bytes,
                                 CacheFailure(kind, "cannot read the index cache"), close_cache);
  }
  uint32_t stamp = 0;
  if (usable && GetFileTime(cache, &stamp) != dos::kOk) usable = false;
  CloseFileOrStop(cache, CacheFailure(kind, "cannot close the index cache"));
  if (!usable) {
    if (bytes > 0) std::memset(list->Index.get(), 0, bytes);
    return false;
  }
  list->CacheTime = int32_t(stamp);
  return true;
}

}  // namespace tambix
