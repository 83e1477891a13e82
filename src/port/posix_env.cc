// The real backend: opening, reading, writing and closing files, and the process's environment.
// Region locks are posix_lock.cc's, the DOS time stamps posix_file_time.cc's.
#include "port/posix_env.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "port/dos_codes.h"
#include "port/path.h"
#include "port/posix_calls.h"
#include "port/posix_findings.h"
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

int CloseDescriptor(int fd) {
  // On Linux the descriptor is gone even when close reports EINTR: never repeat it.
  if (close(fd) == 0 || errno == EINTR) return 0;
  return errno;
}

Status NameFailure(int error, const std::string& path) {
  return error == ENOENT ? Status{MissingCode(path), error} : FromErrno(error);
}

namespace {

[[gnu::noinline, gnu::cold]] Status WriteFailure(int error) {
  if (error == EBADF) return dos::kAccessDenied;  // a handle opened read-only
  return FromWriteErrno(error);
}

PosixEnv& RealBackend() {
  static PosixEnv* real = new PosixEnv();  // never destroyed: exit paths may still use it
  return *real;
}

}  // namespace

Env& RealEnv() { return RealBackend(); }

DosServices& RealDos() { return RealBackend(); }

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

Status PosixEnv::Track(int fd, const std::string& name, int* handle) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int error = errno;
    close(fd);
    return FromErrno(error);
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
Status PosixEnv::OpenForReading(const std::string& name, int* handle) {
  *handle = -1;
  DosCode code = dos::kOk;
  std::optional<std::string> path = HostPath(*this, name, &code);
  if (!path) return code;
  // Root's reads go by the link rule of the writes: root may read every file, so a link that
  // another user could have made would let that user choose one of root's files for the run to
  // read (and to quote). Any other user reads through every link, as ever: the kernel keeps
  // that user's reads to what that user may read anyway.
  if (EffectiveUser() == 0) {
    WriteTarget target = ResolveForWrite(*path, 0);
    if (!target.refused_link.empty()) return WalkFailure(target, *path, false);
    if (target.code != dos::kOk) return FoundAt(target.code, *path, kMayRead);
    if (!target.file.valid()) return FoundAt(Status{MissingCode(*path), ENOENT}, *path, kMayRead);
    if (!S_ISREG(target.st.st_mode)) return FileFoundAt(dos::kAccessDenied, *path, target.st);
    const int fd = ReopenRegular(target.file.get(), target.st, O_RDONLY, target.folder.get(),
                                 target.entry.c_str(), O_NOFOLLOW);
    if (fd < 0) return FoundAt(NameFailure(-fd, *path), *path, kMayRead);
    return Track(fd, name, handle);
  }
  const int look = RepeatInterrupted([&] { return open(path->c_str(), O_PATH | O_CLOEXEC); });
  if (look < 0) return FoundAt(NameFailure(errno, *path), *path, kMayRead);
  OwnedFd looked(look);
  struct stat st;
  if (fstat(look, &st) != 0) return FromErrno(errno);
  if (!S_ISREG(st.st_mode)) return FileFoundAt(dos::kAccessDenied, *path, st);
  const int fd = ReopenRegular(look, st, O_RDONLY, AT_FDCWD, path->c_str(), 0);
  if (fd < 0) return FoundAt(NameFailure(-fd, *path), *path, kMayRead);
  return Track(fd, name, handle);
}

