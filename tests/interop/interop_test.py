#!/usr/bin/python3
"""TAMBIX beside real file servers and nodes that the tests start themselves: a Samba share
served by a private smbd on 127.0.0.1 (SMB3 and SMB1 clients on impacket), an NFSv4 export
served by a private nfs-ganesha on 127.0.0.1 (a client on libnfs, nfs_node.c, built with gcc),
bindfs FUSE mounts, a Win32 node under Wine (wine_node.c, built with mingw-w64), a DOS node under
DOSBox (dos_lock.asm, assembled with nasm) and a local process (py_node.py).

    /usr/bin/python3 tests/interop/interop_test.py --build build     (or: make interop)
    /usr/bin/python3 tests/interop/interop_test.py --build build --stress  (make interop-stress)

Needs root, samba (smbd, smbpasswd, smbstatus), python3-impacket, nfs-ganesha, nfs-ganesha-vfs,
libnfs-dev, fuse3, bindfs, wine, gcc-mingw-w64-x86-64, dosbox and nasm. A server or peer that
cannot be had skips its tests, each skip printed with its reason; with TAMBIX_INTEROP_REQUIRE=1
(as in CI) it fails them instead. The last line counts the passes, failures and skips. Nothing is
sent anywhere but 127.0.0.1. Every row of what was measured is printed at the end and written to
<build>/interop.md.
"""
import argparse
import concurrent.futures
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import loops  # noqa: E402
import servers  # noqa: E402

try:
    import smb_client  # noqa: E402
    IMPACKET = None
except ImportError as error:  # python3-impacket missing, or not this interpreter's
    smb_client = None
    IMPACKET = "impacket cannot be imported (%s): install python3-impacket and run this with " \
               "/usr/bin/python3" % error

BUILD = None  # set by main()
HERE = os.path.dirname(os.path.abspath(__file__))
RECORD_SIZE, DATA_OFFSET, PROTECTED = loops.RECORD_SIZE, loops.DATA_OFFSET, loops.PROTECTED
MEASURED = []  # (what, setting, dialect, result)
LOOP_FIGURES = []  # (peer, loop, walks overlapped, rounds, losses)
SHARE_REPORT = "Share not detected.  Load SHARE.EXE or equivalent."
REQUIRE = os.environ.get("TAMBIX_INTEROP_REQUIRE") == "1"


class PeerMissing(Exception):
    """A server or peer that TAMBIX_INTEROP_REQUIRE=1 asks for could not be had."""


def unavailable(reason):
    """A server or peer cannot be had: its tests skip with the reason, or fail when
    TAMBIX_INTEROP_REQUIRE=1 asks for every peer."""
    if REQUIRE:
        raise PeerMissing(reason + " (TAMBIX_INTEROP_REQUIRE=1: every peer must run)")
    raise unittest.SkipTest(reason)


def measured(what, setting, dialect, result):
    MEASURED.append((what, setting, dialect, result))


def write_host(folder, messages, shuffled=False):
    args = [os.path.join(BUILD, "tests", "tambix_interop_host"), folder, str(messages)]
    subprocess.run(args + (["shuffled"] if shuffled else []), check=True)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def protected_flags(path, messages):
    data = read(path)
    return [data[DATA_OFFSET + (n - 1) * RECORD_SIZE + PROTECTED] for n in range(1, messages + 1)]


def run_tambix(folder, mode="P", timeout=120, options=()):
    start = time.monotonic()
    r = subprocess.run([os.path.join(BUILD, "tambix")] + list(options) + [mode, "WALKER"],
                       cwd=folder,
                       capture_output=True, text=True, timeout=timeout,
                       env=dict(os.environ, TERM="dumb"))
    return r.returncode, r.stdout, r.stderr, time.monotonic() - start


def proc_locks(path, pids=False):
    """The /proc/locks lines of a file: (kind, mode, start, end), with the holder's pid last
    when asked (-1 for an open-file-description lock)."""
    st = os.stat(path)
    file_id = "%02x:%02x:%d" % (os.major(st.st_dev), os.minor(st.st_dev), st.st_ino)
    found = []
    with open("/proc/locks") as f:
        for line in f:
            fields = line.split()
            if fields[1] == "->":
                continue
            if fields[5] == file_id:
                lock = (fields[1], fields[3], fields[6], fields[7])
                found.append(lock + (int(fields[4]),) if pids else lock)
    return found


def stop_tambix_in_its_lock(test, folder, header):
    """Starts TAMBIX and stops it (SIGSTOP) while it holds the lock; returns the process."""
    for attempt, mode in enumerate("PUPU"):
        out = open(os.path.join(folder, "out%d.txt" % attempt), "w+")
        proc = subprocess.Popen([os.path.join(BUILD, "tambix"), mode, "WALKER"], cwd=folder,
                                stdout=out, stderr=subprocess.STDOUT)
        while proc.poll() is None:
            if any(l[0] == "OFDLCK" and l[2:] == ("0", "11") for l in proc_locks(header)):
                proc.send_signal(signal.SIGSTOP)
                if any(l[0] == "OFDLCK" for l in proc_locks(header)):
                    proc.output = out
                    return proc
                proc.send_signal(signal.SIGCONT)  # it had just let go: try again
                break
        proc.wait()
        out.close()
    test.fail("TAMBIX could not be stopped inside its lock")


def root_or_skip():
    if os.geteuid() != 0:
        unavailable("the servers need root (smbd, ganesha, mounts): run as root")


def loop_test(test, peer, node, rounds, records=50, stale_round=-1):
    """One node's lost-update loop beside TAMBIX's walks on a host of its own (node: a function
    of the header's path, the rounds and the records giving the loops.Node), with every check of
    a loop that proves itself; the control (stale_round >= 0) must show exactly its one loss."""
    control = stale_round >= 0
    folder = os.path.join(getattr(test, "loop_root", test.root), "loop-%s-%s" % (peer.split()[0].lower(),
                                                     "control" if control else "locked"))
    write_host(folder, records)
    header = os.path.join(folder, "MAIL.HDR")
    n = node(header, rounds, records)
    result = loops.run_loop([n], folder, header, records, rounds, records, run_tambix,
                            stale_round=stale_round)
    rc, line = result.nodes_end[n.name]
    losses = result.losses[n.name]
    kind = "control (a stale write without the lock at round %d)" % stale_round if control \
        else "locked"
    measured("%s node: %d read-add-write rounds beside TAMBIX walks, %s" % (peer, rounds, kind),
             "lock 0-11 each round", "-", result.figures(n.name))
    LOOP_FIGURES.append((peer, kind.split(" (")[0], result.overlapped(), rounds, str(losses)))
    test.assertEqual(rc, 0, line)
    test.assertTrue(line.startswith("done %d " % rounds), line)
    test.assertGreaterEqual(result.overlapped(), 5, "walks overlapped with the node's rounds")
    test.assertEqual(result.modes(), {"P", "U"})
    test.assertEqual(result.bad_walks(), [], "walks that ended badly or left a flag wrong")
    test.assertEqual(losses.surplus, {})
    test.assertEqual(losses.lost, {stale_round % records: 1} if control else {})
    if not control:
        test.assertTrue(result.untouched(), "a byte other than the flags and counters changed")


