// The write-behind record cache of a locked data file, and record transfers by number.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "common/scope_exit.h"
#include "datafile/datafile.h"
#include "datafile/datafile_internal.h"

namespace tambix {

namespace {

constexpr int32_t kMaxCacheBytes = 65000;
constexpr int32_t kHeapReserve = 17408;  // always left free for the rest of the program
constexpr int32_t kSlotEntryBytes = 5;   // record number and dirty flag, as the host sizes them
constexpr int32_t kMinSlots = 5;
constexpr int32_t kReadAheadBytes = 1024;
constexpr int32_t kMinRun = 3;  // smaller runs are not worth a block of their own

CacheSlot& Slot(DataFile& f, int16_t slot) { return f.CacheSlots[slot - 1]; }

uint8_t* SlotRecord(DataFile& f, int16_t slot) {
  return f.CacheRecords.get() + size_t(slot - 1) * f.RecordSize;
}

void ReleaseCache(DataFile& f) {
  f.CacheSlots.reset();
  f.CacheRecords.reset();
  f.CacheCount = 0;
  f.CacheCapacity = 0;
}

int32_t LargestFreeBlock() { return CurrentEnv().Heap().largest_block; }

// Records from n to the last whole record of the file, as far as a read-ahead of `wanted`
// records needs to know: the size is queried only when the read-ahead would reach past the count
// measured earlier under this lock (the file may have grown since). A file shortened meanwhile
// shows as a short read-ahead, which measures again (ReadAhead).
int64_t RecordsFrom(DataFile& f, int32_t n, int64_t wanted) {
  if (int64_t(n) + wanted - 1 <= f.KnownRecords) return wanted;
  RecordCount(f);  // notes the count in KnownRecords
  return int64_t(f.KnownRecords) - n + 1;
}

// One record alone, kept clean in the cache.
void ReadOne(DataFile& f, int32_t n, void* buffer) {
  ReadBlock(f.File, buffer, RecordPosition(f, n), f.RecordSize);
  CacheRecord(f, n, buffer, false);
}

void ReadAhead(DataFile& f, int32_t n, void* buffer, int32_t count) {
  const size_t size = f.RecordSize;
  // The run and its flags in one block: the bound on count was taken for both together, so a
  // fragmented heap cannot refuse a second, separate allocation.
  std::unique_ptr<uint8_t[]> block(new uint8_t[count * size + count]);
  uint8_t* run = block.get();
  uint8_t* cached = run + count * size;
  if (!ReadBlockUnlessShort(f.File, run, RecordPosition(f, n), uint16_t(count * size))) {
    // The file is shorter than last measured (nothing keeps another process from shortening it
    // where no region lock is taken): count afresh and read the records that are there. When
    // record n itself is gone, its own read repairs, retries and reports as any read does.
    RecordCount(f);  // notes the count in KnownRecords
    count = int32_t(std::min<int64_t>(count, int64_t(f.KnownRecords) - n + 1));
    if (count <= 1) {
      ReadOne(f, n, buffer);
      return;
    }
    ReadBlock(f.File, run, RecordPosition(f, n), uint16_t(count * size));
  }
  std::memcpy(buffer, run, size);
  for (int32_t i = 1; i < count; ++i) cached[i] = FindCacheSlot(f, n + i) != 0;
  CacheRecord(f, n, run, false);
  // Records already cached keep their cached, possibly changed, contents.
  for (int32_t i = 1; i < count; ++i) {
    if (!cached[i]) CacheRecord(f, n + i, run + i * size, false);
  }
}

// Whether n names a record at all: numbered from 1, and at a position that fits 32 bits.
bool Addressable(const DataFile& f, int32_t n) { return n >= 1 && n <= LastAddressableRecord(f); }

// A record number that names no record: nothing is transferred (in 32-bit arithmetic its
// position would fall on another record, or before the first), and the program ends with the
// report of a record outside the file.
void RefuseRecord(DataFile& f, int32_t n, FileErrorKind kind) {
  const bool read = kind == kReadError;
  const std::string why = n < 1 ? "record numbers start at 1"
                                : "its position lies beyond 2 GiB, past record " +
                                      std::to_string(LastAddressableRecord(f)) +
                                      ", the last that 32-bit positions can address";
  Diagnose("record " + std::to_string(n) + " of " + FileNameOf(f.File) + " was not " +
           (read ? "read" : "written") + ": " + why);
  LastIoError = read ? dos::kShortRead : dos::kShortWrite;
  ReportFileError(f.File, kind, LastIoError);  // ends the program
}

}  // namespace

void StartRecordCache(DataFile& f, int16_t request) {
  f.CacheCapacity = 0;
  f.CacheCount = 0;
  f.KnownRecords = 0;
  if (request <= 0) return;
  f.NextVictim = 1;
  if (f.RecordSize == 0) return;  // not an open record file: nothing to cache
  const HeapReport heap = CurrentEnv().Heap();
  const int32_t per_slot = int32_t(f.RecordSize) + kSlotEntryBytes;
  const int32_t bound_a = std::min(kMaxCacheBytes, heap.largest_block) / per_slot;
  const int32_t bound_b = (int64_t(heap.free_memory) - kHeapReserve) / per_slot;
  const int32_t slots = std::min({int32_t(request), bound_a, bound_b});
  if (slots < kMinSlots) return;
  // Both blocks or neither: the file keeps no half-made cache when the heap refuses one.
  auto table = std::make_unique<CacheSlot[]>(size_t(slots));
  auto records = std::make_unique<uint8_t[]>(size_t(slots) * f.RecordSize);
  f.CacheSlots = std::move(table);
  f.CacheRecords = std::move(records);
  f.CacheCapacity = int16_t(slots);
}

void StopRecordCache(DataFile& f) {
  if (f.CacheCapacity <= 0) return;
  // Released however the flush ends (a failed write ends the program).
  ScopeExit release([&f] { ReleaseCache(f); });
  FlushRecordCache(f);
}

int16_t FindCacheSlot(DataFile& f, int32_t n) {
  for (int16_t slot = 1; slot <= f.CacheCount; ++slot) {
    if (Slot(f, slot).RecordNumber == n) return slot;
  }
  return 0;
}

void CacheRecord(DataFile& f, int32_t n, const void* record, bool dirty) {
  if (f.CacheCapacity == 0) return;
  int16_t slot;
  if (f.CacheCount < f.CacheCapacity) {
    slot = ++f.CacheCount;
  } else {
    slot = f.NextVictim;
    if (Slot(f, slot).Dirty) FlushCacheRun(f, slot);  // the change leaves before the slot does
    f.NextVictim = slot >= f.CacheCount ? 1 : slot + 1;
  }
  Slot(f, slot) = CacheSlot{n, dirty};
  std::memcpy(SlotRecord(f, slot), record, f.RecordSize);
}

void ReadRecord(DataFile& f, int32_t n, void* buffer) {
  if (int16_t slot = FindCacheSlot(f, n); slot != 0) {
    std::memcpy(buffer, SlotRecord(f, slot), f.RecordSize);
    return;
  }
  if (!Addressable(f, n)) {
    RefuseRecord(f, n, kReadError);
    return;
  }
  if (f.CacheCapacity == 0) {
    ReadBlock(f.File, buffer, RecordPosition(f, n), f.RecordSize);
    return;
  }
  const int32_t size = f.RecordSize;
  const int64_t wanted = std::min({int64_t(kReadAheadBytes / size), int64_t(f.CacheCapacity),
                                   int64_t(LargestFreeBlock() / (size + 1))});
  const int64_t count = std::min(wanted, RecordsFrom(f, n, wanted));
  if (count <= 1) {
    ReadOne(f, n, buffer);
    return;
  }
  ReadAhead(f, n, buffer, int32_t(count));
}

void WriteRecord(DataFile& f, int32_t n, const void* buffer) {
  if (int16_t slot = FindCacheSlot(f, n); slot != 0) {
    std::memcpy(SlotRecord(f, slot), buffer, f.RecordSize);
    Slot(f, slot).Dirty = true;
    return;
  }
  if (!Addressable(f, n)) {
    RefuseRecord(f, n, kWriteError);
    return;
  }
  if (f.CacheCapacity == 0) {
    WriteBlock(f.File, buffer, RecordPosition(f, n), f.RecordSize);
    return;
  }
  CacheRecord(f, n, buffer, true);  // the file is not read
}

void WriteRecordDirect(DataFile& f, int32_t n, const void* record) {
  WriteBlock(f.File, record, RecordPosition(f, n), f.RecordSize);
}

// Writes the dirty record of slot start, together with every further dirty record that
// continues its numbering by exactly one, as met in slot order within the next half of the
// slots in use, in one transfer. Dirty records that do not continue the run stay dirty.
void FlushCacheRun(DataFile& f, int16_t start) {
  const int32_t size = f.RecordSize;
  const int32_t window = f.CacheCount / 2;
  int32_t limit = std::min(window, LargestFreeBlock() / size);
  std::unique_ptr<uint8_t[]> run;
  if (limit < kMinRun) {
    limit = 0;
  } else {
    run.reset(new uint8_t[size_t(limit) * size]);
  }
  int32_t gathered = 0;
  int32_t visited = 0;
  int32_t first = 0;
  int64_t expected = int64_t(Slot(f, start).RecordNumber) - 1;
  int16_t slot = start;
  do {
    CacheSlot& entry = Slot(f, slot);
    if (entry.Dirty) {
      if (limit > 0 && entry.RecordNumber == expected + 1) {
        entry.Dirty = false;
        std::memcpy(run.get() + size_t(gathered) * size, SlotRecord(f, slot), size);
        if (++gathered == 1) first = entry.RecordNumber;
        expected = entry.RecordNumber;
      } else if (visited == 0) {
        entry.Dirty = false;
        WriteRecordDirect(f, entry.RecordNumber, SlotRecord(f, slot));
      }
    }
    ++visited;
    slot = slot >= f.CacheCount ? 1 : slot + 1;
  } while (visited != window && gathered < limit);
  if (gathered > 0) {
    WriteBlock(f.File, run.get(), RecordPosition(f, first), uint16_t(gathered * size));
  }
}

void FlushRecordCache(DataFile& f) {
  if (f.CacheCapacity == 0) return;
  for (int16_t slot = 1; slot <= f.CacheCount; ++slot) {
    if (Slot(f, slot).Dirty) FlushCacheRun(f, slot);
  }
}

}  // namespace tambix
