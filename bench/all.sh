#!/usr/bin/env bash
# Every benchmark in one go, by hand (not part of the tests), and a table of
# the ratios against GNU tar.
#
#   bench/all.sh [BUILD_DIR]      (default: build; a build without sanitizers)
#
# Writes the full output to bench/last-run.log and the table to
# bench/last-run.md. The archives are cached under $TMPDIR or /tmp (about
# 9 GiB); QUENDLE_BENCH_ROUNDS sets the rounds of each comparison,
# QUENDLE_BENCH_COMPRESSED_ROUNDS those of the compressed archives (3).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
rounds=${QUENDLE_BENCH_ROUNDS:-7}
log=$here/last-run.log
: > "$log"
{
  echo "== catalogue"; "$here/catalogue.sh" "$build" "$rounds"
  echo "== keys"; "$here/keys.sh" "$build"
  echo "== extraction"; "$here/extract.sh" "$build" "$rounds"
  echo "== extraction in a terminal"
  python3 "$here/tmux_extract.py" "$build" "${QUENDLE_BENCH_CACHE:-${TMPDIR:-/tmp}/quendle-bench-extract}/huge.tar" "$rounds"
  echo "== compressed archives"; "$here/compressed.sh" "$build" "${QUENDLE_BENCH_COMPRESSED_ROUNDS:-3}"
} 2>&1 | tee -a "$log"
python3 - "$log" "$here/last-run.md" <<'PY'
import re, sys, platform, os, subprocess
log = open(sys.argv[1]).read()
rows = []
for line in log.splitlines():
    m = re.match(r"(.+?)\s+quendle\s+([\d.]+) ms\s+tar -([tx])f\s+([\d.]+) ms.*?ratio (?:to tar )?([\d.]+) \(goal <= ([\d.]+)\) (\w+)", line)
    if m:
        what, q, op, t, r, goal, verdict = m.groups()
        task = "list (`tar -tf`)" if op == "t" else "extract (`tar -xf`)"
        rows.append((f"{task}: {what.strip()}", f"{float(q):.1f} ms", f"{float(t):.1f} ms", r, "≤ " + goal, verdict))
        continue
    m = re.match(r"tmux extract\s+headless\s+([\d.]+) ms\s+terminal\s+([\d.]+) ms\s+ratio ([\d.]+) \(goal <= ([\d.]+)\) (\w+)", line)
    if m:
        h, t, r, goal, verdict = m.groups()
        rows.append(("extract 1 GiB in tmux vs headless", f"{float(t):.1f} ms", f"({float(h):.1f} ms headless)", r, "≤ " + goal, verdict))
    m = re.match(r"list (\.tar\.\S+(?: \(several blocks\))?)\s+quendle\s+([\d.]+) ms\s+(.+?)\s+([\d.]+) ms\s+ratio ([\d.]+) \(goal <= ([\d.]+)\) (\w+(?: MET)?)", line)
    if m:
        what, q, theirs, t, r, goal, verdict = m.groups()
        rows.append((f"list {what} (`{theirs}`)", f"{float(q):.1f} ms", f"{float(t):.1f} ms", r, "≤ " + goal, verdict))
        continue
    m = re.match(r"last member (\.tar\.\S+(?: \(several blocks\))?)\s+quendle \+\s*(-?[\d.]+) ms after the list\s+tar -x of it\s+([\d.]+) ms(?: \(goal <= (\d+) ms\) (\w+(?: MET)?))?", line)
    if m:
        what, q, t, goal, verdict = m.groups()
        rows.append((f"last member of a {what}, after the list (`tar -x` of it)", f"+{float(q):.1f} ms", f"{float(t):.1f} ms", "",
                     f"≤ {goal} ms" if goal else "", verdict or ""))
        continue
    m = re.match(r"peak RSS (\.tar\.\S+(?: \(several blocks\))?)\s+(\d+) KiB, plain tar (\d+) KiB, difference ([\d.]+) MiB \(goal <= (\d+)\) (\w+(?: \w+)?)", line)
    if m:
        what, a, b, d, goal, verdict = m.groups()
        rows.append((f"peak memory, {what} vs the plain tar", f"{a} KiB", f"{b} KiB", f"+{d} MiB", f"≤ +{goal} MiB", verdict))
        continue
    m = re.match(r"per key:\s+([\d.]+) us", line)
    if m:
        rows.append(("one Down key (Draw, wait, handler), 30000 members", m.group(1) + " µs", "", "", "", ""))
    m = re.match(r"peak RSS\s+30000 members (\d+) KiB, 1 member (\d+) KiB, difference ([\d.]+) MiB \(goal <= (\d+)\) (\w+)", line)
    if m:
        a, b, d, goal, verdict = m.groups()
        rows.append(("peak memory, 30000 members vs 1", f"{a} KiB", f"{b} KiB", f"+{d} MiB", f"≤ +{goal} MiB", verdict))
cpu = ""
for l in open("/proc/cpuinfo"):
    if l.startswith("model name"):
        cpu = l.split(":", 1)[1].strip()
        break
out = [f"Measured {subprocess.run(['date', '-u', '+%Y-%m-%d'], capture_output=True, text=True).stdout.strip()} on {cpu}, {os.cpu_count()} cores, "
       f"{platform.system()} {platform.release()}, {subprocess.run(['tar', '--version'], capture_output=True, text=True).stdout.splitlines()[0]}:", "",
       "| Benchmark | Quendle | GNU tar | Ratio | Goal | |", "|---|---|---|---|---|---|"]
out += ["| " + " | ".join(r) + " |" for r in rows]
open(sys.argv[2], "w").write("\n".join(out) + "\n")
print("\n".join(out))
PY
