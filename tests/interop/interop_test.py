#!/usr/bin/python3
"""TAMBIX beside real file servers and nodes that the tests start themselves: a Samba share
served by a private smbd on 127.0.0.1 (SMB3 and SMB1 clients on impacket), an NFSv4 export
served by a private nfs-ganesha on 127.0.0.1 (a client on libnfs, nfs_node.c, built with gcc),
bindfs FUSE mounts, a Win32 node under Wine (wine_node.c, built with mingw-w64), a DOS node under
DOSBox (dos_lock.asm, assembled with nasm) and a local process (py_node.py). TAMBIX's walks in
the lost-update loops run with lock_shim.c loaded (LD_PRELOAD, built with gcc): it counts the
lock requests that another process's lock refused, or makes the lock a no-op for the runs that
must fail without it.

    /usr/bin/python3 tests/interop/interop_test.py --build build     (or: make interop)
    /usr/bin/python3 tests/interop/interop_test.py --build build --stress  (make interop-stress)

Needs root, samba (smbd, smbpasswd, smbstatus), python3-impacket, nfs-ganesha, nfs-ganesha-vfs,
libnfs-dev, fuse3, bindfs, wine, gcc-mingw-w64-x86-64, dosbox and nasm. A server or peer that
cannot be had skips its tests, each skip printed with its reason; with TAMBIX_INTEROP_REQUIRE=1
(as in CI) it fails them instead. The last line counts the tests that passed, failed and were
skipped, each test once (a class that could not start counts each of its tests). Nothing is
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
import held  # noqa: E402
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
SHIM = None  # the lock shim (lock_shim.c), built by main()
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


def run_tambix(folder, mode="P", timeout=120, options=(), env=None):
    start = time.monotonic()
    r = subprocess.run([os.path.join(BUILD, "tambix")] + list(options) + [mode, "WALKER"],
                       cwd=folder,
                       capture_output=True, text=True, timeout=timeout,
                       env=dict(os.environ, TERM="dumb", **(env or {})))
    return r.returncode, r.stdout, r.stderr, time.monotonic() - start


held_locks = held.held_locks


def stop_tambix_in_its_lock(test, folder, header):
    """Starts TAMBIX and stops it (SIGSTOP) while it holds the lock; returns the process."""
    for attempt, mode in enumerate("PUPU"):
        out = open(os.path.join(folder, "out%d.txt" % attempt), "w+")
        proc = subprocess.Popen([os.path.join(BUILD, "tambix"), mode, "WALKER"], cwd=folder,
                                stdout=out, stderr=subprocess.STDOUT)
        while proc.poll() is None:
            if ("OFDLCK", "WRITE", "0", "11", proc.pid) in held_locks(header, [proc.pid]):
                proc.send_signal(signal.SIGSTOP)
                if ("OFDLCK", "WRITE", "0", "11", proc.pid) in held_locks(header, [proc.pid]):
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


def loop_test(test, peer, node, rounds, records=50, stale_round=-1, lock=True, messages=10000):
    """One node's lost-update loop beside TAMBIX's walks on a host of its own (node: a function
    of the header's path, the rounds and the records giving the loops.Node), with every check of
    a loop that proves itself; the control (stale_round >= 0) must show exactly its one loss.
    The chain is shuffled and long (messages), so that a walk holds the lock longer than a node
    pauses between its rounds: the node meets TAMBIX's lock in most walks.
    With lock=False, TAMBIX runs with the lock shim's no-op lock, and the loop must fail: the
    node finds records changed under its lock, and no lock is refused either way."""
    control = stale_round >= 0
    kind = "control" if control else "locked" if lock else "no lock"
    folder = os.path.join(getattr(test, "loop_root", test.root), "loop-%s-%s" % (
        peer.split()[0].lower(), kind.replace(" ", "")))
    write_host(folder, messages, shuffled=True)
    header = os.path.join(folder, "MAIL.HDR")
    n = node(header, rounds, records)
    walker = Walker(folder, lock)
    result = loops.run_loop([n], folder, header, messages, rounds, records, walker.run,
                            stale_round=stale_round)
    failed = loop_failures(result, n.name, rounds, walker.refused(), stale_round)
    what = "control (a stale write without the lock at round %d)" % stale_round if control \
        else kind
    measured("%s node: %d read-add-write rounds beside TAMBIX walks, %s" % (peer, rounds, what),
             "lock 0-11 each round" if lock else "TAMBIX's lock a no-op", "-",
             result.figures(n.name) + "; TAMBIX refused %d" % walker.refused()
             + ("; failed: " + "; ".join(failed) if failed else ""))
    LOOP_FIGURES.append((peer, kind, result.overlapped(n.name), rounds, str(result.losses[n.name]),
                         result.node_count(n.name, "refused"), walker.refused(),
                         result.node_count(n.name, "changed"),
                         "failed: " + "; ".join(failed) if failed else "passed"))
    if lock:
        test.assertEqual(failed, [], "the loop beside the real lock")
    else:
        # Without the lock the loop must fail on the losses themselves, not on luck, and the
        # refusal counts show that no lock stood between the node and TAMBIX.
        for must in (CHANGED_UNDER_LOCK, NODE_NEVER_REFUSED, TAMBIX_NEVER_REFUSED):
            test.assertIn(must, failed, "the loop without the lock")


# The loops' nodes: a pause of PAUSE ms after each round, and HOLD ms with the lock held between
# the read and the write (a third of the time under the lock: a walk without the lock falls into
# that window again and again, and TAMBIX, refused, does not wait too often). The NFS node's
# rounds spend some 10 ms more in a mount of their own, outside the lock.
PAUSE, HOLD, NFS_PAUSE, NFS_HOLD = "10", "5", "5", "10"
CHANGED_UNDER_LOCK = "records changed under the node's lock"
NODE_NEVER_REFUSED = "the node's lock was never refused"
TAMBIX_NEVER_REFUSED = "TAMBIX's lock was never refused"


def loop_failures(result, name, rounds, tambix_refused, stale_round=-1, overlapped=5):
    """Every check of a loop that proves itself that failed, in words: a walk without the lock
    fails at least the three named above."""
    rc, line = result.nodes_end[name]
    losses = result.losses[name]
    records = len(losses.want)
    checks = [
        ("the node ended with exit %d: %s" % (rc, line), rc == 0),
        ("the node did not do its rounds: " + line, line.startswith("done %d " % rounds)),
        ("%d walks overlapped with the node's rounds" % result.overlapped(name),
         result.overlapped(name) >= overlapped),
        ("walks of %s only" % "".join(sorted(result.modes())), result.modes() == {"P", "U"}),
        ("%d walks ended badly or left a flag wrong" % len(result.bad_walks()),
         not result.bad_walks()),
        ("updates lost: %s" % losses, losses.lost == ({stale_round % records: 1}
                                                     if stale_round >= 0 else {})),
        ("surplus updates: %s" % losses.surplus, not losses.surplus),
        (CHANGED_UNDER_LOCK, result.node_count(name, "changed") == 0),
        (NODE_NEVER_REFUSED, result.node_count(name, "refused") > 0),
        (TAMBIX_NEVER_REFUSED, tambix_refused > 0),
    ]
    if stale_round < 0:
        checks.append(("a byte other than the flags and counters changed", result.untouched()))
    return [what for what, passed in checks if not passed]


class Walker:
    """TAMBIX's walks of a loop, with the lock shim loaded: counting the lock requests that
    another process's lock refused, or (lock=False) making every lock call a no-op."""

    def __init__(self, folder, lock):
        self.log = os.path.join(folder, "refusals.log")
        self.env = {"LD_PRELOAD": SHIM, "LOCK_SHIM": "count" if lock else "nolock",
                    "LOCK_SHIM_LOG": self.log}

    def run(self, folder, mode):
        return run_tambix(folder, mode, env=self.env)

    def refused(self):
        try:
            with open(self.log) as f:
                return sum(1 for line in f if line == "refused\n")
        except FileNotFoundError:
            return 0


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
            "noleases": (cls.share, {"smb2 leases": "no"}),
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
                                   "4", PAUSE, HOLD], field=4)

    def test_locked_loop_loses_nothing(self):
        loop_test(self, "Samba (SMB3 through smbd)", self.smb_node, rounds=1000)

    def test_control_loss_is_caught(self):
        loop_test(self, "Samba (SMB3 through smbd)", self.smb_node, rounds=1000, stale_round=501)

    def test_locked_loop_fails_without_the_lock(self):
        loop_test(self, "Samba (SMB3 through smbd)", self.smb_node, rounds=500, lock=False)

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
            locks = held_locks(header, [server.proc.pid])  # this smbd's children hold them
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
                seen = ", ".join("%s %s %s-%s" % l[:4] for l in locks) or "none"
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
                    # smbd's own child holds it: a POSIX lock when it is told to take them.
                    kind = "POSIX" if setting == "smbd force process locks = yes" else "OFDLCK"
                    self.assertEqual(locks[0][:4], (kind, "READ" if shared else "WRITE", "0",
                                                    "11"))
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
            self.leases(name, head)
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

    def leases(self, name, head):
        """An SMB3 client asking for a read, write and handle caching lease while TAMBIX holds
        the lock: granted with the defaults, and then its reads and writes of bytes 0-11 pass;
        `oplocks = no` prevents it; `smb2 leases = no` is a global setting, and for one share
        alone it changes nothing."""
        server = self.servers["posix locking = yes"]
        for share, setting in (("plain", "defaults (oplocks = yes, smb2 leases = yes)"),
                               ("nooplocks", "oplocks = no"),
                               ("noleases", "smb2 leases = no, for the share")):
            c = smb_client.Client(server.port, share, "SMB3")
            try:
                granted = c.open(name, lease=True)
                listing = server.status("-L")
                answers = (c.read(0, 12), c.write(0, head))
            finally:
                c.close()
            path = name.replace("\\", "/")
            shown = [re.search(r"RDWR\s+(\S+)\s", line) for line in listing.splitlines()
                     if path in line]
            shown = shown[0].group(1) if len(shown) == 1 and shown[0] else "?"
            measured("TAMBIX holds its lock (stopped): client asks a lease (RWH), reads and "
                     "writes 0-11", setting, "SMB3", "%s (smbstatus -L: %s); read %s; write %s"
                     % (granted, shown, *answers))
            with self.subTest(lease=setting):
                if share == "nooplocks":
                    self.assertEqual((granted, shown), ("none", "NONE"))
                    self.assertEqual(answers, ("STATUS_FILE_LOCK_CONFLICT",) * 2)
                else:
                    self.assertEqual((granted, shown), ("lease", "LEASE(RWH)"))
                    self.assertEqual(answers, ("ok", "ok"))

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

    def locks_of_mounts(self, path):
        """The locks left on a file by this test's processes: the bindfs mounts (a forwarded
        lock is theirs) and the test itself."""
        return held_locks(path, [m.proc.pid for m in self.mounts] + [os.getpid()])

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
        self.assertEqual(self.locks_of_mounts(os.path.join(folder, "MAIL.HDR")), [])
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
                    self.assertEqual(self.locks_of_mounts(path), [])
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
            locks = held_locks(header, [self.server.pid, node.pid])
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
                                   "0", PAUSE, HOLD], field=0, env=self.env, cwd=self.root)

    def test_locked_loop_loses_nothing(self):
        loop_test(self, "Wine (LockFile)", self.wine_loop_node, rounds=1500)

    def test_control_loss_is_caught(self):
        loop_test(self, "Wine (LockFile)", self.wine_loop_node, rounds=1500, stale_round=751)

    def test_locked_loop_fails_without_the_lock(self):
        loop_test(self, "Wine (LockFile)", self.wine_loop_node, rounds=500, lock=False)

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
            locks = held_locks(header, [self.server.pid, node.pid])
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

    def dos_node(self, folder, header, while_it_waits, holders=()):
        """Runs DOSLOCK.COM in the folder; once it has written its answers (and keeps the file
        open), calls while_it_waits() and then lets it end. Returns the answer line, the
        locks on the header that DOSBox or the holders held then, and what while_it_waits
        returned."""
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
            locks = held_locks(header, [node.pid] + list(holders))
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
            answer, locks, _ = self.dos_node(folder, header, lambda: None, holders=[proc.pid])
            after = read(header)[:12]
        finally:
            proc.send_signal(signal.SIGCONT)
            proc.wait(120)
        proc.output.seek(0)
        walked = proc.output.read()
        proc.output.close()
        self.assertEqual(answer, "CF=1 AX=0001 RD=0 WR=0")
        self.assertEqual(locks, [("OFDLCK", "WRITE", "0", "11", proc.pid)])  # TAMBIX's alone
        self.assertEqual(after, head)  # the node wrote back the bytes it read
        self.assertEqual(proc.returncode, 0, walked)
        self.assertIn("Done!", walked)
        measured("TAMBIX holds its lock (stopped): DOS node's INT 21h AX=5C00h on 0-11, read and "
                 "write of 0-11", self.version + ", SDL_VIDEODRIVER=dummy", "DOS",
                 "%s: the lock call fails with error 1, the read and the write pass" % answer)


