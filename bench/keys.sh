#!/usr/bin/env bash
# The cost of a key stroke in the main loop: 10000 Down keys, run headless
# on a 30000-member GNU-format archive, less the time of a run with just
# Esc (reading the catalogue, start and end). Then a microbenchmark of Draw.
#
#   bench/keys.sh [BUILD_DIR]     (default: build)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
[[ $build = /* ]] || build=$root/$build
headless=$build/quendle-headless
keys_draw=$build/bench/keys_draw
for bin in "$headless" "$keys_draw"; do
    [[ -x $bin ]] || { echo "keys.sh: no $bin (build first)" >&2; exit 1; }
done

members=30000
keys=10000
runs=5

work=$(mktemp -d /tmp/quendle-bench-keys.XXXXXX)
trap 'rm -rf "$work"' EXIT

# The archive: 30000 small members in 30 directories.
mkdir -p "$work/src"
(
    cd "$work/src"
    for d in $(seq -w 0 29); do
        mkdir "dir$d"
        (cd "dir$d" && for i in $(seq -w 0 999); do echo "$d$i" > "member-$i.txt"; done)
    done
)
tar --format=gnu -C "$work/src" -cf "$work/big.tar" .
rm -rf "$work/src"
count=$(tar -tf "$work/big.tar" | grep -vc '/$')
echo "archive: $count members (GNU format), $(stat -c %s "$work/big.tar") bytes"

down=$(printf 'DOWN %.0s' $(seq $keys))

# Best of $runs wall-clock runs, in seconds.
best() {
    local best_t= t0 t1 t
    for _ in $(seq $runs); do
        t0=$(date +%s.%N)
        "$headless" "$@" >/dev/null
        t1=$(date +%s.%N)
        t=$(echo "$t1 - $t0" | bc -l)
        if [[ -z $best_t ]] || (( $(echo "$t < $best_t" | bc -l) )); then best_t=$t; fi
    done
    echo "$best_t"
}

t_esc=$(best --keys "ESC" "$work/big.tar")
t_down=$(best --keys "$down ESC" "$work/big.tar")
per_key=$(echo "($t_down - $t_esc) * 1000000 / $keys" | bc -l)
printf 'Esc only:          %8.3f s (best of %d)\n' "$t_esc" "$runs"
printf '%d Down + Esc:  %8.3f s (best of %d)\n' "$keys" "$t_down" "$runs"
printf 'per key:           %8.2f us (Draw + key wait + handler)\n' "$per_key"

# Draw and SameName on their own.
"$keys_draw"
