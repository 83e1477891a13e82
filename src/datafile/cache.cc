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
// Read-aheads in a row of which no record but the one missed was asked for, after which a
// read-ahead caches the missed record alone (a chain walked backward or out of order).
constexpr int32_t kFruitlessReadAheads = 32;

using Slot = RecordCache::Slot;

Slot& SlotOf(RecordCache& c, int16_t slot) { return c.Slots[slot - 1]; }

// The slot's own bytes (a changed record's, and the run's transfers).
uint8_t* SlotRecord(const DataFile& f, int16_t slot) {
  return f.Cache->Records.get() + size_t(slot - 1) * f.RecordSize;
}

void EndLoan(RecordCache& c, Slot& s) {
  if (s.Area == 0) return;
  --c.Lending[s.Area - 1];
  s.Area = 0;
  s.Lent = nullptr;
}

int32_t LargestFreeBlock() { return CurrentEnv().Heap().largest_block; }

// The smaller of `records` and how many blocks of `per_record` bytes fit the largest free block
// (as a division would give it, without dividing when the heap does not bind).
int64_t WithinLargestBlock(int64_t records, int32_t per_record) {
  const int64_t largest = LargestFreeBlock();
  return records * per_record <= largest ? records : largest / per_record;
}

// A read-ahead area holds the largest read-ahead the cache can make: its records and one flag
// each. After the areas, the scratch block holds the largest run it can gather: apart, as a
// read-ahead that reuses a changed slot flushes a run while its own records wait to be cached.
size_t AreaBytes(int32_t slots, uint16_t record_size) {
  return size_t(std::min(kReadAheadBytes / record_size, slots)) * (record_size + 1u);
}

size_t ScratchBytes(int32_t slots, uint16_t record_size) {
  return RecordCache::kAreas * AreaBytes(slots, record_size) + size_t(slots / 2) * record_size;
}

uint8_t* AreaBlock(const DataFile& f, int area) {
  return f.Cache->Scratch.get() + size_t(area) * f.Cache->AreaBytes;
}

uint8_t* RunBlock(const DataFile& f) { return AreaBlock(f, RecordCache::kAreas); }

// --- The index: record number to slot -----------------------------------------------------

int16_t& Bucket(const RecordCache& c, int32_t n) {
  return c.Buckets[(uint32_t(n) * 2654435769u >> 16) & c.BucketMask];  // Fibonacci hashing
}

int16_t Lookup(const RecordCache& c, int32_t n) {
  int16_t slot = Bucket(c, n);
  while (slot != 0 && c.Slots[slot - 1].RecordNumber != n) slot = c.Slots[slot - 1].NextInBucket;
  return slot;
}

// Lookup, first trying the hinted slot (a walk reads a record and then writes it back), and
// leaving the hint where the record was found.
int16_t Find(RecordCache& c, int32_t n) {
  if (c.Hint != 0 && c.Slots[c.Hint - 1].RecordNumber == n) return c.Hint;
  const int16_t slot = Lookup(c, n);
  if (slot != 0) c.Hint = slot;
  return slot;
}

// Enters slot (its record number set) into the index.
void AddToIndex(RecordCache& c, int16_t slot) {
  int16_t& head = Bucket(c, c.Slots[slot - 1].RecordNumber);
  c.Slots[slot - 1].NextInBucket = head;
  head = slot;
}

// Takes slot (its record number still set) out of the index.
void RemoveFromIndex(RecordCache& c, int16_t slot) {
  int16_t* link = &Bucket(c, c.Slots[slot - 1].RecordNumber);
  while (*link != slot) link = &c.Slots[*link - 1].NextInBucket;
  *link = c.Slots[slot - 1].NextInBucket;
}

void FlushCacheRun(DataFile& f, int16_t start);

// The slot that the next record goes into: the next free one, or, once every slot is in use,
// the one whose turn it is, its change written first and its record gone from the index.
[[gnu::always_inline]] inline int16_t TakeSlot(DataFile& f) {
  RecordCache& c = *f.Cache;
  if (c.Count < c.Capacity) return ++c.Count;
  const int16_t slot = c.NextVictim;
  if (SlotOf(c, slot).Dirty) FlushCacheRun(f, slot);  // the change leaves before the slot does
  c.NextVictim = slot >= c.Count ? 1 : slot + 1;
  RemoveFromIndex(c, slot);
  EndLoan(c, SlotOf(c, slot));
  return slot;
}

