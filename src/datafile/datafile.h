// The record-file layer: record files with a 12-byte header block, positioned block transfers
// with retries, region locks with counted levels, the write-behind record cache, error reports
// and the exit diagnostics. Every byte the program writes to a shared file passes through here.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/coding.h"
#include "common/common.h"
#include "port/env.h"

namespace tambix {

// --- Unit state --------------------------------------------------------------------------------

extern uint16_t LastIoError;         // latest open or block transfer result, 0 = success
extern DosVersionNumber DosVersion;  // read once at start-up
extern bool MultiNode;               // set by the configuration; decides whether locks are taken
// Whether a header lock that another process holds is tried again (for up to 23 s) before the
// LOCK report; false (--no-wait): the lock is tried once and refused at once. An unlock is tried
// again either way. Set by InitRecordFiles.
extern bool LockWaits;

bool DosIs330OrLater();

enum FileErrorKind : uint8_t { kLockError = 0, kUnlockError = 1, kReadError = 2, kWriteError = 3 };

// Start-up: clears LastIoError, reads DosVersion, clears MultiNode, sets LockWaits, registers
// ExitRecordFiles.
void InitRecordFiles();
// Exit procedure: prints a pending I/O error code with advice.
void ExitRecordFiles();

std::string FileNameOf(const FileVar& fv);
// "<KIND> Error <code> on file <name>"; READ and WRITE then end the program with exit code 2.
// `reason`, when given, says why in place of the code's words.
void ReportFileError(FileVar& fv, FileErrorKind kind, uint16_t code,
                     const std::string& reason = {});
// Codes 1, 6, 36: a line end, the message, exit code 2. Any other code: nothing. For code 1 the
// note says why the locks of the file (its handle and host name) failed, where the backend
// found out (LockRefusalFailure).
void ReportShareError(uint16_t code, int handle = -1, const std::string& host_name = {});
// The failure that explains a lock refusal the backend found out (no lock service, or locks
// that keep nobody out) on the file the host names host_name; nothing for kNone.
std::optional<Failure> LockRefusalFailure(const std::string& host_name, const LockRefusal& why);
// Who holds a lock, as the lock-wait notice and the LOCK line say it: "held by process 4242
// (dosbox)", a server named for what it stands for ("held by process 77 (smbd: a client of this
// Samba server)"), or, for pid 0, "held by another machine through the file server, or by a
// process tambix may not see".
std::string LockHolderPhrase(const LockHolder& holder);
// The LOCK line's reason for code 33: the refusal's cause (CauseWords: "lock violation (code
// 33, EAGAIN)"), then ": the lock is " and the phrase.
std::string LockHeldReason(const LockHolder& holder, const Status& refusal);
// Writes one report line for the sysop, first ending a line that is in progress.
void ReportLine(const std::string& text);

// --- Data file ---------------------------------------------------------------------------------

// The first 12 bytes of every record file, kept as read.
struct DataFileHeader {
  uint8_t Bytes[12] = {};
  uint16_t RecordSize() const { return GetU16(Bytes + 2); }
  int32_t DataOffset() const { return GetI32(Bytes + 4); }
};

struct RecordCache;  // datafile_internal.h
struct RecordCacheDeleter {
  void operator()(RecordCache* cache) const;
};

// What the header locks of a data file cost the other nodes, since it was opened: the time
// spent waiting for the lock (the attempts and the pauses between them, given up or not), the
// time it was held (from the moment it was taken to the moment it was released: every other
// node that wanted it stood still), and the locks taken (none on a one-node host).
struct LockCost {
  int64_t waited_ms = 0;
  int64_t held_ms = 0;
  int32_t taken = 0;
  int64_t taken_at = 0;  // when the lock now held was taken (MonotonicMillis)
};

// What a file's locks cost between two readings of its Cost.
inline LockCost CostSince(const LockCost& before, const LockCost& now) {
  return {.waited_ms = now.waited_ms - before.waited_ms,
          .held_ms = now.held_ms - before.held_ms,
          .taken = now.taken - before.taken,
          .taken_at = now.taken_at};
}

struct DataFile {
  FileVar File;  // open while File.Mode is not kClosed
  int16_t LockDepth = 0;
  LockCost Cost;
  uint16_t RecordSize = 0;
  int32_t DataOffset = 0;
  DataFileHeader Header;
  std::unique_ptr<RecordCache, RecordCacheDeleter> Cache;  // while the file is locked
  bool IsOpen() const { return File.IsOpen(); }
};

// The record sizes an opener works with: a record must hold every field it reads and fit the
// buffer it is read into. `what` and `remedy` head and end the line on standard error when a
// file is refused (the reason in between is RecordSizeReason).
struct RecordSizes {
  uint16_t smallest = 1;
  uint16_t largest = UINT16_MAX;
  const char* what = "cannot open";
  const char* remedy = "this is not a file of the host's kind, or it is damaged";
  bool Admit(uint16_t size) const { return size >= smallest && size <= largest; }
};
// "its records are N bytes long, this program handles A to B"
std::string RecordSizeReason(uint16_t size, const RecordSizes& accepted);
// The screen line: "Record size N not supported on file <name>: " + the reason + ".".
std::string RecordSizeLine(const std::string& name, uint16_t size, const RecordSizes& accepted);

void InitDataFile(DataFile& f);
// Opens the file and takes RecordSize and DataOffset from its header block. A file whose record
// size `accepted` does not admit is closed again with its screen line (ReportLine) and its note
// for standard error, and gives false with LastIoError 0.
bool OpenDataFile(DataFile& f, const RecordSizes& accepted = {},
                  Access access = Access::kReadWrite);
void CloseDataFile(DataFile& f);
inline int32_t RecordPosition(const DataFile& f, int32_t n) {
  // 32-bit arithmetic as the host computes it, without signed overflow in C++.
  return int32_t(uint32_t(f.DataOffset) + (uint32_t(n) - 1u) * uint32_t(f.RecordSize));
}
// The last record whose position fits the file format's signed 32 bits: a record beyond it lies
// outside what any node can address, however large the file is (in 32-bit arithmetic its
// position would wrap onto another record). 0 while the record size is 0 (never opened).
int32_t LastAddressableRecord(const DataFile& f);
// Whole records in the file, never more than LastAddressableRecord.
int32_t RecordCount(DataFile& f);
void CommitFile(FileVar& fv);

// --- Block I/O ---------------------------------------------------------------------------------

// Transfers count bytes at position. With OnFailure::kRetry (the rule for shared files) the
// transfer is tried again while other nodes hold the file, a short read once more after the
// file's size has been measured afresh, and the program ends with a READ or WRITE report when it
// still cannot be done; kStop ends it with that report at the first failure. With
// kReturnShort, a read that comes back short returns false at once with LastIoError 100,
// nothing repaired and nothing reported (the caller measures the file again and decides); any
// other failure is handled as kRetry. True and LastIoError 0 when the bytes were transferred.
bool ReadBlock(FileVar& fv, void* buffer, int32_t position, uint16_t count,
               OnFailure on_failure = OnFailure::kRetry);
bool WriteBlock(FileVar& fv, const void* buffer, int32_t position, uint16_t count,
                OnFailure on_failure = OnFailure::kRetry);

// --- Region locks ------------------------------------------------------------------------------

bool LockDataFile(DataFile& f, int16_t cache_request);
void UnlockDataFile(DataFile& f);

// --- Record cache ------------------------------------------------------------------------------

// Buffers hold f.RecordSize bytes. A record number outside 1..LastAddressableRecord names no
// record: reading it ends the program with the READ report of code 100 (as a record past the end
// of the file does), writing it with the WRITE report of code 101; nothing is transferred.
void ReadRecord(DataFile& f, int32_t n, void* buffer);
void WriteRecord(DataFile& f, int32_t n, const void* buffer);

}  // namespace tambix
