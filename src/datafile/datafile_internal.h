// Inner operations of the record-file layer: called only from its own sources (and its tests).
// Other modules reach records, blocks and locks through datafile.h.
#pragma once

#include <cstdint>
#include <memory>

#include "common/common.h"
#include "datafile/datafile.h"

namespace tambix {

// --- Unit state --------------------------------------------------------------------------------

// Multinode locking on a DOS older than 3.30: the message, exit code 2.
[[noreturn]] void ReportOldDos();

// --- Block I/O ---------------------------------------------------------------------------------

// Before the one retry of a short read: the file's size measured afresh, through this handle
// and a second one.
void RepairShortFile(FileVar& fv);

// --- Record cache ------------------------------------------------------------------------------

// The write-behind cache of a locked data file: `Capacity` slots, each with a record number, a
// changed flag and the record's bytes, filled in order and then reused round-robin.
struct RecordCache {
  // A read-ahead reads into one of kReadAheadBuffers buffers in turn, and the records it caches
  // stay there (their slots share the buffer's copy) until the slot is reused, the record is
  // written, or the buffer's turn comes again; only then is a record copied into its slot's own
  // bytes, so that a record read ahead and never asked for is never copied. Changed records
  // always have their own bytes.
  static constexpr int kReadAheadBuffers = 8;
  struct Slot {
    int32_t RecordNumber = 0;
    int16_t NextInBucket = 0;  // the next slot of its index bucket, 0 at the end
    bool Dirty = false;
    uint8_t SharedBuffer = 0;         // 1 + the read-ahead buffer it shares; 0: its own bytes
    const uint8_t* Shared = nullptr;  // while SharedBuffer is not 0: the record in that buffer
  };
  int16_t Capacity = 0;
  int16_t Count = 0;       // slots in use, 1..Count
  int16_t NextVictim = 1;  // the slot reused next once every slot is in use
  int16_t Hint = 0;        // the slot last found or filled: a record is most often asked twice
  std::unique_ptr<Slot[]> Slots;
  std::unique_ptr<uint8_t[]> Records;  // Capacity records of the file's record size
  // The record count last measured under this lock, 0 before the first measurement. A
  // read-ahead that ends within this count needs no fresh size query; one that reaches past it
  // measures again (the file may have grown). Where nothing keeps other processes from
  // shortening the file (a single-node host takes no region lock), a read-ahead that comes
  // back short measures again too, and reads what is left.
  int32_t KnownRecords = 0;
  // The read-ahead buffers, then the block that a run that must be gathered is put together in,
  // sized once for the largest of either, so that neither asks the heap for a block of its own
  // on every call. How many records they take is still bounded by the heap as measured at each
  // call.
  std::unique_ptr<uint8_t[]> Scratch;
  int16_t ReadAheadRecords = 0;     // the most records a read-ahead takes (at most 1024 bytes)
  size_t ReadAheadBufferBytes = 0;  // ReadAheadRecords records and one flag each
  int32_t Sharers[kReadAheadBuffers] = {};  // slots that share each buffer's records
  // Caching adapts to the order records are asked in. After kFruitlessReadAheads read-aheads in
  // a row of which only the missed record itself was asked for, a read-ahead still reads as many
  // records in one transfer, but puts the missed record alone into a slot: the others stay
  // uncached in the buffer, found there by a later miss (until the buffer's turn comes again, or
  // one of them leaves the cache for the file, which makes the buffer's copy old). Such a find,
  // or a miss that continues the one before it (record LastMissed + 1), or a record read ahead
  // and cached asked for, makes read-aheads fill the slots again. The transfers stay those of
  // reading ahead, but for a miss just before the last one (a chain walked backward), which reads
  // its record alone: the records after it are those the last miss read, cached already.
  int32_t LastMissed = 0;
  int32_t FruitlessReadAheads = 0;
  // The records read ahead and put in no slot, by record number modulo kUncachedEntries (a
  // record that meets another's entry takes it: the other is then read again if asked for).
  // Read-ahead number `ReadAhead` went into buffer ReadAhead modulo kReadAheadBuffers, from
  // record BufferFirstRecord there; the entry holds until the buffer's turn comes again.
  struct UncachedEntry {
    int32_t Record = 0;  // 0: none (records are numbered from 1)
    uint32_t ReadAhead = 0;
  };
  static constexpr int kUncachedEntries = 256;
  UncachedEntry Uncached[kUncachedEntries] = {};
  // Read-aheads so far: the next goes into buffer ReadAheads modulo kReadAheadBuffers.
  uint32_t ReadAheads = 0;
  int32_t BufferFirstRecord[kReadAheadBuffers] = {};
  // Which slot holds a record: buckets chosen by the record number's hash, a power of two at
  // least twice the capacity of them, each the first slot of a chain (0 = none) that goes on
  // through the slots' NextInBucket. A look-up, an entry and a removal cost a few instructions
  // whatever the order in which records are asked for.
  std::unique_ptr<int16_t[]> Buckets;
  uint32_t BucketMask = 0;
};

// Started by the first lock level, written out and released by the last unlock.
void StartRecordCache(DataFile& f, int16_t request);
void StopRecordCache(DataFile& f);
// The 1-based slot that holds record n, or 0.
int16_t FindCacheSlot(const DataFile& f, int32_t n);
// Slots the active cache has, and how many are in use; 0 while no cache is active.
int16_t CacheCapacity(const DataFile& f);
int16_t CacheCount(const DataFile& f);

}  // namespace tambix
