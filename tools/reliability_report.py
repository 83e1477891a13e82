#!/usr/bin/env python3
"""Writes the reliability table from the figures that the tests logged.

The log
-------
Tests append one line per figure to the file named by the environment variable
TAMBIX_RELIABILITY_LOG (default: build/reliability.log, beside the built tambix binary):

    <section>|<what>|<figure>

  section  "loads" (loads held), "faults" (faults tried) or "fuzz" (files fuzzed); any other
           word makes a section of its own, shown after these three.
  what     the load, fault or file; stable from run to run, it is the row's key.
  figure   what the last run held, tried or fuzzed, in words and numbers.

No field holds '|' or a line end. Blank lines and lines starting with '#' are ignored. A later
line with the same section and what replaces an earlier one, so a test run again updates its
row. C++ tests write lines with RecordFigure() of tests/reliability/figures.h; scripts append
with echo.

Use
---
    reliability_report.py --forget loads,faults [--log LOG]
        drops the lines of those sections from the log, before the tests that earn them run
        again (so a test that no longer runs leaves no row behind);
    reliability_report.py [--log LOG] [--out build/reliability.md]
        writes the table as a Markdown page. An empty log writes nothing.

`make reliability-report` does both around the reliability and fault tests. The last committed
copy of the page is doc/reliability.md (copied there by hand from the build folder), which the
README links to.
"""

import argparse
import datetime
import os
import sys

SECTIONS = {"loads": "Loads held", "faults": "Faults tried", "fuzz": "Files fuzzed"}
TITLE = "# TAMBIX: reliability"


def read_log(path):
    """Returns [(section, what, figure)] in order of first appearance, later lines winning."""
    rows = {}
    with open(path, encoding="utf-8", errors="replace") as log:
        for number, line in enumerate(log, 1):
            line = line.rstrip("\r\n")
            if not line.strip() or line.startswith("#"):
                continue
            fields = line.split("|")
            if len(fields) != 3 or not all(f.strip() for f in fields):
                print(f"{path}:{number}: not section|what|figure, skipped", file=sys.stderr)
                continue
            section, what, figure = (f.strip() for f in fields)
            rows[(section, what)] = figure  # an update keeps the row's first place
    return [(section, what, figure) for (section, what), figure in rows.items()]


def forget(path, sections):
    if not os.path.exists(path):
        return
    with open(path, encoding="utf-8", errors="replace") as log:
        lines = log.readlines()
    kept = [line for line in lines if line.split("|", 1)[0].strip() not in sections]
    with open(path, "w", encoding="utf-8") as log:
        log.writelines(kept)


def section_order(section):
    names = list(SECTIONS)
    return (names.index(section), "") if section in SECTIONS else (len(names), section)


def table(rows, stamp):
    rows = sorted(rows, key=lambda row: section_order(row[0]))  # stable: log order within
    out = [
        f"Figures of the last run ({stamp}), written by the tests themselves: "
        "`make reliability-report` runs the load and fault tests, the fuzz rows come from "
        "`make fuzz` or `make fuzz-check`.",
        "",
        "| Tested | What | Last run |",
        "|---|---|---|",
    ]
    shown = None
    for section, what, figure in rows:
        title = SECTIONS.get(section, section) if section != shown else ""
        shown = section
        cells = (c.replace("|", "\\|") for c in (title, what, figure))
        out.append("| " + " | ".join(cells) + " |")
    return out


def write_page(out, block):
    folder = os.path.dirname(out)
    if folder:
        os.makedirs(folder, exist_ok=True)
    with open(out, "w", encoding="utf-8") as f:
        f.write("\n".join([TITLE, ""] + block) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--log", default=os.environ.get("TAMBIX_RELIABILITY_LOG",
                                                        "build/reliability.log"))
    parser.add_argument("--out", default="build/reliability.md")
    parser.add_argument("--forget", help="comma-separated sections to drop from the log")
    args = parser.parse_args()
    if args.forget is not None:
        forget(args.log, {s.strip() for s in args.forget.split(",") if s.strip()})
        return
    rows = read_log(args.log) if os.path.exists(args.log) else []
    if not rows:
        sys.exit(f"{args.log}: no figures; nothing written")
    stamp = datetime.datetime.fromtimestamp(os.path.getmtime(args.log), datetime.timezone.utc)
    write_page(args.out, table(rows, stamp.strftime("%Y-%m-%d %H:%M UTC")))
    print(f"{args.out}: {len(rows)} figures from {args.log}")


if __name__ == "__main__":
    main()
