#!/usr/bin/env bash
# Listing a tar of real system files, plain and compressed, by hand (not
# part of the tests).
#
#   bench/system_listing.sh [BUILD_DIR] [ROUNDS] [CPUS]
#
# Makes (once, cached) a GNU-format tar of /usr/lib/x86_64-linux-gnu and
# /usr/share/doc (about 1.2 GB in 14000 entries on a Debian machine), a
# .tar.xz of it in 48 blocks (xz -6) and a .tar.gz made by bgzip (Debian's
# tabix; installed with apt-get when missing). Then, interleaved, ROUNDS
# times each (default 3), the median wall time and the peak RSS of the
# listing (`quendle-headless --keys ESC`) against:
# - plain: `tar -tf`;
# - .tar.xz: `tar -I 'xz -T0' -tf` and `tar -tJf`;
# - .tar.gz: `tar -I 'bgzip -d -@ N' -tf` (N: the CPUs) and `tar -tzf`.
# With CPUS (e.g. 0,1) every run is pinned there with taskset.
# Goals: plain at most 0.4 x tar -tf; .tar.xz at most 1.0 x tar -I 'xz -T0'
# (-T2 on two CPUs); .tar.gz at most 1.0 x the bgzip pipe.
set -euo pipefail
# The decoding is measured: the index of a compressed archive would spare it.
export QUENDLE_INDEX=off
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
rounds=${2:-3}
cpus=${3:-}
bin=$(cd "$build" 2>/dev/null && pwd)/quendle-headless
cache=${QUENDLE_BENCH_CACHE:-${TMPDIR:-/tmp}/quendle-bench-system}
[ -x "$bin" ] || { echo "no $bin (build first)" >&2; exit 2; }
command -v bgzip >/dev/null || sudo apt-get install -y tabix >&2 || apt-get install -y tabix >&2
mkdir -p "$cache"
if [ ! -s "$cache/sys.tar" ]; then
    echo "making $cache/sys.tar ..." >&2
    tar --format=gnu -cf "$cache/sys.tar.tmp" -C /usr lib/x86_64-linux-gnu share/doc 2>/dev/null || true
    mv "$cache/sys.tar.tmp" "$cache/sys.tar"
fi
if [ ! -s "$cache/sys.tar.xz" ]; then
    echo "making $cache/sys.tar.xz ..." >&2
    size=$(stat -c %s "$cache/sys.tar")
    xz -T0 -6 --block-size=$(((size + 47) / 48)) -c "$cache/sys.tar" > "$cache/sys.tar.xz.tmp"
    mv "$cache/sys.tar.xz.tmp" "$cache/sys.tar.xz"
fi
if [ ! -s "$cache/sys.tar.gz" ]; then
    echo "making $cache/sys.tar.gz ..." >&2
    bgzip -@ "$(nproc)" -c "$cache/sys.tar" > "$cache/sys.tar.gz.tmp"
    mv "$cache/sys.tar.gz.tmp" "$cache/sys.tar.gz"
fi
exec python3 "$here/system_listing_measure.py" "$bin" "$rounds" "$cache" "$cpus"