class SambaTest(unittest.TestCase):
    """Both directions: an SMB client's lock keeps TAMBIX out, TAMBIX's lock keeps clients out."""

    @classmethod
    def setUpClass(cls):
        root_or_skip()
        if IMPACKET:
            unavailable(IMPACKET)
        missing = servers.missing_tools("smbd", "smbpasswd", "smbstatus")
        if missing:
            unavailable("samba is not installed (missing %s)" % ", ".join(missing))
        cls.root = tempfile.mkdtemp(prefix="tbxi-", dir="/tmp")
        cls.share = os.path.join(cls.root, "s")
        cls.loop_root = cls.share
        os.makedirs(cls.share)
        shares = {
            "plain": (cls.share, {}),
            "noposix": (cls.share, {"posix locking": "no"}),
            "nooplocks": (cls.share, {"oplocks": "no"}),
            "strict": (cls.share, {"strict locking": "yes"}),
            "kernel": (cls.share, {"kernel oplocks": "yes"}),
        }
        cls.servers = {}
        try:
            cls.servers["posix locking = yes"] = servers.Smbd(os.path.join(cls.root, "a"), shares)
            cls.servers["smbd force process locks = yes"] = servers.Smbd(
                os.path.join(cls.root, "b"), {"plain": (cls.share, {})},
                {"smbd force process locks": "yes"})
        except Exception as error:
            cls.tearDownClass()
            unavailable("smbd did not start: %s" % error)

    @classmethod
    def tearDownClass(cls):
        for server in cls.servers.values():
            server.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def smb_node(self, header, rounds, records):
        """An SMB3 client through smbd (posix locking = yes) doing the loop's rounds."""
        name = os.path.relpath(header, self.share).replace("/", "\\")
        return loops.Node("SMB3", [sys.executable, os.path.join(HERE, "py_node.py"), "smb",
                                   str(self.servers["posix locking = yes"].port), "plain", name,
                                   str(DATA_OFFSET), str(RECORD_SIZE), str(records), str(rounds),
                                   "4", "1"], field=4)

    def test_locked_loop_loses_nothing(self):
        loop_test(self, "Samba (SMB3 through smbd)", self.smb_node, rounds=3000)

    def test_control_loss_is_caught(self):
        loop_test(self, "Samba (SMB3 through smbd)", self.smb_node, rounds=3000, stale_round=1501)

    def server(self, setting):
        if setting == "posix locking = no":
            return self.servers["posix locking = yes"], "noposix"
        return self.servers[setting], "plain"

    # --- An SMB client holds the lock: TAMBIX must wait through its retries and change nothing.

    def client_holds(self, case, setting, dialect, shared):
        folder = os.path.join(self.share, case)
        write_host(folder, 20)
        header = os.path.join(folder, "MAIL.HDR")
        before = read(header), read(os.path.join(folder, "MAIL.MBR"))
        server, share = self.server(setting)
        client = smb_client.Client(server.port, share, dialect)
        try:
            client.open(case + "\\MAIL.HDR")
            granted = client.lock(0, 12, shared=shared)
            locks = proc_locks(header)
            listing = [l.split() for l in server.status("-B").splitlines()
                       if l.rstrip().endswith(case + "/MAIL.HDR")]
            rc, out, err, seconds = run_tambix(folder)
            after = read(header), read(os.path.join(folder, "MAIL.MBR"))
            client.lock(0, 12, unlock=True)
        finally:
            client.close()
        brl = [tuple(fields[2:5]) for fields in listing if len(fields) >= 5]
        return granted, (locks, brl), rc, out, err, seconds, before, after

    def test_client_lock_keeps_tambix_out(self):
        cases = []
        for setting in ("posix locking = yes", "smbd force process locks = yes",
                        "posix locking = no"):
            for dialect in ("SMB3", "SMB1"):
                for shared in ((False, True) if setting != "posix locking = no" else (False,)):
                    cases.append(("c%d" % len(cases), setting, dialect, shared))
        # Every case waits about 23 s where it must: all at once, each on a host of its own.
        with concurrent.futures.ThreadPoolExecutor(len(cases)) as pool:
            results = list(pool.map(lambda c: self.client_holds(*c), cases))
        for (case, setting, dialect, shared), result in zip(cases, results):
            granted, (locks, brl), rc, out, err, seconds, before, after = result
            kind = "shared" if shared else "exclusive"
            with self.subTest(setting=setting, dialect=dialect, lock=kind):
                self.assertEqual(granted, "ok")
                # The lock kept out through every retry: exit 75 (EX_TEMPFAIL), else done.
                self.assertEqual(rc, 0 if setting == "posix locking = no" else 75, out + err)
                self.assertIn("Done!", out)
                # smbd's own record of the client's lock, as smbstatus -B shows it.
                self.assertEqual(brl, [("R" if shared else "W", "0", "12")])
                seen = ", ".join("%s %s %s-%s" % l for l in locks) or "none"
                seen += "; smbstatus -B: " + " ".join(brl[0])
                if setting == "posix locking = no":
                    # Nothing excludes anything: the README's warning must stay true.
                    self.assertEqual(locks, [])
                    self.assertNotIn("LOCK Error", out)
                    self.assertEqual(protected_flags(os.path.join(self.share, case, "MAIL.HDR"),
                                                     20), [1] * 20)
                    result_text = "TAMBIX walked at once and changed MAIL.HDR (/proc/locks: %s)" % seen
                else:
                    self.assertIn("LOCK Error 33 on file ", out)
                    self.assertEqual(after, before)  # nothing changed
                    self.assertGreater(seconds, 15)  # the whole retry series
                    self.assertEqual(len(locks), 1, locks)
                    self.assertEqual(locks[0][1:], ("READ" if shared else "WRITE", "0", "11"))
                    result_text = "LOCK Error 33 after %.1f s, nothing changed (/proc/locks: %s)" % (
                        seconds, seen)
                measured("SMB client holds %s lock on 0-11, TAMBIX runs"
                         % ("a shared" if shared else "an exclusive"), setting, dialect,
                         result_text)

    # --- TAMBIX holds the lock (stopped mid-walk): clients must be kept out of bytes 0-11.

    def test_tambix_lock_keeps_clients_out(self):
        folder = os.path.join(self.share, "held")
        messages = 150000
        write_host(folder, messages, shuffled=True)
        header = os.path.join(folder, "MAIL.HDR")
        name = "held\\MAIL.HDR"
        proc = stop_tambix_in_its_lock(self, folder, header)
        try:
            head = read(header)[:12]
            for setting in ("posix locking = yes", "smbd force process locks = yes"):
                for dialect in ("SMB3", "SMB1"):
                    server, share = self.server(setting)
                    c = smb_client.Client(server.port, share, dialect)
                    try:
                        c.open(name)
                        answers = {
                            "lock 0-11": c.lock(0, 12),
                            "lock 11": c.lock(11, 1),
                            "shared lock 0-11": c.lock(0, 12, shared=True),
                            "read 0-11": c.read(0, 12),
                            "write 0-11": c.write(0, head),  # the bytes that are there
                        }
                        free = c.lock(12, 4)
                        if free == "ok":
                            c.lock(12, 4, unlock=True)
                    finally:
                        c.close()
                    with self.subTest(setting=setting, dialect=dialect):
                        for what, answer in answers.items():
                            self.assertIn(answer, ("STATUS_LOCK_NOT_GRANTED",
                                                   "STATUS_FILE_LOCK_CONFLICT"), what)
                        self.assertEqual(free, "ok")
                    measured("TAMBIX holds its lock (stopped): client's " + ", ".join(answers),
                             setting, dialect,
                             "; ".join("%s" % a for a in answers.values()) +
                             "; lock 12-15: " + free)
            # posix locking = no: the client is granted the bytes TAMBIX holds.
            for dialect in ("SMB3", "SMB1"):
                server, share = self.server("posix locking = no")
                c = smb_client.Client(server.port, share, dialect)
                try:
                    c.open(name)
                    answer = c.lock(0, 12)
                    if answer == "ok":
                        c.lock(0, 12, unlock=True)
                finally:
                    c.close()
                with self.subTest(setting="posix locking = no", dialect=dialect):
                    self.assertEqual(answer, "ok")
                measured("TAMBIX holds its lock (stopped): client's lock 0-11",
                         "posix locking = no", dialect, "granted (%s)" % answer)
            self.oplocks(name, head)
            self.blocking_locks_after(proc, name)
        finally:
            if proc.poll() is None:
                proc.send_signal(signal.SIGCONT)
                proc.wait(120)
        proc.output.seek(0)
        text = proc.output.read()
        proc.output.close()
        self.assertEqual(proc.returncode, 0, text)
        self.assertIn("Done!", text)

    def oplocks(self, name, head):
        """A client asking for a batch oplock while TAMBIX holds the lock."""
        server = self.servers["posix locking = yes"]
        for share, setting in (("plain", "defaults (oplocks = yes, strict locking = auto)"),
                               ("nooplocks", "oplocks = no"),
                               ("strict", "strict locking = yes"),
                               ("kernel", "kernel oplocks = yes")):
            c = smb_client.Client(server.port, share, "SMB3")
            try:
                oplock = c.open(name, batch_oplock=True)
                listing = server.status("-L")
                answers = (c.read(0, 12), c.write(0, head))
            finally:
                c.close()
            shown = re.search(r"RDWR\s+(\S+)\s", listing)
            measured("TAMBIX holds its lock (stopped): client asks a batch oplock, reads and "
                     "writes 0-11", setting, "SMB3", "oplock %s (smbstatus -L: %s); read %s; "
                     "write %s" % (oplock, shown.group(1) if shown else "?", *answers))
            with self.subTest(oplocks=setting):
                if share == "plain":
                    # What the README warns of: the oplock holder passes the byte-range check.
                    self.assertEqual(oplock, "batch")
                    self.assertEqual(answers, ("ok", "ok"))
                else:
                    self.assertEqual(answers, ("STATUS_FILE_LOCK_CONFLICT",) * 2)
                    if share != "strict":
                        self.assertEqual(oplock, "none")

    def blocking_locks_after(self, proc, name):
        """Blocking lock requests wait while TAMBIX holds the lock and are granted after."""
        granted = {}
        ready = threading.Barrier(5)

        def wait_for_lock(setting, dialect):
            server, share = self.server(setting)
            c = smb_client.Client(server.port, share, dialect)
            try:
                c.open(name)
                ready.wait()
                answer = c.lock(0, 12, wait=True)
                granted[(setting, dialect)] = (answer, time.monotonic())
                if answer == "ok":
                    c.lock(0, 12, unlock=True)
            finally:
                c.close()

        threads = [threading.Thread(target=wait_for_lock, args=(s, d))
                   for s in ("posix locking = yes", "smbd force process locks = yes")
                   for d in ("SMB3", "SMB1")]
        for t in threads:
            t.start()
        ready.wait()
        time.sleep(1.5)
        self.assertEqual(granted, {})  # all still waiting while TAMBIX holds the lock
        resumed = time.monotonic()
        proc.send_signal(signal.SIGCONT)
        proc.wait(120)
        ended = time.monotonic()
        for t in threads:
            t.join(60)
        for (setting, dialect), (answer, when) in sorted(granted.items()):
            measured("blocking lock 0-11 asked while TAMBIX held its lock", setting, dialect,
                     "%s %.1f s after TAMBIX went on (%.1f s after it ended)" % (
                         answer, when - resumed, when - ended))
        self.assertEqual(len(granted), 4)
        for key, (answer, when) in granted.items():
            self.assertEqual(answer, "ok", key)
            self.assertLess(when - resumed, 30, key)


