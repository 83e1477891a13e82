#!/usr/bin/env python3
"""Runs tambix_bench, the strace checks and the callgrind instruction count, prints the
performance table and writes it as a Markdown page (default: build/performance.md).

    tools/bench_report.py --build build-bench [--no-waits] [--sizes 10000,100000,1000000]
                          [--out build/performance.md]

The table is made only from the figures of this run. The last committed copy of the page is
doc/performance.md (copied there by hand from the build folder), which the README links to."""

import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

TITLE = "# TAMBIX: performance"
RATIO_GOAL = 1.3
RUN_RATIO_GOAL = 1.1  # the whole run against the floor, on the longest chains
CPU_GOAL_PERCENT = 1.0
STRACE_CHAIN = 100000  # the chain of the per-transfer system call check
INSTRUCTION_CHAIN = 100000  # the chain of the instruction count (callgrind)
INSTRUCTION_GOAL = 800  # user-space instructions per message, every order
INPUT_DOUBLING_GOAL = 1.5  # time per line of a list or a file of names, per doubling of it
INPUT_MEMORY_GOAL = 2.0  # peak memory of the reading, against the input's size


def log(text):
    print(text, file=sys.stderr, flush=True)


def free_bytes(path):
    return shutil.disk_usage(path).free


def run_benchmarks(bench, sizes, waits, out_json):
    cmd = [bench, "--sizes=" + ",".join(str(s) for s in sizes),
           "--benchmark_out=" + out_json, "--benchmark_out_format=json",
           "--benchmark_counters_tabular=false"]
    if waits:
        cmd.append("--waits")
    log("$ " + " ".join(cmd))
    subprocess.run(cmd, check=True, stdout=sys.stderr)
    with open(out_json) as f:
        data = json.load(f)
    results = {}
    for b in data["benchmarks"]:
        name = b["name"].split("/iterations:")[0]
        if b.get("error_occurred"):
            results[name] = {"error": b.get("error_message", "failed")}
        else:
            results[name] = b
    return data.get("context", {}), results


def strace_counts(binary, args, cwd):
    """Runs the program under strace -c -f; returns ({syscall: calls}, total, exit code)."""
    with tempfile.NamedTemporaryFile("r", suffix=".strace") as out:
        proc = subprocess.run(["strace", "-c", "-f", "-o", out.name, binary] + args, cwd=cwd,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        counts = {}
        for line in open(out.name):
            m = re.match(r"^\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\w+)\s*$", line)
            if m and m.group(2) != "total":
                counts[m.group(2)] = int(m.group(1))
        return counts, sum(counts.values()), proc.returncode


def wall_ms(binary, args, cwd, runs=20):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run([binary] + args, cwd=cwd, stdout=subprocess.DEVNULL, check=True)
        times.append((time.perf_counter() - start) * 1e3)
    return statistics.median(times)


def strace_checks(bench, binary, tmp):
    if shutil.which("strace") is None:
        return {"error": "strace is not installed (apt-get install strace)"}
    checks = {}
    one = tempfile.mkdtemp(prefix="tambix-st1-", dir=tmp)
    many = tempfile.mkdtemp(prefix="tambix-stn-", dir=tmp)
    try:
        subprocess.run([bench, "--write-host=" + one, "--messages=1"], check=True)
        subprocess.run([bench, "--write-host=" + many, "--messages=%d" % STRACE_CHAIN,
                        "--order=shuffled"], check=True)
        args = ["P", "WALKER"]
        # One run first on each host, so both are in the steady state of a host in use (the
        # index cache file written once; the first run on a new host also builds it).
        for folder in (one, many):
            subprocess.run([binary] + args, cwd=folder, stdout=subprocess.DEVNULL, check=True)
        c1, t1, rc1 = strace_counts(binary, args, one)
        cn, tn, rcn = strace_counts(binary, args, many)
        checks["one"] = {"counts": c1, "total": t1, "exit": rc1,
                         "wall_ms": wall_ms(binary, args, one)}
        transfers = lambda c: c.get("pread64", 0) + c.get("pwrite64", 0)
        checks["many"] = {"total": tn, "exit": rcn, "transfers": transfers(cn),
                          "extra_calls": tn - t1, "extra_transfers": transfers(cn) - transfers(c1),
                          "extra_stats": cn.get("newfstatat", 0) - c1.get("newfstatat", 0)}
    finally:
        shutil.rmtree(one, ignore_errors=True)
        shutil.rmtree(many, ignore_errors=True)
    return checks


def callgrind_total(binary, args, cwd, tmp):
    """User-space instructions of one run of the program under callgrind."""
    with tempfile.NamedTemporaryFile("r", suffix=".callgrind", dir=tmp) as out:
        subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out.name,
                        binary] + args, cwd=cwd, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True)
        for line in open(out.name):
            if line.startswith(("summary:", "totals:")):
                return int(line.split()[1])
    raise RuntimeError("no instruction total in the callgrind output")


