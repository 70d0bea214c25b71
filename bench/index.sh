#!/usr/bin/env bash
# The index of compressed archives, by hand (not part of the tests).
#
#   bench/index.sh [BUILD_DIR] [ROUNDS]
#
# The content key an index is found by, on the compressed archives that
# bench/compressed.sh makes (its cache, QUENDLE_BENCH_CACHE, must hold
# them: run that first): the chunk hashes on one core and on every worker,
# best of ROUNDS (default 3) with the file in the page cache. Goal: the key
# of the 1 GiB archive's .tar.gz in well under a tenth of its decoding.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
rounds=${2:-3}
bin=$(cd "$build" 2>/dev/null && pwd)/bench/index_key
cache=${QUENDLE_BENCH_CACHE:-${TMPDIR:-/tmp}/quendle-bench-compressed}
[ -x "$bin" ] || { echo "no $bin (build first)" >&2; exit 2; }
files=()
for f in "$cache"/mixed.tar.gz "$cache"/mixed.tar.zst "$cache"/mixed.tar.xz "$cache"/mixed.tar.bz2; do
  [ -s "$f" ] && files+=("$f")
done
[ ${#files[@]} -gt 0 ] || { echo "no archives in $cache (run bench/compressed.sh first)" >&2; exit 2; }
"$bin" "$rounds" "${files[@]}"
