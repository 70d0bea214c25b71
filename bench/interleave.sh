#!/usr/bin/env bash
# Two builds measured by the same benchmark in one interleaved run, by hand
# (not part of the tests): before and after a change, on the same machine
# under the same load.
#
#   bench/interleave.sh ROUNDS BUILD_A BUILD_B SCRIPT [ARGS...]
#
# Runs `SCRIPT BUILD 1 ARGS...` (a benchmark of bench/ with one round)
# ROUNDS times for each build, alternating A, B, B, A, ... so that drifts in
# the load fall on both, then prints per measured line the medians of
# Quendle's figure for A and B and their ratio B/A. Other tools' figures
# are left out: they measure the same thing for both builds.
set -euo pipefail
[ $# -ge 4 ] || { sed -n '2,12p' "$0" >&2; exit 2; }
rounds=$1 a=$2 b=$3 script=$4
shift 4
log=$(mktemp)
trap 'rm -f "$log"' EXIT
for ((i = 0; i < rounds; i++)); do
    if ((i % 2 == 0)); then order="A B"; else order="B A"; fi
    for which in $order; do
        build=$a; [ "$which" = B ] && build=$b
        echo "round $((i + 1)) build $which (load $(cut -d' ' -f1 /proc/loadavg))" >&2
        "$script" "$build" 1 "$@" 2>/dev/null | sed "s/^/$which /" >> "$log"
    done
done
python3 - "$log" <<'PY'
import re, statistics, sys
runs = {}
for line in open(sys.argv[1]):
    which, rest = line.rstrip("\n").split(" ", 1)
    m = re.match(r"(.*?)\s+quendle\s+\+?\s*(-?[\d.]+) ms", rest)
    if m:
        runs.setdefault(m.group(1).strip(), {}).setdefault(which, []).append(float(m.group(2)))
        continue
    m = re.match(r"(peak RSS.*?)\s+(\d+) KiB", rest)
    if m:
        runs.setdefault(m.group(1).strip() + " (KiB)", {}).setdefault(which, []).append(float(m.group(2)))
for label, by in runs.items():
    if "A" in by and "B" in by:
        ma, mb = statistics.median(by["A"]), statistics.median(by["B"])
        print("%-44s A %10.1f  B %10.1f  B/A %.3f  (n=%d)" % (label, ma, mb, mb / ma if ma else float("nan"), len(by["A"])))
PY
