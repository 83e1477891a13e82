"""The lost-update loops: nodes doing locked read-add-write rounds on MAIL.HDR's headers while
TAMBIX walks the chain again and again, alternating P and U.

A node (wine_node.c, nfs_node.c, py_node.py) counts its rounds in a four-byte field of its own in
each header, a field TAMBIX never changes but writes back with every header it changes. The loop
proves itself:
- walks overlapped: a walk counts only when it started after the node's first round and ended
  before its last, and the caller asks for a number of them;
- TAMBIX's flags are read after every walk: a walk of P leaves every flag of the chain 1, a walk
  of U every flag 0; a walk that did not, or that did not end with exit 0, is a bad walk;
- losses are counted per header, unsigned: a counter below its node's rounds is that many lost
  updates, one above them is a surplus, and neither can hide the other;
- the node holds its lock a while between its read and its write and then reads the record
  again: a record that changed meanwhile was written by someone its lock did not keep out, and
  its write undoes that change. With TAMBIX walking, a walk without the lock lands in that window
  again and again; with the lock, no record ever changes there;
- refusals both ways: the node counts its lock requests that were refused (beside a single node
  only TAMBIX's lock can refuse it), and TAMBIX's are counted by the lock shim it runs with;
- the control: the same node, told stale:K, writes at its round K the counter of one update ago
  without the lock, and the check must report exactly that one loss. The node asks before that
  write and the loop answers between two walks, so no walk of TAMBIX can hide it or add to it.
"""
import collections
import os
import subprocess
import tempfile
import time

RECORD_SIZE, DATA_OFFSET, PROTECTED = 256, 8320, 196  # the host writer's header file layout

# running: the nodes that were doing their rounds through the whole walk.
Walk = collections.namedtuple("Walk", "mode rc running bad")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def flags_of(data, messages):
    return bytes(data[DATA_OFFSET + n * RECORD_SIZE + PROTECTED] for n in range(messages))


def counters_of(data, records, field):
    return [int.from_bytes(data[DATA_OFFSET + n * RECORD_SIZE + field:][:4], "little")
            for n in range(records)]


class Node:
    """A node process: `command` is its full command line up to the mode word (locked|stale:K),
    which run_loop adds. Its standard output goes to a file (Wine's helper processes keep
    inherited pipes open), its standard input is a pipe for the control's answer."""

    def __init__(self, name, command, field, env=None, cwd=None):
        self.name, self.command, self.field = name, command, field
        self.env, self.cwd = env, cwd

    def start(self, how, folder):
        self.output = tempfile.TemporaryFile("w+", dir=folder)
        self.how = how
        self.proc = subprocess.Popen(self.command + [how], stdin=subprocess.PIPE,
                                     stdout=self.output, stderr=subprocess.STDOUT, text=True,
                                     env=self.env, cwd=self.cwd)
        self.answered = False
        self.started_at = None

    def text(self):
        self.output.seek(0)
        return self.output.read()

    def poll_ready(self):
        if self.started_at is None and "ready\n" in self.text():
            self.started_at = time.monotonic()
        return self.started_at is not None

    def answer_stale(self, deadline):
        """Between two walks: lets a node that asks for it make its stale write, and waits for
        it to be written."""
        if self.answered or "\nstale " not in self.text():
            return
        self.proc.stdin.write("go\n")
        self.proc.stdin.flush()
        self.answered = True
        while "stale-written" not in self.text():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("%s: no stale write: %s" % (self.name, self.text()[-300:]))
            time.sleep(0.01)

    def finish(self, timeout):
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()  # by its PID only
            self.proc.wait()
        self.proc.stdin.close()
        text = self.text().strip()
        self.output.close()
        return self.proc.returncode, text.splitlines()[-1] if text else ""


class Losses:
    """One node's losses against its rounds, per header and unsigned."""

    def __init__(self, before, after, rounds, records, stale_round):
        expected = [0] * records
        for r in range(rounds):
            if r != stale_round:
                expected[r % records] += 1
        self.want = [b + e for b, e in zip(before, expected)]
        self.lost = {n: b + e - a for n, (b, e, a) in enumerate(zip(before, expected, after))
                     if b + e > a}
        self.surplus = {n: a - b - e for n, (b, e, a) in enumerate(zip(before, expected, after))
                        if a > b + e}

    def total(self):
        return sum(self.lost.values())

    def __str__(self):
        return "%d lost%s, %d surplus" % (
            self.total(), " (header %s)" % ", ".join(
                "%d: %d" % item for item in sorted(self.lost.items())[:5]) if self.lost else "",
            sum(self.surplus.values()))