def start_nfs_class(cls, prefix, **server_options):
    """Sets up a class of NFS tests: a folder of its own (cls.root) with the export the server
    serves (cls.export), the libnfs node built into it (cls.node) and a private nfs-ganesha on
    127.0.0.1 (cls.server, started with server_options). A class that cannot have them skips,
    or fails under TAMBIX_INTEROP_REQUIRE=1; stop_nfs_class undoes it."""
    root_or_skip()
    missing = servers.missing_tools("ganesha.nfsd", "gcc")
    if missing:
        unavailable("nfs-ganesha or gcc is missing (%s): install nfs-ganesha and "
                    "nfs-ganesha-vfs" % ", ".join(missing))
    if not os.path.exists("/usr/include/nfsc/libnfs.h"):
        unavailable("libnfs is missing (no /usr/include/nfsc/libnfs.h): install libnfs-dev")
    cls.root = tempfile.mkdtemp(prefix=prefix, dir="/tmp")
    cls.export = os.path.join(cls.root, "export")
    os.makedirs(cls.export)
    cls.server = None
    try:
        cls.node = os.path.join(cls.root, "nfs_node")
        subprocess.run(["gcc", "-O2", "-Wall", "-Wextra", "-Werror", "-o", cls.node,
                        os.path.join(HERE, "nfs_node.c"), "-lnfs"], check=True)
        try:
            cls.server = servers.Ganesha(os.path.join(cls.root, "server"), cls.export,
                                         **server_options)
        except RuntimeError as error:
            unavailable(str(error))
    except BaseException:
        stop_nfs_class(cls)
        raise


