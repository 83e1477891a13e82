// The real backend: who holds a region lock that keeps this process out.
//
// The kernel lists every byte-range lock of the machine in /proc/locks, one line each:
//
//   1: POSIX  ADVISORY  WRITE 4242 fe:00:10952921 0 11
//   2: OFDLCK ADVISORY  READ  -1 fe:00:10952921 0 EOF
//   2: -> POSIX  ADVISORY  WRITE 4343 fe:00:10952921 0 11     (a request waiting for lock 2)
//
// with the holder's process for a classic POSIX lock, but -1 for an open-file-description lock,
// which belongs to an open file, not to a process. Such a lock is shown once more, with the same
// fields, as a "lock:" line of /proc/PID/fdinfo/FD for each descriptor FD of a process PID that
// refers to that open file; so the holder of a description lock is the process whose fdinfo
// shows it. A user who is not root may read only the fdinfo of processes of its own. Locks of
// other machines (an NFS or SMB server's clients on another machine) are not listed here at
// all, and a holder in another process namespace shows as process 0.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "port/posix_env.h"
#include "port/posix_state.h"

namespace tambix {
namespace {

// One lock line, without its number and the "lock:" prefix that fdinfo gives it.
struct LockLine {
  std::string kind;  // POSIX, OFDLCK, FLOCK, LEASE, ...
  bool write = false;
  int64_t pid = 0;
  unsigned major_number = 0, minor_number = 0;
  uint64_t inode = 0;
  int64_t start = 0, end = -1;  // end -1: to the end of the file (EOF)
};

// A line of /proc/locks or a "lock:" line of fdinfo; false for a waiting request (the "->"
// lines) and anything that does not parse.
bool ParseLockLine(const std::string& text, LockLine* line) {
  std::istringstream fields(text);
  std::string number, mode, type, device, start, end;
  if (!(fields >> number >> line->kind) || line->kind == "->") return false;
  if (!(fields >> mode >> type >> line->pid >> device >> start >> end)) return false;
  line->write = type == "WRITE";
  unsigned long long inode = 0;
  if (std::sscanf(device.c_str(), "%x:%x:%llu", &line->major_number, &line->minor_number, &inode) !=
      3) {
    return false;
  }
  line->inode = inode;
  char* rest = nullptr;
  line->start = std::strtoll(start.c_str(), &rest, 10);
  if (*rest != '\0') return false;
  line->end = end == "EOF" ? -1 : std::strtoll(end.c_str(), &rest, 10);
  return end == "EOF" || *rest == '\0';
}

// Whether the lock of line keeps out a lock of mode on [offset, offset + length) of the file.
// Only fcntl locks meet fcntl locks (flock(2) locks and leases are another kind); a read lock
// keeps out write requests only.
bool KeepsOut(const LockLine& line, const struct stat& file, LockMode mode, int64_t offset,
              int64_t length) {
  if (line.kind != "POSIX" && line.kind != "OFDLCK") return false;
  if (line.major_number != major(file.st_dev) || line.minor_number != minor(file.st_dev) ||
      line.inode != file.st_ino) {
    return false;
  }
  if (line.start >= offset + length || (line.end >= 0 && line.end < offset)) return false;
  return line.write || mode == LockMode::kExclusive;
}

bool SameLock(const LockLine& a, const LockLine& b) {
  return a.kind == b.kind && a.write == b.write && a.major_number == b.major_number &&
         a.minor_number == b.minor_number && a.inode == b.inode && a.start == b.start &&
         a.end == b.end;
}

std::string CommandOf(int64_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// Whether one of the "lock:" lines of the fdinfo file at path is the description lock wanted.
bool FdinfoShows(const std::string& path, const LockLine& wanted) {
  std::ifstream info(path);
  std::string text;
  LockLine line;
  while (std::getline(info, text)) {
    if (text.rfind("lock:", 0) != 0) continue;
    if (ParseLockLine(text.substr(5), &line) && SameLock(line, wanted)) return true;
  }
  return false;
}

// The process whose open files hold the description lock wanted: the first process under /proc
// with a descriptor whose fdinfo shows it; 0 when none may be seen.
int64_t DescriptionLockOwner(const LockLine& wanted) {
  DIR* processes = opendir("/proc");
  if (processes == nullptr) return 0;
  int64_t owner = 0;
  while (owner == 0) {
    const dirent* process = readdir(processes);
    if (process == nullptr) break;
    char* rest = nullptr;
    const long long pid = std::strtoll(process->d_name, &rest, 10);
    if (*rest != '\0' || pid <= 0) continue;  // not a process
    const std::string folder = "/proc/" + std::string(process->d_name) + "/fdinfo";
    DIR* descriptors = opendir(folder.c_str());  // EACCES: another user's process
    if (descriptors == nullptr) continue;
    while (const dirent* fd = readdir(descriptors)) {
      if (fd->d_name[0] == '.') continue;
      if (FdinfoShows(folder + "/" + fd->d_name, wanted)) {
        owner = pid;
        break;
      }
    }
    closedir(descriptors);
  }
  closedir(processes);
  return owner;
}

}  // namespace

LockHolder PosixEnv::FindLockHolder(int handle, LockMode mode, int64_t offset, int64_t length) {
  struct stat file;
  if (!state_->handles.contains(handle) || fstat(handle, &file) != 0) return {};
  std::ifstream locks("/proc/locks");
  std::string text;
  LockLine line;
  while (std::getline(locks, text)) {
    if (!ParseLockLine(text, &line) || !KeepsOut(line, file, mode, offset, length)) continue;
    const int64_t pid = line.pid > 0 ? line.pid : line.pid < 0 ? DescriptionLockOwner(line) : 0;
    if (pid <= 0) continue;  // not to be seen: perhaps another line names its holder
    return {.pid = int32_t(pid), .command = CommandOf(pid)};
  }
  return {};
}

}  // namespace tambix
