#!/usr/bin/env bash
# Catalogue reading speed and memory, by hand (not part of the tests).
#
#   bench/catalogue.sh [BUILD_DIR] [ROUNDS]
#
# Makes (once, cached) GNU-format archives of 30000 small members in nested
# directories and of 2000 members of 512 KiB, then runs
# `quendle-headless --keys ESC ARCHIVE` and `tar -tf ARCHIVE` interleaved,
# ROUNDS times each (default 11), and prints the median time of each, their
# ratio, and the peak RSS of quendle on 30000 members against 1 member.
# Goals: ratio <= 0.6 on 30000 members, <= 0.8 on 2000 members; RSS for
# 30000 members at most 8 MiB above the one-member run.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
rounds=${2:-11}
bin=$build/quendle-headless
cache=${QUENDLE_BENCH_CACHE:-${TMPDIR:-/tmp}/quendle-bench-catalogue}
[ -x "$bin" ] || { echo "no $bin (build first)" >&2; exit 2; }
command -v python3 >/dev/null || { echo "python3 is needed to measure" >&2; exit 2; }
mkdir -p "$cache"
. "$here/trees.sh"

make_archive() {  # name, then the commands that fill the current directory
    local out=$cache/$1
    shift
    [ -s "$out" ] && return
    local work
    work=$(mktemp -d "$cache/work.XXXXXX")
    echo "making $out ..." >&2
    (cd "$work" && "$@" && tar --format=gnu --sort=name --owner=0 --group=0 -cf "$out.tmp" .)
    mv "$out.tmp" "$out"
    rm -rf "$work"
}


large_tree() {  # 2000 files of 512 KiB
    mkdir -p big
    for i in $(seq 1 2000); do truncate -s 512K "big/part$i.bin"; done
}

one_member() { printf 'x' > one.txt; }

make_archive small30000.tar small_tree
make_archive large2000.tar large_tree
make_archive one.tar one_member

exec python3 "$here/catalogue_measure.py" "$bin" "$rounds" "$cache"
