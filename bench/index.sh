#!/usr/bin/env bash
# The index of compressed archives, by hand (not part of the tests).
#
#   bench/index.sh [BUILD_DIR] [ROUNDS]
#
# On the archives bench/compressed.sh makes (its cache, QUENDLE_BENCH_CACHE,
# must hold them: run that first; a .tar.bz2 there is used too, and a
# single-block single.tar.xz made by `xz -T1` from mixed.tar), one
# interleaved run of ROUNDS (default 3) rounds, each archive in turn:
# - the listing (`quendle-headless --keys ESC`) with the index off, the
#   first open with an empty cache (which saves the index) and the second
#   open (served from it), against the listing of the plain tar;
# - the last member (`--keys "END F4 ESC"`, into a scratch directory) after
#   a second open, and after a listing with the index off (whose pass has
#   just decoded up to it); its share is the run less the listing alone;
# - the content key alone (bench/index_key: one core and every worker);
# - the size of each index file, against 2 % of the archive's.
# Wall time (the shell's clock, to the microsecond) and CPU time (user +
# sys) are medians; the load average is printed at the start and the end.
# QUENDLE_BENCH_FILES (names, e.g. "mixed.tar.gz single.tar.xz") takes only
# those archives, for more rounds of the ones measured again.
# Goals: the second open within twice the plain tar's listing plus the
# key's hash; the first open within 3 % of the listing with the index off;
# the last member after a second open within 0.2 s (gzip, bzip2).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
rounds=${2:-3}
bin=$build/quendle-headless
keybin=$build/bench/index_key
cache=${QUENDLE_BENCH_CACHE:-${TMPDIR:-/tmp}/quendle-bench-compressed}
[ -x "$bin" ] && [ -x "$keybin" ] || { echo "no $bin or $keybin (build first)" >&2; exit 2; }
[ -s "$cache/mixed.tar" ] || { echo "no $cache/mixed.tar (run bench/compressed.sh first)" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is needed to measure" >&2; exit 2; }
files=()
names=${QUENDLE_BENCH_FILES:-mixed.tar.gz mixed.tar.zst mixed.tar.xz single.tar.xz mixed.tar.bz2}
for n in $names; do
  [ -s "$cache/$n" ] && files+=("$cache/$n")
done
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
log=$scratch/log
# One run: its label, the cache it uses (none: no index), then the keys and
# the archive; logs the wall and CPU seconds. Run in an empty directory, which
# the extraction writes into.
run() {
  local label=$1 c=$2 keys=$3 archive=$4 index=on
  [ "$c" = none ] && index=off
  rm -rf "$scratch/work" && mkdir "$scratch/work"
  local t0=$EPOCHREALTIME
  (cd "$scratch/work" && XDG_CACHE_HOME=$scratch/$c QUENDLE_INDEX=$index \
    /usr/bin/time -f "%e %U %S" -o "$scratch/t" "$bin" --keys "$keys" "$archive" > /dev/null 2>&1)
  local t1=$EPOCHREALTIME
  read -r wall user sys < "$scratch/t"
  echo "$label wall $(echo "$t1 - $t0" | bc)" >> "$log"
  echo "$label cpu $(echo "$user + $sys" | bc)" >> "$log"
}
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((r = 0; r < rounds; r++)); do
  run plain none ESC "$cache/mixed.tar"
  for f in "${files[@]}"; do
    n=$(basename "$f")
    rm -rf "$scratch/c"
    # The listing with the index off and the first open, in turns first.
    if ((r % 2 == 0)); then
      run "$n off" none ESC "$f"
      run "$n first" c ESC "$f"
    else
      run "$n first" c ESC "$f"
      run "$n off" none ESC "$f"
    fi
    run "$n second" c ESC "$f"
    run "$n second+last" c "END F4 ESC" "$f"
    run "$n off+last" none "END F4 ESC" "$f"
    echo "$n index $(stat -c %s "$scratch"/c/quendle/*.idx)" >> "$log"
    echo "$n size $(stat -c %s "$f")" >> "$log"
  done
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
"$keybin" "$rounds" "${files[@]}" | tee "$scratch/keys"
python3 - "$log" "$scratch/keys" <<'PY'
import re, statistics, sys
rows = {}
for line in open(sys.argv[1]):
    *key, value = line.split()
    rows.setdefault(" ".join(key), []).append(float(value))
med = {k: statistics.median(v) for k, v in rows.items()}
one_core = {}
for line in open(sys.argv[2]):
    m = re.match(r".*/(\S+): .* one core ([0-9.]+) s", line)
    if m:
        one_core[m.group(1)] = float(m.group(2))
def t(k):
    return f"{med[k + ' wall']:.3f} s (cpu {med[k + ' cpu']:.3f} s)"
plain = med["plain wall"]
print(f"plain tar listing: {t('plain')} (median of {len(rows['plain wall'])})")
for k in sorted({k.split()[0] for k in med if not k.startswith("plain")}):
    off, first, second = med[k + " off wall"], med[k + " first wall"], med[k + " second wall"]
    bound = 2 * plain + one_core.get(k, 0)
    last = med[k + " second+last wall"] - second
    last_off = med[k + " off+last wall"] - off
    size, index = med[k + " size"], med[k + " index"]
    print(f"{k}: index off {t(k + ' off')}, first open {t(k + ' first')} ({(first / off - 1) * 100:+.1f} %, "
          f"cpu {(med[k + ' first cpu'] / med[k + ' off cpu'] - 1) * 100:+.1f} %)")
    print(f"  second open {t(k + ' second')}, bound 2 x plain + hash {bound:.3f} s")
    print(f"  last member after a second open {last:.3f} s; after a listing with the index off {last_off:.3f} s")
    print(f"  index {int(index)} bytes, 2 % of the archive {int(size / 50)} bytes ({index / size * 100:.3f} %)")
PY
