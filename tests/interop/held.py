"""The locks that given processes hold on a file, as the tests count them.

/proc/locks is no count: the kernel hands it out a page at a time, and while other processes take
and release locks between two of those pages (smbd's tdb files, Wine, a second run of the suite),
a line is shown twice or not at all. So the locks are read from each process's
/proc/PID/fdinfo/FD instead, one small file per descriptor, made whole in one go: it shows the
locks of the file held through that descriptor's open file description (a description lock) or
by the process (a POSIX lock). Descriptors of one open file description show the same locks; they
are told apart by kcmp, so each lock is counted once.
"""
import ctypes
import os

_LIBC = ctypes.CDLL(None, use_errno=True)
_SYS_KCMP, _KCMP_FILE = 312, 0  # x86_64


def _parents():
    """{pid: parent pid} of every process now, from one pass over /proc."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue  # ended meanwhile
        parents[int(entry)] = int(stat.rsplit(")", 1)[1].split()[1])
    return parents


def descendants(pids):
    """The given processes that run now and all their descendants."""
    parents = _parents()
    found = {p for p in pids if p in parents}
    for _ in range(len(parents)):  # each pass adds a generation; no process is two deep twice
        more = {p for p, parent in parents.items() if parent in found} - found
        if not more:
            break
        found |= more
    return found


def file_id(path):
    st = os.stat(path)
    return "%02x:%02x:%d" % (os.major(st.st_dev), os.minor(st.st_dev), st.st_ino)


def _same_description(pid, fd_a, fd_b):
    return _LIBC.syscall(_SYS_KCMP, pid, pid, _KCMP_FILE, fd_a, fd_b) == 0


def _fd_locks(pid, fd, wanted):
    """The lock lines of one descriptor on the file: (kind, mode, start, end)."""
    try:
        with open("/proc/%d/fdinfo/%d" % (pid, fd)) as f:
            text = f.read()
    except OSError:
        return []  # closed meanwhile
    found = []
    for line in text.splitlines():
        fields = line.split()
        # lock:  1: OFDLCK ADVISORY  WRITE -1 fe:00:10953295 0 11
        if len(fields) >= 9 and fields[0] == "lock:" and fields[6] == wanted:
            found.append((fields[2], fields[4], fields[7], fields[8]))
    return found


def held_locks(path, pids):
    """The locks on the file held by the processes given or their descendants, each once:
    (kind, mode, start, end, pid), sorted."""
    wanted = file_id(path)
    locks = []
    for pid in sorted(descendants(pids)):
        try:
            fds = sorted(int(fd) for fd in os.listdir("/proc/%d/fdinfo" % pid))
        except OSError:
            continue  # ended meanwhile
        counted = []  # (fd, its locks): one descriptor of each description seen
        for fd in fds:
            mine = _fd_locks(pid, fd, wanted)
            if not mine:
                continue
            twin = next((seen for f, seen in counted if _same_description(pid, f, fd)), None)
            posix = {lock for _, seen in counted for lock in seen if lock[0] == "POSIX"}
            # A POSIX lock is the process's: shown through several descriptors, it is one lock.
            new = [lock for lock in mine if twin is None and lock not in posix]
            counted.append((fd, mine))
            locks += [lock + (pid,) for lock in new]
    return sorted(locks)