// Puts record n (in no slot) into a slot, with bytes of its own.
void PutInSlot(DataFile& f, int32_t n, const void* record, bool dirty) {
  const int16_t slot = TakeSlot(f);
  RecordCache& c = *f.Cache;
  SlotOf(c, slot) = Slot{n, 0, dirty, 0, nullptr};
  AddToIndex(c, slot);
  c.Hint = slot;
  std::memcpy(SlotRecord(f, slot), record, f.RecordSize);
}

// Puts record n (in no slot), clean, into a slot that borrows it from read-ahead area `area`;
// returns the slot.
[[gnu::always_inline]] inline int16_t LendToSlot(DataFile& f, int32_t n, const uint8_t* record,
                                                 int area) {
  const int16_t slot = TakeSlot(f);
  RecordCache& c = *f.Cache;
  SlotOf(c, slot) = Slot{n, 0, false, uint8_t(area + 1), record};
  AddToIndex(c, slot);
  ++c.Lending[area];
  return slot;
}

// --- Records read ahead and left unlent ---------------------------------------------------

RecordCache::UnlentEntry& UnlentOf(RecordCache& c, int32_t n) {
  return c.Unlent[uint32_t(n) & (RecordCache::kUnlentEntries - 1)];
}

// Notes records n + 1 to n + count - 1 of the read-ahead just made from n into area `area` as
// unlent.
void NoteUnlent(RecordCache& c, int area, int32_t n, int32_t count) {
  c.RunStart[area] = n;
  const uint32_t round = c.Rounds - 1;
  RecordCache::UnlentEntry* entries = c.Unlent;
  for (int32_t i = 1; i < count; ++i) {
    entries[uint32_t(n + i) & (RecordCache::kUnlentEntries - 1)] = {n + i, round};
  }
}

// The read-ahead area whose turn it is, free: records still lent from it are copied into their
// slots first.
int TakeArea(DataFile& f) {
  RecordCache& c = *f.Cache;
  const int area = int(c.Rounds % RecordCache::kAreas);
  for (int16_t slot = 1; c.Lending[area] > 0 && slot <= c.Count; ++slot) {
    Slot& s = SlotOf(c, slot);
    if (s.Area != area + 1) continue;
    std::memcpy(SlotRecord(f, slot), s.Lent, f.RecordSize);
    EndLoan(c, s);
  }
  ++c.Rounds;  // the records left unlent in the area are gone
  return area;
}

// Record n among the records read ahead and left unlent, or nullptr; *area becomes its area.
const uint8_t* FindUnlent(const DataFile& f, int32_t n, int* area) {
  RecordCache& c = *f.Cache;
  const RecordCache::UnlentEntry& e = UnlentOf(c, n);
  // Round r read into area r modulo kAreas, which the next kAreas rounds reuse.
  if (e.Record != n || c.Rounds - e.Round > uint32_t(RecordCache::kAreas)) return nullptr;
  *area = int(e.Round % RecordCache::kAreas);
  return AreaBlock(f, *area) + size_t(n - c.RunStart[*area]) * f.RecordSize;
}

// Records first to first + count - 1 go to the file from the cache: the unlent copies of any of
// them are older than the file from now on.
void ForgetUnlent(RecordCache& c, int32_t first, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    RecordCache::UnlentEntry& e = UnlentOf(c, first + i);
    if (e.Record == first + i) e = {};
  }
}

// A miss that FindUnlent found at `record` in area `area`: lent to a slot from there, and
// reading ahead pays. (Apart, as it is rare.)
[[gnu::noinline]] void TakeUnlent(DataFile& f, int32_t n, void* buffer, const uint8_t* record,
                                  int area) {
  RecordCache& c = *f.Cache;
  c.FruitlessReadAheads = 0;  // reading ahead pays
  c.LastMissed = n;
  std::memcpy(buffer, record, f.RecordSize);
  c.Hint = LendToSlot(f, n, record, area);
}

