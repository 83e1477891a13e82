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
//
// Anyone who may read the file can hold description locks that no fdinfo shows (descriptors in
// flight in a unix socket), and a machine may run many processes of many descriptors: the search
// of the fdinfo files is one walk for all the lock lines at once, made once for the same locks,
// within a budget of time and of files of its own and of the run's, and it stops at a break. A
// holder not found within it is one that cannot be seen. Root's reach over other users' processes
// is not used once the run works with another user's file identity: only that user's processes are
// looked at.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "port/posix_env.h"
#include "port/posix_state.h"

namespace tambix {
namespace {

// The budget of one search: the processor time it takes (a search on a busy machine is not cut
// short for the time others take), the time it lasts at most whatever the machine does, and the
// fdinfo files it reads; and of all the searches of a run together (a run over many members may
// meet many locks).
constexpr int64_t kSearchNanoseconds = 100'000'000;
constexpr int64_t kSearchLastsNanoseconds = 500'000'000;
constexpr int kSearchFiles = 20'000;
constexpr int64_t kRunNanoseconds = 10 * kSearchNanoseconds;
constexpr int kRunFiles = 10 * kSearchFiles;
// The most of /proc/locks that is read (a line is about 60 bytes; this is far more than a
// machine holds).
constexpr size_t kListingBytes = 64 * 1024 * 1024;
// The most of one fdinfo file that is read: its fields and a few lock lines.
constexpr size_t kFdinfoBytes = 16384;

// One lock line, without its number and the "lock:" prefix that fdinfo gives it.
struct LockLine {
  std::string kind;  // POSIX, OFDLCK, FLOCK, LEASE, ...
  bool write = false;
  int64_t pid = 0;
  unsigned major_number = 0, minor_number = 0;
  uint64_t inode = 0;
  int64_t start = 0, end = -1;  // end -1: to the end of the file (EOF)