def stop_nfs_class(cls):
    if cls.server is not None:
        cls.server.stop()
    shutil.rmtree(cls.root, ignore_errors=True)


class NfsTest(unittest.TestCase):
    """An NFSv4 client (libnfs) through a private nfs-ganesha serving the host's folder: the
    server turns a client's lock into an OFD lock on the served file, so it and TAMBIX's lock
    exclude each other both ways."""

    @classmethod
    def setUpClass(cls):
        start_nfs_class(cls, "tbxn-")
        cls.loop_root = cls.export
        cls.version = "nfs-ganesha %s, libnfs %s" % (
            first_line(["dpkg-query", "-W", "-f", "${Version}", "nfs-ganesha"]),
            first_line(["pkg-config", "--modversion", "libnfs"]))

    @classmethod
    def tearDownClass(cls):
        stop_nfs_class(cls)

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
        return node, held_locks(header, [self.server.pid])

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
        held = held_locks(header, [self.server.pid])
        self.assertEqual(rc, 75, out + err)
        self.assertEqual(read(header), before)
        self.assertEqual([l[:4] for l in held], [("OFDLCK", "WRITE", "0", "11")])
        deadline = killed + 6 * servers.Ganesha.LEASE
        while held_locks(header, [self.server.pid]) and time.monotonic() < deadline:
            time.sleep(0.1)
        freed = time.monotonic() - killed
        self.assertEqual(held_locks(header, [self.server.pid]), [], "the lock outlived six leases")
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
                                    str(rounds), "8", NFS_PAUSE, NFS_HOLD], field=8)

    def test_locked_loop_loses_nothing(self):
        loop_test(self, "NFSv4 (libnfs through ganesha)", self.nfs_loop_node, rounds=600)

    def test_control_loss_is_caught(self):
        loop_test(self, "NFSv4 (libnfs through ganesha)", self.nfs_loop_node, rounds=600,
                  stale_round=305)

    def test_locked_loop_fails_without_the_lock(self):
        loop_test(self, "NFSv4 (libnfs through ganesha)", self.nfs_loop_node, rounds=300,
                  lock=False)


