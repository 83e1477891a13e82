// Region locks on the header block, counted in levels per data file.
#include <optional>
#include <string>

#include "console/console.h"
#include "datafile/datafile.h"
#include "datafile/datafile_internal.h"
#include "program/diagnosis.h"
#include "program/runtime.h"
#include "timing/timing.h"

namespace tambix {

namespace {

constexpr int32_t kLockedLength = 12;  // the header block
constexpr int16_t kRetryTicks = 9;
// Failed attempts after the first that are still retried: 46 attempts in all.
constexpr int kMaxRetries = 45;
// The retries' length in whole seconds, rounded up (the PC timer: 1193180 / 65536 ticks a
// second): 23.
constexpr int kRetrySeconds = int((int64_t(kMaxRetries) * kRetryTicks * 65536 + 1193179) / 1193180);

// Every channel says why nothing moves for up to 23 s, who holds the lock and how to stop the
// wait: a sysop at a terminal, a script's log, a pipe.
void AnnounceLockWait(const std::string& host_name, const LockHolder& holder) {
  FlushConsole();  // the screen so far, before the line
  const std::string path = LinuxPathOf(host_name);
  Diagnose(host_name + (path != host_name ? " (" + path + ")" : "") + " is locked, " +
           LockHolderPhrase(holder) + "; trying again for up to " + std::to_string(kRetrySeconds) +
           " s (Ctrl-C stops)");
}

// Locks (mode kShared or kExclusive) or unlocks (kUnlock) the header block of file f through
// Env::LockRegion; returns 0 or the final code after the retries (its whole answer kept as
// the file's last failure). With a host
// name, a lock that another process holds is announced on standard error, once, as the retries
// begin. A lock taken without LockWaits is tried once: a refusal comes back at once, with no
// pause and no announcement. An unlock always gets its retries, so that the region is never
// left held for want of a second try. A lock still refused at the end leaves in *holder who
// held it then (the holder the announcement named, when it is the same lock).
//
// Each refused attempt is followed by a pause of 9 ticks, the last one included, as on every
// node; during the pause of a lock the kernel hands the lock over the moment its holder lets
// go (where the backend cannot wait so, the pause is a pause and the next attempt follows it).
// A break ends the wait, and the run, at once.
uint16_t ChangeHeaderLock(LockMode mode, FileVar& f, const std::string& host_name = {},
                          LockHolder* holder = nullptr) {
  if (!MultiNode) return 0;
  const int handle = f.Handle;
  if (!DosIs330OrLater()) ReportOldDos();
  const bool retried = mode == LockMode::kUnlock || LockWaits;
  DosCode code = Keep(f, CurrentEnv().LockRegion(handle, mode, 0, kLockedLength));
  for (int attempts = 0;; ++attempts) {
    if (code == 0) return 0;
    ReportShareError(code, handle, host_name);  // ends the run for a missing or full service
    const bool last = !retried || attempts == kMaxRetries;
    // The holder is looked for only when a line names it: at the first refusal, and for the
    // LOCK report (a search of every process's open files, not made on each retry).
    const bool announced = attempts == 0 && retried && !host_name.empty();
    if (code == dos::kLockViolation && mode != LockMode::kUnlock && (announced || last)) {
      const LockHolder found = CurrentEnv().FindLockHolder(handle, mode, 0, kLockedLength);
      if (announced) AnnounceLockWait(host_name, found);
      if (last && holder != nullptr) *holder = found;
    }
    if (!retried) return code;
    const std::optional<DosCode> waited =
        mode == LockMode::kUnlock ? std::nullopt
                                  : AwaitLock(handle, mode, 0, kLockedLength, kRetryTicks);
    if (waited && *waited == 0) return 0;
    if (!waited) Pause(kRetryTicks);
    if (attempts == kMaxRetries) return code;
    code = waited ? *waited : Keep(f, CurrentEnv().LockRegion(handle, mode, 0, kLockedLength));
  }
}

}  // namespace

bool LockDataFile(DataFile& f, int16_t cache_request) {
  if (f.LockDepth > 0) {
    ++f.LockDepth;
    return true;
  }
  // A file opened read-only (a dry run, a list) takes a read lock: it keeps out every node's
  // write lock just as well, and a user who may only read the file may take it.
  const LockMode mode = f.File.Mode == FileMode::kInput ? LockMode::kShared : LockMode::kExclusive;
  LockHolder holder;
  const int64_t asked = CurrentEnv().MonotonicMillis();
  uint16_t code = ChangeHeaderLock(mode, f.File, FileNameOf(f.File), &holder);
  const int64_t answered = CurrentEnv().MonotonicMillis();
  f.Cost.waited_ms += answered - asked;
  if (code != 0) {
    ReportFileError(f.File, kLockError, code,
                    code == dos::kLockViolation ? LockHeldReason(holder, AnswerOf(f.File, code))
                                                : std::string());
    return false;
  }
  f.LockDepth = 1;
  if (MultiNode) {
    ++f.Cost.taken;
    f.Cost.taken_at = answered;
    MarkLockTaken();
  }
  // From here until the unlock every other node waits for this run: the console writes
  // nothing that could wait for a stopped terminal or a full pipe.
  ScreenUnderLock(true);
  StartRecordCache(f, cache_request);
  return true;
}

void UnlockDataFile(DataFile& f) {
  if (f.LockDepth <= 0) return;
  if (--f.LockDepth > 0) return;
  StopRecordCache(f);  // every changed record reaches the file while the region is still ours
  uint16_t code = ChangeHeaderLock(LockMode::kUnlock, f.File);
  if (MultiNode) f.Cost.held_ms += CurrentEnv().MonotonicMillis() - f.Cost.taken_at;
  ScreenUnderLock(false);  // the region is free (or its unlock failed): the screen may wait now
  if (code != 0) ReportFileError(f.File, kUnlockError, code);
}

}  // namespace tambix
