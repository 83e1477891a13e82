/* wine_node.exe: a Win32 node of the tests beside Wine, built by the tests with mingw-w64 and run
 * under Wine. It opens a file as a Windows node does (read/write, sharing read and write) and:
 *
 *   wine_node hold <file>         LockFile on bytes 0-11; prints "lock <error>" (0: granted),
 *                                 then holds the lock until a line arrives on standard input.
 *   wine_node probe <file>        prints "<what> <error>" for LockFile on 0-11, on byte 11 and on
 *                                 12-15 (a granted lock is released), ReadFile of 0-11 and
 *                                 WriteFile of 0-11 (the bytes just read).
 *   wine_node hold2 <file>        as hold, with a second handle of the file opened before the
 *                                 lock and closed after it: the lock must outlive that close.
 *   wine_node loop <file> <offset> <size> <records> <rounds> <field> <pause> <hold> locked|stale:K
 *                                 rounds of read-add-write: round r reads record r % records
 *                                 (size bytes at offset + that times size), adds 1 to the four
 *                                 bytes at field (little-endian) and writes the record back, each
 *                                 round under LockFile on 0-11 (retried while refused) from the
 *                                 read to the write; a pause of <pause> ms follows each round.
 *                                 Between the read and the write it holds the lock <hold> ms and
 *                                 reads the record again: a record changed meanwhile was written
 *                                 by someone the lock did not keep out, and the node's write
 *                                 undoes that change (a lost update); such rounds are counted.
 * Prints "ready" first and "done <rounds> refused <count> changed <count>" at the end. With stale:K, round K is the
 * control's fault instead: it prints "stale <value>", waits for a line on standard input (the test
 *                                 answers between two walks), writes the counter's value of one
 *                                 update ago without the lock and prints "stale-written".
 *
 * Error numbers are GetLastError's (33: ERROR_LOCK_VIOLATION). Exit code 0 unless a call other
 * than a refused lock failed. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

static unsigned long lock_answer(HANDLE file, DWORD start, DWORD length) {
  if (!LockFile(file, start, 0, length, 0)) return GetLastError();
  UnlockFile(file, start, 0, length, 0);
  return 0;
}

static int transfer(HANDLE file, LONGLONG at, BYTE* data, DWORD size, int write) {
  LARGE_INTEGER where;
  DWORD done = 0;
  where.QuadPart = at;
  if (!SetFilePointerEx(file, where, NULL, FILE_BEGIN)) return 0;
  if (write) return WriteFile(file, data, size, &done, NULL) && done == size;
  return ReadFile(file, data, size, &done, NULL) && done == size;
}

static HANDLE open_shared(const char* name) {
  return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
}

/* second: a handle of the same file, closed once the lock is held (INVALID_HANDLE_VALUE: none). */
static int hold(HANDLE file, HANDLE second) {
  char line[16];
  unsigned long error = LockFile(file, 0, 0, 12, 0) ? 0 : GetLastError();
  if (second != INVALID_HANDLE_VALUE && !CloseHandle(second)) error = GetLastError();
  printf("lock %lu\n", error);
  fflush(stdout);
  if (error != 0) return 1;
  if (fgets(line, sizeof line, stdin) == NULL) line[0] = 0;
  UnlockFile(file, 0, 0, 12, 0);
  return 0;
}

static int probe(HANDLE file) {
  BYTE head[12];
  printf("lock0-11 %lu\n", lock_answer(file, 0, 12));
  printf("lock11 %lu\n", lock_answer(file, 11, 1));
  printf("lock12-15 %lu\n", lock_answer(file, 12, 4));
  printf("read0-11 %lu\n", transfer(file, 0, head, 12, 0) ? 0 : GetLastError());
  printf("write0-11 %lu\n", transfer(file, 0, head, 12, 1) ? 0 : GetLastError());
  return 0;
}

/* The control's stale write: the counter of one update ago, without the lock, once the test said
 * "go" on standard input (between two walks, so exactly this one update is lost). */
static int stale_write(HANDLE file, LONGLONG at) {
  char line[16];
  DWORD counter;
  if (!transfer(file, at, (BYTE*)&counter, 4, 0)) return 0;
  --counter;
  printf("stale %lu\n", (unsigned long)counter);
  fflush(stdout);
  if (fgets(line, sizeof line, stdin) == NULL) return 0;
  if (!transfer(file, at, (BYTE*)&counter, 4, 1)) return 0;
  printf("stale-written\n");
  fflush(stdout);
  return 1;
}

static int loop(HANDLE file, LONGLONG offset, DWORD size, long records, long rounds, DWORD field,
                DWORD pause, DWORD hold, long stale_round) {
  BYTE* record = malloc(size);
  BYTE* again = malloc(size);
  long refused = 0, changed = 0, round;
  if (record == NULL || again == NULL || records < 1 || size < field + 4) return 1;
  printf("ready\n");
  fflush(stdout);
  for (round = 0; round < rounds; ++round) {
    LONGLONG at = offset + (LONGLONG)(round % records) * size;
    DWORD counter;
    if (round == stale_round) {
      if (!stale_write(file, at + field)) return 1;
      continue;
    }
    while (!LockFile(file, 0, 0, 12, 0)) {
      if (GetLastError() != ERROR_LOCK_VIOLATION) return 1;
      ++refused;
      Sleep(1);
    }
    if (!transfer(file, at, record, size, 0)) return 1;
    Sleep(hold); /* the window in which a walk without the lock gets in */
    if (!transfer(file, at, again, size, 0)) return 1;
    if (memcmp(record, again, size) != 0) ++changed;
    memcpy(&counter, record + field, 4);
    ++counter;
    memcpy(record + field, &counter, 4);
    if (!transfer(file, at, record, size, 1)) return 1;
    UnlockFile(file, 0, 0, 12, 0);
    Sleep(pause); /* a node does other work between changes: others get their turn */
  }
  printf("done %ld refused %ld changed %ld\n", round, refused, changed);
  free(record);
  free(again);
  return 0;
}

int main(int argc, char** argv) {
  HANDLE file, second = INVALID_HANDLE_VALUE;
  int two_handles;
  if (argc < 3) {
    fprintf(stderr, "usage: wine_node hold|hold2|probe|loop <file> ...\n");
    return 2;
  }
  two_handles = strcmp(argv[1], "hold2") == 0;
  file = open_shared(argv[2]);
  if (file != INVALID_HANDLE_VALUE && two_handles) second = open_shared(argv[2]);
  if (file == INVALID_HANDLE_VALUE || (two_handles && second == INVALID_HANDLE_VALUE)) {
    printf("open %lu\n", GetLastError());
    return 1;
  }
  if (strcmp(argv[1], "hold") == 0 || two_handles) return hold(file, second);
  if (strcmp(argv[1], "probe") == 0) return probe(file);
  if (strcmp(argv[1], "loop") == 0 && argc == 11) {
    long stale_round = -1;
    if (strncmp(argv[10], "stale:", 6) == 0) {
      stale_round = atol(argv[10] + 6);
    } else if (strcmp(argv[10], "locked") != 0) {
      return 2;
    }
    return loop(file, _atoi64(argv[3]), (DWORD)atol(argv[4]), atol(argv[5]), atol(argv[6]),
                (DWORD)atol(argv[7]), (DWORD)atol(argv[8]), (DWORD)atol(argv[9]), stale_round);
  }
  fprintf(stderr, "usage: wine_node hold|hold2|probe|loop <file> ...\n");
  return 2;
}
