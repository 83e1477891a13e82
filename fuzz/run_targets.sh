#!/usr/bin/env bash
# Runs every fuzz target built in a build folder (the targets' folder, <build folder>/fuzz):
#
#   fuzz/run_targets.sh <targets' folder> <seconds per target> [most executions per target]
#
# Each target first replays its committed seeds (fuzz/corpus/<target>), then fuzzes from them for
# the given time (and at most the given number of executions), keeping what it finds in
# <build>/corpus/<target> and a crashing input in <build>/crashes/<target>/. A crash, a leak,
# undefined behaviour, a failed check or an input that runs longer than 10 seconds ends the
# script with a failure. For each target one line goes to the reliability log
# ($TAMBIX_RELIABILITY_LOG, else build/reliability.log): fuzz|<files>|<figures>.
set -euo pipefail
cd "$(dirname "$0")/.."

build=$1
seconds=$2
most_runs=${3:-}
log=${TAMBIX_RELIABILITY_LOG:-build/reliability.log}
mkdir -p "$(dirname "$log")"

declare -A files=(
  [config]="CONFIG.QV2 with NODES.QV2 and CHAT.QV2"
  [subboards]="SUBBOARD.QV2 with SUBBOARD.SQX and an order list"
  [members]="MAIL.MBR searched by name"
  [walk]="MAIL.HDR walked from a member record"
  [list]="a list given to --restore"
  [from]="a file of names given to --from"
)

for target in config subboards members walk list from; do
  binary=$build/fuzz_$target
  seeds=fuzz/corpus/$target
  kept=$build/corpus/$target
  crashes=$build/crashes/$target
  mkdir -p "$kept" "$crashes"
  options=(-max_len=12000 -timeout=10 -artifact_prefix="$crashes/")

  echo "== fuzz_$target: the seeds"
  "$binary" "${options[@]}" -runs=0 "$seeds" 2>"$build/$target-seeds.log" ||
    { tail -n 40 "$build/$target-seeds.log"; exit 1; }

  echo "== fuzz_$target: ${seconds}s${most_runs:+, at most $most_runs executions}"
  limits=(-max_total_time="$seconds")
  [ -n "$most_runs" ] && limits+=(-runs="$most_runs")
  "$binary" "${options[@]}" "${limits[@]}" "$kept" "$seeds" 2>"$build/$target.log" ||
    { tail -n 60 "$build/$target.log"; exit 1; }

  # libFuzzer's last line: "Done <executions> runs in <seconds> second(s)".
  done_line=$(grep -E '^Done [0-9]+ runs in [0-9]+ second' "$build/$target.log" | tail -n 1)
  executions=$(echo "$done_line" | awk '{print $2}')
  took=$(echo "$done_line" | awk '{print $5}')
  seed_count=$(find "$seeds" -type f | wc -l)
  kept_count=$(find "$kept" -type f | wc -l)
  echo "$done_line"
  echo "fuzz|${files[$target]} (fuzz_$target)|$executions executions in $took s from $seed_count seed files ($kept_count inputs kept); no crash, leak, undefined behaviour or failed check" >>"$log"
done
