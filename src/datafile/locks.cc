// Region locks on the header block, counted in levels per data file.
#include "datafile/datafile.h"
#include "datafile/datafile_internal.h"
#include "timing/timing.h"

namespace tambix {

namespace {

constexpr int32_t kLockedLength = 12;  // the header block
constexpr int16_t kRetryTicks = 9;
// Failed attempts after the first that are still retried: 46 attempts in all.
constexpr int kMaxRetries = 45;

}  // namespace

bool LockDataFile(DataFile& f, int16_t cache_request) {
  if (f.LockDepth > 0) {
    ++f.LockDepth;
    return true;
  }
  uint16_t code = LockRegion(0, f.File.Handle, 0, kLockedLength);
  if (code != 0) {
    ReportFileError(f.File, kLockError, code);
    return false;
  }
  f.LockDepth = 1;
  StartRecordCache(f, cache_request);
  return true;
}

void UnlockDataFile(DataFile& f) {
  if (f.LockDepth <= 0) return;
  if (--f.LockDepth > 0) return;
  StopRecordCache(f);  // every changed record reaches the file while the region is still ours
  uint16_t code = LockRegion(1, f.File.Handle, 0, kLockedLength);
  if (code != 0) ReportFileError(f.File, kUnlockError, code);
}

uint16_t LockRegion(uint8_t function, int handle, int32_t offset, int32_t length) {
  if (!MultiNode) return 0;
  if (!DosIs330OrLater()) ReportOldDos();
  int attempts = 0;
  uint16_t code;
  do {
    code = CurrentEnv().LockRegion(handle, function == 0, offset, length);
    if (code != 0) {
      ReportShareError(code);  // ends the program for a missing or full sharing service
      Pause(kRetryTicks);
      ++attempts;
    }
  } while (code != 0 && attempts <= kMaxRetries);
  return code;
}

}  // namespace tambix