class NfsRestartTest(unittest.TestCase):
    """The NFS server restarted while a client holds the lock, with a grace period as servers
    keep by default (Graceless = false): the restart drops the client's lock on the host file,
    though the client still believes it holds it, and until the grace period ends the server
    grants new clients no lock. TAMBIX on the host walks at once all the same: the grace period
    keeps out NFS clients, not local processes. As found; a change here shows."""
    GRACE = 10  # seconds

    @classmethod
    def setUpClass(cls):
        start_nfs_class(cls, "tbxr-", grace=cls.GRACE)

    @classmethod
    def tearDownClass(cls):
        stop_nfs_class(cls)

    def nfs_node(self, mode, header, **popen):
        return subprocess.Popen([self.node, mode, self.server.url(),
                                 "/" + os.path.relpath(header, self.export)], text=True, **popen)

    def probe(self, header):
        probe = self.nfs_node("probe", header, stdout=subprocess.PIPE)
        return probe.communicate(timeout=60)[0].strip()

    def wait_for_grace_to_end(self, header):
        deadline = time.monotonic() + 3 * self.GRACE + 30
        answer = self.probe(header)
        while answer != "lock0-11 0" and time.monotonic() < deadline:
            time.sleep(0.5)
            answer = self.probe(header)
        self.assertEqual(answer, "lock0-11 0", "the grace period after the start did not end")

    def test_restart_drops_the_clients_lock_and_tambix_walks_in_the_grace_period(self):
        folder = os.path.join(self.export, "restart")
        write_host(folder, 20)
        header = os.path.join(folder, "MAIL.HDR")
        self.wait_for_grace_to_end(header)
        node = self.nfs_node("hold", header, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            self.assertEqual(node.stdout.readline().strip(), "lock 0")
            before = held_locks(header, [self.server.pid])
            self.server.restart()
            restarted = time.monotonic()
            after = held_locks(header, [self.server.pid])
            answer = self.probe(header)
            rc, out, err, seconds = run_tambix(folder, options=["--no-wait"])
            walked = time.monotonic() - restarted
        finally:
            node.stdin.close()
            try:
                node.wait(30)
            except subprocess.TimeoutExpired:
                node.kill()  # by its PID
                node.wait()
            node.stdout.close()
        self.assertEqual([l[:4] for l in before], [("OFDLCK", "WRITE", "0", "11")])
        self.assertEqual(after, [], "the client's lock outlived the restart")
        self.assertIn("NFS4ERR_GRACE", answer)  # a new client is refused in the grace period
        self.assertEqual((rc, err), (0, ""), out)  # ...and TAMBIX is not
        self.assertIn("Done!", out)
        self.assertEqual(protected_flags(header, 20), [1] * 20)
        self.assertLess(walked, self.GRACE, "TAMBIX did not walk within the grace period")
        measured("NFSv4 client holds the lock on 0-11; the server restarts; a new client "
                 "locks, then TAMBIX runs", "nfs-ganesha, Graceless = false, Grace_Period = %d"
                 % self.GRACE, "NFSv4",
                 "the client's lock dropped by the restart (/proc/locks: none); new client: %s; "
                 "TAMBIX walked %.1f s after the restart, in the grace period: exit %d"
                 % (answer.split(" ", 2)[-1], walked, rc))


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
                                    str(rounds), "12", PAUSE, HOLD], field=12)

    def test_locked_loop_loses_nothing(self):
        loop_test(self, "local process (fcntl F_SETLK)", self.local_node, rounds=1500)

    def test_control_loss_is_caught(self):
        loop_test(self, "local process (fcntl F_SETLK)", self.local_node, rounds=1500,
                  stale_round=750)

    def test_locked_loop_fails_without_the_lock(self):
        loop_test(self, "local process (fcntl F_SETLK)", self.local_node, rounds=500, lock=False)