// Records from n to the last whole record of the file, as far as a read-ahead of `wanted`
// records needs to know: the size is queried only when the read-ahead would reach past the count
// measured earlier under this lock (the file may have grown since). A file shortened meanwhile
// shows as a short read-ahead, which measures again (ReadAhead).
int64_t RecordsFrom(DataFile& f, int32_t n, int64_t wanted) {
  if (int64_t(n) + wanted - 1 <= f.Cache->KnownRecords) return wanted;
  RecordCount(f);  // notes the count in KnownRecords
  return int64_t(f.Cache->KnownRecords) - n + 1;
}

// One record alone, kept clean in the cache.
[[gnu::noinline]] void ReadOne(DataFile& f, int32_t n, void* buffer) {
  ReadBlock(f.File, buffer, RecordPosition(f, n), f.RecordSize);
  PutInSlot(f, n, buffer, false);
}

// Reads count records from n in one transfer. With lend_all, every record that is not cached
// yet goes into a slot; without, record n alone does, and the others stay unlent in the area.
void ReadAhead(DataFile& f, int32_t n, void* buffer, int32_t count, bool lend_all) {
  RecordCache& c = *f.Cache;
  const size_t size = f.RecordSize;
  // The run and its flags together, in the area whose turn it is.
  const int area = TakeArea(f);
  uint8_t* run = AreaBlock(f, area);
  if (!ReadBlock(f.File, run, RecordPosition(f, n), uint16_t(count * size),
                 OnFailure::kReturnShort)) {
    // The file is shorter than last measured (nothing keeps another process from shortening it
    // where no region lock is taken): count afresh and read the records that are there. When
    // record n itself is gone, its own read repairs, retries and reports as any read does.
    RecordCount(f);  // notes the count in KnownRecords
    count = int32_t(std::min<int64_t>(count, int64_t(c.KnownRecords) - n + 1));
    if (count <= 1) {
      ReadOne(f, n, buffer);
      return;
    }
    ReadBlock(f.File, run, RecordPosition(f, n), uint16_t(count * size));
  }
  std::memcpy(buffer, run, size);
  if (!lend_all) {
    // Noted first: a victim that the slot's reuse writes out is forgotten among them.
    NoteUnlent(c, area, n, count);
    c.Hint = LendToSlot(f, n, run, area);
    return;
  }
  // Looked up before any record is put: a slot that putting reuses is not filled again.
  uint8_t* cached = run + count * size;
  for (int32_t i = 1; i < count; ++i) cached[i] = Lookup(c, n + i) != 0;
  const int16_t first = LendToSlot(f, n, run, area);
  // Records already cached keep their cached, possibly changed, contents.
  for (int32_t i = 1; i < count; ++i) {
    if (!cached[i]) LendToSlot(f, n + i, run + i * size, area);
  }
  c.Hint = first;  // the caller goes on with record n
}
// Whether n names a record at all: numbered from 1, and at a position that fits 32 bits.
bool Addressable(const DataFile& f, int32_t n) {
  // Records counted in the file under this lock are addressable (the count is bounded so).
  return n >= 1 && ((f.Cache && n <= f.Cache->KnownRecords) || n <= LastAddressableRecord(f));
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
  if (!f.Cache) {
    ReadBlock(f.File, buffer, RecordPosition(f, n), f.RecordSize);
    return;
  }
  RecordCache& c = *f.Cache;
  int area = 0;
  if (const uint8_t* record = FindUnlent(f, n, &area); record != nullptr) {
    TakeUnlent(f, n, buffer, record, area);
    return;
  }
  const int32_t last = c.LastMissed;
  c.LastMissed = n;
  // A miss right after the last one starts reading ahead again (a chain walked forward).
  if (int64_t(n) == int64_t(last) + 1) c.FruitlessReadAheads = 0;
  const bool lend_all = c.FruitlessReadAheads < kFruitlessReadAheads;
  if (lend_all) {
    ++c.FruitlessReadAheads;  // until a record it reads ahead is asked for
  } else if (int64_t(n) + 1 == last) {
    // The records after n are those the last miss read (a chain walked backward): n alone.
    ReadOne(f, n, buffer);
    return;
  }
  const int32_t size = f.RecordSize;
  const int64_t wanted = WithinLargestBlock(c.ReadAheadRecords, size + 1);
  const int64_t count = std::min(wanted, RecordsFrom(f, n, wanted));
  if (count <= 1) {
    ReadOne(f, n, buffer);
    return;
  }
  ReadAhead(f, n, buffer, int32_t(count), lend_all);
}

