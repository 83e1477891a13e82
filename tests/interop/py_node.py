#!/usr/bin/python3
"""A node of the lost-update loops in Python, as a process of its own:

    py_node.py local <file> <offset> <size> <records> <rounds> <field> <pause> <hold> locked|stale:K
    py_node.py smb <port> <share> <name> <offset> <size> <records> <rounds> <field> <pause> <hold> ...

local: a Linux process beside TAMBIX, with classic POSIX locks (fcntl F_SETLK) on bytes 0-11.
smb:   an SMB3 client (impacket) through the tests' smbd, with SMB2 LOCK on bytes 0-11.

Round r reads record r % records (size bytes at offset + that times size), adds 1 to the
four-byte counter (little-endian) at field in it and writes the record back, under the lock from
before the read to after the write (a refused lock is tried again after 1 ms); a pause of <pause> ms
follows each round. Between the read and the write the node holds the lock for <hold> ms and then
reads the record again: a record that changed meanwhile was written by someone the lock did not
keep out, and the node's write undoes that change (a lost update); such rounds are counted. It
prints "ready" before the first round and "done <rounds> refused <count> changed <count>" at the
end. With stale:K, round K is the control's fault instead: the node prints "stale <value>",
waits for a line on standard input (the test answers between two walks), writes the counter's
value of one update ago without the lock, and prints "stale-written": exactly one update is lost.
"""
import fcntl
import os
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))


class LocalFile:
    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR)

    def lock(self, unlock=False):
        kind = fcntl.F_UNLCK if unlock else fcntl.F_WRLCK
        try:
            fcntl.fcntl(self.fd, fcntl.F_SETLK, struct.pack("hhqqi", kind, 0, 0, 12, 0))
            return True
        except BlockingIOError:
            return False

    def read(self, at, size):
        data = os.pread(self.fd, size, at)
        if len(data) != size:
            raise OSError("short read at %d" % at)
        return data

    def write(self, at, data):
        if os.pwrite(self.fd, data, at) != len(data):
            raise OSError("short write at %d" % at)


class SmbFile:
    def __init__(self, port, share, name):
        import smb_client
        self.client = smb_client.Client(int(port), share, "SMB3")
        self.client.open(name)

    def lock(self, unlock=False):
        answer = self.client.lock(0, 12, unlock=unlock)
        if answer == "ok":
            return True
        if unlock or answer not in ("STATUS_LOCK_NOT_GRANTED", "STATUS_FILE_LOCK_CONFLICT"):
            raise OSError("SMB lock: " + answer)
        return False

    def read(self, at, size):
        c = self.client
        data = c.conn.readFile(c.tid, c.fid, at, size)
        if len(data) != size:
            raise OSError("short read at %d" % at)
        return data

    def write(self, at, data):
        c = self.client
        c.conn.writeFile(c.tid, c.fid, data, at)


def loop(node, offset, size, records, rounds, field, pause, hold, how):
    stale_round = int(how[6:]) if how.startswith("stale:") else -1
    refused = changed = 0
    print("ready", flush=True)
    for r in range(rounds):
        at = offset + (r % records) * size
        if r == stale_round:
            now = struct.unpack("<I", node.read(at + field, 4))[0]
            print("stale %d" % (now - 1), flush=True)
            sys.stdin.readline()
            node.write(at + field, struct.pack("<I", (now - 1) & 0xFFFFFFFF))
            print("stale-written", flush=True)
            continue
        while not node.lock():
            refused += 1
            time.sleep(0.001)
        read = node.read(at, size)
        record = bytearray(read)
        time.sleep(hold / 1000)  # the window in which a walk without the lock gets in
        if node.read(at, size) != read:
            changed += 1
        counter = struct.unpack_from("<I", record, field)[0]
        struct.pack_into("<I", record, field, (counter + 1) & 0xFFFFFFFF)
        node.write(at, bytes(record))
        node.lock(unlock=True)
        time.sleep(pause / 1000)  # a node does other work between changes
    print("done %d refused %d changed %d" % (rounds, refused, changed), flush=True)


def main(argv):
    if len(argv) == 11 and argv[1] == "local":
        node, numbers, how = LocalFile(argv[2]), argv[3:10], argv[10]
    elif len(argv) == 13 and argv[1] == "smb":
        node, numbers, how = SmbFile(argv[2], argv[3], argv[4]), argv[5:12], argv[12]
    else:
        sys.exit("usage: py_node.py local <file> | smb <port> <share> <name>, then <offset> "
                 "<size> <records> <rounds> <field> <pause> <hold> locked|stale:K")
    loop(node, *map(int, numbers), how)


if __name__ == "__main__":
    main(sys.argv)