  // What tells two lines of the same lock apart from those of other locks (not the pid).
  std::string Key() const {
    return kind + (write ? " W " : " R ") + std::to_string(major_number) + ":" +
           std::to_string(minor_number) + ":" + std::to_string(inode) + " " +
           std::to_string(start) + " " + std::to_string(end);
  }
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

int64_t Nanoseconds(clockid_t clock) {
  timespec now = {};
  clock_gettime(clock, &now);
  return int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The whole of a small file under folder (a descriptor), at most max bytes; empty when it cannot
// be read.
std::string ReadSmallFile(int folder, const char* name, size_t max) {
  const int fd = openat(folder, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
  if (fd < 0) return {};
  std::string text(max, '\0');
  size_t have = 0;
  while (have < max) {
    const ssize_t n = read(fd, text.data() + have, max - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += size_t(n);
  }
  close(fd);
  text.resize(have);
  return text;
}

// The lines of /proc/locks, at most kListingBytes of them. The kernel makes the listing afresh
// for each piece read: a line may be missed when locks before it go meanwhile (the lock the
// kernel names itself, below, is never missed).
std::string ReadLockListing() {
  const int fd = open("/proc/locks", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string listing;
  char piece[65536];
  while (listing.size() < kListingBytes) {
    const ssize_t n = read(fd, piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    listing.append(piece, size_t(n));
  }
  close(fd);
  return listing;
}

// The lock that the kernel itself names as one that keeps the request out (F_OFD_GETLK: one of
// them, with its process for a POSIX lock and -1 for a description lock); false when none does.
bool KernelNamesALock(int fd, const struct stat& file, LockMode mode, int64_t offset,
                      int64_t length, LockLine* line) {
  struct flock request = {};
  request.l_type = mode == LockMode::kShared ? F_RDLCK : F_WRLCK;
  request.l_whence = SEEK_SET;
  request.l_start = offset;
  request.l_len = length;
  if (fcntl(fd, F_OFD_GETLK, &request) != 0 || request.l_type == F_UNLCK) return false;
  line->kind = request.l_pid < 0 ? "OFDLCK" : "POSIX";
  line->write = request.l_type == F_WRLCK;
  line->pid = request.l_pid;
  line->major_number = major(file.st_dev);
  line->minor_number = minor(file.st_dev);
  line->inode = file.st_ino;
  line->start = request.l_start;
  line->end = request.l_len == 0 ? -1 : request.l_start + request.l_len - 1;
  return true;
}

// The first line of /proc/PID/comm, and the real user of /proc/PID/status (its first "Uid:"
// field; the one a server that acts for its clients keeps while it works as one of them).
void DescribeProcess(int64_t pid, LockHolder* holder) {
  const std::string folder = "/proc/" + std::to_string(pid);
  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  std::string name = ReadSmallFile(dir, "comm", 256);
  holder->command = name.substr(0, name.find('\n'));
  const std::string status = ReadSmallFile(dir, "status", 8192);
  const size_t uid = status.find("\nUid:");
  if (uid != std::string::npos) {
    char* rest = nullptr;
    const unsigned long long id = std::strtoull(status.c_str() + uid + 5, &rest, 10);
    if (rest != status.c_str() + uid + 5) holder->real_uid = int64_t(id);
  }
  close(dir);
}

// What a search may still spend of its own budget and the run's; it adds what it spent to the
// run's when it ends.
class Budget {
 public:
  explicit Budget(HolderSearch& spent)
      : spent_(spent),
        start_(Nanoseconds(CLOCK_THREAD_CPUTIME_ID)),
        end_(start_ + std::min(kSearchNanoseconds, kRunNanoseconds - spent.nanoseconds)),
        last_(Nanoseconds(CLOCK_MONOTONIC) + kSearchLastsNanoseconds),
        files_(std::min(kSearchFiles, kRunFiles - spent.files)),
        breaks_(BreakSignalsSeen()) {}
  ~Budget() {
    spent_.nanoseconds += Nanoseconds(CLOCK_THREAD_CPUTIME_ID) - start_;
    spent_.files += files_read_;
  }
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;
  // False once the time or the files are spent, or a break came in since the search began.
  bool TakeFile() {
    if (files_read_ >= files_ || BreakSignalsSeen() != breaks_ ||
        Nanoseconds(CLOCK_THREAD_CPUTIME_ID) > end_ || Nanoseconds(CLOCK_MONOTONIC) > last_) {
      files_ = 0;
      return false;
    }
    ++files_read_;
    return true;
  }

 private:
  HolderSearch& spent_;
  int64_t start_, end_, last_;
  int files_;
  int files_read_ = 0;
  long breaks_;
};

// Whether one of the "lock:" lines of the fdinfo text is one of the wanted keys; its key in
// *found.
bool FdinfoShows(std::string_view text, const std::set<std::string>& wanted, std::string* found) {
  LockLine line;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view one = text.substr(at, end - at);
    at = end + 1;
    if (!one.starts_with("lock:")) continue;
    if (!ParseLockLine(std::string(one.substr(5)), &line)) continue;
    if (wanted.contains(line.Key())) {
      *found = line.Key();
      return true;
    }
  }
  return false;
}

// Whether the process's fdinfo shows one of the wanted description locks (its key in *found),
// as far as the budget lets the search read.
bool ProcessShows(int proc, const char* pid, const std::set<std::string>& wanted, Budget& budget,
                  std::string* found) {
  const std::string path = std::string(pid) + "/fdinfo";
  const int folder = openat(proc, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return false;  // EACCES: a process this user may not look at
  DIR* descriptors = fdopendir(folder);
  if (descriptors == nullptr) {
    close(folder);
    return false;
  }
  bool shown = false;
  while (!shown) {
    const dirent* fd = readdir(descriptors);
    if (fd == nullptr || !budget.TakeFile()) break;
    if (fd->d_name[0] == '.') continue;
    shown = FdinfoShows(ReadSmallFile(folder, fd->d_name, kFdinfoBytes), wanted, found);
  }
  closedir(descriptors);
  return shown;
}

// The process whose open files hold one of the wanted description locks: one walk over the
// processes under /proc that the file identity may look at (only its own unless it is root),
// within the budget; 0 when none is seen.
int64_t DescriptionLockOwner(const std::set<std::string>& wanted, uid_t identity,
                             HolderSearch& spent, std::string* found) {
  const int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return 0;
  DIR* processes = fdopendir(proc);
  if (processes == nullptr) {
    close(proc);
    return 0;
  }
  Budget budget(spent);
  int64_t owner = 0;
  while (owner == 0) {
    const dirent* process = readdir(processes);
    if (process == nullptr || !budget.TakeFile()) break;
    char* rest = nullptr;
    const long long pid = std::strtoll(process->d_name, &rest, 10);
    if (*rest != '\0' || pid <= 0) continue;  // not a process
    struct stat owner_of = {};
    if (fstatat(proc, process->d_name, &owner_of, 0) != 0) continue;
    if (identity != 0 && owner_of.st_uid != identity) continue;  // another user's process
    if (ProcessShows(proc, process->d_name, wanted, budget, found)) owner = pid;
  }
  closedir(processes);
  return owner;
}

}  // namespace

LockHolder PosixEnv::FindLockHolder(int handle, LockMode mode, int64_t offset, int64_t length) {
  struct stat file;
  if (!state_->handles.contains(handle) || fstat(handle, &file) != 0) return {};
  LockLine line;
  std::set<std::string> described;  // the description locks that keep this one out
  int64_t pid = 0;
  if (KernelNamesALock(handle, file, mode, offset, length, &line)) {
    if (line.pid > 0) pid = line.pid;
    if (line.pid < 0) described.insert(line.Key());
  }
  const std::string listing = pid == 0 ? ReadLockListing() : std::string();
  for (size_t at = 0; pid == 0 && at < listing.size();) {
    size_t end = listing.find('\n', at);
    if (end == std::string::npos) end = listing.size();
    const std::string text = listing.substr(at, end - at);
    at = end + 1;
    if (!ParseLockLine(text, &line) || !KeepsOut(line, file, mode, offset, length)) continue;
    if (line.pid > 0) pid = line.pid;                // a POSIX lock names its process
    if (line.pid < 0) described.insert(line.Key());  // 0: in another namespace, not to be seen
  }
  // The same locks as last time get the answer of last time: one search for the wait's notice
  // and the lock's report.
  HolderSearch& search = state_->holder_search;
  if (pid == 0 && !described.empty()) {
    if (described != search.keys) {
      search.keys = described;
      search.key.clear();
      search.pid = DescriptionLockOwner(described, uid_t(EffectiveUser()), search, &search.key);
    }
    pid = search.pid;
  }
  if (pid <= 0) return {};
  LockHolder holder = {.pid = int32_t(pid)};
  DescribeProcess(pid, &holder);
  holder.host_user =
      holder.real_uid == int64_t(file.st_uid) || holder.real_uid == int64_t(EffectiveUser());
  return holder;
}

}  // namespace tambix
