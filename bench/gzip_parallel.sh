#!/usr/bin/env bash
# One gzip member listed on every core, by hand (not part of the tests).
#
#   bench/gzip_parallel.sh [BUILD_DIR] [ROUNDS]
#
# The 1 GiB tar of bench/compressed.sh (made once, cached) compressed as one
# gzip member six ways: gzip -1, -6, -9, pigz, pigz --independent, igzip -1.
# Each is listed (`quendle-headless --keys ESC`) against `tar -I igzip -tf`,
# interleaved, ROUNDS times (default 3), medians, on all the machine's CPUs
# and pinned to two (`taskset -c 0,1`), with quendle's peak RSS and the load
# averages before and after. Goals: at most 0.25 x tar -I igzip -tf on all
# CPUs and at most 0.8 x on two.
#
# Installs pigz and igzip (Debian's isal) when missing, with apt-get.
set -euo pipefail
# The decoding is measured: the index of a compressed archive would spare it.
export QUENDLE_INDEX=off
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
rounds=${2:-3}
bin=$(cd "$build" 2>/dev/null && pwd)/quendle-headless
cache=${QUENDLE_BENCH_CACHE:-${TMPDIR:-/tmp}/quendle-bench-compressed}
[ -x "$bin" ] || { echo "no $bin (build first)" >&2; exit 2; }
need=()
command -v pigz >/dev/null || need+=(pigz)
command -v igzip >/dev/null || need+=(isal)
if [ ${#need[@]} -gt 0 ]; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
mkdir -p "$cache"
. "$here/trees.sh"
mixed_tar
make_compressed gzip-1.gz gzip -1 -c
make_compressed gzip-6.gz gzip -6 -c
make_compressed gzip-9.gz gzip -9 -c
make_compressed pigz.gz pigz -c
make_compressed pigz-independent.gz pigz --independent -c
make_compressed igzip-1.gz igzip -1 -c

exec python3 "$here/gzip_parallel_measure.py" "$bin" "$rounds" "$cache"
