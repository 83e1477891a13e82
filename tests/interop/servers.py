"""File servers for the interop tests, each started and stopped by the tests themselves.

Smbd: a private smbd on 127.0.0.1 only, on a free port, with every folder it keeps (private,
lock, state, cache, pid) under one temporary folder. It runs in a session of its own, because
on SIGTERM smbd also signals its process group, and it is stopped by its PID.

Ganesha: a private nfs-ganesha on 127.0.0.1 only, on a free port, NFSv4 only, serving one folder
as /export through its VFS backend (root not squashed), with a recovery folder of its own and no
grace period, so a client's lock is had at once; a client's state lasts a 10 s lease. Given a
grace period, it keeps one as a server does by default (Graceless = false): after every start,
for that many seconds, only reclaims of locks held before are granted. It can be restarted on the
same port with the same recovery folder. Its log's complaints about dbus and Kerberos are
harmless. It is stopped by its PID.

Bindfs: a bindfs FUSE mount of a folder, with or without lock forwarding; unmounted by the
test (fusermount3 -u), its process waited for by PID.
"""
import os
import shutil
import signal
import socket
import subprocess
import time

USER = "root"  # the tests run as root; smbd maps the share to root by `force user`
PASSWORD = "interop-pw"


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def missing_tools(*names):
    return [n for n in names if shutil.which(n) is None and not os.path.exists(n)]


def stop_server(proc, out, grace):
    """Ends a server this suite started: SIGTERM, then after grace seconds SIGKILL, to its PID
    only; then closes its log."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(grace)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    out.close()


class Smbd:
    """shares: {name: (path, {option: value})}; options: extra [global] settings."""

    def __init__(self, root, shares, options=None):
        self.root = root
        self.port = free_port()
        self.conf = os.path.join(root, "smb.conf")
        self.log = os.path.join(root, "smbd.log")
        for sub in ("private", "lock", "state", "cache", "pid", "ncalrpc"):
            os.makedirs(os.path.join(root, sub), exist_ok=True)
        lines = [
            "[global]",
            "interfaces = lo",
            "bind interfaces only = yes",
            "smb ports = %d" % self.port,
            "disable netbios = yes",
            "server min protocol = NT1",
            "server role = standalone server",
            "passdb backend = tdbsam:%s" % os.path.join(root, "private", "passdb.tdb"),
            "private dir = %s" % os.path.join(root, "private"),
            "lock directory = %s" % os.path.join(root, "lock"),
            "state directory = %s" % os.path.join(root, "state"),
            "cache directory = %s" % os.path.join(root, "cache"),
            "pid directory = %s" % os.path.join(root, "pid"),
            "ncalrpc dir = %s" % os.path.join(root, "ncalrpc"),
            "log file = %s" % self.log,
            "load printers = no",
            "printing = bsd",
            "printcap name = /dev/null",
            "disable spoolss = yes",
            "rpc_server:spoolss = disabled",
            "map to guest = never",
        ]
        for key, value in (options or {}).items():
            lines.append("%s = %s" % (key, value))
        for name, (path, settings) in shares.items():
            lines += ["", "[%s]" % name, "path = %s" % path, "read only = no",
                      "force user = %s" % USER, "valid users = %s" % USER]
            lines += ["%s = %s" % (k, v) for k, v in settings.items()]
        with open(self.conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        subprocess.run(["smbpasswd", "-c", self.conf, "-s", "-a", USER],
                       input=("%s\n%s\n" % (PASSWORD, PASSWORD)).encode(), check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.out = open(os.path.join(root, "smbd.out"), "w")
        self.proc = subprocess.Popen(
            ["smbd", "-F", "--no-process-group", "-s", self.conf, "--debug-stdout"],
            stdout=self.out, stderr=subprocess.STDOUT, start_new_session=True)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("smbd ended at start-up: see " + self.out.name)
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                    return
            except OSError:
                time.sleep(0.05)
        self.stop()
        raise RuntimeError("smbd did not listen on 127.0.0.1:%d" % self.port)

    def status(self, *flags):
        """smbstatus with this smbd's configuration (-B byte-range locks, -L open files)."""
        r = subprocess.run(["smbstatus", "-s", self.conf] + list(flags),
                           capture_output=True, text=True)
        return r.stdout

    def stop(self):
        stop_server(self.proc, self.out, 10)


class Ganesha:
    LEASE = 10  # seconds: a dead client's locks stand until its lease runs out

    def __init__(self, root, export, grace=None):
        self.root = root
        self.port = free_port()
        self.conf = os.path.join(root, "ganesha.conf")
        self.log = os.path.join(root, "ganesha.log")
        self.pidfile = os.path.join(root, "ganesha.pid")
        recovery = os.path.join(root, "recovery")
        os.makedirs(recovery, exist_ok=True)
        with open(self.conf, "w") as f:
            f.write("""NFS_CORE_PARAM {
  NFS_Port = %d;
  Bind_Addr = 127.0.0.1;
  Protocols = 4;
  Enable_NLM = false;
  Enable_RQUOTA = false;
}
NFSV4 {
  %s
  Lease_Lifetime = %d;
  Only_Numeric_Owners = true;
  RecoveryBackend = fs;
  RecoveryRoot = %s;
}
EXPORT {
  Export_Id = 1;
  Path = %s;
  Pseudo = /export;
  Access_Type = RW;
  Squash = No_Root_Squash;
  Protocols = 4;
  Transports = TCP;
  SecType = sys;
  FSAL { Name = VFS; }
}
""" % (self.port, "Graceless = true;" if grace is None else
               "Graceless = false;\n  Grace_Period = %d;" % grace, self.LEASE, recovery, export))
        self.start()

    def start(self):
        self.out = open(os.path.join(self.root, "ganesha.out"), "a")
        self.proc = subprocess.Popen(
            ["ganesha.nfsd", "-F", "-f", self.conf, "-L", self.log, "-p", self.pidfile],
            stdout=self.out, stderr=subprocess.STDOUT, start_new_session=True)
        self.pid = self.proc.pid
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                self.out.close()
                raise RuntimeError("ganesha.nfsd ended at start-up (exit %d): see %s"
                                   % (self.proc.returncode, self.log))
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                    return
            except OSError:
                time.sleep(0.05)
        self.stop()
        raise RuntimeError("ganesha.nfsd did not listen on 127.0.0.1:%d" % self.port)

    def url(self):
        return "nfs://127.0.0.1/export?version=4&nfsport=%d" % self.port

    def stop(self):
        stop_server(self.proc, self.out, 15)

    def restart(self):
        """Stopped by its PID (SIGTERM, as a service manager stops it) and started again."""
        self.stop()
        self.start()


class Bindfs:
    def __init__(self, source, mountpoint, forwarding):
        self.mountpoint = mountpoint
        os.makedirs(mountpoint, exist_ok=True)
        args = ["bindfs", "-f", "--multithreaded"]
        if forwarding:
            args.append("--enable-lock-forwarding")
        self.proc = subprocess.Popen(args + [source, mountpoint], start_new_session=True,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 10
        while not os.path.ismount(mountpoint):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                err = self.proc.stderr.read().decode(errors="replace") if self.proc.poll() is not None else ""
                self.stop()
                raise RuntimeError("bindfs could not mount %s: %s" % (mountpoint, err.strip()))
            time.sleep(0.02)

    def stop(self):
        if os.path.ismount(self.mountpoint):
            subprocess.run(["fusermount3", "-u", self.mountpoint], stderr=subprocess.DEVNULL)
        if self.proc.poll() is None:
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stderr.close()