def instruction_counts(bench, binary, tmp):
    """The walk's own instructions per message: a long chain's run less a one-message run, over
    the messages between them, for each order."""
    if shutil.which("valgrind") is None:
        return {"error": "valgrind is not installed (apt-get install valgrind)"}
    counts = {}
    for order in ("sequential", "reversed", "shuffled"):
        totals = []
        for messages in (1, INSTRUCTION_CHAIN):
            folder = tempfile.mkdtemp(prefix="tambix-cg-", dir=tmp)
            try:
                subprocess.run([bench, "--write-host=" + folder, "--messages=%d" % messages,
                                "--order=" + order], check=True, stdout=subprocess.DEVNULL)
                # One run first, as in the strace check: the host's steady state.
                subprocess.run([binary, "P", "WALKER"], cwd=folder, stdout=subprocess.DEVNULL,
                               check=True)
                totals.append(callgrind_total(binary, ["P", "WALKER"], folder, tmp))
            finally:
                shutil.rmtree(folder, ignore_errors=True)
        counts[order] = (totals[1] - totals[0]) / (INSTRUCTION_CHAIN - 1)
    return counts


def num(x, digits=2):
    if x is None:
        return "-"
    if isinstance(x, float) and abs(x) >= 100:
        return "%.0f" % x
    return ("%." + str(digits) + "f") % x


def walk_rows(results):
    rows = []
    for name, b in results.items():
        parts = name.split("/")
        if parts[0] != "walk":
            continue
        rows.append((int(parts[1]), parts[2], parts[3], b))
    order = {"sequential": 0, "reversed": 1, "shuffled": 2}
    rows.sort(key=lambda r: (r[0], order.get(r[1], 9), r[2] != "P"))
    return rows


def goal(ok):
    return "met" if ok else "**not met**"


def input_section(results, add):
    """The table of the input read (the sections of a list, the names of --from); returns the
    goal lines."""
    add("### Input: the sections of a list, the names of --from")
    add("")
    add("| input | lines | time | ns/line | per line against half as many | input MB |"
        " peak growth MB | peak/input |")
    add("|---|---:|---:|---:|---:|---:|---:|---:|")
    goals = []
    for kind in ("sections", "names"):
        rows = sorted((int(name.split("/")[2]), b) for name, b in results.items()
                      if name.startswith("input/%s/" % kind))
        worst_doubling, worst_memory, failed, before = 0.0, 0.0, False, None
        for lines, b in rows:
            if "error" in b:
                add("| %s | %d | failed: %s | | | | | |" % (kind, lines, b["error"]))
                failed = True
                continue
            ns = b["real_time"] * 1e6 / lines  # real_time is in milliseconds
            doubling = ns / before if before else None
            before = ns
            memory = b["peak_growth_bytes"] / b["input_bytes"]
            worst_memory = max(worst_memory, memory)
            if doubling is not None:
                worst_doubling = max(worst_doubling, doubling)
            add("| %s | %d | %s ms | %s | %s | %s | %s | %s |" % (
                kind, lines, num(b["real_time"], 0), num(ns, 0),
                num(doubling) if doubling is not None else "", num(b["input_bytes"] / 1e6, 1),
                num(b["peak_growth_bytes"] / 1e6, 1), num(memory)))
        if rows:
            goals.append("- %s read in linear time (each doubling within %.1fx the time per line):"
                         " %s (worst %s); peak memory within %.0fx the input: %s (worst %s)." % (
                             kind.capitalize(), INPUT_DOUBLING_GOAL,
                             goal(worst_doubling <= INPUT_DOUBLING_GOAL and not failed),
                             num(worst_doubling), INPUT_MEMORY_GOAL,
                             goal(worst_memory <= INPUT_MEMORY_GOAL and not failed),
                             num(worst_memory)))
    add("")
    add("In-process, the fastest of three reads. A list holds one message per section (the most"
        " sections for its size), a file of names one \"Member Number N\" a line. *Peak growth* is"
        " how far the peak resident size of a child process grew while it read the text it had"
        " made (VmHWM, its peak reset once the text was made), so the text itself is not counted.")
    add("")
    return goals


