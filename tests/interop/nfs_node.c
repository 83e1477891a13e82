/* nfs_node: a node of the tests that reaches the host's folder as an NFSv4 client in user space
 * (libnfs), through the private ganesha the tests start. Built by the tests with gcc -lnfs.
 *
 *   nfs_node hold <url> <path>    lock (write) on bytes 0-11; prints "lock <status>" (0: granted,
 *                                 else libnfs's code and the server's words), then holds the
 *                                 lock until a line arrives on standard input, and unlocks.
 *                                 Meanwhile it reads a byte every 2 s: libnfs renews the client's
 *                                 lease only by the calls it makes, and a client that makes none
 *                                 loses its lock when the lease runs out, as a crashed one does.
 *   nfs_node probe <url> <path>   one try of that lock; prints "lock0-11 <status>" (a granted
 *                                 lock is released).
 *   nfs_node loop <url> <path> <offset> <size> <records> <rounds> <field> <pause> <hold> locked|stale:K
 *                                 the lost-update rounds (see lost_update_round below), with a
 *                                 pause of <pause> ms after each and the lock held <hold> ms
 *                                 between the read and the write; prints "ready" first and
 *                                 "done <rounds> refused <count> changed <count>" at the end.
 *
 * The url is nfs://127.0.0.1/export?version=4&nfsport=N; the path is the file's in the export.
 * libnfs allows one lock and one unlock per open: a second lock on the same handle fails
 * (NFS4ERR_OLD_STATEID), and a second handle in the same context is not safe. So every round
 * runs in a child process of its own, with its own context, mount, open, lock and unlock. Its
 * F_SETLKW does not wait either: a refused lock is tried again after 1 ms. */
#include <sys/time.h> /* before libnfs.h, which uses struct timeval */

#include <errno.h>
#include <fcntl.h>
#include <nfsc/libnfs.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

struct node {
  struct nfs_context* nfs;
  struct nfsfh* file;
};

static int node_open(struct node* node, const char* url_text, const char* path) {
  struct nfs_url* url;
  node->file = NULL;
  node->nfs = nfs_init_context();
  if (node->nfs == NULL) return -ENOMEM;
  url = nfs_parse_url_dir(node->nfs, url_text);
  if (url == NULL) return -EINVAL;
  int rc = nfs_mount(node->nfs, url->server, url->path);
  nfs_destroy_url(url);
  if (rc == 0) rc = nfs_open(node->nfs, path, O_RDWR, &node->file);
  return rc;
}

static void node_close(struct node* node) {
  if (node->file != NULL) nfs_close(node->nfs, node->file);
  nfs_destroy_context(node->nfs);
}

/* One try of the write lock (or the unlock) on bytes 0 to 11. */
static int region_lock(struct node* node, int type) {
  struct nfs4_flock lock;
  memset(&lock, 0, sizeof lock);
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 12;
  return nfs_fcntl(node->nfs, node->file, NFS4_F_SETLK, &lock);
}

static void print_status(const char* what, struct node* node, int rc) {
  if (rc == 0) {
    printf("%s 0\n", what);
  } else {
    printf("%s %d %s\n", what, rc, nfs_get_error(node->nfs));
  }
  fflush(stdout);
}

static int hold(const char* url, const char* path) {
  struct node node;
  char line[16];
  int rc = node_open(&node, url, path);
  if (rc == 0) rc = region_lock(&node, F_WRLCK);
  print_status("lock", &node, rc);
  if (rc != 0) {
    node_close(&node);
    return 1;
  }
  struct pollfd input = {0, POLLIN, 0};
  while (poll(&input, 1, 2000) == 0) {
    unsigned char byte;
    if (nfs_pread(node.nfs, node.file, 0, 1, &byte) != 1) {
      fprintf(stderr, "nfs_node: the read that renews the lease failed: %s\n",
              nfs_get_error(node.nfs));
      break;
    }
  }
  if (fgets(line, sizeof line, stdin) == NULL) line[0] = 0;
  rc = region_lock(&node, F_UNLCK);
  node_close(&node);
  return rc == 0 ? 0 : 1;
}

static int probe(const char* url, const char* path) {
  struct node node;
  int rc = node_open(&node, url, path);
  if (rc == 0) {
    rc = region_lock(&node, F_WRLCK);
    print_status("lock0-11", &node, rc);
    if (rc == 0) region_lock(&node, F_UNLCK);
  } else {
    print_status("open", &node, rc);
  }
  node_close(&node);
  return 0;
}

struct round {
  const char* url;
  const char* path;
  uint64_t at;    /* where the record starts */
  uint32_t size;  /* the record's length */
  uint32_t field; /* where this node's counter lies in the record */
  uint32_t hold;  /* ms the lock is held between the read and the write */
};

static int transfer(struct node* node, const struct round* r, unsigned char* record, int write) {
  int done = write ? nfs_pwrite(node->nfs, node->file, r->at, r->size, record)
                   : nfs_pread(node->nfs, node->file, r->at, r->size, record);
  return done == (int)r->size;
}

