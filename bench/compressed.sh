#!/usr/bin/env bash
# Compressed archives, by hand (not part of the tests).
#
#   bench/compressed.sh [BUILD_DIR] [ROUNDS]
#
# Makes (once, cached) a GNU-format tar of about 1 GiB in 20000 files of
# mixed sizes, and from it a .tar.gz (gzip -6), a .tar.zst (zstd -3) and a
# multi-block .tar.xz (xz -6 -T4). Then, interleaved, ROUNDS times each
# (default 3):
# - listing: `quendle-headless --keys ESC` (start, main screen, Esc) against
#   `tar -tzf`, `tar -I igzip -tf` (where igzip is installed), `tar -I zstd
#   -tf` and `tar -tJf`;
# - the last member: the time F4 takes after END once the list is shown
#   (`--times`, measured inside the program), against `tar -xf ARCHIVE
#   LAST-MEMBER` with the same decompressor;
# - peak RSS of the listing against the plain tar's;
# - every `*.*` member extracted (open, grey +, F4 in a fresh directory):
#   from F4 to the last file written against `tar -x --wildcards '*.*'`
#   with the same decoder in a pipe (--zstd, -I 'xz -T0', -I igzip,
#   -I lbzip2), and the whole run against `tar -t` + `tar -x`; goals 1.2 x
#   each. QUENDLE_BENCH_ONLY=extract runs only these.
# Goals: .tar.gz listing <= 0.3 x tar -tzf and <= 0.8 x tar -I igzip -tf;
# .tar.zst <= 0.9 x tar -I zstd -tf; multi-block .tar.xz <= 0.3 x tar -tJf;
# the last member of the .tar.gz at most 0.2 s after the list; peak memory
# at most 24 MiB above the plain tar's.
#
# Needs about 3 GiB of disk where the cache lives (QUENDLE_BENCH_CACHE,
# default $TMPDIR or /tmp).
set -euo pipefail
# The decoding is measured: the index of a compressed archive would spare it.
export QUENDLE_INDEX=off
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
rounds=${2:-3}
bin=$(cd "$build" 2>/dev/null && pwd)/quendle-headless
cache=${QUENDLE_BENCH_CACHE:-${TMPDIR:-/tmp}/quendle-bench-compressed}
[ -x "$bin" ] || { echo "no $bin (build first)" >&2; exit 2; }
command -v python3 >/dev/null || { echo "python3 is needed to measure" >&2; exit 2; }
mkdir -p "$cache"
. "$here/trees.sh"

mixed_tar
make_compressed gz gzip -6 -c
make_compressed zst zstd -q -3 -c
make_compressed xz xz -6 -T4 -c
if command -v lbzip2 >/dev/null; then make_compressed bz2 lbzip2 -c; fi

exec python3 "$here/compressed_measure.py" "$bin" "$rounds" "$cache"