// WriteRecord of a record in no slot (kept apart as ReadMissed).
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

// Writes the dirty record of slot start, together with every further dirty record that
// continues its numbering by exactly one, as met in slot order within the next half of the
// slots in use, in one transfer. Dirty records that do not continue the run stay dirty.
void FlushCacheRun(DataFile& f, int16_t start) {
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
    ForgetUnlent(c, first, 1);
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
      gather = RunBlock(f);
      std::memcpy(gather, SlotRecord(f, start), size_t(gathered) * size);
    }
    if (gather != nullptr) std::memcpy(gather + size_t(gathered) * size, SlotRecord(f, slot), size);
    if (++gathered >= limit) break;
    slot = RunFollower(c, start, slot, &offset, int64_t(first) + gathered, window);
  }
  const uint8_t* run = gather != nullptr ? gather : SlotRecord(f, start);
  ForgetUnlent(c, first, gathered);
  WriteBlock(f.File, run, RecordPosition(f, first), uint16_t(gathered * size));
}

void FlushRecordCache(DataFile& f) {
  RecordCache& c = *f.Cache;
  for (int16_t slot = 1; slot <= c.Count; ++slot) {
    if (SlotOf(c, slot).Dirty) FlushCacheRun(f, slot);
  }
}

}  // namespace

void RecordCacheDeleter::operator()(RecordCache* cache) const { delete cache; }

int16_t FindCacheSlot(const DataFile& f, int32_t n) { return f.Cache ? Lookup(*f.Cache, n) : 0; }

int16_t CacheCapacity(const DataFile& f) { return f.Cache ? f.Cache->Capacity : 0; }

int16_t CacheCount(const DataFile& f) { return f.Cache ? f.Cache->Count : 0; }

void StartRecordCache(DataFile& f, int16_t request) {
  f.Cache.reset();
  if (request <= 0 || f.RecordSize == 0) return;  // nothing asked for, or nothing to cache
  const HeapReport heap = CurrentEnv().Heap();
  const int32_t per_slot = int32_t(f.RecordSize) + kSlotEntryBytes;
  const int32_t bound_a = std::min(kMaxCacheBytes, heap.largest_block) / per_slot;
  const int32_t bound_b = (int64_t(heap.free_memory) - kHeapReserve) / per_slot;
  const int32_t slots = std::min({int32_t(request), bound_a, bound_b});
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
  cache->ReadAheadRecords = int16_t(std::min(kReadAheadBytes / f.RecordSize, slots));
  cache->AreaBytes = AreaBytes(slots, f.RecordSize);
  f.Cache.reset(cache.release());
}

void StopRecordCache(DataFile& f) {
  if (!f.Cache) return;
  // Released however the flush ends (a failed write ends the program).
  ScopeExit release([&f] { f.Cache.reset(); });
  FlushRecordCache(f);
}

void ReadRecord(DataFile& f, int32_t n, void* buffer) {
  if (f.Cache) {
    RecordCache& c = *f.Cache;
    if (const int16_t slot = Find(c, n); slot != 0) {
      const Slot& s = SlotOf(c, slot);
      const uint8_t* record = SlotRecord(f, slot);
      if (s.Area != 0) {  // read ahead: still where the read-ahead put it
        record = s.Lent;
        if (n != c.LastMissed) c.FruitlessReadAheads = 0;  // reading ahead pays
      }
      std::memcpy(buffer, record, f.RecordSize);
      return;
    }
  }
  ReadMissed(f, n, buffer);
}

void WriteRecord(DataFile& f, int32_t n, const void* buffer) {
  if (f.Cache) {
    if (const int16_t slot = Find(*f.Cache, n); slot != 0) {
      Slot& s = SlotOf(*f.Cache, slot);
      std::memcpy(SlotRecord(f, slot), buffer, f.RecordSize);  // a change has bytes of its own
      EndLoan(*f.Cache, s);
      s.Dirty = true;
      return;
    }
  }
  WriteMissed(f, n, buffer);
}

}  // namespace tambix