def lock_section(results, add):
    """The lock beside a busy node and its handover; the goals met or not."""
    add("### The lock beside a busy node")
    add("")
    goals = []
    alone = results.get("lock/all_members_alone")
    add("| `--yes --all P`, 1000 members of 100 messages | run | against the run alone |")
    add("|---|---:|---:|")
    runs = (("lock/all_members_alone", "alone"),
            ("lock/all_members_busy_node/kernel_wait",
             "beside a node that holds the lock 1 ms in every 5 ms, waiting in the kernel"),
            ("lock/all_members_busy_node/pauses",
             "the same, with the pauses alone (the fallback, and this program before)"))
    for name, what in runs:
        b = results.get(name)
        if b is None or "error" in b:
            add("| %s | %s | |" % (what, (b or {}).get("error", "not run")))
            continue
        ratio = b["run_s"] / alone["run_s"] if alone and "error" not in alone else 0
        add("| %s | %s s | %s |" % (what, num(b["run_s"], 2), num(ratio)))
        if name.endswith("kernel_wait"):
            goals.append(("--all beside the busy node at most twice the time alone", ratio <= 2))
    add("")
    add("| a walk after the holder lets go | median | longest |")
    add("|---|---:|---:|")
    for name, what in (("lock/handover/kernel_wait", "waiting in the kernel"),
                       ("lock/handover/pauses", "the pauses alone")):
        b = results.get(name)
        if b is None or "error" in b:
            add("| %s | %s | |" % (what, (b or {}).get("error", "not run")))
            continue
        add("| %s | %s ms | %s ms |" % (what, num(b["median_ms"], 2), num(b["max_ms"], 2)))
        if name.endswith("kernel_wait"):
            goals.append(("a walk starts within 10 ms of the release", b["max_ms"] <= 10))
    add("")
    add("In-process, through the real POSIX backend. *run*: the fastest of the iterations, start-up"
        " to exit; between iterations the members are unprotected again. *handover*: from the"
        " holder's unlock call (a child that held the lock 300 ms) to the moment the walk had"
        " the lock, over 20 walks.")
    add("")
    return goals


