/* lock_shim.so: loaded into TAMBIX by the interop tests (LD_PRELOAD), never shipped. It sits in
 * front of fcntl for the region-lock commands on a file named MAIL.HDR (any case) and, chosen by
 * LOCK_SHIM:
 *
 *   count   passes every call on to the kernel and appends a line "refused" to the file named by
 *           LOCK_SHIM_LOG each time another process's lock keeps out a lock request of this
 *           process: once for the requests from that refusal until one is granted (a wait in
 *           slices, or retries, count once). A request that only this process's own lock keeps
 *           out (the lock's self-check from a second open file description, or from a child)
 *           is not counted. A blocking request is first tried without waiting, so that a wait
 *           counts as a refusal too.
 *   nolock  grants every lock request without asking the kernel: no other process is ever kept
 *           out or keeps TAMBIX out. The locks granted are remembered in this process (and so in
 *           a child it forks), so that the lock's self-check is refused as a real lock would
 *           refuse it and TAMBIX walks as if it held the lock; a question whether a lock would
 *           be granted (F_GETLK, F_OFD_GETLK) is answered from them too.
 *
 * Built by the tests: gcc -shared -fPIC -o lock_shim.so lock_shim.c -ldl */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef F_OFD_SETLK
#define F_OFD_GETLK 36
#define F_OFD_SETLK 37
#define F_OFD_SETLKW 38
#endif

enum { kMaxHeld = 64 };

struct held {
  int used;
  int fd;          /* the descriptor it was taken through */
  int ofd;         /* a description lock (else a process's POSIX lock) */
  pid_t pid;       /* the process that took it */
  dev_t dev;
  ino_t ino;
  short type;
  off_t start, length;
};

static struct held held[kMaxHeld];
static int refused_until_granted; /* a refusal is counted; the requests after it are not */

typedef int (*fcntl_fn)(int, int, ...);

static fcntl_fn real_fcntl(void) {
  static fcntl_fn real;
  if (real == NULL) real = (fcntl_fn)dlsym(RTLD_NEXT, "fcntl64");
  if (real == NULL) real = (fcntl_fn)dlsym(RTLD_NEXT, "fcntl");
  return real;
}

static int is_lock_command(int cmd) {
  return cmd == F_SETLK || cmd == F_SETLKW || cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW ||
         cmd == F_GETLK || cmd == F_OFD_GETLK;
}

static int is_header(int fd) {
  char link[64], target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return 0;
  target[n] = 0;
  const char* base = strrchr(target, '/');
  return strcasecmp(base ? base + 1 : target, "MAIL.HDR") == 0;
}

static int same_description(int a, int b) {
  pid_t self = getpid();
  return syscall(SYS_kcmp, self, self, 0 /* KCMP_FILE */, a, b) == 0;
}

static int overlaps(const struct held* h, off_t start, off_t length) {
  return start < h->start + h->length && h->start < start + length;
}

/* Whether a lock this process (or the parent it was forked from) took still stands: its
 * descriptor is open on the same file. */
static int still_open(const struct held* h) {
  struct stat st;
  return fstat(h->fd, &st) == 0 && st.st_dev == h->dev && st.st_ino == h->ino;
}

/* Whether a lock of this process keeps the request out, as the kernel would decide between the
 * locks this process knows of. */
static int own_conflict(int fd, int ofd, const struct stat* st, const struct flock* l) {
  for (int i = 0; i < kMaxHeld; ++i) {
    struct held* h = &held[i];
    if (!h->used || h->dev != st->st_dev || h->ino != st->st_ino) continue;
    if (!still_open(h)) {
      h->used = 0;
      continue;
    }
    if (!overlaps(h, l->l_start, l->l_len)) continue;
    if (h->type != F_WRLCK && l->l_type != F_WRLCK) continue;
    int same_owner = h->ofd && ofd ? same_description(h->fd, fd)
                                   : (!h->ofd && !ofd && h->pid == getpid());
    if (!same_owner) return 1;
  }
  return 0;
}