/* A child's round: read the record, add 1 to the node's counter, write the record back, under the
 * write lock on 0-11 from before the read to after the write. Between the two the lock is held
 * r->hold ms and the record read again: a record changed meanwhile was written by someone the
 * lock did not keep out, and this write undoes that change (a lost update). Exit code 0 (4 when
 * the record had changed), or 3 when the lock was refused (the parent tries again), 1 for any
 * other failure. */
static int lost_update_round(const struct round* r) {
  struct node node;
  unsigned char* record = malloc(r->size);
  unsigned char* again = malloc(r->size);
  uint32_t counter;
  int rc = record == NULL || again == NULL ? -ENOMEM : node_open(&node, r->url, r->path);
  if (rc != 0) return 1;
  if (region_lock(&node, F_WRLCK) != 0) {
    int denied = strstr(nfs_get_error(node.nfs), "DENIED") != NULL;
    if (!denied) fprintf(stderr, "nfs_node: lock: %s\n", nfs_get_error(node.nfs));
    node_close(&node);
    return denied ? 3 : 1;
  }
  rc = transfer(&node, r, record, 0) ? 0 : 1;
  if (rc == 0) {
    usleep((useconds_t)r->hold * 1000); /* the window in which a walk without the lock gets in */
    rc = transfer(&node, r, again, 0) ? 0 : 1;
  }
  int changed = rc == 0 && memcmp(record, again, r->size) != 0;
  if (rc == 0) {
    memcpy(&counter, record + r->field, 4);
    ++counter;
    memcpy(record + r->field, &counter, 4);
    rc = transfer(&node, r, record, 1) ? 0 : 1;
  }
  if (region_lock(&node, F_UNLCK) != 0) rc = 1;
  node_close(&node);
  free(record);
  free(again);
  return rc == 0 && changed ? 4 : rc;
}

static int child_round(const struct round* r) {
  int status;
  pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) _exit(lost_update_round(r));
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 1;
  return WEXITSTATUS(status);
}

/* The control's stale write, made in this process without the lock: the counter as it was read
 * `records` rounds ago (one less than it is now), after the test said "go" on standard input, so
 * that the write lands between two walks and exactly this one update is lost. */
static int stale_write(const struct round* r, uint32_t stale) {
  struct node node;
  char line[16];
  struct round counter_only = *r;
  printf("stale %lu\n", (unsigned long)stale);
  fflush(stdout);
  if (fgets(line, sizeof line, stdin) == NULL) return 1;
  if (node_open(&node, r->url, r->path) != 0) return 1;
  counter_only.at += r->field;
  counter_only.size = 4;
  int ok = transfer(&node, &counter_only, (unsigned char*)&stale, 1);
  node_close(&node);
  printf("stale-written\n");
  fflush(stdout);
  return ok ? 0 : 1;
}

static int read_counter(const struct round* r, uint32_t* value) {
  struct node node;
  struct round counter_only = *r;
  counter_only.at += r->field;
  counter_only.size = 4;
  if (node_open(&node, r->url, r->path) != 0) return 0;
  int ok = transfer(&node, &counter_only, (unsigned char*)value, 0);
  node_close(&node);
  return ok;
}

static int loop(char** argv) {
  struct round r = {argv[2], argv[3], 0, (uint32_t)atol(argv[5]), (uint32_t)atol(argv[8]),
                    (uint32_t)atol(argv[10])};
  uint64_t offset = strtoull(argv[4], NULL, 10);
  long records = atol(argv[6]), rounds = atol(argv[7]), refused = 0, changed = 0, round;
  long pause = atol(argv[9]), stale_round = -1;
  if (strncmp(argv[11], "stale:", 6) == 0) {
    stale_round = atol(argv[11] + 6);
  } else if (strcmp(argv[11], "locked") != 0) {
    return 2;
  }
  if (records < 1 || r.size < r.field + 4) return 2;
  printf("ready\n");
  fflush(stdout);
  for (round = 0; round < rounds; ++round) {
    r.at = offset + (uint64_t)(round % records) * r.size;
    if (round == stale_round) {
      uint32_t now;
      if (!read_counter(&r, &now) || stale_write(&r, now - 1) != 0) return 1;
      continue;
    }
    int rc;
    while ((rc = child_round(&r)) == 3) {
      ++refused;
      usleep(1000);
    }
    if (rc == 4) ++changed;
    if (rc != 0 && rc != 4) return 1;
    usleep((useconds_t)pause * 1000); /* a node does other work between changes */
  }
  printf("done %ld refused %ld changed %ld\n", round, refused, changed);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "hold") == 0) return hold(argv[2], argv[3]);
  if (argc == 4 && strcmp(argv[1], "probe") == 0) return probe(argv[2], argv[3]);
  if (argc == 12 && strcmp(argv[1], "loop") == 0) return loop(argv);
  fprintf(stderr, "usage: nfs_node hold|probe <url> <path> | loop <url> <path> ...\n");
  return 2;
}
