// Positioned block transfers with retries while other nodes hold the file.
#include "common/scope_exit.h"
#include "datafile/datafile.h"
#include "datafile/datafile_internal.h"
#include "timing/timing.h"

namespace tambix {

namespace {

constexpr int16_t kRetryTicks = 9;
// Refused attempts after the first that are still retried: 121 attempts in all.
constexpr int kMaxRetries = 120;

bool NodeHoldsFile(uint16_t code) {
  return code == dos::kAccessDenied || code == dos::kLockViolation;
}

bool ShortTransfer(uint16_t code) { return code == dos::kShortRead || code == dos::kShortWrite; }

// A read fills `into`; a write sends `from`.
struct Direction {
  bool write;
  void* into;
  const void* from;
};

// One positioned transfer: a single port call, so there is no separate seek to fail.
DosCode TransferOnce(FileVar& fv, const Direction& d, int32_t position, uint16_t count) {
  return d.write ? WriteFile(fv, position, d.from, count, OnFailure::kReturnShort)
                 : ReadFile(fv, position, d.into, count, OnFailure::kReturnShort);
}

// The attempts after a first one that failed with LastIoError (see ReadBlock in datafile.h).
[[gnu::noinline]] bool TransferAgain(FileVar& fv, const Direction& d, int32_t position,
                                     uint16_t count, OnFailure on_failure) {
  if (on_failure == OnFailure::kReturnShort && ShortTransfer(LastIoError)) return false;
  if (on_failure != OnFailure::kStop) {
    int attempts = 0;
    bool first = true;
    bool again;
    do {
      again = false;
      if (LastIoError == dos::kShortRead && first) {
        RepairShortFile(fv);  // leaves the code of its own open in LastIoError
        again = true;
      }
      if (NodeHoldsFile(LastIoError)) {
        Pause(kRetryTicks);
        ++attempts;
      }
      first = false;
      if (again || (NodeHoldsFile(LastIoError) && attempts <= kMaxRetries)) {
        LastIoError = TransferOnce(fv, d, position, count);
        if (on_failure == OnFailure::kReturnShort && ShortTransfer(LastIoError)) return false;
      } else {
        break;
      }
    } while (LastIoError != 0);
  }
  if (LastIoError != 0) ReportFileError(fv, d.write ? kWriteError : kReadError, LastIoError);
  return true;
}

}  // namespace

// The first attempt is made here, and the common case ends here: one call, nothing more.
bool ReadBlock(FileVar& fv, void* buffer, int32_t position, uint16_t count, OnFailure on_failure) {
  LastIoError = ReadFile(fv, position, buffer, count, OnFailure::kReturnShort);
  return LastIoError == 0 ||
         TransferAgain(fv, {false, buffer, nullptr}, position, count, on_failure);
}

bool WriteBlock(FileVar& fv, const void* buffer, int32_t position, uint16_t count,
                OnFailure on_failure) {
  LastIoError = WriteFile(fv, position, buffer, count, OnFailure::kReturnShort);
  return LastIoError == 0 ||
         TransferAgain(fv, {true, nullptr, buffer}, position, count, on_failure);
}

// A short read may come from a handle whose idea of the file size lags behind another node's
// growth of the file. The size is measured afresh, through this handle and through a second
// handle on the same name, and nothing is copied: a POSIX handle always sees the current size,
// so the retry reads whatever the file holds now. Writing the tail back through this handle
// would overwrite any change another node made between the two transfers.
void RepairShortFile(FileVar& fv) {
  FileSizeOrStop(fv, {.what = "cannot measure"});

  FileVar second;
  AssignFile(second, FileNameOf(fv));
  // The same right as the handle that read short: a file only read stays read-only.
  LastIoError = fv.Mode == FileMode::kInput ? OpenFileReadOnly(second, FileNameOf(fv))
                                            : OpenFileShared(second);
  if (LastIoError != 0) return;  // no second handle: the retry reports the short read
  ScopeExit close_second([&] { CloseFile(second); });  // should the measuring end the program
  FileSizeOrStop(second, {.what = "cannot measure"});
  close_second.Dismiss();
  CloseFileOrStop(second, {.what = "cannot close"});
}

}  // namespace tambix