static void remember(int fd, int ofd, const struct stat* st, const struct flock* l) {
  for (int i = 0; i < kMaxHeld; ++i) {
    struct held* h = &held[i];
    int mine = h->used && h->dev == st->st_dev && h->ino == st->st_ino &&
               overlaps(h, l->l_start, l->l_len) &&
               (ofd ? h->ofd && same_description(h->fd, fd) : !h->ofd && h->pid == getpid());
    if (mine) h->used = 0; /* replaced or unlocked */
  }
  if (l->l_type == F_UNLCK) return;
  for (int i = 0; i < kMaxHeld; ++i) {
    if (held[i].used) continue;
    held[i] = (struct held){1, fd, ofd, getpid(), st->st_dev, st->st_ino, l->l_type,
                            l->l_start, l->l_len};
    return;
  }
}

static void log_refusal(void) {
  const char* path = getenv("LOCK_SHIM_LOG");
  if (path == NULL) return;
  int log = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (log < 0) return;
  ssize_t written = write(log, "refused\n", 8);
  (void)written;
  close(log);
}

static int region_lock(int fd, int cmd, struct flock* l) {
  const char* mode = getenv("LOCK_SHIM");
  struct stat st;
  if (mode == NULL || l == NULL || l->l_whence != SEEK_SET || !is_header(fd) ||
      fstat(fd, &st) != 0) {
    return real_fcntl()(fd, cmd, l);
  }
  const int ofd = cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW || cmd == F_OFD_GETLK;
  const int blocking = cmd == F_SETLKW || cmd == F_OFD_SETLKW;
  const int question = cmd == F_GETLK || cmd == F_OFD_GETLK;
  if (question && strcmp(mode, "nolock") != 0) return real_fcntl()(fd, cmd, l);
  if (question) {
    /* Only this process's own locks are known: one of them that keeps the request out is
     * named as a write lock on the request's bytes, else the request would be granted. */
    if (own_conflict(fd, ofd, &st, l)) {
      l->l_type = F_WRLCK;
      l->l_pid = ofd ? -1 : getppid();
    } else {
      l->l_type = F_UNLCK;
    }
    return 0;
  }
  if (strcmp(mode, "nolock") == 0) {
    if (l->l_type != F_UNLCK && own_conflict(fd, ofd, &st, l)) {
      errno = EAGAIN;
      return -1;
    }
    remember(fd, ofd, &st, l);
    return 0;
  }
  if (l->l_type == F_UNLCK) {
    int r = real_fcntl()(fd, cmd, l);
    if (r == 0) remember(fd, ofd, &st, l);
    return r;
  }
  int r = real_fcntl()(fd, blocking ? (ofd ? F_OFD_SETLK : F_SETLK) : cmd, l);
  if (r != 0 && (errno == EAGAIN || errno == EACCES)) {
    int saved = errno;
    if (!refused_until_granted && !own_conflict(fd, ofd, &st, l)) {
      log_refusal();
      refused_until_granted = 1;
    }
    errno = saved;
    if (blocking) r = real_fcntl()(fd, cmd, l);
  }
  if (r == 0) {
    remember(fd, ofd, &st, l);
    refused_until_granted = 0;
  }
  return r;
}

static int forward(int fd, int cmd, va_list args) {
  if (is_lock_command(cmd)) return region_lock(fd, cmd, va_arg(args, struct flock*));
  /* Every other command takes one argument at most, an int or a pointer: passed on as a
   * pointer-sized value, which the kernel reads as the command's own type. */
  return real_fcntl()(fd, cmd, va_arg(args, void*));
}

int fcntl(int fd, int cmd, ...) {
  va_list args;
  va_start(args, cmd);
  int r = forward(fd, cmd, args);
  va_end(args);
  return r;
}

int fcntl64(int fd, int cmd, ...) {
  va_list args;
  va_start(args, cmd);
  int r = forward(fd, cmd, args);
  va_end(args);
  return r;
}