class StressTest(unittest.TestCase):
    """make interop-stress (not in CI): the four nodes at once on one shuffled 10 000-message
    chain, each doing 2 000 locked rounds in a counter of its own beside 50 walks (P and U), the
    flags checked after every walk. The host is in the NFS export, which smbd shares too."""
    MESSAGES, ROUNDS, WALKS = 10000, 2000, 50
    # ms after each round: the four nodes hold the one lock some half of the time, so that
    # TAMBIX gets it too and every node's rounds outlast the walks
    PAUSE = "40"
    LOCK = True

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
                    str(field), self.PAUSE, HOLD]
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

    def stress_run(self):
        """The run and every check of it that failed, per node and for the whole."""
        folder = os.path.join(self.root, "stress")
        write_host(folder, self.MESSAGES, shuffled=True)
        header = os.path.join(folder, "MAIL.HDR")
        nodes = self.nodes(header)
        walker = Walker(folder, self.LOCK)
        started = time.monotonic()
        result = loops.run_loop(nodes, folder, header, self.MESSAGES, self.ROUNDS, self.MESSAGES,
                                walker.run, walks=self.WALKS, timeout=1800)
        seconds = time.monotonic() - started
        kind = "stress" if self.LOCK else "stress, no lock"
        peers = {"Wine": "Wine LockFile (%s)" % WineTest.version,
                 "SMB3": "SMB3 client through smbd (impacket)",
                 "NFSv4": "NFSv4 client through ganesha (%s)" % NfsTest.version,
                 "local": "local process, fcntl F_SETLK"}
        # Beside the other nodes a node's lock is refused by them too, and TAMBIX's refusals
        # are counted for the run as a whole: each node is asked for its own rounds only.
        failed = {n.name: [f for f in loop_failures(result, n.name, self.ROUNDS, walker.refused(),
                                                    overlapped=self.WALKS)
                           if f not in (TAMBIX_NEVER_REFUSED,)]
                  for n in nodes}
        whole = [] if walker.refused() > 0 else [TAMBIX_NEVER_REFUSED]
        for n in nodes:
            LOOP_FIGURES.append((peers[n.name], kind, result.overlapped(n.name), self.ROUNDS,
                                 str(result.losses[n.name]), result.node_count(n.name, "refused"),
                                 walker.refused(), result.node_count(n.name, "changed"),
                                 "failed: " + "; ".join(failed[n.name]) if failed[n.name]
                                 else "passed"))
        measured("%s: 4 nodes x %d rounds beside %d walks (P and U) over a shuffled %d-message "
                 "chain" % (kind, self.ROUNDS, len(result.walks), self.MESSAGES),
                 "lock 0-11 each round" if self.LOCK else "TAMBIX's lock a no-op", "-",
                 "%.0f s; walks overlapped with all four nodes: %d; bad walks: %d; every other "
                 "byte of MAIL.HDR as it was: %s; TAMBIX refused %d; nodes: %s" % (
                     seconds, result.overlapped(), len(result.bad_walks()), result.untouched(),
                     walker.refused(),
                     "; ".join("%s %s" % (k, v[1]) for k, v in result.nodes_end.items())))
        return result, failed, whole

    def test_four_nodes_lose_nothing(self):
        result, failed, whole = self.stress_run()
        for name, failures in failed.items():
            with self.subTest(node=name):
                self.assertEqual(failures, [])
        self.assertEqual(whole, [])
        self.assertEqual(result.overlapped(), self.WALKS, "walks beside all four nodes' rounds")


