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
  struct Slot {
    int32_t RecordNumber = 0;
    bool Dirty = false;
  };
  int16_t Capacity = 0;
  int16_t Count = 0;       // slots in use, 1..Count
  int16_t NextVictim = 1;  // the slot reused next once every slot is in use
  std::unique_ptr<Slot[]> Slots;
  std::unique_ptr<uint8_t[]> Records;  // Capacity records of the file's record size
  // The record count last measured under this lock, 0 before the first measurement. A
  // read-ahead that ends within this count needs no fresh size query; one that reaches past it
  // measures again (the file may have grown). Where nothing keeps other processes from
  // shortening the file (a single-node host takes no region lock), a read-ahead that comes
  // back short measures again too, and reads what is left.
  int32_t KnownRecords = 0;
  // The block that a read-ahead reads into and a run that must be gathered is put together in,
  // sized once for the largest of either, so that neither asks the heap for a block of its own
  // on every call. How many records they take is still bounded by the heap as measured at each
  // call.
  std::unique_ptr<uint8_t[]> Scratch;
  // Which slot holds a record: an open-addressed table of 1-based slot numbers (0 = empty),
  // a power of two at least twice the capacity long, probed linearly from the record number's
  // hash. A look-up costs a few instructions whatever the order in which records are asked for.
  std::unique_ptr<int16_t[]> Index;
  uint32_t IndexMask = 0;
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
