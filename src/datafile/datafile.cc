// Record files: opening with the header block, record addressing, closing and committing.
#include <algorithm>

#include "common/scope_exit.h"
#include "datafile/datafile.h"
#include "datafile/datafile_internal.h"
#include "program/diagnosis.h"

namespace tambix {

namespace {

constexpr int32_t kHeaderSize = sizeof(DataFileHeader::Bytes);

// A header block this layer cannot work with: records of no size (every record would map to
// the same place and the cache would divide by the size), or a data offset that puts records
// over the header block itself or before the start of the file.
bool HeaderUsable(const DataFileHeader& header) {
  return header.RecordSize() != 0 && header.DataOffset() >= kHeaderSize;
}

}  // namespace

void InitDataFile(DataFile& f) {
  f.File.Mode = FileMode::kClosed;
  f.LockDepth = 0;
  f.Cost = {};
  f.RecordSize = 0;
  f.DataOffset = 0;
}

bool OpenDataFile(DataFile& f, const RecordSizes& accepted, Access access) {
  // A file the run only reads is opened read-only: a sysop may then grant tambix's user
  // nothing more than reading it.
  LastIoError = access == Access::kRead ? OpenFileReadOnly(f.File, FileNameOf(f.File))
                                        : OpenFileShared(f.File);
  if (LastIoError != 0) {
    NoteFailure({.what = "cannot open",
                 .host_name = FileNameOf(f.File),
                 .status = AnswerOf(f.File, LastIoError),
                 .access = access});
    return false;
  }
  f.LockDepth = 0;
  f.Cache.reset();
  ReadBlock(f.File, f.Header.Bytes, 0, kHeaderSize);
  if (!HeaderUsable(f.Header)) {
    NoteFailure({.what = "cannot open",
                 .host_name = FileNameOf(f.File),
                 .reason = "its header block gives record size " +
                           std::to_string(f.Header.RecordSize()) + " and data offset " +
                           std::to_string(f.Header.DataOffset()) + ", which no record file has",
                 .remedy = "the file is damaged: repair the area with the host's CONFIG program "
                           "or restore it from a backup"});
    CloseFile(f.File);
    f.RecordSize = 0;
    f.DataOffset = 0;
    LastIoError = dos::kInvalidData;
    return false;
  }
  f.RecordSize = f.Header.RecordSize();
  f.DataOffset = f.Header.DataOffset();
  if (accepted.Admit(f.RecordSize)) return true;
  const std::string name = FileNameOf(f.File);
  NoteFailure({.what = accepted.what,
               .host_name = name,
               .reason = RecordSizeReason(f.RecordSize, accepted),
               .remedy = accepted.remedy});
  ReportLine(RecordSizeLine(name, f.RecordSize, accepted));
  CloseDataFile(f);
  return false;
}

void CloseDataFile(DataFile& f) {
  if (!f.IsOpen()) return;
  // The handle is closed even when writing the cached records ends the program, so that the
  // region lock it holds never outlives a failed flush. A failing close changes nothing the
  // program could act on.
  ScopeExit close_at_end([&f] { CloseFile(f.File); });
  if (f.LockDepth > 0) {
    f.LockDepth = 1;  // release every level at once: flush, drop the cache, unlock
    UnlockDataFile(f);
  }
}

int32_t LastAddressableRecord(const DataFile& f) {
  if (f.RecordSize == 0 || f.DataOffset < 0) return 0;
  return int32_t((int64_t(INT32_MAX) - f.DataOffset) / f.RecordSize + 1);
}

int32_t RecordCount(DataFile& f) {
  if (f.RecordSize == 0) return 0;  // no open record file: nothing to count or divide by
  const int64_t size = FileSizeOrStop(f.File, {.what = "cannot measure"});
  // Truncates toward zero: a file shorter than its data offset gives 0 or a negative count. The
  // bytes of a file beyond the last addressable record hold no record.
  const int32_t count =
      int32_t(std::min<int64_t>((size - f.DataOffset) / f.RecordSize, LastAddressableRecord(f)));
  if (f.Cache) f.Cache->KnownRecords = count;  // the read-ahead's bound (record cache)
  return count;
}

void CommitFile(FileVar& fv) {
  // Older DOS writes a file's buffers and directory entry when a duplicate handle is closed.
  // The host's branch: the POSIX backend reports DOS 7.10, so only a test double reaches it.
  if (DosIs330OrLater()) {
    CommitHandle(fv);
  } else {
    CommitByDuplicate(fv);
  }
}

}  // namespace tambix
