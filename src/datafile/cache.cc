// The write-behind record cache of a locked data file: its blocks, record writes by number,
// and the runs of changed records that leave it for the file.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "common/scope_exit.h"
#include "datafile/cache_slots.h"
#include "datafile/datafile.h"
#include "datafile/datafile_internal.h"

namespace tambix {

using namespace record_cache;

namespace {

constexpr int32_t kMaxCacheBytes = 65000;
constexpr int32_t kHeapReserve = 17408;  // always left free for the rest of the program
constexpr int32_t kSlotEntryBytes = 5;   // record number and dirty flag, as the host sizes them
constexpr int32_t kMinSlots = 5;
constexpr int32_t kMinRun = 3;  // smaller runs are not worth a block of their own

// A read-ahead buffer holds the largest read-ahead the cache can make: its records and one flag
// each. After the buffers, the scratch block holds the largest run it can gather: apart, as a
// read-ahead that reuses a changed slot flushes a run while its own records wait to be cached.
size_t BufferBytes(int32_t slots, uint16_t record_size) {
  return size_t(ReadAheadLength(record_size, slots)) * (record_size + 1u);
}

size_t ScratchBytes(int32_t slots, uint16_t record_size) {
  return RecordCache::kReadAheadBuffers * BufferBytes(slots, record_size) +
         size_t(slots / 2) * record_size;
}

uint8_t* GatherBlock(const DataFile& f) {
  return f.Cache->Scratch.get() + RecordCache::kReadAheadBuffers * f.Cache->ReadAheadBufferBytes;
}

// WriteRecord of a record in no slot. Kept apart, so that a hit costs a look-up and a copy only.
[[gnu::noinline]] void WriteMissed(DataFile& f, int32_t n, const void* buffer) {
  if (!Addressable(f, n)) {
    RefuseRecord(f, n, kWriteError);
    return;
  }
  if (!f.Cache) {
    WriteBlock(f.File, buffer, RecordPosition(f, n), f.RecordSize);
    return;
  }
  PutInSlot(f, n, buffer, true);  // the file is not read
}

// The slot that continues a run that starts in slot start and whose last record lies in slot
// `slot`, `*offset` slots after start in slot order: the record numbered `number`, when it is
// changed and lies further on, within the window; 0 when there is none. *offset then becomes
// the new slot's.
[[gnu::always_inline]] inline int16_t RunFollower(const RecordCache& c, int16_t start, int16_t slot,
                                                  int32_t* offset, int64_t number, int32_t window) {
  if (number > INT32_MAX) return 0;
  // A chain walked forward leaves the run's next record in the following slot.
  const int16_t following = slot >= c.Count ? 1 : slot + 1;
  const int16_t next =
      c.Slots[following - 1].RecordNumber == number ? following : Lookup(c, int32_t(number));
  if (next == 0 || !c.Slots[next - 1].Dirty) return 0;
  const int32_t next_offset = next >= start ? next - start : next - start + c.Count;
  if (next_offset <= *offset || next_offset >= window) return 0;
  *offset = next_offset;
  return next;
}

void FlushRecordCache(DataFile& f) {
  RecordCache& c = *f.Cache;
  for (int16_t slot = 1; slot <= c.Count; ++slot) {
    if (SlotOf(c, slot).Dirty) FlushCacheRun(f, slot);
  }
}

}  // namespace

void record_cache::RefuseRecord(DataFile& f, int32_t n, FileErrorKind kind) {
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

// Writes the dirty record of slot start, together with every further dirty record that
// continues its numbering by exactly one, as met in slot order within the next half of the
// slots in use, in one transfer. Dirty records that do not continue the run stay dirty.
void record_cache::FlushCacheRun(DataFile& f, int16_t start) {
  RecordCache& c = *f.Cache;
  Slot& head = SlotOf(c, start);
  if (!head.Dirty) return;
  const int32_t size = f.RecordSize;
  const int32_t first = head.RecordNumber;
  const int32_t window = c.Count / 2;
  int32_t offset = 0;  // of the run's last slot, counted from start in slot order
  int16_t slot =
      window >= kMinRun ? RunFollower(c, start, start, &offset, int64_t(first) + 1, window) : 0;
  // The heap is asked only when the run goes on: a record alone needs no run block.
  const int32_t limit = slot == 0 ? 1 : int32_t(WithinLargestBlock(window, size));
  head.Dirty = false;
  if (limit < kMinRun) {  // no run block: the record goes alone
    ForgetUncached(c, first, 1);
    WriteBlock(f.File, SlotRecord(f, start), RecordPosition(f, first), uint16_t(size));
    return;
  }
  // While the run's records lie side by side in the slots, in slot order from start (a chain
  // walked forward fills slots so), the transfer takes them from there; a run that skips a slot
  // or passes the last one is gathered in the scratch block from the first record that breaks
  // that order on. The records that continue the run are found through the index.
  uint8_t* gather = nullptr;
  int32_t gathered = 1;
  while (slot != 0) {
    SlotOf(c, slot).Dirty = false;
    if (gather == nullptr && slot != start + gathered) {
      gather = GatherBlock(f);
      std::memcpy(gather, SlotRecord(f, start), size_t(gathered) * size);
    }
    if (gather != nullptr) std::memcpy(gather + size_t(gathered) * size, SlotRecord(f, slot), size);
    if (++gathered >= limit) break;
    slot = RunFollower(c, start, slot, &offset, int64_t(first) + gathered, window);
  }
  const uint8_t* run = gather != nullptr ? gather : SlotRecord(f, start);
  ForgetUncached(c, first, gathered);
  WriteBlock(f.File, run, RecordPosition(f, first), uint16_t(gathered * size));
}

void RecordCacheDeleter::operator()(RecordCache* cache) const { delete cache; }

int16_t FindCacheSlot(const DataFile& f, int32_t n) { return f.Cache ? Lookup(*f.Cache, n) : 0; }

int16_t CacheCapacity(const DataFile& f) { return f.Cache ? f.Cache->Capacity : 0; }

int16_t CacheCount(const DataFile& f) { return f.Cache ? f.Cache->Count : 0; }

void StartRecordCache(DataFile& f, int16_t request) {
  f.Cache.reset();
  if (request <= 0 || f.RecordSize == 0) return;  // nothing asked for, or nothing to cache
  const HeapReport heap = CurrentDos().Heap();
  const int32_t per_slot = int32_t(f.RecordSize) + kSlotEntryBytes;
  // As many slots as the request, the largest free block (up to the cache's most bytes) and the
  // free memory beyond the reserve allow.
  const int32_t fit_largest_block = std::min(kMaxCacheBytes, heap.largest_block) / per_slot;
  const int32_t fit_free_memory = (int64_t(heap.free_memory) - kHeapReserve) / per_slot;
  const int32_t slots = std::min({int32_t(request), fit_largest_block, fit_free_memory});
  if (slots < kMinSlots) return;
  uint32_t buckets = 16;
  while (buckets < 2u * uint32_t(slots)) buckets *= 2;
  // All blocks or none: the file keeps no half-made cache when the heap refuses one.
  auto cache = std::make_unique<RecordCache>();
  cache->Slots = std::make_unique<Slot[]>(size_t(slots));
  cache->Records = std::make_unique<uint8_t[]>(size_t(slots) * f.RecordSize);
  cache->Scratch = std::make_unique<uint8_t[]>(ScratchBytes(slots, f.RecordSize));
  cache->Buckets = std::make_unique<int16_t[]>(buckets);  // zeroed: every bucket empty
  cache->BucketMask = buckets - 1;
  cache->Capacity = int16_t(slots);
  cache->ReadAheadRecords = int16_t(ReadAheadLength(f.RecordSize, slots));
  cache->ReadAheadBufferBytes = BufferBytes(slots, f.RecordSize);
  f.Cache.reset(cache.release());
}

void StopRecordCache(DataFile& f) {
  if (!f.Cache) return;
  // Released however the flush ends (a failed write ends the program).
  ScopeExit release([&f] { f.Cache.reset(); });
  FlushRecordCache(f);
}

void WriteRecord(DataFile& f, int32_t n, const void* buffer) {
  if (f.Cache) {
    if (const int16_t slot = Find(*f.Cache, n); slot != 0) {
      Slot& s = SlotOf(*f.Cache, slot);
      std::memcpy(SlotRecord(f, slot), buffer, f.RecordSize);  // a change has bytes of its own
      StopSharing(*f.Cache, s);
      s.Dirty = true;
      return;
    }
  }
  WriteMissed(f, n, buffer);
}

}  // namespace tambix
