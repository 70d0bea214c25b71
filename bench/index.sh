#!/usr/bin/env bash
# The index of compressed archives, by hand (not part of the tests).
#
#   bench/index.sh [BUILD_DIR] [ROUNDS]
#
# On the archives bench/compressed.sh makes (its cache, QUENDLE_BENCH_CACHE,
# must hold them: run that first; a .tar.bz2 there is used too), one
# interleaved run of ROUNDS (default 3) rounds, each archive in turn:
# - the listing (`quendle-headless --keys ESC`) with the index off, the
#   first open with an empty cache (which saves the index) and the second
#   open (served from it), against the listing of the plain tar;
# - the content key alone (bench/index_key: one core and every worker);
# - the size of each index file.
# Goals: the second open within twice the plain tar's listing plus the
# key's hash; the first open within 3 % of the listing with the index off.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
rounds=${2:-3}
bin=$build/quendle-headless
keybin=$build/bench/index_key
cache=${QUENDLE_BENCH_CACHE:-${TMPDIR:-/tmp}/quendle-bench-compressed}
[ -x "$bin" ] && [ -x "$keybin" ] || { echo "no $bin or $keybin (build first)" >&2; exit 2; }
[ -s "$cache/mixed.tar" ] || { echo "no $cache/mixed.tar (run bench/compressed.sh first)" >&2; exit 2; }
files=()
for f in "$cache"/mixed.tar.gz "$cache"/mixed.tar.zst "$cache"/mixed.tar.xz "$cache"/mixed.tar.bz2; do
  [ -s "$f" ] && files+=("$f")
done
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
secs() {  # the wall time of a command, in seconds
  local t0 t1
  t0=$(date +%s.%N); "$@" > /dev/null 2>&1; t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc
}
list() { XDG_CACHE_HOME=$scratch/$1 QUENDLE_INDEX=$2 "$bin" --keys ESC "$3"; }
log=$scratch/log
for ((r = 0; r < rounds; r++)); do
  echo "plain $(secs list none off "$cache/mixed.tar")" >> "$log"
  for f in "${files[@]}"; do
    n=$(basename "$f")
    rm -rf "$scratch/c"
    echo "$n off $(secs list none off "$f")" >> "$log"
    echo "$n first $(secs list c on "$f")" >> "$log"
    echo "$n second $(secs list c on "$f")" >> "$log"
    echo "$n index $(stat -c %s "$scratch"/c/quendle/*.idx)" >> "$log"
  done
done
python3 - "$log" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    *key, value = line.split()
    rows.setdefault(" ".join(key), []).append(float(value))
med = {k: statistics.median(v) for k, v in rows.items()}
print(f"plain tar listing: {med['plain']:.3f} s (median of {len(rows['plain'])})")
for k in sorted({k.split()[0] for k in med if k != "plain"}):
    off, first, second = med[k + " off"], med[k + " first"], med[k + " second"]
    print(f"{k}: index off {off:.3f} s, first open {first:.3f} s ({(first / off - 1) * 100:+.1f} %), "
          f"second open {second:.3f} s, index {int(med[k + ' index'])} bytes")
PY
"$keybin" "$rounds" "${files[@]}"
