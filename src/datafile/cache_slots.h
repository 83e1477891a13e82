// The record cache's slots and their index, shared by its read-ahead (read_ahead.cc) and its
// write-behind (cache.cc). Inline: a cached record costs a look-up and a copy, no call.
#pragma once

#include <cstdint>
#include <cstring>

#include "datafile/datafile.h"
#include "datafile/datafile_internal.h"
#include "port/env.h"

namespace tambix::record_cache {

using Slot = RecordCache::Slot;

inline Slot& SlotOf(RecordCache& c, int16_t slot) { return c.Slots[slot - 1]; }

// The slot's own bytes (a changed record's, and the run's transfers).
inline uint8_t* SlotRecord(const DataFile& f, int16_t slot) {
  return f.Cache->Records.get() + size_t(slot - 1) * f.RecordSize;
}

// The slot stops sharing a read-ahead buffer's copy of its record (its own bytes hold the
// record, or it is reused).
inline void StopSharing(RecordCache& c, Slot& s) {
  if (s.SharedBuffer == 0) return;
  --c.Sharers[s.SharedBuffer - 1];
  s.SharedBuffer = 0;
  s.Shared = nullptr;
}

// The smaller of `records` and how many blocks of `per_record` bytes fit the largest free block
// (as a division would give it, without dividing when the heap does not bind).
inline int64_t WithinLargestBlock(int64_t records, int32_t per_record) {
  const int64_t largest = CurrentDos().Heap().largest_block;
  return records * per_record <= largest ? records : largest / per_record;
}

// The most records a read-ahead takes in a cache of `slots` slots (read_ahead.cc).
int32_t ReadAheadLength(uint16_t record_size, int32_t slots);

// --- The index: record number to slot -----------------------------------------------------

inline int16_t& Bucket(const RecordCache& c, int32_t n) {
  return c.Buckets[(uint32_t(n) * 2654435769u >> 16) & c.BucketMask];  // Fibonacci hashing
}

inline int16_t Lookup(const RecordCache& c, int32_t n) {
  int16_t slot = Bucket(c, n);
  while (slot != 0 && c.Slots[slot - 1].RecordNumber != n) slot = c.Slots[slot - 1].NextInBucket;
  return slot;
}

// Lookup, first trying the hinted slot (a walk reads a record and then writes it back), and
// leaving the hint where the record was found.
inline int16_t Find(RecordCache& c, int32_t n) {
  if (c.Hint != 0 && c.Slots[c.Hint - 1].RecordNumber == n) return c.Hint;
  const int16_t slot = Lookup(c, n);
  if (slot != 0) c.Hint = slot;
  return slot;
}

// Enters slot (its record number set) into the index.
inline void AddToIndex(RecordCache& c, int16_t slot) {
  int16_t& head = Bucket(c, c.Slots[slot - 1].RecordNumber);
  c.Slots[slot - 1].NextInBucket = head;
  head = slot;
}

// Takes slot (its record number still set) out of the index.
inline void RemoveFromIndex(RecordCache& c, int16_t slot) {
  int16_t* link = &Bucket(c, c.Slots[slot - 1].RecordNumber);
  while (*link != slot) link = &c.Slots[*link - 1].NextInBucket;
  *link = c.Slots[slot - 1].NextInBucket;
}

// --- Records read ahead and put in no slot ------------------------------------------------

inline RecordCache::UncachedEntry& UncachedOf(RecordCache& c, int32_t n) {
  return c.Uncached[uint32_t(n) & (RecordCache::kUncachedEntries - 1)];
}

// Records first to first + count - 1 go to the file from the cache: the read-ahead copies of
// any of them are older than the file from now on.
inline void ForgetUncached(RecordCache& c, int32_t first, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    RecordCache::UncachedEntry& e = UncachedOf(c, first + i);
    if (e.Record == first + i) e = {};
  }
}

// --- Filling slots ------------------------------------------------------------------------

// Writes the dirty record of slot start and the changed records that continue its numbering
// (cache.cc).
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
  StopSharing(c, SlotOf(c, slot));
  return slot;
}

// Puts record n (in no slot) into a slot, with bytes of its own.
inline void PutInSlot(DataFile& f, int32_t n, const void* record, bool dirty) {
  const int16_t slot = TakeSlot(f);
  RecordCache& c = *f.Cache;
  SlotOf(c, slot) = Slot{n, 0, dirty, 0, nullptr};
  AddToIndex(c, slot);
  c.Hint = slot;
  std::memcpy(SlotRecord(f, slot), record, f.RecordSize);
}

// Whether n names a record at all: numbered from 1, and at a position that fits 32 bits.
inline bool Addressable(const DataFile& f, int32_t n) {
  // Records counted in the file under this lock are addressable (the count is bounded so).
  return n >= 1 && ((f.Cache && n <= f.Cache->KnownRecords) || n <= LastAddressableRecord(f));
}

// A record number that names no record: nothing is transferred (in 32-bit arithmetic its
// position would fall on another record, or before the first), and the program ends with the
// report of a record outside the file.
void RefuseRecord(DataFile& f, int32_t n, FileErrorKind kind);

}  // namespace tambix::record_cache
