#!/usr/bin/env bash
# Extraction speed, by hand (not part of the tests).
#
#   bench/extract.sh [BUILD_DIR] [ROUNDS] [CASES]
#
# Makes (once, cached) GNU-format archives of (a) one member of 1 GiB,
# (b) 2000 members of 512 KiB and (c) 30000 small members in nested
# directories, (d) the same 30000 files in one directory, every name with a
# '.' so that grey + selects them all. Then,
# interleaved, ROUNDS times each (default 5): `quendle-headless --keys
# "KPPLUS F4" ARCHIVE`, `tar -xf ARCHIVE` and `cp -r` of the same files,
# each into a fresh directory, and prints the median times and the ratios.
# Goals (quendle against tar -xf): <= 0.5 for 1 GiB, <= 0.6 for 2000
# members, <= 1.0 for 30000 small members, in a tree or in one directory.
# CASES picks some of a, b, c, d (default abcd).
#
# Needs about 5 GiB of disk where the cache lives (QUENDLE_BENCH_CACHE,
# default $TMPDIR or /tmp).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
rounds=${2:-5}
cases=${3:-abcd}
bin=$(cd "$build" 2>/dev/null && pwd)/quendle-headless
cache=${QUENDLE_BENCH_CACHE:-${TMPDIR:-/tmp}/quendle-bench-extract}
[ -x "$bin" ] || { echo "no $bin (build first)" >&2; exit 2; }
command -v python3 >/dev/null || { echo "python3 is needed to measure" >&2; exit 2; }
mkdir -p "$cache"
. "$here/trees.sh"

make_case() {  # name, then the commands that fill the current directory
    local dir=$cache/$1
    shift
    [ -s "$dir.tar" ] && [ -d "$dir.src" ] && return
    rm -rf "$dir.src" "$dir.tar"
    mkdir -p "$dir.src"
    echo "making $dir.tar ..." >&2
    (cd "$dir.src" && "$@")
    (cd "$dir.src" && tar --format=gnu --sort=name --owner=0 --group=0 -cf "$dir.tar.tmp" *)
    mv "$dir.tar.tmp" "$dir.tar"
}

# Random bytes: no holes for tar or cp to skip.
one_gib() { head -c 1G /dev/urandom > huge.dat; }

many_512k() {
    mkdir -p big
    python3 - <<'EOF'
import os, random
rnd = random.Random(2)
block = rnd.randbytes(512 * 1024 + 4096)
for i in range(2000):
    off = rnd.randrange(4096)
    with open("big/part%04d.bin" % i, "wb") as f:
        f.write(block[off:off + 512 * 1024])
EOF
}


[[ $cases == *a* ]] && make_case huge one_gib
[[ $cases == *b* ]] && make_case many many_512k
[[ $cases == *c* ]] && make_case small small_tree
[[ $cases == *d* ]] && make_case flat small_flat

exec python3 "$here/extract_measure.py" "$bin" "$rounds" "$cache" "$cases"