class StressWithoutLockTest(StressTest):
    """The stress run, smaller, with TAMBIX's lock a no-op (the lock shim): it must fail, on the
    records changed under the nodes' locks and on TAMBIX's lock never refused. Run in
    `make interop` after the other classes, as it starts their servers and Wine itself."""
    ROUNDS, WALKS = 400, 30
    PAUSE = "5"  # the nodes hold the lock more of the time: more walks fall into their windows
    LOCK = False

    def test_four_nodes_lose_nothing(self):
        result, failed, whole = self.stress_run()
        self.assertEqual(whole, [TAMBIX_NEVER_REFUSED])
        changed = {name: result.node_count(name, "changed") for name in failed}
        self.assertGreater(sum(changed.values()), 0, changed)
        self.assertTrue(any(CHANGED_UNDER_LOCK in f for f in failed.values()), failed)


def report():
    if not MEASURED:
        return
    lines = ["| what | setting | dialect | result |", "|---|---|---|---|"]
    lines += ["| %s | %s | %s | %s |" % row for row in MEASURED]
    if LOOP_FIGURES:
        lines += ["", "| peer | loop | walks overlapped | rounds | losses | node's lock refused "
                  "| TAMBIX's lock refused | records changed under the node's lock | checks |",
                  "|---|---|---|---|---|---|---|---|---|"]
        lines += ["| %s | %s | %d | %d | %s | %d | %d | %d | %s |" % row
                  for row in sorted(LOOP_FIGURES)]
    text = "\n".join(lines) + "\n"
    print("\nWhat was measured:\n\n" + text)
    with open(os.path.join(BUILD, "interop.md"), "w") as f:
        f.write(text)