def build_report(context, results, checks, instructions, sizes, waits, skipped_sizes):
    out = []
    add = out.append
    add("Last run: %s on %s (%s CPUs at %s MHz), Release build. Figures are from this run only;"
        % (context.get("date", "?"), os.uname().nodename, context.get("num_cpus", "?"),
           num(context.get("mhz_per_cpu"), 0)))
    add("times are the fastest of the iterations (see bench/ for the counts), per message or per"
        " call as the column says.")
    add("")

    # --- Walk -----------------------------------------------------------------------------
    add("### Walk against its floor")
    add("")
    add("| messages | order | mode | time under the lock | walk ns/msg | floor ns/msg | walk/floor |"
        " reads/msg | writes/msg | other calls in lock | whole run ns/msg | whole run/floor |")
    add("|---:|---|:-:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    ratios, run_ratios, others, failed = [], [], [], []
    for n, order, mode, b in walk_rows(results):
        if "error" in b:
            failed.append("%d/%s/%s: %s" % (n, order, mode, b["error"]))
            add("| %d | %s | %s | failed: %s | | | | | | | | |" % (n, order, mode, b["error"]))
            continue
        ratios.append((b["ratio"], n, order, mode))
        run_ratios.append((b["run_ratio"], n, order, mode))
        others.append(b["other_calls"])
        add("| %d | %s | %s | %s ms | %s | %s | %s | %s | %s | %d | %s | %s |" % (
            n, order, mode, num(b["ns_per_msg"] * n / 1e6), num(b["ns_per_msg"]),
            num(b["floor_ns_per_msg"]), num(b["ratio"]),
            num(b["reads_per_msg"], 3), num(b["writes_per_msg"], 3), b["other_calls"],
            num(b["run_ns_per_msg"]), num(b["run_ratio"])))
    if skipped_sizes:
        add("")
        add("Not run for lack of disk space: chains of %s messages."
            % ", ".join(str(s) for s in skipped_sizes))
    add("")
    add("*time under the lock*: the walk's time for the whole chain, the time every other node"
        " that wants the lock stands still. "
        "*walk*: from the moment the header file's lock is taken to the moment it is released"
        " (every header read, flagged, shown and written back, the cache flushed), run in-process"
        " through the real POSIX backend. *floor*: the same transfers of the same header file"
        " (sizes, positions and order as the record cache made them, recorded during the walk)"
        " replayed by plain pread/pwrite in a loop. Both start with the file's pages cached and"
        " clean. *walk/floor*: the median over the iterations of the walk's time over the time of"
        " the floor measured right after it. *reads/writes per msg*: transfers of the header file counted at the platform"
        " layer. *other calls in lock*: platform calls in the lock window that are not transfers:"
        " the chain guard's size query at the start, and one size query for each read-ahead that"
        " would reach past the size known under the lock (only near the file's end). *whole run*: the program from start-up to exit."
        " *whole run/floor*: the median over the iterations of the whole run's time over the"
        " time of the floor measured right after it.")
    add("")

    # --- Directory and lookup -------------------------------------------------------------
    add("### Directory load and member lookup")
    add("")
    add("| case | time | index reads | record reads | header reads | opens |")
    add("|---|---:|---:|---:|---:|---:|")
    dir_goal = []
    for shape in ("balanced", "degenerate"):
        for source in ("cache", "rebuild"):
            name = "directory/%s/%s" % (source, shape)
            b = results.get(name)
            if b is None:
                continue
            if "error" in b:
                add("| %s | failed: %s | | | | |" % (name, b["error"]))
                dir_goal.append(False)
                continue
            add("| 4095 subboards, %s, %s tree | %s us | %d | %d | %d | %d |" % (
                "from SUBBOARD.SQX" if source == "cache" else "rebuilt from the tree", shape,
                num(b["us_per_load"]), b["index_reads"], b["record_reads"], b["header_reads"],
                b["opens"]))
            if source == "cache":
                dir_goal.append(b["index_reads"] == 1 and b["record_reads"] == 0)
            else:
                dir_goal.append(b["record_reads"] <= b["areas"])
    lookup_goal = []
    add("")
    add("| member lookup, 100000 members | time | tree levels | record reads | header reads |")
    add("|---|---:|---:|---:|---:|")
    for shape in ("balanced", "degenerate"):
        b = results.get("lookup/" + shape)
        if b is None:
            continue
        if "error" in b:
            add("| %s | failed: %s | | | |" % (shape, b["error"]))
            lookup_goal.append(False)
            continue
        add("| %s tree, deepest member | %s us | %d | %d | %d |" % (
            shape, num(b["us_per_lookup"]), b["levels"], b["record_reads"], b["header_reads"]))
        lookup_goal.append(b["record_reads"] <= b["levels"] + 1)
    add("")
    add("*index reads*: reads of SUBBOARD.SQX; *record reads*: reads of directory (or member)"
        " records; *header reads*: reads of the 12-byte header block and tree header. The lookup"
        " reads one record per level and the found record once more, as the member lookup reads"
        " the caller's record afresh.")
    add("")

    input_goals = input_section(results, add)

    lock_goals = lock_section(results, add)

    # --- Waiting ----------------------------------------------------------------------------
    add("### Waiting")
    add("")
    wait_goal = []
    if waits:
        add("| wait | length | CPU time | CPU share of one core | pauses |")
        add("|---|---:|---:|---:|---:|")
        for name, what in (("wait/lock_series", "lock held by another process: 46 pauses, waited in the kernel"),
                           ("wait/read_series", "every read refused (code 5): 121 attempts")):
            b = results.get(name)
            if b is None or "error" in b:
                add("| %s | failed: %s | | | |" % (what, (b or {}).get("error", "not run")))
                wait_goal.append(False)
                continue
            add("| %s | %s s | %s ms | %s %% | %d |" % (
                what, num(b["wait_s"], 1), num(b["cpu_ms"], 1), num(b["cpu_percent"], 3),
                b["pauses"]))
            wait_goal.append(b["cpu_percent"] < CPU_GOAL_PERCENT)
        add("")
        add("CPU time is the process's user and system time (getrusage) over the whole run,"
            " start-up and reports included; the clocks are the real ones (timing method 1, the"
            " DOS clock).")
    else:
        add("Not run (make bench BENCH_WAITS=0).")
    add("")

    # --- Start-up ---------------------------------------------------------------------------
    add("### Start-up to exit, one-message walk")
    add("")
    st = results.get("startup/one_message")
    one = checks.get("one")
    if st and "error" not in st:
        add("In-process: %s us, %d platform calls (%d opens, %d transfers); the lock window of"
            " the one message takes %s us." % (
                num(st["us_per_run"]), st["platform_calls"], st["opens"], st["transfers"],
                num(st["lock_window_us"])))
    if one:
        add("The program binary: %s ms (median of 20 runs), %d system calls (strace -c -f),"
            " exit code %d:" % (num(one["wall_ms"]), one["total"], one["exit"]))
        add("")
        add("    " + ", ".join("%s %d" % kv for kv in sorted(one["counts"].items(),
                                                            key=lambda kv: (-kv[1], kv[0]))))
    elif "error" in checks:
        add("strace check not run: " + checks["error"])
    add("")

    # --- Instructions -----------------------------------------------------------------------
    add("### Instructions per message")
    add("")
    if "error" in instructions:
        add("Not measured: " + instructions["error"])
    else:
        add("| order | instructions/msg |")
        add("|---|---:|")
        for order, per_message in instructions.items():
            add("| %s | %s |" % (order, num(per_message, 0)))
        add("")
        add("User-space instructions of the program binary (valgrind --tool=callgrind), a"
            " %d-message walk less a one-message walk, over the messages between them: the walk's"
            " own work per message, the console's and the backend's included, the kernel's not."
            % INSTRUCTION_CHAIN)
    add("")

    # --- Goals ------------------------------------------------------------------------------
    add("### Goals")
    add("")
    if ratios:
        worst = max(ratios)
        add("- Walk within %.1fx its floor on every chain shape: %s (worst %s: %d %s %s)." % (
            RATIO_GOAL, goal(worst[0] <= RATIO_GOAL and not failed), num(worst[0]), worst[1],
            worst[2], worst[3]))
    longest = [r for r in run_ratios if r[1] == max(sizes)]
    if longest:
        worst = max(longest)
        add("- Whole run within %.1fx its floor on the %d-message chains, every order and mode:"
            " %s (worst %s: %s %s)." % (
                RUN_RATIO_GOAL, max(sizes), goal(worst[0] <= RUN_RATIO_GOAL and not failed),
                num(worst[0]), worst[2], worst[3]))
    many = checks.get("many")
    if many:
        # Every call beyond the transfers must be one of the few size queries of read-aheads that
        # reach the file's last records (at most three per walk), not one per transfer.
        rest = many["extra_calls"] - many["extra_transfers"]
        exact = many["exit"] == 0 and rest == many["extra_stats"] and 0 <= rest <= 3
        add("- One system call per transfer: %s. A %d-message shuffled walk of the program binary"
            " makes %d system calls more than the one-message walk (strace -c -f), of which %d"
            " are pread64/pwrite64 and %d size queries (newfstatat) of read-aheads that reach the"
            " last three records of the file, where the file may have grown; in-process the lock"
            " window holds %d to %d platform calls that are not transfers (the chain guard's size"
            " query and those)." % (
                goal(exact), STRACE_CHAIN, many["extra_calls"], many["extra_transfers"], rest,
                min(others) if others else 0, max(others) if others else 0))
    if instructions and "error" not in instructions:
        worst = max((v, k) for k, v in instructions.items())
        add("- At most %d instructions per message in every order: %s (worst %s: %s)." % (
            INSTRUCTION_GOAL, goal(worst[0] <= INSTRUCTION_GOAL), num(worst[0], 0), worst[1]))
    if dir_goal:
        add("- Cache load one read of the index, rebuild no more record reads than the tree has"
            " records: %s." % goal(all(dir_goal)))
    if lookup_goal:
        add("- Lookup one read per tree level (plus the re-read of the found record): %s."
            % goal(all(lookup_goal)))
    for what, ok in lock_goals:
        add("- %s: %s." % (what[0].upper() + what[1:], goal(ok)))
    if wait_goal:
        add("- Waiting under %d%% of one core: %s." % (CPU_GOAL_PERCENT, goal(all(wait_goal))))
    for line in input_goals:
        add(line)
    add("")

    # --- How to repeat the strace check -----------------------------------------------------
    add("To repeat the system call check by hand: build (`make`), write a host with"
        " `build-bench/bench/tambix_bench --write-host=/tmp/h --messages=100000 --order=shuffled`"
        " and another with `--messages=1`, then in each folder run"
        " `strace -c -f -o calls.txt <path>/tambix P WALKER > /dev/null` and compare the totals:"
        " the difference in all calls equals the difference in pread64 + pwrite64 calls when"
        " every transfer is one system call.")
    return "\n".join(out)


def write_page(path, report):
    folder = os.path.dirname(path)
    if folder:
        os.makedirs(folder, exist_ok=True)
    with open(path, "w") as f:
        f.write(TITLE + "\n\n" + report + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", default="build-bench")
    parser.add_argument("--out", default="build/performance.md")
    parser.add_argument("--no-waits", action="store_true")
    parser.add_argument("--sizes", default="10000,100000,1000000")
    opts = parser.parse_args()

    bench = os.path.join(opts.build, "bench", "tambix_bench")
    binary = os.path.join(opts.build, "tambix")
    tmp = tempfile.gettempdir()
    sizes = [int(s) for s in opts.sizes.split(",") if s]
    skipped = []
    # A chain of n messages is a header file of 256 n bytes; keep four times that free.
    for s in list(sizes):
        if free_bytes(tmp) < 4 * 256 * s + (1 << 28):
            sizes.remove(s)
            skipped.append(s)
            log("not enough free space in %s for a chain of %d messages" % (tmp, s))
    waits = not opts.no_waits

    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        context, results = run_benchmarks(os.path.abspath(bench), sizes, waits, out.name)
    checks = strace_checks(os.path.abspath(bench), os.path.abspath(binary), tmp)
    instructions = instruction_counts(os.path.abspath(bench), os.path.abspath(binary), tmp)
    report = build_report(context, results, checks, instructions, sizes, waits, skipped)
    print(report)
    write_page(opts.out, report)
    log("written into %s" % opts.out)


if __name__ == "__main__":
    main()
