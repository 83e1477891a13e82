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
  f.CacheScratch.reset();
  f.CacheCount = 0;
  f.CacheCapacity = 0;
}

int32_t LargestFreeBlock() { return CurrentEnv().Heap().largest_block; }

// The smaller of `records` and how many blocks of `per_record` bytes fit the largest free block
// (as a division would give it, without dividing when the heap does not bind).
int64_t WithinLargestBlock(int64_t records, int32_t per_record) {
  const int64_t largest = LargestFreeBlock();
  return records * per_record <= largest ? records : largest / per_record;
}

// The scratch block of a cache of `slots` slots holds the largest read-ahead it can make (its
// records and one flag each) and, after it, the largest run it can gather: apart, as a
// read-ahead that reuses a changed slot flushes a run while its own records wait to be cached.
size_t ReadAheadBytes(int32_t slots, uint16_t record_size) {
  return size_t(std::min(kReadAheadBytes / record_size, slots)) * (record_size + 1u);
}

size_t ScratchBytes(int32_t slots, uint16_t record_size) {
  return ReadAheadBytes(slots, record_size) + size_t(slots / 2) * record_size;
}

uint8_t* RunBlock(DataFile& f) {
  return f.CacheScratch.get() + ReadAheadBytes(f.CacheCapacity, f.RecordSize);
}

}  // namespace

// The slot that holds record n, or 0, and the hint left where it was found.
int16_t FindCacheSlot(DataFile& f, int32_t n) {
  const int16_t count = f.CacheCount;
  if (count == 0 || n < f.CacheLowest || n > f.CacheHighest) return 0;
  // A record is in one slot at most, so the first slot found is the one. A chain walked forward
  // reads and writes back each record in turn: it lies in the hinted slot or the next one.
  if (const int16_t hint = f.CacheHint; hint >= 1 && hint <= count) {
    if (Slot(f, hint).RecordNumber == n) return hint;
    const int16_t next = hint >= count ? 1 : hint + 1;
    if (Slot(f, next).RecordNumber == n) return f.CacheHint = next;
  }
  for (int16_t slot = 1; slot <= count; ++slot) {
    if (Slot(f, slot).RecordNumber == n) return f.CacheHint = slot;
  }
  return 0;
}

namespace {

// Puts record n into a slot (as CacheRecord) and returns that slot.
int16_t PutInSlot(DataFile& f, int32_t n, const void* record, bool dirty) {
  int16_t slot;
  if (f.CacheCount < f.CacheCapacity) {
    slot = ++f.CacheCount;
    if (slot == 1) f.CacheLowest = f.CacheHighest = n;
  } else {
    slot = f.NextVictim;
    if (Slot(f, slot).Dirty) FlushCacheRun(f, slot);  // the change leaves before the slot does
    f.NextVictim = slot >= f.CacheCount ? 1 : slot + 1;
  }
  Slot(f, slot) = CacheSlot{n, dirty};
  std::memcpy(SlotRecord(f, slot), record, f.RecordSize);
  f.CacheLowest = std::min(f.CacheLowest, n);
  f.CacheHighest = std::max(f.CacheHighest, n);
  f.CacheHint = slot;
  return slot;
}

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
  // The run and its flags together, at the start of the scratch block.
  uint8_t* run = f.CacheScratch.get();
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
  const int16_t first = PutInSlot(f, n, run, false);
  // Records already cached keep their cached, possibly changed, contents.
  for (int32_t i = 1; i < count; ++i) {
    if (!cached[i]) PutInSlot(f, n + i, run + i * size, false);
  }
  f.CacheHint = first;  // the caller goes on with record n
}

// Whether n names a record at all: numbered from 1, and at a position that fits 32 bits.
bool Addressable(const DataFile& f, int32_t n) {
  // Records counted in the file under this lock are addressable (the count is bounded so).
  return n >= 1 && ((f.CacheCapacity > 0 && n <= f.KnownRecords) || n <= LastAddressableRecord(f));
}

// A record number that names no record: nothing is transferred (in 32-bit arithmetic its
// position would fall on another record, or before the first), and the program ends with the
// report of a record outside the file.
void RefuseRecord(DataFile& f, int32_t n, FileErrorKind kind) {
  const bool read = kind == kReadError;
  const std::string why = n < 1 ? "record numbers start at 1"
                                : "its position lies beyond 2 GiB, past record " +
                                      std::to_string(LastAddressableRecord(f)) +
                                      ", the last that 32-bit positions can address";
  LastIoError = read ? dos::kShortRead : dos::kShortWrite;
  ReportFileError(f.File, kind, LastIoError,
                  "record " + std::to_string(n) + " was not " + (read ? "read" : "written") + ": " +
                      why);  // ends the program
}

// ReadRecord of a record in no slot. Kept apart, so that a hit costs a look-up and a copy only.
[[gnu::noinline]] void ReadMissed(DataFile& f, int32_t n, void* buffer) {
  if (!Addressable(f, n)) {
    RefuseRecord(f, n, kReadError);
    return;
  }
  if (f.CacheCapacity == 0) {
    ReadBlock(f.File, buffer, RecordPosition(f, n), f.RecordSize);
    return;
  }
  const int32_t size = f.RecordSize;
  const int64_t wanted = WithinLargestBlock(
      std::min(int64_t(kReadAheadBytes / size), int64_t(f.CacheCapacity)), size + 1);
  const int64_t count = std::min(wanted, RecordsFrom(f, n, wanted));
  if (count <= 1) {
    ReadOne(f, n, buffer);
    return;
  }
  ReadAhead(f, n, buffer, int32_t(count));
}