def test_id(test):
    """A test's id, a subtest's as its test's; a class whose setUpClass failed or skipped
    gives its class's name."""
    if isinstance(test, unittest.suite._ErrorHolder):
        # "setUpClass (__main__.SambaTest)"
        return test.description.split("(", 1)[1].rstrip(")")
    test = getattr(test, "test_case", test)
    return test.id()


def summary(results, ids):
    """Every skip with its reason, every failure by name, then the last line: the tests counted
    one by one (a class that could not start counts each of its tests), each test once."""
    def expand(outcome):
        found = set()
        for test in outcome:
            name = test_id(test)
            found |= {i for i in ids if i == name or i.startswith(name + ".")}
        return found

    skipped = [(t, why) for r in results for t, why in r.skipped]
    failed = [t for r in results for t, _ in r.failures + r.errors]
    for test, why in skipped:
        print("interop: skipped %s: %s" % (test, why))
    for test in failed:
        print("interop: FAILED %s" % test)
    failed_ids = expand(failed)
    skipped_ids = expand(t for t, _ in skipped) - failed_ids
    passed = len(set(ids) - failed_ids - skipped_ids)
    print("interop: %d passed, %d failed, %d skipped%s" % (
        passed, len(failed_ids), len(skipped_ids),
        " (TAMBIX_INTEROP_REQUIRE=1)" if REQUIRE else ""))
    return not failed


def build_shim(folder):
    global SHIM
    SHIM = os.path.join(folder, "lock_shim.so")
    subprocess.run(["gcc", "-shared", "-fPIC", "-O2", "-Wall", "-Wextra", "-Werror", "-o", SHIM,
                    os.path.join(HERE, "lock_shim.c"), "-ldl"], check=True)


def test_ids(suite):
    return [t.id() for t in iterate(suite)]


def iterate(suite):
    for test in suite:
        if isinstance(test, unittest.TestSuite):
            yield from iterate(test)
        else:
            yield test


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
    shim_folder = tempfile.mkdtemp(prefix="tbxs-", dir="/tmp")
    try:
        build_shim(shim_folder)
        ok = run_classes(args, rest)
    finally:
        shutil.rmtree(shim_folder, ignore_errors=True)
    report()
    sys.exit(0 if ok else 1)


def run_classes(args, rest):
    loader = unittest.TestLoader()
    if args.stress:
        parallel, after = [StressTest], []
    elif rest:
        parallel, after = None, []
    else:
        parallel = [SambaTest, FuseTest, WineTest, DosboxTest, NfsTest, NfsRestartTest,
                    LocalNodeTest]
        after = [StressWithoutLockTest]
    results, ids = [], []

    def run(suite):
        ids.extend(test_ids(suite))
        results.append(unittest.TextTestRunner(verbosity=2, stream=sys.stderr).run(suite))

    if parallel is None:
        run(loader.loadTestsFromNames(rest, sys.modules[__name__]))
    else:
        # The classes run at the same time: each waits ~23 s somewhere. Each has folders and
        # servers of its own.
        threads = [threading.Thread(target=run, args=(loader.loadTestsFromTestCase(c),))
                   for c in parallel]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    for case in after:
        run(loader.loadTestsFromTestCase(case))
    return summary(results, ids)


if __name__ == "__main__":
    main()