class LoopResult:
    def __init__(self, walks, losses, nodes_end, header_before, header_after, messages):
        self.walks, self.losses, self.nodes_end = walks, losses, nodes_end
        self.header_before, self.header_after = header_before, header_after
        self.messages = messages
        self.fields = {}

    def overlapped(self, name=None):
        """Walks done while the node (or, without a name, every node) did its rounds."""
        return sum(1 for w in self.walks if w.rc == 0 and (
            name in w.running if name else len(w.running) == len(self.fields)))

    def node_count(self, name, what):
        """A count from the node's last line ("done <rounds> refused <n> changed <n>"): the
        rounds in which its lock was refused, or in which its record changed under its lock
        (-1: not on the line)."""
        words = self.nodes_end[name][1].split()
        for key, value in zip(words, words[1:]):
            if key == what and value.isdigit():
                return int(value)
        return -1

    def bad_walks(self):
        return [w for w in self.walks if w.bad]

    def modes(self):
        return {w.mode for w in self.walks if w.rc == 0 and len(w.running) == len(self.fields)}

    def untouched(self):
        """Whether every byte of the header file is as it was, but the chain's protected bytes
        and the nodes' counters, which must be exactly what the nodes' rounds made them."""
        expected = bytearray(self.header_before)
        for name, field in self.fields.items():
            for n, value in enumerate(self.losses[name].want):
                at = DATA_OFFSET + n * RECORD_SIZE + field
                expected[at:at + 4] = (value & 0xFFFFFFFF).to_bytes(4, "little")
        got = bytearray(self.header_after)
        for n in range(self.messages):
            got[DATA_OFFSET + n * RECORD_SIZE + PROTECTED] = 0
            expected[DATA_OFFSET + n * RECORD_SIZE + PROTECTED] = 0
        return got == expected

    def figures(self, name):
        return "%d walks overlapped of %d (P and U: %s); bad walks: %d; %s: %s; node: %s" % (
            self.overlapped(name), len(self.walks), "".join(sorted(self.modes())),
            len(self.bad_walks()), name, self.losses[name], self.nodes_end[name][1])


def run_loop(nodes, folder, header, messages, rounds, records, run_tambix, stale_round=-1,
             walks=None, timeout=600):
    """Starts the nodes (each with `locked`, or the first with stale:K when stale_round >= 0),
    walks while any node runs (given `walks`, that many walks and no more), checking the flags
    after every walk; lets the nodes end their rounds and returns the LoopResult."""
    header_before = read(header)
    before = {n.name: counters_of(header_before, records, n.field) for n in nodes}
    deadline = time.monotonic() + timeout
    for i, node in enumerate(nodes):
        node.start("stale:%d" % stale_round if stale_round >= 0 and i == 0 else "locked", folder)
    try:
        while not all(n.poll_ready() for n in nodes):
            if any(n.proc.poll() is not None for n in nodes) or time.monotonic() > deadline:
                raise AssertionError("a node did not start its rounds: " + "; ".join(
                    "%s: %s" % (n.name, n.text()[-300:]) for n in nodes))
            time.sleep(0.01)
        made = []
        while (len(made) < walks) if walks else any(n.proc.poll() is None for n in nodes):
            if time.monotonic() > deadline:
                raise AssertionError("the loop did not end within %d s" % timeout)
            for node in nodes:
                node.answer_stale(deadline)
            mode = "PU"[len(made) % 2]
            before_walk = {n.name for n in nodes if n.proc.poll() is None}
            rc = run_tambix(folder, mode)[0]
            running = tuple(n.name for n in nodes
                            if n.name in before_walk and n.proc.poll() is None)
            flags = flags_of(read(header), messages)
            want = bytes([1 if mode == "P" else 0]) * messages
            made.append(Walk(mode, rc, running, rc != 0 or flags != want))
    finally:
        ends = {n.name: n.finish(120) for n in nodes}
    header_after = read(header)
    losses = {n.name: Losses(before[n.name], counters_of(header_after, records, n.field), rounds,
                             records, stale_round if i == 0 else -1)
              for i, n in enumerate(nodes)}
    result = LoopResult(made, losses, ends, header_before, header_after, messages)
    result.fields = {n.name: n.field for n in nodes}
    return result