// WriteRecord of a record in no slot (kept apart as ReadMissed).
[[gnu::noinline]] void WriteMissed(DataFile& f, int32_t n, const void* buffer) {
  if (!Addressable(f, n)) {
    RefuseRecord(f, n, kWriteError);
    return;
  }
  if (f.CacheCapacity == 0) {
    WriteBlock(f.File, buffer, RecordPosition(f, n), f.RecordSize);
    return;
  }
  PutInSlot(f, n, buffer, true);  // the file is not read
}

}  // namespace

void StartRecordCache(DataFile& f, int16_t request) {
  f.CacheCapacity = 0;
  f.CacheCount = 0;
  f.KnownRecords = 0;
  f.CacheHint = 0;
  if (request <= 0) return;
  f.NextVictim = 1;
  if (f.RecordSize == 0) return;  // not an open record file: nothing to cache
  const HeapReport heap = CurrentEnv().Heap();
  const int32_t per_slot = int32_t(f.RecordSize) + kSlotEntryBytes;
  const int32_t bound_a = std::min(kMaxCacheBytes, heap.largest_block) / per_slot;
  const int32_t bound_b = (int64_t(heap.free_memory) - kHeapReserve) / per_slot;
  const int32_t slots = std::min({int32_t(request), bound_a, bound_b});
  if (slots < kMinSlots) return;
  // All blocks or none: the file keeps no half-made cache when the heap refuses one.
  auto table = std::make_unique<CacheSlot[]>(size_t(slots));
  auto records = std::make_unique<uint8_t[]>(size_t(slots) * f.RecordSize);
  auto scratch = std::make_unique<uint8_t[]>(ScratchBytes(slots, f.RecordSize));
  f.CacheSlots = std::move(table);
  f.CacheRecords = std::move(records);
  f.CacheScratch = std::move(scratch);
  f.CacheCapacity = int16_t(slots);
}

void StopRecordCache(DataFile& f) {
  if (f.CacheCapacity <= 0) return;
  // Released however the flush ends (a failed write ends the program).
  ScopeExit release([&f] { ReleaseCache(f); });
  FlushRecordCache(f);
}

void CacheRecord(DataFile& f, int32_t n, const void* record, bool dirty) {
  if (f.CacheCapacity == 0) return;
  PutInSlot(f, n, record, dirty);
}

void ReadRecord(DataFile& f, int32_t n, void* buffer) {
  if (int16_t slot = FindCacheSlot(f, n); slot != 0) {
    std::memcpy(buffer, SlotRecord(f, slot), f.RecordSize);
    return;
  }
  ReadMissed(f, n, buffer);
}

void WriteRecord(DataFile& f, int32_t n, const void* buffer) {
  if (int16_t slot = FindCacheSlot(f, n); slot != 0) {
    std::memcpy(SlotRecord(f, slot), buffer, f.RecordSize);
    Slot(f, slot).Dirty = true;
    return;
  }
  WriteMissed(f, n, buffer);
}

void WriteRecordDirect(DataFile& f, int32_t n, const void* record) {
  WriteBlock(f.File, record, RecordPosition(f, n), f.RecordSize);
}

// Writes the dirty record of slot start, together with every further dirty record that
// continues its numbering by exactly one, as met in slot order within the next half of the
// slots in use, in one transfer. Dirty records that do not continue the run stay dirty.
void FlushCacheRun(DataFile& f, int16_t start) {
  CacheSlot& head = Slot(f, start);
  if (!head.Dirty) return;
  const int32_t size = f.RecordSize;
  const int32_t window = f.CacheCount / 2;
  const int32_t limit = int32_t(WithinLargestBlock(window, size));
  if (limit < kMinRun) {  // no run block: the record goes alone
    head.Dirty = false;
    WriteRecordDirect(f, head.RecordNumber, SlotRecord(f, start));
    return;
  }
  // While the run's records lie side by side in the slots, in slot order from start (a chain
  // walked forward fills slots so), the transfer takes them from there; a run that skips a slot
  // or passes the last one is gathered in the scratch block from the first record that breaks
  // that order on.
  uint8_t* gather = nullptr;
  const int32_t first = head.RecordNumber;
  int64_t next = first;  // the number that continues the run
  int32_t gathered = 0;
  int32_t visited = 0;
  int16_t slot = start;
  do {
    CacheSlot& entry = Slot(f, slot);
    if (entry.Dirty && entry.RecordNumber == next) {
      entry.Dirty = false;
      if (gather == nullptr && slot != start + gathered) {
        gather = RunBlock(f);
        std::memcpy(gather, SlotRecord(f, start), size_t(gathered) * size);
      }
      if (gather != nullptr) {
        std::memcpy(gather + size_t(gathered) * size, SlotRecord(f, slot), size);
      }
      ++gathered;
      ++next;
    }
    ++visited;
    slot = slot >= f.CacheCount ? 1 : slot + 1;
  } while (visited != window && gathered < limit);
  const uint8_t* run = gather != nullptr ? gather : SlotRecord(f, start);
  WriteBlock(f.File, run, RecordPosition(f, first), uint16_t(gathered * size));
}

void FlushRecordCache(DataFile& f) {
  if (f.CacheCapacity == 0) return;
  for (int16_t slot = 1; slot <= f.CacheCount; ++slot) {
    if (Slot(f, slot).Dirty) FlushCacheRun(f, slot);
  }
}

}  // namespace tambix
