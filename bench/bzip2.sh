#!/usr/bin/env bash
# Listing a .tar.bz2 of real system files, by hand (not part of the tests).
#
#   bench/bzip2.sh [BUILD_DIR] [ROUNDS]
#
# Makes (once, cached) a GNU-format tar of the regular files of /usr in
# path order up to 1 GiB, and from it a .tar.bz2 (bzip2 -9). Then,
# interleaved, ROUNDS times each (default 3), the listing
# (`quendle-headless --keys ESC`: start, main screen, Esc) against
# `tar -I lbzip2 -tf`, `tar -I pbzip2 -tf` and `tar -tjf`, on every CPU and
# pinned to two (`taskset -c 0,1`, against `tar -I 'lbzip2 -n 2' -tf` and
# `tar -tjf`); medians, peak RSS (/usr/bin/time -v) and the load averages.
# Goals: every CPU <= 1.0 x lbzip2 and <= 0.1 x tar -tjf; two CPUs
# <= 1.0 x `lbzip2 -n 2` and <= 0.6 x tar -tjf.
#
# Installs the peers it compares with (Debian's lbzip2, pbzip2, time) when
# they are missing, and needs about 1.4 GiB of disk where the cache lives (QUENDLE_BENCH_CACHE, default
# $TMPDIR or /tmp).
set -euo pipefail
# The decoding is measured: the index of a compressed archive would spare it.
export QUENDLE_INDEX=off
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
rounds=${2:-3}
bin=$(cd "$build" 2>/dev/null && pwd)/quendle-headless
cache=${QUENDLE_BENCH_CACHE:-${TMPDIR:-/tmp}/quendle-bench-bzip2}
[ -x "$bin" ] || { echo "no $bin (build first)" >&2; exit 2; }
peers=(lbzip2 pbzip2 time)
need=()
for p in "${peers[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
    echo "bench/bzip2.sh: installing ${need[*]}" >&2
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=300 install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
mkdir -p "$cache"
if [ ! -s "$cache/usr.tar" ]; then
    echo "making $cache/usr.tar ..." >&2
    # awk reads to the end: an early exit would end sort by SIGPIPE, and
    # the pipeline with it under pipefail.
    find /usr -xdev -type f -readable -printf '%s\t%p\n' 2>/dev/null | sort -t $'\t' -k2 |
        awk -F'\t' '{ t += $1; if (t <= 1073741824) print $2 }' > "$cache/list"
    tar --format=gnu --owner=0 --group=0 -cf "$cache/usr.tar.tmp" -T "$cache/list" 2>/dev/null || true
    mv "$cache/usr.tar.tmp" "$cache/usr.tar"
fi
if [ ! -s "$cache/usr.tar.bz2" ]; then
    echo "making $cache/usr.tar.bz2 ..." >&2
    bzip2 -9 -c "$cache/usr.tar" > "$cache/usr.tar.bz2.tmp"
    mv "$cache/usr.tar.bz2.tmp" "$cache/usr.tar.bz2"
fi

exec python3 - "$bin" "$rounds" "$cache/usr.tar.bz2" <<'EOF'
import os, re, statistics, subprocess, sys, tempfile, time

quendle, rounds, archive = sys.argv[1], int(sys.argv[2]), sys.argv[3]
pin = ["taskset", "-c", "0,1"]
runs = {
    "all": {
        "quendle": [quendle, "--keys", "ESC", archive],
        "tar -I lbzip2": ["tar", "-I", "lbzip2", "-tf", archive],
        "tar -I pbzip2": ["tar", "-I", "pbzip2", "-tf", archive],
        "tar -tjf": ["tar", "-tjf", archive],
    },
    "two CPUs": {
        "quendle": pin + [quendle, "--keys", "ESC", archive],
        "tar -I 'lbzip2 -n 2'": pin + ["tar", "-I", "lbzip2 -n 2", "-tf", archive],
        "tar -tjf": pin + ["tar", "-tjf", archive],
    },
}

def run(argv):
    """Seconds and peak RSS (KiB) of one run, in a scratch directory."""
    with tempfile.TemporaryDirectory() as d:
        t = time.monotonic()
        p = subprocess.run(["/usr/bin/time", "-v"] + argv, cwd=d, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, text=True, env=dict(os.environ, XDG_CACHE_HOME=d))
        e = time.monotonic() - t
    if p.returncode != 0:
        sys.exit(f"{argv} failed: {p.stderr[-500:]}")
    rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", p.stderr).group(1))
    return e, rss

times, peaks = {}, {}
print(f"load averages before: {os.getloadavg()}")
for r in range(rounds):
    for setting, tools in runs.items():
        for name, argv in tools.items():
            e, rss = run(argv)
            times.setdefault((setting, name), []).append(e)
            peaks[(setting, name)] = max(peaks.get((setting, name), 0), rss)
print(f"load averages after: {os.getloadavg()}")
print(f"{os.path.getsize(archive)} bytes, {rounds} rounds, medians")
for setting, tools in runs.items():
    q = statistics.median(times[(setting, "quendle")])
    for name in tools:
        m = statistics.median(times[(setting, name)])
        print(f"{setting:9} {name:22} {m:7.2f} s  quendle/this {q / m:5.2f}  peak {peaks[(setting, name)] / 1024:7.1f} MiB")
EOF
