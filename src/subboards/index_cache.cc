// The index cache file of a kind of area: the directory's index as written at the end of the
// run before, read instead of the directory while its time stamp says it is current.
#include <cstring>
#include <string>

#include "config/config.h"
#include "datafile/datafile.h"
#include "program/diagnosis.h"
#include "subboards/subboards.h"

namespace tambix {

std::string IndexCachePath(AreaKind kind) { return DataPath() + IndexCacheFileName(kind); }

namespace {

// A failure on a cache file never stops the run: the cache is only a copy of the directory's
// index, and the run goes on with the index in memory. One line says what failed, at the end
// of the run, also of one that succeeds.
constexpr const char* kCacheLeft =
    " was left as it was; it is only a copy of the directory's index, so the run went on with "
    "the index read from the directory";
constexpr const char* kCacheNotRead =
    " is only a copy of the directory's index: the index was read from the directory instead";

void CacheWarning(AreaKind kind, const char* what, const Status& status, Access access,
                  const char* outcome = kCacheLeft) {
  NoteWarning({.what = what,
               .host_name = IndexCachePath(kind),
               .status = status,
               .remedy = std::string(IndexCacheFileName(kind)) + outcome,
               .access = access});
}

uint32_t IndexBytes(const SubboardList& list) { return uint32_t(list.Count) * 16; }

}  // namespace

void RestampIndexCache(AreaKind kind, uint32_t stamp) {
  FileVar cache;
  AssignFile(cache, IndexCachePath(kind));
  DosCode code = OpenFileShared(cache);
  if (code == dos::kFileNotFound || code == dos::kPathNotFound) return;  // gone: nothing to keep
  if (code == dos::kOk) {
    code = SetFileTime(cache, stamp);
    const DosCode closed = CloseFile(cache);
    if (code == dos::kOk) code = closed;
  }
  if (code != dos::kOk) {
    CacheWarning(kind, "cannot set the time stamp of the index cache", AnswerOf(cache, code),
                 Access::kReadWrite,
                 " is only a copy of the directory's index: the next run reads the directory "
                 "and renews it");
  }
}

bool WriteIndexCache(AreaKind kind) {
  SubboardList* list = ListOf(kind);
  if (list == nullptr) return false;
  // The new cache is written beside the file it replaces and renamed over it (the port's
  // replacement: no guessable temporary name, no link another user owns followed, no
  // set-user-ID file replaced). Any failure removes the temporary file; the old cache stays.
  FileVar temp;
  AssignFile(temp, IndexCachePath(kind));
  DosCode code = CreateReplacement(temp);
  if (code != dos::kOk) {
    CacheWarning(kind, "cannot renew the index cache", AnswerOf(temp, code), Access::kReplace);
    return false;
  }
  const uint32_t bytes = IndexBytes(*list);
  if (bytes > 0) code = WriteFile(temp, 0, list->Index.get(), bytes, OnFailure::kReturnShort);
  // Written through to the disk before the rename, so that a crash leaves the old cache or the
  // whole new one; the directory entry then carries the time of this write.
  if (code == dos::kOk) code = CommitHandle(temp);
  uint32_t stamp = 0;
  if (code == dos::kOk) code = GetFileTime(temp, &stamp);
  if (code != dos::kOk) {
    CloseFile(temp);  // removes the temporary file
    CacheWarning(kind, "cannot write the index cache", AnswerOf(temp, code), Access::kReplace);
    return false;
  }
  code = ReplaceFile(temp);  // the old file's mode (no set-id bits), owner and group
  if (code != dos::kOk) {
    CacheWarning(kind, "cannot replace the index cache", AnswerOf(temp, code), Access::kReplace);
    return false;
  }
  list->CacheTime = int32_t(stamp);  // a rename keeps the time of the write
  return true;
}

bool ReadIndexCache(AreaKind kind) {
  SubboardList* list = ListOf(kind);
  if (list == nullptr) return false;
  FileVar cache;
  DosCode code = OpenFileReadOnly(cache, IndexCachePath(kind));  // only read: read rights only
  if (code == dos::kFileNotFound || code == dos::kPathNotFound) return false;
  const uint32_t bytes = IndexBytes(*list);
  int64_t size = -1;
  if (code == dos::kOk) code = FileSizeOf(cache, &size);
  // A cache of another size is never trusted; a short read: shortened by another program.
  bool usable = code == dos::kOk && size == int64_t(bytes);
  if (usable && bytes > 0) {
    code = ReadFile(cache, 0, list->Index.get(), bytes, OnFailure::kReturnShort);
    usable = code == dos::kOk;
    if (code == dos::kShortRead) code = dos::kOk;
  }
  uint32_t stamp = 0;
  if (usable) {
    code = GetFileTime(cache, &stamp);
    usable = code == dos::kOk;
  }
  const DosCode closed = CloseFile(cache);
  if (code == dos::kOk) code = closed;
  if (code != dos::kOk) {
    CacheWarning(kind, "cannot read the index cache", AnswerOf(cache, code), Access::kRead,
                 kCacheNotRead);
    usable = false;
  }
  if (!usable) {
    if (bytes > 0) std::memset(list->Index.get(), 0, bytes);
    return false;
  }
  list->CacheTime = int32_t(stamp);
  return true;
}

}  // namespace tambix
