#!/usr/bin/env bash
# xz listings, by hand (not part of the tests): one program against
# another (e.g. a build before a change).
#
#   bench/xz_decoders.sh NEW_HEADLESS [OLD_HEADLESS] [ROUNDS]
#
# Makes (once, cached) a tar of about 350 MiB of the system's own files
# (/usr/share/doc, locale, man, the Python library), a single-block .tar.xz
# (xz -6 -T1) and a multi-block one (xz -6 -T4) of it, and a small .tar.xz
# after 225,000 empty xz streams. Each program, and `tar -tJf`, lists each
# archive ROUNDS times (default 3; start, main screen, Esc), the programs
# interleaved, with a fresh cache; printed: the median wall time and the
# median peak memory.
set -euo pipefail
# The decoding is measured: the index of a compressed archive would spare it.
export QUENDLE_INDEX=off
new=$1
old=${2:-}
rounds=${3:-3}
cache=${QUENDLE_BENCH_CACHE:-${TMPDIR:-/tmp}/quendle-bench-xz}
mkdir -p "$cache"
cd "$cache"
if [ ! -s m.tar ]; then
    tar --format=gnu -cf m.tar.tmp -C /usr share/doc share/locale share/man lib/python3 2>/dev/null || true
    mv m.tar.tmp m.tar
fi
[ -s single.tar.xz ] || { xz -6 -T1 -c m.tar > x.tmp && mv x.tmp single.tar.xz; }
[ -s multi.tar.xz ] || { xz -6 -T4 -c m.tar > x.tmp && mv x.tmp multi.tar.xz; }
if [ ! -s empties.tar.xz ]; then
    xz -c < /dev/null > empty.xz
    python3 -c "import sys; d=open('empty.xz','rb').read(); sys.stdout.buffer.write(d*225000)" > x.tmp
    tar --format=gnu -cf - -C /usr share/doc/bash 2>/dev/null | xz -c >> x.tmp
    mv x.tmp empties.tar.xz
fi
# One run: wall seconds and peak KiB.
one() {
    rm -rf "$cache/xdg"
    { XDG_CACHE_HOME=$cache/xdg /usr/bin/time -f "%e %M" "$@" > /dev/null; } 2>&1 | tail -1
}
median() { sort -n | sed -n "$(( (rounds + 1) / 2 ))p"; }
for a in single.tar.xz multi.tar.xz empties.tar.xz; do
    declare -A t=() m=()
    labels=(new)
    [ -z "$old" ] || labels+=(old)
    labels+=(tar)
    for _ in $(seq "$rounds"); do
        for l in "${labels[@]}"; do
            case $l in
                new) r=$(one "$new" --keys ESC "$a") ;;
                old) r=$(one "$old" --keys ESC "$a") ;;
                tar) r=$(one tar -tJf "$a") ;;
            esac
            t[$l]+="${r% *}"$'\n'
            m[$l]+="${r#* }"$'\n'
        done
    done
    for l in "${labels[@]}"; do
        printf '%-4s %-16s %8s s %8s KiB\n' "$l" "$a" "$(printf '%s' "${t[$l]}" | median)" \
            "$(printf '%s' "${m[$l]}" | median)"
    done
    unset t m
done
