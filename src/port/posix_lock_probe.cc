// The real backend: whether a file system's locks keep anyone out (a second owner tries the
// bytes a lock holds), and the mount that holds a file, for the line that says they do not.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <sstream>
#include <string>

#include "port/posix_calls.h"
#include "port/posix_env.h"
#include "port/posix_state.h"

namespace tambix {
namespace {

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
  const std::string link = ProcFdPath(fd);
  char target[PATH_MAX];
  ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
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

std::string MountOf(int fd) { return PlaceOf(fd).mount; }

bool PosixEnv::ProbeGranted(int handle, bool posix, int64_t offset, int64_t length) {
  State::File& file = state_->files[state_->handles.Find(handle)->file];
  const std::string link = ProcFdPath(handle);  // made here: the child below allocates nothing
  // A handle open for reading only (a run that only reads) is probed without any open for
  // writing: the other owner asks whether a write lock would be granted it (F_OFD_GETLK,
  // F_GETLK), which needs no right to write; otherwise it tries one.
  const bool read_only = (fcntl(handle, F_GETFL) & O_ACCMODE) == O_RDONLY;
  if (!posix) {
    // Another open file description of the same file: its write lock must be refused,
    // whichever kind this handle holds (a read lock keeps out exactly the write locks).
    const int access = read_only ? O_RDONLY : O_RDWR;
    const int probe =
        RepeatInterrupted([&] { return open(link.c_str(), access | O_CLOEXEC | O_NOCTTY); });
    if (probe >= 0) {
      bool granted;
      if (read_only) {
        granted = LockCall(probe, F_OFD_GETLK, F_WRLCK, offset, length) == 0;
      } else {
        granted = LockCall(probe, F_OFD_SETLK, F_WRLCK, offset, length) == 0;
        if (granted) LockCall(probe, F_OFD_SETLK, F_UNLCK, offset, length);
      }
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
  // would drop ours) and where the file cannot be opened afresh.
  pid_t child = fork();
  if (child < 0) return false;  // cannot tell: keep the lock as taken
  if (child == 0) {
    if (read_only) _exit(LockCall(handle, F_GETLK, F_WRLCK, offset, length) == 0 ? 0 : 1);
    int error = LockCall(handle, F_SETLK, F_WRLCK, offset, length);
    if (error == 0) LockCall(handle, F_SETLK, F_UNLCK, offset, length);
    _exit(error == 0 ? 0 : 1);
  }
  int status = 0;
  const pid_t done = RepeatInterrupted([&] { return waitpid(child, &status, 0); });
  return done == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace tambix
