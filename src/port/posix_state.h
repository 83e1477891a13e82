// Inside the POSIX backend: the state shared by its source files.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "port/env.h"
#include "port/posix_options.h"

namespace tambix {

using FileKey = std::pair<dev_t, ino_t>;

// The DOS code of a failed call on a name: 3 for an ENOENT whose folder is missing, 2 for
// another ENOENT, else the errno's code.
Status NameFailure(int error, const std::string& path);

// Closes a descriptor: 0, or the errno of a close that failed (an interrupted close counts as
// done, as on Linux the descriptor is gone then).
int CloseDescriptor(int fd);

// The mount that holds an open file, "<mount point> (<type>, <source>)", found in
// /proc/self/mountinfo by its device and the longest mount point that leads to its path
// ("(unknown mount)" when none can be found).
std::string MountOf(int fd);

// The break signals (SIGINT, SIGTERM, SIGHUP) that came in since the process began, counted by
// the handler CatchSignals installs: work that must stop at a break compares two readings.
long BreakSignalsSeen();

// The previous reading of a clock, and whether the reading before it was the same.
template <typename T>
struct ClockReadings {
  std::optional<T> last;
  bool repeated = false;
};

// A replacement being written (CreateReplacement): the folder it is renamed in, its own
// name there, the entry it replaces, and that entry's file as it was when the replacement was
// made (absent: there was none).
struct PendingReplacement {
  int folder = -1;  // owned: closed with the replacement
  std::string temp;
  std::string entry;
  bool had_target = false;
  dev_t dev = 0;
  ino_t ino = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
  bool own_output = false;  // the user's own output: never given away (LendAttributes)
};

// The searches of the fdinfo files for the holder of a description lock (posix_holder.cc):
// the budget they have spent in this run, and the last search's answer with the lock lines it
// was made for, kept for the next question about the same locks.
struct HolderSearch {
  int64_t nanoseconds = 0;
  int files = 0;
  std::set<std::string> keys;
  int64_t pid = 0;
  std::string key;  // the lock line the process showed
};

struct PosixState {
  PosixEnvOptions options;

  // One open handle: the file it names and its open file description (a duplicate shares it).
  struct Handle {
    FileKey file;
    int description = 0;
    std::string name;  // the host's name it was opened by, for the lines that name the file
  };
  // A range this process holds locked, through the description that took it.
  struct Region {
    int description = 0;
    int64_t offset = 0, length = 0;
    bool posix = false;  // a classic POSIX lock (the fallback), else a description lock
  };
  // Lock state of one file (device and inode), shared by every handle of it.
  struct File {
    bool posix_fallback = false;  // the file system refused description locks: POSIX from now
    bool lock_probed = false;     // the first lock taken was tried from another owner
    bool locks_exclude_nothing = false;  // ... and that owner was granted the same bytes
    LockRefusal refusal;                 // why the locks gave 1 (WhyLockRefused)
    bool waits_refused = false;          // the waiting lock request failed: pauses between attempts
    std::vector<Region> regions;
    std::vector<int> deferred_closes;  // descriptors closed while a POSIX lock was held
    bool HoldsPosixLock() const;
  };

  // The open handles by descriptor: an array indexed by it, since every transfer asks for its
  // handle, and descriptors are small numbers.
  class HandleTable {
   public:
    Handle* Find(int fd) {
      return fd >= 0 && size_t(fd) < slots_.size() && slots_[size_t(fd)] ? &*slots_[size_t(fd)]
                                                                         : nullptr;
    }
    bool contains(int fd) { return Find(fd) != nullptr; }
    void Put(int fd, Handle handle) {
      if (size_t(fd) >= slots_.size()) slots_.resize(size_t(fd) + 1);
      slots_[size_t(fd)] = std::move(handle);
    }
    void erase(int fd) { slots_[size_t(fd)].reset(); }
    template <typename Visit>
    void ForEach(const Visit& visit) {
      for (size_t fd = 0; fd < slots_.size(); ++fd) {
        if (slots_[fd]) visit(int(fd), *slots_[fd]);
      }
    }

   private:
    std::vector<std::optional<Handle>> slots_;
  };

  HandleTable handles;
  std::map<int, PendingReplacement> replacements;  // by handle, until replaced or closed
  std::map<FileKey, File> files;
  int next_description = 1;

  int stdout_error = 0;  // the first failed write to standard output (errno)

  HolderSearch holder_search;

  ClockReadings<uint32_t> bios, ticks;
  ClockReadings<int64_t> hundredths;
};

}  // namespace tambix