Status PosixEnv::OpenForWriting(const std::string& name, bool create, int* handle) {
  *handle = -1;
  DosCode code = dos::kOk;
  std::optional<std::string> path = HostPath(*this, name, &code);
  if (!path) return code;
  WriteTarget target = ResolveForWrite(*path, EffectiveUser());
  if (target.code != dos::kOk) return WalkFailure(target, *path, false);
  const auto failed = [&](Status status) { return FoundAt(status, *path, kMayRead | kMayWrite); };
  int fd;
  if (target.file.valid()) {
    if (!S_ISREG(target.st.st_mode)) return FileFoundAt(dos::kAccessDenied, *path, target.st);
    // A file with a second name (a hard link) may be the same file as one outside the data
    // folder: where the kernel lets anyone link any file (fs.protected_hardlinks = 0), a folder
    // writer could give /etc/passwd the header file's name. No write goes through such a file.
    if (target.st.st_nlink > 1) return FileFoundAt(dos::kAccessDenied, *path, target.st);
    fd = ReopenRegular(target.file.get(), target.st, O_RDWR, target.folder.get(),
                       target.entry.c_str(), O_NOFOLLOW);
    if (fd < 0) return failed(NameFailure(-fd, *path));
    if (create && ftruncate(fd, 0) != 0) {
      const int error = errno;
      close(fd);
      return FileFoundAt(FromWriteErrno(error), *path, target.st);
    }
  } else {
    if (!create) return failed(Status{MissingCode(*path), ENOENT});  // the walk met no entry
    // O_EXCL with O_NOFOLLOW: a link or file planted since the look is never opened.
    fd = RepeatInterrupted([&] {
      return openat(target.folder.get(), target.entry.c_str(),
                    O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
    });
    if (fd < 0) return failed(NameFailure(errno, *path));
  }
  return Track(fd, name, handle);
}

Status PosixEnv::OpenShared(const std::string& name, int* handle) {
  return OpenForWriting(name, false, handle);
}

Status PosixEnv::OpenReadOnly(const std::string& name, int* handle) {
  return OpenForReading(name, handle);
}

Status PosixEnv::Create(const std::string& name, int* handle) {
  return OpenForWriting(name, true, handle);
}

Status PosixEnv::ReadAt(int handle, int64_t position, void* buffer, uint32_t count) {
  if (!state_->handles.contains(handle)) return dos::kInvalidHandle;
  const ssize_t n = RepeatInterrupted([&] { return pread(handle, buffer, count, position); });
  if (n < 0) return FromReadErrno(errno);
  return uint32_t(n) == count ? Status{} : ShortReadOf(handle);
}

Status PosixEnv::WriteAt(int handle, int64_t position, const void* buffer, uint32_t count) {
  if (!state_->handles.contains(handle)) return dos::kInvalidHandle;
  const ssize_t n = RepeatInterrupted([&] { return pwrite(handle, buffer, count, position); });
  // A failed write is answered out of line: were its answer built here, the compiler would
  // give every return one shared tail that packs the answer's three fields, and the write of
  // every record would pay for it.
  if (n < 0) [[unlikely]]
    return WriteFailure(errno);
  return uint32_t(n) < count ? dos::kShortWrite : dos::kOk;
}

Status PosixEnv::FileSize(int handle, int64_t* size) {
  if (!state_->handles.contains(handle)) return dos::kInvalidHandle;
  struct stat st;
  if (fstat(handle, &st) != 0) return FromErrno(errno);
  *size = st.st_size;
  return dos::kOk;
}

Status PosixEnv::Commit(int handle) {
  if (!state_->handles.contains(handle)) return dos::kInvalidHandle;
  const int r = RepeatInterrupted([&] { return fsync(handle); });
  return r == 0 ? Status{} : FromWriteErrno(errno);
}

Status PosixEnv::Duplicate(int handle, int* duplicate) {
  State::Handle* original = state_->handles.Find(handle);
  if (original == nullptr) return dos::kInvalidHandle;
  int fd = fcntl(handle, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return FromErrno(errno);
  State::Handle copy = *original;            // Put may move the table's slots
  state_->handles.Put(fd, std::move(copy));  // same file, same description
  *duplicate = fd;
  return dos::kOk;
}

Status PosixEnv::Close(int handle) {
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
  return FromErrno(error);
}

std::optional<std::string> PosixEnv::GetEnvironment(const std::string& name) {
  if (state_->options.environment) return state_->options.environment(name);
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Status PosixEnv::ChangeFolder(const std::string& path) {
  return FromErrno(chdir(path.c_str()) == 0 ? 0 : errno);
}

}  // namespace tambix
