// What the end of a run needs when memory runs out, kept back at its start.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

#include "port/env.h"

namespace tambix {
namespace {

// Touches every page of a frame of this size, so that the stack is grown to it now. Not
// inlined and written through a volatile pointer, so the frame is neither merged nor left out.
[[gnu::noinline]] void TouchStack() {
  char frame[kStackKeptForTheEnd];
  volatile char* touch = frame;
  for (size_t at = 0; at < sizeof frame; at += 1024) touch[at] = 0;
}

}  // namespace

bool KeepStackForTheEnd() {
  // The room is asked of the kernel first: a stack that cannot grow ends the process with
  // SIGSEGV, a mapping that cannot be had only fails. Once grown, the stack keeps its pages
  // for the rest of the run.
  void* room = mmap(nullptr, kStackKeptForTheEnd, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (room == MAP_FAILED) return false;
  munmap(room, kStackKeptForTheEnd);
  TouchStack();
  return true;
}

void WriteWithoutMemory(int fd, std::string_view bytes) {
  // At most a few lines, each tried until written or refused; what is refused is dropped.
  for (int attempt = 0; attempt < 64 && !bytes.empty(); ++attempt) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(size_t(n));
  }
}

}  // namespace tambix
