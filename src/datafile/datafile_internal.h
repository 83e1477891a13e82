// Inner operations of the record-file layer: called only from its own sources (and its tests).
// Other modules reach records, blocks and locks through datafile.h.
#pragma once

#include <cstdint>

#include "common/common.h"
#include "datafile/datafile.h"

namespace tambix {

// --- Unit state --------------------------------------------------------------------------------

// Multinode locking on a DOS older than 3.30: the message, exit code 2.
[[noreturn]] void ReportOldDos();

// --- Block I/O ---------------------------------------------------------------------------------

// ReadBlock, except that a read that comes back short returns false at once, with LastIoError
// 100, nothing repaired and nothing reported: the caller measures the file again and decides.
bool ReadBlockUnlessShort(FileVar& fv, void* buffer, int32_t position, uint16_t count);
// Before the one retry of a short read: the file's size measured afresh, through this handle
// and a second one.
void RepairShortFile(FileVar& fv);

// --- Record cache ------------------------------------------------------------------------------

// Started by the first lock level, written out and released by the last unlock.
void StartRecordCache(DataFile& f, int16_t request);
void StopRecordCache(DataFile& f);
// The 1-based slot that holds record n, or 0.
int16_t FindCacheSlot(DataFile& f, int32_t n);
void CacheRecord(DataFile& f, int32_t n, const void* record, bool dirty);
void FlushCacheRun(DataFile& f, int16_t start);
void FlushRecordCache(DataFile& f);
void WriteRecordDirect(DataFile& f, int32_t n, const void* record);

}  // namespace tambix
