// The real backend: an input the user names on the command line (a list to restore). It is no
// host file, so its name is a Linux path as typed, and a FIFO or a pipe is as good as a file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "port/posix_calls.h"
#include "port/posix_env.h"
#include "port/posix_resolve.h"

namespace tambix {
namespace {

constexpr size_t kPiece = 64 * 1024;

// The kind is looked at through an O_PATH descriptor first, which opens nothing: a device is
// never opened (its open alone can act on it), and the file opened is the very one looked at.
// Opening a FIFO waits for its writer; a break meanwhile ends the open with EINTR.
int OpenInput(const std::string& path, OwnedFd* input, struct stat* st) {
  OwnedFd look(open(path.c_str(), O_PATH | O_CLOEXEC));  // reading follows links, as ever
  if (!look.valid()) return errno;
  if (fstat(look.get(), st) != 0) return errno;
  if (S_ISDIR(st->st_mode)) return EISDIR;
  if (!S_ISREG(st->st_mode) && !S_ISFIFO(st->st_mode)) return ENODEV;
  // A regular file is reopened as every checked host file is (by its name again, and then only
  // when it is the same file, where /proc is missing); a FIFO only through /proc, since a FIFO
  // opened by its name without blocking would read as empty before its writer came.
  int fd;
  if (S_ISREG(st->st_mode)) {
    fd = ReopenRegular(look.get(), *st, O_RDONLY, AT_FDCWD, path.c_str(), 0);
    if (fd < 0) return -fd;
  } else {
    const std::string link = ProcFdPath(look.get());
    fd = open(link.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  }
  if (fd < 0) return errno;
  *input = OwnedFd(fd);
  return 0;
}

}  // namespace

Status PosixEnv::ReadInputOfPath(const std::string& posix_path, int64_t max_bytes,
                                 const std::function<void(std::string_view piece)>& take) {
  OwnedFd opened;
  int fd = STDIN_FILENO;  // "-": standard input, whatever it is, never closed here
  if (posix_path != "-") {
    struct stat st = {};
    if (const int error = OpenInput(posix_path, &opened, &st); error != 0) return FromErrno(error);
    if (S_ISREG(st.st_mode) && st.st_size > max_bytes) return FromErrno(EFBIG);
    fd = opened.get();
  }
  std::vector<char> piece(kPiece);
  int64_t total = 0;
  for (;;) {
    const ssize_t n = read(fd, piece.data(), piece.size());
    if (n < 0) return FromErrno(errno);  // EINTR too: the signals caught here are breaks
    if (n == 0) return {};
    total += n;
    if (total > max_bytes) return FromErrno(EFBIG);
    take(std::string_view(piece.data(), size_t(n)));
  }
}

}  // namespace tambix
