// Reading records through the record cache: a miss reads the records after it in the same
// transfer, and how many of those go into slots adapts to the order records are asked in.
#include <algorithm>
#include <cstring>

#include "datafile/cache_slots.h"
#include "datafile/datafile.h"
#include "datafile/datafile_internal.h"

namespace tambix {

using namespace record_cache;

namespace {

constexpr int32_t kReadAheadBytes = 1024;
// Read-aheads in a row of which no record but the one missed was asked for, after which a
// read-ahead caches the missed record alone (a chain walked backward or out of order).
constexpr int32_t kFruitlessReadAheads = 32;

uint8_t* ReadAheadBuffer(const DataFile& f, int buffer) {
  return f.Cache->Scratch.get() + size_t(buffer) * f.Cache->ReadAheadBufferBytes;
}

// Puts record n (in no slot), clean, into a slot that shares its copy in read-ahead buffer
// `buffer`; returns the slot.
[[gnu::always_inline]] inline int16_t ShareIntoSlot(DataFile& f, int32_t n, const uint8_t* record,
                                                    int buffer) {
  const int16_t slot = TakeSlot(f);
  RecordCache& c = *f.Cache;
  SlotOf(c, slot) = Slot{n, 0, false, uint8_t(buffer + 1), record};
  AddToIndex(c, slot);
  ++c.Sharers[buffer];
  return slot;
}

// Notes records n + 1 to n + count - 1 of the read-ahead just made from n into buffer `buffer`
// as read ahead and put in no slot.
void NoteUncached(RecordCache& c, int buffer, int32_t n, int32_t count) {
  c.BufferFirstRecord[buffer] = n;
  const uint32_t read_ahead = c.ReadAheads - 1;
  RecordCache::UncachedEntry* entries = c.Uncached;
  for (int32_t i = 1; i < count; ++i) {
    entries[uint32_t(n + i) & (RecordCache::kUncachedEntries - 1)] = {n + i, read_ahead};
  }
}

// The read-ahead buffer whose turn it is, free: records whose slots still share it are copied
// into their slots first.
int TakeReadAheadBuffer(DataFile& f) {
  RecordCache& c = *f.Cache;
  const int buffer = int(c.ReadAheads % RecordCache::kReadAheadBuffers);
  for (int16_t slot = 1; c.Sharers[buffer] > 0 && slot <= c.Count; ++slot) {
    Slot& s = SlotOf(c, slot);
    if (s.SharedBuffer != buffer + 1) continue;
    std::memcpy(SlotRecord(f, slot), s.Shared, f.RecordSize);
    StopSharing(c, s);
  }
  ++c.ReadAheads;  // the records of the buffer that no slot took are gone
  return buffer;
}

// Record n among the records read ahead and put in no slot, or nullptr; *buffer becomes its
// read-ahead buffer.
const uint8_t* FindUncached(const DataFile& f, int32_t n, int* buffer) {
  RecordCache& c = *f.Cache;
  const RecordCache::UncachedEntry& e = UncachedOf(c, n);
  // Read-ahead r read into buffer r modulo kReadAheadBuffers, which the next kReadAheadBuffers
  // read-aheads reuse.
  if (e.Record != n || c.ReadAheads - e.ReadAhead > uint32_t(RecordCache::kReadAheadBuffers)) {
    return nullptr;
  }
  *buffer = int(e.ReadAhead % RecordCache::kReadAheadBuffers);
  return ReadAheadBuffer(f, *buffer) + size_t(n - c.BufferFirstRecord[*buffer]) * f.RecordSize;
}

// A miss that FindUncached found at `record` in buffer `buffer`: a slot shares it from there,
// and reading ahead pays. (Apart, as it is rare.)
[[gnu::noinline]] void TakeUncached(DataFile& f, int32_t n, void* out, const uint8_t* record,
                                    int buffer) {
  RecordCache& c = *f.Cache;
  c.FruitlessReadAheads = 0;  // reading ahead pays
  c.LastMissed = n;
  std::memcpy(out, record, f.RecordSize);
  c.Hint = ShareIntoSlot(f, n, record, buffer);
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
[[gnu::noinline]] void ReadOne(DataFile& f, int32_t n, void* out) {
  ReadBlock(f.File, out, RecordPosition(f, n), f.RecordSize);
  PutInSlot(f, n, out, false);
}

// Reads count records from n in one transfer. With fill_slots, every record that is not cached
// yet goes into a slot; without, record n alone does, and the others stay uncached in the
// buffer.
void ReadAhead(DataFile& f, int32_t n, void* out, int32_t count, bool fill_slots) {
  RecordCache& c = *f.Cache;
  const size_t size = f.RecordSize;
  // The run and its flags together, in the buffer whose turn it is.
  const int buffer = TakeReadAheadBuffer(f);
  uint8_t* run = ReadAheadBuffer(f, buffer);
  if (!ReadBlock(f.File, run, RecordPosition(f, n), uint16_t(count * size),
                 OnFailure::kReturnShort)) {
    // The file is shorter than last measured (nothing keeps another process from shortening it
    // where no region lock is taken): count afresh and read the records that are there. When
    // record n itself is gone, its own read repairs, retries and reports as any read does.
    RecordCount(f);  // notes the count in KnownRecords
    count = int32_t(std::min<int64_t>(count, int64_t(c.KnownRecords) - n + 1));
    if (count <= 1) {
      ReadOne(f, n, out);
      return;
    }
    ReadBlock(f.File, run, RecordPosition(f, n), uint16_t(count * size));
  }
  std::memcpy(out, run, size);
  if (!fill_slots) {
    // Noted first: a victim that the slot's reuse writes out is forgotten among them.
    NoteUncached(c, buffer, n, count);
    c.Hint = ShareIntoSlot(f, n, run, buffer);
    return;
  }
  // Looked up before any record is put: a slot that putting reuses is not filled again.
  uint8_t* cached = run + count * size;
  for (int32_t i = 1; i < count; ++i) cached[i] = Lookup(c, n + i) != 0;
  const int16_t first = ShareIntoSlot(f, n, run, buffer);
  // Records already cached keep their cached, possibly changed, contents.
  for (int32_t i = 1; i < count; ++i) {
    if (!cached[i]) ShareIntoSlot(f, n + i, run + i * size, buffer);
  }
  c.Hint = first;  // the caller goes on with record n
}

// ReadRecord of a record in no slot. Kept apart, so that a hit costs a look-up and a copy only.
[[gnu::noinline]] void ReadMissed(DataFile& f, int32_t n, void* out) {
  if (!Addressable(f, n)) {
    RefuseRecord(f, n, kReadError);
    return;
  }
  if (!f.Cache) {
    ReadBlock(f.File, out, RecordPosition(f, n), f.RecordSize);
    return;
  }
  RecordCache& c = *f.Cache;
  int buffer = 0;
  if (const uint8_t* record = FindUncached(f, n, &buffer); record != nullptr) {
    TakeUncached(f, n, out, record, buffer);
    return;
  }
  const int32_t last = c.LastMissed;
  c.LastMissed = n;
  // A miss right after the last one starts reading ahead again (a chain walked forward).
  if (int64_t(n) == int64_t(last) + 1) c.FruitlessReadAheads = 0;
  const bool fill_slots = c.FruitlessReadAheads < kFruitlessReadAheads;
  if (fill_slots) {
    ++c.FruitlessReadAheads;  // until a record it reads ahead is asked for
  } else if (int64_t(n) + 1 == last) {
    // The records after n are those the last miss read (a chain walked backward): n alone.
    ReadOne(f, n, out);
    return;
  }
  const int32_t size = f.RecordSize;
  const int64_t wanted = WithinLargestBlock(c.ReadAheadRecords, size + 1);
  const int64_t count = std::min(wanted, RecordsFrom(f, n, wanted));
  if (count <= 1) {
    ReadOne(f, n, out);
    return;
  }
  ReadAhead(f, n, out, int32_t(count), fill_slots);
}

}  // namespace

int32_t record_cache::ReadAheadLength(uint16_t record_size, int32_t slots) {
  return std::min(kReadAheadBytes / record_size, slots);
}

void ReadRecord(DataFile& f, int32_t n, void* buffer) {
  if (f.Cache) {
    RecordCache& c = *f.Cache;
    if (const int16_t slot = Find(c, n); slot != 0) {
      const Slot& s = SlotOf(c, slot);
      const uint8_t* record = SlotRecord(f, slot);
      if (s.SharedBuffer != 0) {  // read ahead: still where the read-ahead put it
        record = s.Shared;
        if (n != c.LastMissed) c.FruitlessReadAheads = 0;  // reading ahead pays
      }
      std::memcpy(buffer, record, f.RecordSize);
      return;
    }
  }
  ReadMissed(f, n, buffer);
}

}  // namespace tambix
