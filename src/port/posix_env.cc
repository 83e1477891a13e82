// The real backend: files and region locks.
#include "port/posix_env.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <utility>

#include "port/dos_codes.h"
#include "port/path.h"
#include "port/posix_resolve.h"
#include "port/posix_state.h"

namespace tambix {
namespace {

// An ENOENT means "path not found" when the folder of the name is missing too.
DosCode MissingCode(const std::string& path) {
  std::string named = path;
  while (!named.empty() && named.back() == '/') named.pop_back();
  const std::string folder = FolderOf(named);
  if (folder.empty()) return dos::kFileNotFound;
  struct stat st;
  if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return dos::kPathNotFound;
  return dos::kFileNotFound;
}

}  // namespace

DosCode NameFailure(int error, const std::string& path) {
  return error == ENOENT ? MissingCode(path) : DosCodeFromErrno(error);
}

namespace {

uint32_t PackDosTime(time_t seconds) {
  struct tm t;
  if (localtime_r(&seconds, &t) == nullptr || t.tm_year < 80) return (1u << 5 | 1u) << 16;
  if (t.tm_year > 207)
    return uint32_t((127u << 9 | 12u << 5 | 31u) << 16 | 23u << 11 | 59u << 5 | 29u);
  uint32_t date = uint32_t((t.tm_year - 80) << 9 | (t.tm_mon + 1) << 5 | t.tm_mday);
  uint32_t time = uint32_t(t.tm_hour << 11 | t.tm_min << 5 | t.tm_sec / 2);
  return date << 16 | time;
}

std::optional<time_t> UnpackDosTime(uint32_t packed) {
  struct tm t = {};
  uint32_t date = packed >> 16, time = packed & 0xFFFF;
  t.tm_year = int((date >> 9) & 127) + 80;
  t.tm_mon = int((date >> 5) & 15) - 1;
  t.tm_mday = int(date & 31);
  t.tm_hour = int(time >> 11);
  t.tm_min = int((time >> 5) & 63);
  t.tm_sec = int(time & 31) * 2;
  t.tm_isdst = -1;
  time_t seconds = mktime(&t);
  if (seconds == time_t(-1)) return std::nullopt;
  return seconds;
}

int CloseDescriptor(int fd) {
  // On Linux the descriptor is gone even when close reports EINTR: never repeat it.
  if (close(fd) == 0 || errno == EINTR) return 0;
  return errno;
}

// Undoes the octal escapes (\\040 for a blank) of a field of /proc/self/mountinfo.
std::string MountInfoField(const std::string& field) {
  std::string text;
  for (size_t i = 0; i < field.size(); ++i) {
    const bool octal = field[i] == '\\' && i + 3 < field.size() &&
                       field.find_first_not_of("01234567", i + 1) >= i + 4;
    if (octal) {
      text.push_back(
          char((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
      i += 3;
    } else {
      text.push_back(field[i]);
    }
  }
  return text;
}

// Where an open file lives, for a diagnostic: its path, and the mount that holds it (mount point,
// file system type and source), found in /proc/self/mountinfo by device number and the longest
// mount point that leads to the path.
struct FilePlace {
  std::string path = "(unknown path)";
  std::string mount = "(unknown mount)";
};

FilePlace PlaceOf(int fd) {
  FilePlace place;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n > 0) place.path.assign(target, size_t(n));
  struct stat st;
  if (fstat(fd, &st) != 0) return place;
  std::ifstream info("/proc/self/mountinfo");
  const std::string device =
      std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  std::string line;
  size_t best = 0;  // length of the mount point chosen so far, plus one
  while (std::getline(info, line)) {
    std::istringstream fields(line);
    std::string id, parent, numbers, root, point, word, type, source;
    if (!(fields >> id >> parent >> numbers >> root >> point) || numbers != device) continue;
    while (fields >> word && word != "-") {
    }
    fields >> type >> source;
    point = MountInfoField(point);
    const bool leads =
        place.path.starts_with(point) &&
        (point == "/" || place.path.size() == point.size() || place.path[point.size()] == '/');
    const size_t rank = leads ? point.size() + 1 : 0;
    if (best > 0 && rank < best) continue;
    best = std::max(rank, size_t(1));
    place.mount = point;
    place.mount.append(" (").append(type).append(", ").append(MountInfoField(source)).append(")");
  }
  return place;
}

}  // namespace

bool PosixEnv::State::File::HoldsPosixLock() const {
  for (const Region& r : regions) {
    if (r.posix) return true;
  }
  return false;
}

PosixEnv::PosixEnv(PosixEnvOptions options) : state_(new State) {
  state_->options = std::move(options);
}

PosixEnv::~PosixEnv() {
  while (!state_->replacements.empty()) DropReplacement(state_->replacements.begin()->first);
  state_->handles.ForEach([](int fd, State::Handle&) { close(fd); });
  for (auto& [key, file] : state_->files) {
    for (int fd : file.deferred_closes) close(fd);
  }
  delete state_;
}

DosCode PosixEnv::Track(int fd, const std::string& name, int* handle) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int error = errno;
    close(fd);
    return DosCodeFromErrno(error);
  }
  if (!S_ISREG(st.st_mode)) {  // checked before the open already; a host file is a plain file
    close(fd);
    return dos::kAccessDenied;
  }
  state_->handles.Put(fd, {{st.st_dev, st.st_ino}, state_->next_description++, name});
  *handle = fd;
  return dos::kOk;
}

// Every open looks first: an O_PATH descriptor opens nothing (no device driver is called, no
// FIFO waits), and fstat on it tells the kind of file. Only a regular file is then opened for
// real, through that very descriptor, so that nothing swapped in meanwhile is opened instead.
DosCode PosixEnv::OpenForReading(const std::string& name, int* handle) {
  *handle = -1;
  DosCode code = dos::kOk;
  std::optional<std::string> path = HostPath(*this, name, &code);
  if (!path) return code;
  int look;
  do {
    look = open(path->c_str(), O_PATH | O_CLOEXEC);  // reading follows every link, as ever
  } while (look < 0 && errno == EINTR);
  if (look < 0) return NameFailure(errno, *path);
  OwnedFd looked(look);
  struct stat st;
  if (fstat(look, &st) != 0) return DosCodeFromErrno(errno);
  if (!S_ISREG(st.st_mode)) return dos::kAccessDenied;
  const int fd = ReopenRegular(look, st, O_RDONLY, AT_FDCWD, path->c_str(), 0);
  if (fd < 0) return NameFailure(-fd, *path);
  return Track(fd, name, handle);
}

DosCode PosixEnv::OpenForWriting(const std::string& name, bool create, int* handle) {
  *handle = -1;
  DosCode code = dos::kOk;
  std::optional<std::string> path = HostPath(*this, name, &code);
  if (!path) return code;
  WriteTarget target = ResolveForWrite(*path, EffectiveUser());
  if (target.code != dos::kOk) return target.code;
  int fd;
  if (target.file.valid()) {
    if (!S_ISREG(target.st.st_mode)) return dos::kAccessDenied;
    // A file with a second name (a hard link) may be the same file as one outside the data
    // folder: where the kernel lets anyone link any file (fs.protected_hardlinks = 0), a folder
    // writer could give /etc/passwd the header file's name. No write goes through such a file.
    if (target.st.st_nlink > 1) return dos::kAccessDenied;
    fd = ReopenRegular(target.file.get(), target.st, O_RDWR, target.folder.get(),
                       target.entry.c_str(), O_NOFOLLOW);
    if (fd < 0) return NameFailure(-fd, *path);
    if (create && ftruncate(fd, 0) != 0) {
      const int error = errno;
      close(fd);
      return DosCodeForWrite(error);
    }
  } else {
    if (!create) return MissingCode(*path);
    // O_EXCL with O_NOFOLLOW: a link or file planted since the look is never opened.
    do {
      fd = openat(target.folder.get(), target.entry.c_str(),
                  O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return NameFailure(errno, *path);
  }
  return Track(fd, name, handle);
}

DosCode PosixEnv::OpenShared(const std::string& name, int* handle) {
  return OpenForWriting(name, false, handle);
}

DosCode PosixEnv::OpenReadOnly(const std::string& name, int* handle) {
  return OpenForReading(name, handle);
}

DosCode PosixEnv::Create(const std::string& name, int* handle) {
  return OpenForWriting(name, true, handle);
}

DosCode PosixEnv::ReadAt(int handle, int64_t position, void* buffer, uint32_t count) {
  if (!state_->handles.contains(handle)) return dos::kInvalidHandle;
  ssize_t n;
  do {
    n = pread(handle, buffer, count, position);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return DosCodeForRead(errno);
  return uint32_t(n) < count ? dos::kShortRead : dos::kOk;
}

DosCode PosixEnv::WriteAt(int handle, int64_t position, const void* buffer, uint32_t count) {
  if (!state_->handles.contains(handle)) return dos::kInvalidHandle;
  ssize_t n;
  do {
    n = pwrite(handle, buffer, count, position);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno == EBADF) return dos::kAccessDenied;  // a handle opened read-only
  if (n < 0) return DosCodeForWrite(errno);
  return uint32_t(n) < count ? dos::kShortWrite : dos::kOk;
}

DosCode PosixEnv::FileSize(int handle, int64_t* size) {
  if (!state_->handles.contains(handle)) return dos::kInvalidHandle;
  struct stat st;
  if (fstat(handle, &st) != 0) return DosCodeFromErrno(errno);
  *size = st.st_size;
  return dos::kOk;
}

DosCode PosixEnv::Commit(int handle) {
  if (!state_->handles.contains(handle)) return dos::kInvalidHandle;
  int r;
  do {
    r = fsync(handle);
  } while (r != 0 && errno == EINTR);
  return r == 0 ? dos::kOk : DosCodeForWrite(errno);
}

DosCode PosixEnv::Duplicate(int handle, int* duplicate) {
  State::Handle* original = state_->handles.Find(handle);
  if (original == nullptr) return dos::kInvalidHandle;
  int fd = fcntl(handle, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return DosCodeFromErrno(errno);
  State::Handle copy = *original;            // Put may move the table's slots
  state_->handles.Put(fd, std::move(copy));  // same file, same description
  *duplicate = fd;
  return dos::kOk;
}

DosCode PosixEnv::Close(int handle) {
  State::Handle* open = state_->handles.Find(handle);
  if (open == nullptr) return dos::kInvalidHandle;
  DropReplacement(handle);  // a replacement closed without Replace is removed
  State::Handle closing = std::move(*open);
  state_->handles.erase(handle);
  State::File& file = state_->files[closing.file];
  bool last_of_description = true;
  state_->handles.ForEach([&](int, State::Handle& other) {
    if (other.description == closing.description) last_of_description = false;
  });
  if (last_of_description) {  // its locks end with it, as a DOS handle's do
    for (size_t i = file.regions.size(); i-- > 0;) {
      const State::Region& r = file.regions[i];
      if (r.description != closing.description) continue;
      LockCall(handle, r.posix ? F_SETLK : F_OFD_SETLK, F_UNLCK, r.offset, r.length);
      file.regions.erase(file.regions.begin() + long(i));
    }
  }
  if (file.HoldsPosixLock()) {  // closing now would drop that lock
    file.deferred_closes.push_back(handle);
    return dos::kOk;
  }
  int error = CloseDescriptor(handle);
  for (int fd : file.deferred_closes) CloseDescriptor(fd);
  file.deferred_closes.clear();
  return DosCodeFromErrno(error);
}

DosCode PosixEnv::GetFileTime(int handle, uint32_t* packed) {
  if (!state_->handles.contains(handle)) return dos::kInvalidHandle;
  struct stat st;
  if (fstat(handle, &st) != 0) return DosCodeFromErrno(errno);
  *packed = PackDosTime(st.st_mtim.tv_sec);
  return dos::kOk;
}

DosCode PosixEnv::SetFileTime(int handle, uint32_t packed) {
  if (!state_->handles.contains(handle)) return dos::kInvalidHandle;
  std::optional<time_t> seconds = UnpackDosTime(packed);
  if (!seconds) return dos::kInvalidParameter;
  struct timespec times[2] = {{0, UTIME_OMIT}, {*seconds, 0}};
  if (futimens(handle, times) != 0) return DosCodeFromErrno(errno);
  return dos::kOk;
}

DosCode PosixEnv::FindFirst(const std::string& name, uint8_t attributes, FindResult* found) {
  DosCode code = dos::kOk;
  std::optional<std::string> path = HostPath(*this, name, &code);
  if (!path) return code;
  struct stat st;
  if (stat(path->c_str(), &st) != 0) return NameFailure(errno, *path);
  bool folders = (attributes & 0x10) != 0;
  if (!S_ISREG(st.st_mode) && !(folders && S_ISDIR(st.st_mode))) return dos::kNoMoreFiles;
  found->size = st.st_size;
  found->time = PackDosTime(st.st_mtim.tv_sec);
  return dos::kOk;
}

// CreateReplacement and Replace: posix_replace.cc.

int KernelLockCall(int fd, int command, short type, int64_t offset, int64_t length) {
  struct flock request = {};
  request.l_type = type;
  request.l_whence = SEEK_SET;
  request.l_start = offset;
  request.l_len = length;
  request.l_pid = 0;  // required for description locks
  int r;
  do {
    r = fcntl(fd, command, &request);
  } while (r != 0 && errno == EINTR);
  return r == 0 ? 0 : errno;
}

int PosixEnv::LockCall(int fd, int command, short type, int64_t offset, int64_t length) {
  const PosixEnvOptions& options = state_->options;
  if (options.lock_call) return options.lock_call(fd, command, type, offset, length);
  return KernelLockCall(fd, command, type, offset, length);
}

DosCode PosixEnv::LockRegion(int handle, LockMode mode, int64_t offset, int64_t length) {
  const State::Handle* open = state_->handles.Find(handle);
  if (open == nullptr) return dos::kInvalidHandle;
  if (offset < 0 || length <= 0) return dos::kInvalidParameter;  // 0 would mean "to the end"
  const int description = open->description;
  State::File& file = state_->files[open->file];
  if (mode == LockMode::kUnlock) {
    for (size_t i = 0; i < file.regions.size(); ++i) {
      const State::Region r = file.regions[i];
      if (r.description != description || r.offset != offset || r.length != length) continue;
      int error = LockCall(handle, r.posix ? F_SETLK : F_OFD_SETLK, F_UNLCK, offset, length);
      if (error != 0) return DosCodeForLock(error);
      file.regions.erase(file.regions.begin() + long(i));
      if (!file.HoldsPosixLock()) {
        for (int fd : file.deferred_closes) CloseDescriptor(fd);
        file.deferred_closes.clear();
      }
      return dos::kOk;
    }
    return dos::kLockViolation;  // DOS: that range is not locked through this handle
  }
  for (const State::Region& r : file.regions) {
    if (offset < r.offset + r.length && r.offset < offset + length) return dos::kLockViolation;
  }
  if (file.locks_exclude_nothing) return dos::kInvalidFunction;
  // A lock call's error as a DOS code. ENOLCK (no working lock service, as on an NFS client
  // whose lock manager is not running) becomes the share report, and the refusal says why.
  auto failure = [&](int error) {
    if (error == ENOLCK) file.refusal = {.cause = LockRefusal::Cause::kNoLockService};
    return DosCodeForLock(error);
  };
  // A shared lock is a read lock: the kernel grants it on a descriptor open for reading, and it
  // keeps out every write lock (every other node's exclusive lock) just as a write lock does.
  const short type = mode == LockMode::kShared ? F_RDLCK : F_WRLCK;
  bool posix = state_->options.force_posix_locks || file.posix_fallback;
  if (!posix) {
    int error = LockCall(handle, F_OFD_SETLK, type, offset, length);
    if (error != 0 && error != EINVAL && error != EOPNOTSUPP) {
      return failure(error);
    }
    if (error != 0) {
      file.posix_fallback = posix = true;  // no description locks on this file system
    }
  }
  if (posix) {
    int error = LockCall(handle, F_SETLK, type, offset, length);
    if (error != 0) return failure(error);
  }
  if (!file.lock_probed) {
    file.lock_probed = true;
    if (ProbeGranted(handle, posix, offset, length)) {
      // A lock that keeps nobody out is no lock: give it back and report no locking service.
      LockCall(handle, posix ? F_SETLK : F_OFD_SETLK, F_UNLCK, offset, length);
      file.locks_exclude_nothing = true;
      file.refusal = {.cause = LockRefusal::Cause::kExcludesNobody,
                      .mount = PlaceOf(handle).mount,
                      .offset = offset,
                      .length = length};
      return dos::kInvalidFunction;
    }
  }
  file.regions.push_back({description, offset, length, posix});
  return dos::kOk;
}

bool PosixEnv::ProbeGranted(int handle, bool posix, int64_t offset, int64_t length) {
  State::File& file = state_->files[state_->handles.Find(handle)->file];
  if (!posix) {
    // Another open file description of the same file, opened for writing: its write lock must
    // be refused, whichever kind this handle holds (a read lock keeps out exactly the write
    // locks). A user who may only read the file cannot open it so: the child below cannot
    // either, and the lock is kept as taken.
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", handle);
    int probe;
    do {
      probe = open(link, O_RDWR | O_CLOEXEC | O_NOCTTY);
    } while (probe < 0 && errno == EINTR);
    if (probe >= 0) {
      const bool granted = LockCall(probe, F_OFD_SETLK, F_WRLCK, offset, length) == 0;
      if (granted) LockCall(probe, F_OFD_SETLK, F_UNLCK, offset, length);
      if (file.HoldsPosixLock()) {  // closing it now would drop that lock
        file.deferred_closes.push_back(probe);
      } else {
        CloseDescriptor(probe);
      }
      return granted;
    }
  }
  // A short-lived child: its POSIX lock on the inherited descriptor is its own, and its exit
  // closes nothing of ours. Used where only POSIX locks are offered (a close in this process
  // would drop ours) and where the file cannot be opened afresh. A write lock needs a
  // descriptor open for writing: a read-only handle (a shared lock) is opened afresh for
  // writing in the child, whose close drops nothing of ours (a child's locks are its own).
  pid_t child = fork();
  if (child < 0) return false;  // cannot tell: keep the lock as taken
  if (child == 0) {
    int fd = handle;
    if ((fcntl(handle, F_GETFL) & O_ACCMODE) == O_RDONLY) {
      char link[64];
      std::snprintf(link, sizeof link, "/proc/self/fd/%d", handle);
      fd = open(link, O_RDWR | O_CLOEXEC | O_NOCTTY);
      if (fd < 0) _exit(2);  // cannot tell
    }
    int error = LockCall(fd, F_SETLK, F_WRLCK, offset, length);
    if (error == 0) LockCall(fd, F_SETLK, F_UNLCK, offset, length);
    _exit(error == 0 ? 0 : 1);
  }
  int status = 0;
  pid_t done;
  do {
    done = waitpid(child, &status, 0);
  } while (done < 0 && errno == EINTR);
  return done == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

LockRefusal PosixEnv::WhyLockRefused(int handle) {
  const State::Handle* open = state_->handles.Find(handle);
  if (open == nullptr) return {};
  return state_->files[open->file].refusal;
}

bool PosixEnv::HoldsPosixLock(int handle) const {
  const State::Handle* open = state_->handles.Find(handle);
  if (open == nullptr) return false;
  auto file = state_->files.find(open->file);
  return file != state_->files.end() && file->second.HoldsPosixLock();
}

std::optional<std::string> PosixEnv::GetEnvironment(const std::string& name) {
  if (state_->options.environment) return state_->options.environment(name);
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

int PosixEnv::ChangeFolder(const std::string& path) { return chdir(path.c_str()) == 0 ? 0 : errno; }

DosVersionNumber PosixEnv::QueryDosVersion() { return {7, 10}; }

}  // namespace tambix
