#!/usr/bin/python3
"""TAMBIX beside real file servers that the tests start themselves: a Samba share served by a
private smbd on 127.0.0.1 (SMB3 and SMB1 clients on impacket) and bindfs FUSE mounts.

    /usr/bin/python3 tests/interop/interop_test.py --build build     (or: make interop)

Needs root, samba (smbd, smbpasswd, smbstatus), python3-impacket, fuse3 and bindfs; a test
whose server cannot be had is skipped with the reason. Nothing is sent anywhere but 127.0.0.1.
Every row of what was measured is printed at the end and written to <build>/interop.md.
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
import servers  # noqa: E402

try:
    import smb_client  # noqa: E402
    IMPACKET = None
except ImportError as error:  # python3-impacket missing, or not this interpreter's
    smb_client = None
    IMPACKET = "impacket cannot be imported (%s): install python3-impacket and run this with " \
               "/usr/bin/python3" % error

BUILD = None  # set by main()
RECORD_SIZE, DATA_OFFSET, PROTECTED = 256, 8320, 196  # the host writer's header file layout
MEASURED = []  # (what, setting, dialect, result)
SHARE_REPORT = "Share not detected.  Load SHARE.EXE or equivalent."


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


def run_tambix(folder, mode="P", timeout=120):
    start = time.monotonic()
    r = subprocess.run([os.path.join(BUILD, "tambix"), mode, "WALKER"], cwd=folder,
                       capture_output=True, text=True, timeout=timeout,
                       env=dict(os.environ, TERM="dumb"))
    return r.returncode, r.stdout, r.stderr, time.monotonic() - start


def proc_locks(path):
    """The /proc/locks lines of a file: (kind, mode, start, end)."""
    st = os.stat(path)
    found = []
    with open("/proc/locks") as f:
        for line in f:
            fields = line.split()
            if fields[1] == "->":
                continue
            if fields[5].endswith(":%d" % st.st_ino):
                found.append((fields[1], fields[3], fields[6], fields[7]))
    return found


def root_or_skip():
    if os.geteuid() != 0:
        raise unittest.SkipTest("the servers need root (smbd, mounts): run as root")


class SambaTest(unittest.TestCase):
    """Both directions: an SMB client's lock keeps TAMBIX out, TAMBIX's lock keeps clients out."""

    @classmethod
    def setUpClass(cls):
        root_or_skip()
        if IMPACKET:
            raise unittest.SkipTest(IMPACKET)
        missing = servers.missing_tools("smbd", "smbpasswd", "smbstatus")
        if missing:
            raise unittest.SkipTest("samba is not installed (missing %s)" % ", ".join(missing))
        cls.root = tempfile.mkdtemp(prefix="tbxi-", dir="/tmp")
        cls.share = os.path.join(cls.root, "s")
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
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for server in cls.servers.values():
            server.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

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

    def stop_tambix_in_its_lock(self, folder, header):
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
        self.fail("TAMBIX could not be stopped inside its lock")

    def test_tambix_lock_keeps_clients_out(self):
        folder = os.path.join(self.share, "held")
        messages = 150000
        write_host(folder, messages, shuffled=True)
        header = os.path.join(folder, "MAIL.HDR")
        name = "held\\MAIL.HDR"
        proc = self.stop_tambix_in_its_lock(folder, header)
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
            raise unittest.SkipTest("FUSE tools are missing (%s): install fuse3 and bindfs"
                                    % ", ".join(missing))
        if not os.path.exists("/dev/fuse"):
            raise unittest.SkipTest("/dev/fuse is not available: FUSE mounts cannot be made")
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
            self.skipTest(str(error))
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


def report():
    if not MEASURED:
        return
    lines = ["| what | setting | dialect | result |", "|---|---|---|---|"]
    lines += ["| %s | %s | %s | %s |" % row for row in MEASURED]
    text = "\n".join(lines) + "\n"
    print("\nWhat was measured:\n\n" + text)
    with open(os.path.join(BUILD, "interop.md"), "w") as f:
        f.write(text)


def main():
    global BUILD
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    args, rest = parser.parse_known_args()
    BUILD = os.path.abspath(args.build)
    for needed in ("tambix", os.path.join("tests", "tambix_interop_host"),
                   os.path.join("tests", "tambix_interop_lock_probe")):
        if not os.path.exists(os.path.join(BUILD, needed)):
            sys.exit("interop: %s is not built (run make first)" % os.path.join(BUILD, needed))
    # The FUSE tests and the Samba tests run at the same time: each waits ~23 s somewhere.
    suite = unittest.TestSuite()
    loader = unittest.TestLoader()
    if rest:
        suite = loader.loadTestsFromNames(rest, sys.modules[__name__])
        result = unittest.TextTestRunner(verbosity=2).run(suite)
    else:
        results = []

        def run(case):
            r = unittest.TextTestRunner(verbosity=2, stream=sys.stderr).run(
                loader.loadTestsFromTestCase(case))
            results.append(r)

        threads = [threading.Thread(target=run, args=(c,)) for c in (SambaTest, FuseTest)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        result = unittest.TestResult()
        result.failures = [f for r in results for f in r.failures]
        result.errors = [e for r in results for e in r.errors]
        result.testsRun = sum(r.testsRun for r in results)
    report()
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