class FuseTest(unittest.TestCase):
    """A lock that keeps nobody out is no lock: a bindfs mount that forwards locks is refused."""

    @classmethod
    def setUpClass(cls):
        root_or_skip()
        missing = servers.missing_tools("bindfs", "fusermount3")
        if missing:
            unavailable("FUSE tools are missing (%s): install fuse3 and bindfs"
                        % ", ".join(missing))
        if not os.path.exists("/dev/fuse"):
            unavailable("/dev/fuse is not available: FUSE mounts cannot be made")
        cls.root = tempfile.mkdtemp(prefix="tbxf-", dir="/tmp")
        cls.mounts = []

    @classmethod
    def tearDownClass(cls):
        for m in cls.mounts:
            m.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def mount(self, name, forwarding):
        source = os.path.join(self.root, name + "-src")
        os.makedirs(source)
        try:
            m = servers.Bindfs(source, os.path.join(self.root, name), forwarding)
        except RuntimeError as error:
            unavailable(str(error))
        self.mounts.append(m)
        return m.mountpoint

    def test_forwarding_mount_is_refused_with_nothing_written(self):
        mnt = self.mount("fwd", forwarding=True)
        folder = os.path.join(mnt, "h")
        write_host(folder, 20)
        before = {n: read(os.path.join(folder, n)) for n in os.listdir(folder)}
        rc, out, err, seconds = run_tambix(folder)
        # The host's files as they were; the index cache is (re)written by the exit procedures
        # however a run ends, through a temporary file renamed over it.
        after = {n: read(os.path.join(folder, n)) for n in before}
        self.assertEqual(sorted(set(os.listdir(folder)) - set(before)), ["SUBBOARD.SQX"])
        self.assertEqual(rc, 2, out + err)
        self.assertTrue(out.rstrip("\n").endswith("\n\n" + SHARE_REPORT), out)
        self.assertEqual(after, before)  # nothing written
        lines = err.splitlines()
        self.assertEqual(len(lines), 1, err)
        self.assertTrue(lines[0].startswith("tambix: cannot lock: %s/MAIL.HDR: the file system "
                                            "mounted at %s "
                                            % (folder, mnt)), lines[0])
        self.assertIn("does not enforce byte-range locks between processes", lines[0])
        self.assertEqual(proc_locks(os.path.join(folder, "MAIL.HDR")), [])
        measured("TAMBIX on a bindfs mount", "bindfs --enable-lock-forwarding", "-",
                 "refused: exit %d, share report, nothing written, %.2f s" % (rc, seconds))

    def test_both_kinds_of_check_on_real_mounts(self):
        """The backend's own check, for description locks (a second open file description) and
        for forced POSIX locks (a child process): refused where the kernel keeps the locks,
        granted on the forwarding mount, where the lock is given back as no lock service (1)."""
        probe = os.path.join(BUILD, "tests", "tambix_interop_lock_probe")
        places = {"plain folder": os.path.join(self.root, "probe-plain"),
                  "bindfs without lock forwarding": self.mount("probe-nofwd", forwarding=False),
                  "bindfs --enable-lock-forwarding": self.mount("probe-fwd", forwarding=True)}
        for place, folder in places.items():
            os.makedirs(folder, exist_ok=True)
            path = os.path.join(folder, "MAIL.HDR")
            with open(path, "wb") as f:
                f.write(bytes(range(64)))
            for kind in ("ofd", "posix"):
                with self.subTest(place=place, kind=kind):
                    r = subprocess.run([probe, path, kind], capture_output=True, text=True)
                    forwarding = place == "bindfs --enable-lock-forwarding"
                    self.assertEqual(r.stdout, "1\n" if forwarding else "0\n", r.stderr)
                    self.assertEqual(len(r.stderr.splitlines()), 1 if forwarding else 0, r.stderr)
                    if forwarding:
                        self.assertIn("the file system mounted at %s " % folder, r.stderr)
                    self.assertEqual(proc_locks(path), [])
                    self.assertEqual(read(path), bytes(range(64)))
                    measured("lock check of the backend (%s)" % ("second open file description"
                             if kind == "ofd" else "child process, POSIX locks"), place, "-",
                             "lock given back, code 1" if forwarding else "refused, lock kept")

    def test_kernel_kept_locks_walk(self):
        for name, forwarding in (("plain folder", None), ("bindfs", False)):
            with self.subTest(where=name):
                if forwarding is None:
                    folder = os.path.join(self.root, "plain", "h")
                else:
                    folder = os.path.join(self.mount("nofwd", forwarding=False), "h")
                write_host(folder, 20)
                rc, out, err, seconds = run_tambix(folder)
                self.assertEqual((rc, err), (0, ""), out)
                self.assertIn("Done!", out)
                self.assertEqual(protected_flags(os.path.join(folder, "MAIL.HDR"), 20), [1] * 20)
                measured("TAMBIX walks", "bindfs without lock forwarding" if forwarding is False
                         else "plain folder", "-", "Done!, exit 0, %.2f s" % seconds)

    def test_kernel_kept_lock_excludes_on_the_mount(self):
        """Without forwarding the kernel keeps the locks: another process's lock through the
        mount keeps TAMBIX out."""
        folder = os.path.join(self.mount("nofwd2", forwarding=False), "h")
        write_host(folder, 20)
        header = os.path.join(folder, "MAIL.HDR")
        before = read(header)
        holder = subprocess.Popen(
            [sys.executable, "-c",
             "import fcntl,os,struct,sys,time\n"
             "fd=os.open(sys.argv[1],os.O_RDWR)\n"
             "fcntl.fcntl(fd,fcntl.F_SETLK,struct.pack('hhqqi',fcntl.F_WRLCK,0,0,12,0))\n"
             "print('held',flush=True)\n"
             "sys.stdin.read()\n", header],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(holder.stdout.readline().strip(), "held")
            rc, out, err, seconds = run_tambix(folder)
        finally:
            holder.stdin.close()
            holder.wait(10)
        self.assertEqual(rc, 75, out + err)
        self.assertIn("LOCK Error 33 on file ", out)
        self.assertEqual(read(header), before)
        measured("another process holds a POSIX lock on 0-11, TAMBIX runs",
                 "bindfs without lock forwarding", "-",
                 "LOCK Error 33 after %.1f s, nothing changed" % seconds)


def first_line(args):
    try:
        r = subprocess.run(args, capture_output=True, text=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        return "?"
    lines = [line.strip() for line in (r.stdout + r.stderr).splitlines() if line.strip()]
    return lines[0] if lines else "?"


def header_counters(data, records):
    """The first four bytes of each message record (little-endian): a field TAMBIX never
    changes, which the peers' lost-update loops count in."""
    return [int.from_bytes(data[DATA_OFFSET + n * RECORD_SIZE:][:4], "little")
            for n in range(records)]


class WineTest(unittest.TestCase):
    """A Win32 node under Wine (64-bit, a prefix of the test's own) beside TAMBIX: its LockFile
    keeps TAMBIX out, TAMBIX's lock keeps its LockFile out, and a locked read-add-write loop
    beside TAMBIX's walks loses nothing."""

    @classmethod
    def setUpClass(cls):
        missing = servers.missing_tools("wine", "wineserver", "x86_64-w64-mingw32-gcc")
        if missing:
            unavailable("Wine or mingw-w64 is missing (%s): install wine and "
                        "gcc-mingw-w64-x86-64" % ", ".join(missing))
        cls.root = tempfile.mkdtemp(prefix="tbxw-", dir="/tmp")
        cls.server = None
        try:
            cls.node = os.path.join(cls.root, "wine_node.exe")
            subprocess.run(["x86_64-w64-mingw32-gcc", "-O2", "-Wall", "-Wextra", "-Werror", "-o",
                            cls.node, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                   "wine_node.c")], check=True)
            prefix = os.path.join(cls.root, "prefix")
            os.makedirs(prefix)  # wineserver needs the folder before the first wine makes it
            cls.env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all",
                           WINEDLLOVERRIDES="mscoree,mshtml=")
            cls.env.pop("DISPLAY", None)
            # The prefix's server as the test's own child (-f: in the foreground, -p: it stays
            # while no Wine process runs), so that it can be stopped by its pid.
            cls.server = subprocess.Popen(["wineserver", "-f", "-p"], env=cls.env,
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            # The first run makes the prefix (some ten seconds); the node's usage shows it runs.
            # Its output goes to a file: Wine's helper processes keep inherited pipes open.
            with tempfile.TemporaryFile("w+", dir=cls.root) as output:
                try:
                    rc = subprocess.run(["wine", cls.node], env=cls.env, cwd=cls.root,
                                        stdout=output, stderr=output, timeout=240).returncode
                except subprocess.TimeoutExpired:
                    rc = None
                output.seek(0)
                text = output.read()
            started = rc == 2 and "usage: wine_node" in text
            why = "no answer within 240 s" if rc is None else "exit %d: %s" % (
                rc, text.strip()[-300:])
            if not started:
                unavailable("Wine cannot start a Win32 program here (%s)" % why)
            cls.version = first_line(["wine", "--version"])
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.server is not None:
            cls.server.terminate()
            try:
                cls.server.wait(10)
            except subprocess.TimeoutExpired:
                cls.server.kill()
                cls.server.wait()
            # Wine's helper processes of this prefix (services, winedevice) outlive their server:
            # they are ended by pid, found by the prefix in their environment.
            mark = ("WINEPREFIX=%s" % cls.env["WINEPREFIX"]).encode()
            for pid in filter(str.isdigit, os.listdir("/proc")):
                try:
                    with open("/proc/%s/environ" % pid, "rb") as f:
                        if mark in f.read().split(b"\0"):
                            os.kill(int(pid), signal.SIGKILL)
                except OSError:
                    pass
        shutil.rmtree(cls.root, ignore_errors=True)

    def wine_node(self, *args, **popen):
        """The node on a host file, which Wine reaches as drive Z: (the Linux root)."""
        args = list(args)
        args[1] = "Z:" + args[1].replace("/", "\\")
        return subprocess.Popen(["wine", self.node] + args, env=self.env, cwd=self.root,
                                text=True, **popen)

    def wine_node_output(self, node, output, timeout):
        """Waits for the node and returns what it wrote to the output file (a file, not a
        pipe, so that no helper process of Wine holding it open keeps the test waiting)."""
        node.wait(timeout)
        output.seek(0)
        return output.read().strip()

    def test_wine_lock_keeps_tambix_out(self):
        folder = os.path.join(self.root, "hold")
        write_host(folder, 20)
        header = os.path.join(folder, "MAIL.HDR")
        before = read(header), read(os.path.join(folder, "MAIL.MBR"))
        node = self.wine_node("hold", header, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            answer = node.stdout.readline().strip()
            locks = proc_locks(header, pids=True)
            rc, out, err, seconds = run_tambix(folder)
            after = read(header), read(os.path.join(folder, "MAIL.MBR"))
        finally:
            node.stdin.close()
            node.wait(60)
        self.assertEqual(answer, "lock 0")
        # Wine keeps a Windows lock as a POSIX lock of its server process.
        self.assertEqual(locks, [("POSIX", "WRITE", "0", "11", self.server.pid)])
        # The lock kept TAMBIX out through every retry: exit 75 (EX_TEMPFAIL), nothing changed.
        self.assertEqual(rc, 75, out + err)
        self.assertIn("LOCK Error 33 on file ", out)
        self.assertEqual(after, before)
        self.assertGreater(seconds, 15)
        self.assertEqual(node.returncode, 0)
        measured("Wine node holds LockFile(h, 0, 0, 12, 0), TAMBIX runs", self.version, "Win32",
                 "LOCK Error 33 after %.1f s, exit %d, nothing changed (/proc/locks: POSIX WRITE "
                 "0-11 held by wineserver)" % (seconds, rc))

    def test_tambix_lock_keeps_wine_out(self):
        folder = os.path.join(self.root, "held")
        write_host(folder, 150000, shuffled=True)
        header = os.path.join(folder, "MAIL.HDR")
        proc = stop_tambix_in_its_lock(self, folder, header)
        try:
            with tempfile.TemporaryFile("w+", dir=self.root) as output:
                text = self.wine_node_output(self.wine_node("probe", header, stdout=output),
                                             output, 120)
        finally:
            proc.send_signal(signal.SIGCONT)
            proc.wait(120)
        answers = dict(line.split() for line in text.splitlines())
        proc.output.seek(0)
        walked = proc.output.read()
        proc.output.close()
        # The locks meet TAMBIX's; reads and writes pass, as wineserver checks them only
        # against its own processes' locks.
        self.assertEqual(answers, {"lock0-11": "33", "lock11": "33", "lock12-15": "0",
                                   "read0-11": "0", "write0-11": "0"})
        self.assertEqual(proc.returncode, 0, walked)
        self.assertIn("Done!", walked)
        measured("TAMBIX holds its lock (stopped): Wine node's LockFile 0-11, LockFile 11, "
                 "LockFile 12-15, ReadFile 0-11, WriteFile 0-11", self.version, "Win32",
                 "; ".join("error %s" % a if a != "0" else "ok" for a in answers.values()))

    def wine_loop_node(self, header, rounds, records):
        return loops.Node("Wine", ["wine", self.node, "loop", "Z:" + header.replace("/", "\\"),
                                   str(DATA_OFFSET), str(RECORD_SIZE), str(records), str(rounds),
                                   "0", "1"], field=0, env=self.env, cwd=self.root)

    def test_locked_loop_loses_nothing(self):
        loop_test(self, "Wine (LockFile)", self.wine_loop_node, rounds=2000)

    def test_control_loss_is_caught(self):
        loop_test(self, "Wine (LockFile)", self.wine_loop_node, rounds=2000, stale_round=1001)

    def test_lock_outlives_a_second_handle_closed(self):
        """The node opens the file twice, locks through one handle and closes the other: a
        close of one descriptor drops a process's POSIX locks on the file, but wineserver's
        lock must stand, and keep TAMBIX out."""
        folder = os.path.join(self.root, "hold2")
        write_host(folder, 20)
        header = os.path.join(folder, "MAIL.HDR")
        before = read(header)
        node = self.wine_node("hold2", header, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            answer = node.stdout.readline().strip()
            locks = proc_locks(header, pids=True)
            rc, out, err, seconds = run_tambix(folder, options=["--no-wait"])
        finally:
            node.stdin.close()
            node.wait(60)
        self.assertEqual(answer, "lock 0")
        self.assertEqual(locks, [("POSIX", "WRITE", "0", "11", self.server.pid)])
        self.assertEqual(rc, 75, out + err)
        self.assertIn("LOCK Error 33 on file ", out)
        self.assertEqual(read(header), before)
        self.assertEqual(node.returncode, 0)
        measured("Wine node opens MAIL.HDR twice, LockFile 0-11 through one handle, closes the "
                 "other; TAMBIX runs (--no-wait)", self.version, "Win32",
                 "the lock stands (/proc/locks: POSIX WRITE 0-11 held by wineserver); "
                 "LOCK Error 33, exit %d, nothing changed" % rc)


class DosboxTest(unittest.TestCase):
    """A DOS node under Debian's DOSBox: what its INT 21h function 5Ch answers, and whether any
    lock reaches the host file."""

    @classmethod
    def setUpClass(cls):
        missing = servers.missing_tools("dosbox", "nasm")
        if missing:
            unavailable("DOSBox or nasm is missing (%s): install dosbox and nasm"
                        % ", ".join(missing))
        cls.root = tempfile.mkdtemp(prefix="tbxd-", dir="/tmp")
        try:
            # The emulator's own configuration goes to $HOME: a home of the test's own.
            cls.env = dict(os.environ, HOME=cls.root, SDL_VIDEODRIVER="dummy",
                           SDL_AUDIODRIVER="dummy")
            cls.program = os.path.join(cls.root, "DOSLOCK.COM")
            subprocess.run(["nasm", "-f", "bin", "-o", cls.program,
                            os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                         "dos_lock.asm")], check=True)
            probe = os.path.join(cls.root, "probe")
            os.makedirs(probe)
            started, log = cls.dosbox(probe, "echo up>UP.TXT", timeout=60)
            if not started or not os.path.exists(os.path.join(probe, "UP.TXT")):
                unavailable("dosbox cannot start headless (SDL_VIDEODRIVER=dummy): "
                            + log.strip()[-300:])
            cls.version = first_line(["dosbox", "--version"]).split(",")[0]
        except BaseException:
            shutil.rmtree(cls.root, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    @classmethod
    def dosbox(cls, folder, command, timeout=None):
        """DOSBox with the folder as drive C:, running the command there and then exiting;
        waits for it when given a timeout (returns whether it ended and its log), else returns
        the process."""
        log = open(os.path.join(cls.root, "dosbox-%s.log" % os.path.basename(folder)), "w+")
        proc = subprocess.Popen(["dosbox", "-c", "mount c %s" % folder, "-c", "c:", "-c", command,
                                 "-c", "exit"], env=cls.env, stdout=log, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL)
        proc.log = log
        if timeout is None:
            return proc
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        log.seek(0)
        return proc.returncode == 0, log.read()

    def dos_node(self, folder, header, while_it_waits):
        """Runs DOSLOCK.COM in the folder; once it has written its answers (and keeps the file
        open), calls while_it_waits() and then lets it end. Returns the answer line, the
        locks on the header seen then, and what while_it_waits returned."""
        shutil.copy(self.program, folder)
        go = os.path.join(folder, "GO.TXT")
        with open(go, "w") as f:
            f.write("0")
        result = os.path.join(folder, "RESULT.TXT")
        node = self.dosbox(folder, "DOSLOCK.COM")
        try:
            deadline = time.monotonic() + 60
            while not os.path.exists(result) and node.poll() is None and \
                    time.monotonic() < deadline:
                time.sleep(0.1)
            time.sleep(0.2)  # the line is written and the file closed at once
            answer = read(result).decode().strip() if os.path.exists(result) else None
            locks = proc_locks(header, pids=True)
            then = while_it_waits() if answer else None
        finally:
            with open(go, "w") as f:
                f.write("1")
            try:
                node.wait(30)
            except subprocess.TimeoutExpired:
                node.kill()
                node.wait()
            node.log.seek(0)
            log = node.log.read()
            node.log.close()
        self.assertIsNotNone(answer, "the DOS program wrote no result: " + log[-500:])
        return answer, locks, then

    def test_dos_lock_is_no_lock(self):
        folder = os.path.join(self.root, "host")
        write_host(folder, 20)
        header = os.path.join(folder, "MAIL.HDR")
        answer, locks, (rc, out, err, seconds) = self.dos_node(
            folder, header, lambda: run_tambix(folder))
        # DOSBox 0.74 has no file sharing: function 5Ch is "invalid function" (CF=1, AX=0001),
        # and nothing reaches the host file, so TAMBIX walks beside the node unhindered. The
        # node's read and write of bytes 0-11 pass.
        self.assertEqual(answer, "CF=1 AX=0001 RD=0 WR=0")
        self.assertEqual(locks, [])
        self.assertEqual((rc, err), (0, ""), out)
        self.assertIn("Done!", out)
        self.assertEqual(protected_flags(header, 20), [1] * 20)
        measured("DOS node: INT 21h AX=5C00h on 0-11 of MAIL.HDR, then TAMBIX runs",
                 self.version + ", SDL_VIDEODRIVER=dummy", "DOS",
                 "%s (no file sharing); /proc/locks: none; TAMBIX walked: exit %d, %.2f s" % (
                     answer, rc, seconds))

    def test_tambix_lock_leaves_dos_node_unhindered(self):
        """TAMBIX holds its lock (stopped mid-walk): the DOS node's 5Ch still answers error 1,
        and its read and write of bytes 0-11 pass, as on any Linux file (locks are advisory)."""
        folder = os.path.join(self.root, "held")
        write_host(folder, 150000, shuffled=True)
        header = os.path.join(folder, "MAIL.HDR")
        proc = stop_tambix_in_its_lock(self, folder, header)
        try:
            head = read(header)[:12]
            answer, locks, _ = self.dos_node(folder, header, lambda: None)
            after = read(header)[:12]
        finally:
            proc.send_signal(signal.SIGCONT)
            proc.wait(120)
        proc.output.seek(0)
        walked = proc.output.read()
        proc.output.close()
        self.assertEqual(answer, "CF=1 AX=0001 RD=0 WR=0")
        self.assertEqual([l[:4] for l in locks], [("OFDLCK", "WRITE", "0", "11")])  # TAMBIX's
        self.assertEqual(after, head)  # the node wrote back the bytes it read
        self.assertEqual(proc.returncode, 0, walked)
        self.assertIn("Done!", walked)
        measured("TAMBIX holds its lock (stopped): DOS node's INT 21h AX=5C00h on 0-11, read and "
                 "write of 0-11", self.version + ", SDL_VIDEODRIVER=dummy", "DOS",
                 "%s: the lock call fails with error 1, the read and the write pass" % answer)


class NfsTest(unittest.TestCase):
    """An NFSv4 client (libnfs) through a private nfs-ganesha serving the host's folder: the
    server turns a client's lock into an OFD lock on the served file, so it and TAMBIX's lock
    exclude each other both ways."""

    @classmethod
    def setUpClass(cls):
        root_or_skip()
        missing = servers.missing_tools("ganesha.nfsd", "gcc")
        if missing:
            unavailable("nfs-ganesha or gcc is missing (%s): install nfs-ganesha and "
                        "nfs-ganesha-vfs" % ", ".join(missing))
        if not os.path.exists("/usr/include/nfsc/libnfs.h"):
            unavailable("libnfs is missing (no /usr/include/nfsc/libnfs.h): install libnfs-dev")
        cls.root = tempfile.mkdtemp(prefix="tbxn-", dir="/tmp")
        cls.export = os.path.join(cls.root, "export")
        cls.loop_root = cls.export
        os.makedirs(cls.export)
        cls.server = None
        try:
            cls.node = os.path.join(cls.root, "nfs_node")
            subprocess.run(["gcc", "-O2", "-Wall", "-Wextra", "-Werror", "-o", cls.node,
                            os.path.join(HERE, "nfs_node.c"), "-lnfs"], check=True)
            try:
                cls.server = servers.Ganesha(os.path.join(cls.root, "server"), cls.export)
            except RuntimeError as error:
                unavailable(str(error))
            cls.version = "nfs-ganesha %s, libnfs %s" % (
                first_line(["dpkg-query", "-W", "-f", "${Version}", "nfs-ganesha"]),
                first_line(["pkg-config", "--modversion", "libnfs"]))
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.server is not None:
            cls.server.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def in_export(self, header):
        return "/" + os.path.relpath(header, self.export)

    def nfs_node(self, *args, **popen):
        return subprocess.Popen([self.node, args[0], self.server.url(), self.in_export(args[1])]
                                + list(args[2:]), text=True, **popen)

    def host(self, name, messages=20, shuffled=False):
        folder = os.path.join(self.export, name)
        write_host(folder, messages, shuffled)
        return folder, os.path.join(folder, "MAIL.HDR")

    def holding(self, header):
        """The node with its lock on 0-11 granted, and the header's locks seen then."""
        node = self.nfs_node("hold", header, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        answer = node.stdout.readline().strip()
        if answer != "lock 0":
            node.stdin.close()
            node.wait(30)
            self.fail("the NFS client's lock was not granted: " + answer)
        return node, proc_locks(header, pids=True)

    def release(self, node):
        node.stdin.close()
        node.wait(30)
        node.stdout.close()

    def test_nfs_lock_keeps_tambix_out(self):
        folder, header = self.host("hold")
        before = read(header), read(os.path.join(folder, "MAIL.MBR"))
        node, locks = self.holding(header)
        try:
            rc, out, err, seconds = run_tambix(folder)
            after = read(header), read(os.path.join(folder, "MAIL.MBR"))
        finally:
            self.release(node)
        # ganesha keeps the client's lock as an open-file-description lock of its own.
        self.assertEqual([l[:4] for l in locks], [("OFDLCK", "WRITE", "0", "11")])
        self.assertEqual(rc, 75, out + err)
        self.assertIn("LOCK Error 33 on file ", out)
        self.assertIn("cannot lock: ", err)
        self.assertEqual(after, before)
        self.assertGreater(seconds, 15)  # the whole retry series
        self.assertEqual(node.returncode, 0)
        measured("NFSv4 client holds a write lock on 0-11, TAMBIX runs", self.version, "NFSv4",
                 "LOCK Error 33 after %.1f s, exit %d, nothing changed (/proc/locks: OFDLCK "
                 "WRITE 0-11, ganesha's)" % (seconds, rc))

    def test_nfs_holder_is_named(self):
        """The LOCK line names the holder as the NFS server's: the lock is ganesha's."""
        folder, header = self.host("named")
        node, _ = self.holding(header)
        try:
            rc, out, err, seconds = run_tambix(folder, options=["--no-wait"])
        finally:
            self.release(node)
        self.assertEqual(rc, 75, out + err)
        self.assertIn("held by process %d (ganesha.nfsd: a client of this NFS server)"
                      % self.server.pid, err)

    def test_tambix_lock_keeps_nfs_out(self):
        folder, header = self.host("held", 150000, shuffled=True)
        proc = stop_tambix_in_its_lock(self, folder, header)
        try:
            probe = self.nfs_node("probe", header, stdout=subprocess.PIPE)
            answer = probe.communicate(timeout=60)[0].strip()
        finally:
            proc.send_signal(signal.SIGCONT)
            proc.wait(120)
        proc.output.seek(0)
        walked = proc.output.read()
        proc.output.close()
        self.assertTrue(answer.startswith("lock0-11 -34 "), answer)
        self.assertIn("NFS4ERR_DENIED", answer)
        self.assertEqual(proc.returncode, 0, walked)
        self.assertIn("Done!", walked)
        measured("TAMBIX holds its lock (stopped): NFSv4 client's lock 0-11", self.version,
                 "NFSv4", "refused: " + answer.split(" ", 2)[2])

    def test_killed_client_frees_the_lock_after_its_lease(self):
        folder, header = self.host("killed")
        before = read(header)
        node, _ = self.holding(header)
        node.kill()  # by its PID: the client dies holding the lock
        node.wait(30)
        node.stdin.close()
        node.stdout.close()
        killed = time.monotonic()
        # The server keeps the dead client's state until its lease runs out.
        rc, out, err, _ = run_tambix(folder, options=["--no-wait"])
        held = proc_locks(header)
        self.assertEqual(rc, 75, out + err)
        self.assertEqual(read(header), before)
        self.assertEqual([l[:4] for l in held], [("OFDLCK", "WRITE", "0", "11")])
        deadline = killed + 6 * servers.Ganesha.LEASE
        while proc_locks(header) and time.monotonic() < deadline:
            time.sleep(0.1)
        freed = time.monotonic() - killed
        self.assertEqual(proc_locks(header), [], "the lock outlived six leases")
        rc, out, err, _ = run_tambix(folder, options=["--no-wait"])
        self.assertEqual((rc, err), (0, ""), out)
        self.assertEqual(protected_flags(header, 20), [1] * 20)
        measured("NFSv4 client killed while holding the lock on 0-11, TAMBIX runs",
                 self.version + ", Lease_Lifetime = %d" % servers.Ganesha.LEASE, "NFSv4",
                 "at once: exit 75, nothing changed; the lock freed %.1f s after the kill, "
                 "then TAMBIX walked: exit 0" % freed)

    def nfs_loop_node(self, header, rounds, records):
        return loops.Node("NFSv4", [self.node, "loop", self.server.url(), self.in_export(header),
                                    str(DATA_OFFSET), str(RECORD_SIZE), str(records),
                                    str(rounds), "8", "1"], field=8)

    def test_locked_loop_loses_nothing(self):
        loop_test(self, "NFSv4 (libnfs through ganesha)", self.nfs_loop_node, rounds=1000)

    def test_control_loss_is_caught(self):
        loop_test(self, "NFSv4 (libnfs through ganesha)", self.nfs_loop_node, rounds=1000,
                  stale_round=555)


class LocalNodeTest(unittest.TestCase):
    """A Linux process beside TAMBIX, with classic POSIX locks on bytes 0-11."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="tbxl-", dir="/tmp")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def local_node(self, header, rounds, records):
        return loops.Node("local", [sys.executable, os.path.join(HERE, "py_node.py"), "local",
                                    header, str(DATA_OFFSET), str(RECORD_SIZE), str(records),
                                    str(rounds), "12", "1"], field=12)

    def test_locked_loop_loses_nothing(self):
        loop_test(self, "local process (fcntl F_SETLK)", self.local_node, rounds=3000)

    def test_control_loss_is_caught(self):
        loop_test(self, "local process (fcntl F_SETLK)", self.local_node, rounds=3000,
                  stale_round=1500)


class StressTest(unittest.TestCase):
    """make interop-stress (not in CI): the four nodes at once on one shuffled 10 000-message
    chain, each doing 2 000 locked rounds in a counter of its own beside 50 walks (P and U), the
    flags checked after every walk. The host is in the NFS export, which smbd shares too."""
    MESSAGES, ROUNDS, WALKS = 10000, 2000, 50
    PAUSE = "20"  # ms after each round, so that every node's rounds outlast the 50 walks

    @classmethod
    def setUpClass(cls):
        root_or_skip()
        if IMPACKET:
            unavailable(IMPACKET)
        cls.smbd = None
        WineTest.setUpClass()
        try:
            NfsTest.setUpClass()
        except BaseException:
            WineTest.tearDownClass()
            raise
        cls.root = NfsTest.export
        try:
            cls.smbd = servers.Smbd(os.path.join(NfsTest.root, "smbd"),
                                    {"plain": (NfsTest.export, {})})
        except Exception as error:
            cls.tearDownClass()
            unavailable("smbd did not start: %s" % error)

    @classmethod
    def tearDownClass(cls):
        if cls.smbd is not None:
            cls.smbd.stop()
        NfsTest.tearDownClass()
        WineTest.tearDownClass()

    def nodes(self, header):
        def numbers(field):
            return [str(DATA_OFFSET), str(RECORD_SIZE), str(self.MESSAGES), str(self.ROUNDS),
                    str(field), self.PAUSE]
        py_node = [sys.executable, os.path.join(HERE, "py_node.py")]
        path = os.path.relpath(header, self.root)
        return [
            loops.Node("Wine", ["wine", WineTest.node, "loop", "Z:" + header.replace("/", "\\")]
                       + numbers(0), field=0, env=WineTest.env, cwd=WineTest.root),
            loops.Node("SMB3", py_node + ["smb", str(self.smbd.port), "plain",
                                          path.replace("/", "\\")] + numbers(4), field=4),
            loops.Node("NFSv4", [NfsTest.node, "loop", NfsTest.server.url(), "/" + path]
                       + numbers(8), field=8),
            loops.Node("local", py_node + ["local", header] + numbers(12), field=12),
        ]

    def test_four_nodes_lose_nothing(self):
        folder = os.path.join(self.root, "stress")
        write_host(folder, self.MESSAGES, shuffled=True)
        header = os.path.join(folder, "MAIL.HDR")
        nodes = self.nodes(header)
        started = time.monotonic()
        result = loops.run_loop(nodes, folder, header, self.MESSAGES, self.ROUNDS, self.MESSAGES,
                                run_tambix, walks=self.WALKS, timeout=1800)
        seconds = time.monotonic() - started
        peers = {"Wine": "Wine LockFile (%s)" % WineTest.version,
                 "SMB3": "SMB3 client through smbd (impacket)",
                 "NFSv4": "NFSv4 client through ganesha (%s)" % NfsTest.version,
                 "local": "local process, fcntl F_SETLK"}
        for n in nodes:
            LOOP_FIGURES.append((peers[n.name], "stress", result.overlapped(n.name), self.ROUNDS,
                                 str(result.losses[n.name])))
        bad = result.bad_walks()
        measured("stress: 4 nodes x %d locked rounds beside %d walks (P and U) over a shuffled "
                 "%d-message chain" % (self.ROUNDS, len(result.walks), self.MESSAGES), "-", "-",
                 "%.0f s; walks overlapped with all four nodes: %d; bad walks: %d; every other "
                 "byte of MAIL.HDR as it was: %s; nodes: %s" % (
                     seconds, result.overlapped(), len(bad), result.untouched(),
                     "; ".join("%s %s" % (k, v[1]) for k, v in result.nodes_end.items())))
        for n in nodes:
            rc, line = result.nodes_end[n.name]
            with self.subTest(node=n.name):
                self.assertEqual(rc, 0, line)
                self.assertTrue(line.startswith("done %d " % self.ROUNDS), line)
                self.assertEqual(result.losses[n.name].lost, {})
                self.assertEqual(result.losses[n.name].surplus, {})
        self.assertEqual(result.overlapped(), self.WALKS, "walks beside all four nodes' rounds")
        self.assertEqual(bad, [], "walks that ended badly or left a flag wrong")
        self.assertTrue(result.untouched(), "a byte other than the flags and counters changed")


def report():
    if not MEASURED:
        return
    lines = ["| what | setting | dialect | result |", "|---|---|---|---|"]
    lines += ["| %s | %s | %s | %s |" % row for row in MEASURED]
    if LOOP_FIGURES:
        lines += ["", "| peer | loop | walks overlapped | rounds | losses |", "|---|---|---|---|---|"]
        lines += ["| %s | %s | %d | %d | %s |" % row for row in sorted(LOOP_FIGURES)]
    text = "\n".join(lines) + "\n"
    print("\nWhat was measured:\n\n" + text)
    with open(os.path.join(BUILD, "interop.md"), "w") as f:
        f.write(text)


def summary(results):
    """Every skip with its reason, every failure by name, then the last line: the counts."""
    skipped = [(t, why) for r in results for t, why in r.skipped]
    failed = [t for r in results for t, _ in r.failures + r.errors]
    for test, why in skipped:
        print("interop: skipped %s: %s" % (test, why))
    for test in failed:
        print("interop: FAILED %s" % test)
    # A class whose server could not be had is one skip or failure (of its setUpClass); the
    # tests that ran are counted in testsRun, whatever their end.
    ran = sum(r.testsRun for r in results)
    passed = ran - sum(1 for t in failed + [t for t, _ in skipped]
                       if not isinstance(t, unittest.suite._ErrorHolder))
    print("interop: %d passed, %d failed, %d skipped%s" % (
        passed, len(failed), len(skipped),
        " (TAMBIX_INTEROP_REQUIRE=1)" if REQUIRE else ""))
    return not failed


def main():
    global BUILD
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--stress", action="store_true",
                        help="the four nodes' stress run (make interop-stress) instead")
    args, rest = parser.parse_known_args()
    BUILD = os.path.abspath(args.build)
    for needed in ("tambix", os.path.join("tests", "tambix_interop_host"),
                   os.path.join("tests", "tambix_interop_lock_probe")):
        if not os.path.exists(os.path.join(BUILD, needed)):
            sys.exit("interop: %s is not built (run make first)" % os.path.join(BUILD, needed))
    loader = unittest.TestLoader()
    if args.stress:
        classes = [StressTest]
    elif rest:
        classes = None
    else:
        classes = [SambaTest, FuseTest, WineTest, DosboxTest, NfsTest, LocalNodeTest]
    results = []
    if classes is None:
        results.append(unittest.TextTestRunner(verbosity=2, stream=sys.stderr).run(
            loader.loadTestsFromNames(rest, sys.modules[__name__])))
    else:
        # The classes run at the same time: each waits ~23 s somewhere.
        def run(case):
            r = unittest.TextTestRunner(verbosity=2, stream=sys.stderr).run(
                loader.loadTestsFromTestCase(case))
            results.append(r)

        threads = [threading.Thread(target=run, args=(c,)) for c in classes]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    report()
    sys.exit(0 if summary(results) else 1)


if __name__ == "__main__":
    main()
