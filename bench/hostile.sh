#!/usr/bin/env bash
# Hostile compressed archives in a real terminal, by hand (not part of the
# tests).
#
#   bench/hostile.sh [BUILD_DIR] [ROUNDS]
#
# Makes, in a scratch directory, archives whose reading would be long or
# costly: a directory claiming 3.5 GiB of zeros (.tar.gz, .tar.bz2), 80,000
# empty bzip2 streams or gzip members, 1,000,000 skippable zstd frames or
# 300,000 empty zstd frames before a small archive, a directory claiming
# 64 GiB. Runs quendle on each in tmux at 80 x 25 (a server of its own),
# ROUNDS times (default 3), and prints:
#   box   the time from the start to the first screen that shows the
#         reading box (or already the main screen, or a message box);
#         goal <= 100 ms
#   esc   for the long claims: Esc typed 0.3 s into the reading, the time
#         until the main screen shows; goal <= 200 ms
# Times are medians and maxima over the rounds; they include tmux's own
# delay (a capture every 2 ms).
set -euo pipefail
# The decoding is measured: the index of a compressed archive would spare it.
export QUENDLE_INDEX=off
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
rounds=${2:-3}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/quendle-hostile-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export XDG_CACHE_HOME=$scratch/cache
cd "$scratch"

python3 - <<'PY'
import zlib

def header(name, size, typ=b"0"):
    h = bytearray(512)
    h[0:len(name)] = name.encode()
    h[100:108] = b"0000644\0"
    h[108:116] = b"0000000\0"
    h[116:124] = b"0000000\0"
    h[124:136] = (b"%011o" % size)[-12:].rjust(12, b"0") if size >= 8 ** 11 else b"%011o\0" % size
    h[136:148] = b"%011o\0" % 946684800
    h[156:157] = typ
    h[257:265] = b"ustar  \0"
    h[148:156] = b" " * 8
    h[148:156] = b"%06o\0 " % sum(h)
    return bytes(h)

def member(name, data):
    return header(name, len(data)) + data + b"\0" * (-len(data) % 512)

open("head.tar", "wb").write(member("a.txt", b"first\n") + header("dir/", 56 << 26, b"5"))
open("head64g.tar", "wb").write(member("a.txt", b"first\n") + header("dir/", 8 ** 12 - 1, b"5"))
open("tail.tar", "wb").write(member("b.txt", b"second\n") + b"\0" * 1024)
open("small.tar", "wb").write(member("a.txt", b"first\n") + member("b.txt", b"second\n") + b"\0" * 1024)

# 3.5 GiB of zeros as one gzip member made of copies of one flushed block.
run = 16 << 20
c = zlib.compressobj(9, zlib.DEFLATED, -15)
block = c.compress(bytes(run)) + c.flush(zlib.Z_FULL_FLUSH)
crc = zlib.crc32(bytes(run))
crc_all = 0
zero_run = bytes(run)
with open("zeros.gz", "wb") as f:
    f.write(b"\x1f\x8b\x08\0\0\0\0\0\0\x03")
    for _ in range(224):
        f.write(block)
        crc_all = zlib.crc32(zero_run, crc_all)
    f.write(b"\x03\x00" + crc_all.to_bytes(4, "little") + ((224 * run) & 0xFFFFFFFF).to_bytes(4, "little"))
open("skip.bin", "wb").write(b"P*M\x18\0\0\0\0" * 1000000)
PY
head -c 64M /dev/zero | bzip2 -1 > z64.bz2
for i in $(seq 56); do cat z64.bz2; done > zeros.bz2
{ gzip -c head.tar; cat zeros.gz; gzip -c tail.tar; } > claim.tar.gz
{ bzip2 -c head.tar; cat zeros.bz2; bzip2 -c tail.tar; } > claim.tar.bz2
{ gzip -c head64g.tar; cat zeros.gz; gzip -c tail.tar; } > claim64g.tar.gz
bzip2 -c < /dev/null > e.bz2; gzip -c < /dev/null > e.gz; zstd -q -c < /dev/null > e.zst
python3 - <<'PY'
for name, one, n in (("e.bz2", "empty.tar.bz2", 80000), ("e.gz", "empty.tar.gz", 80000),
                     ("e.zst", "empty.tar.zst", 300000)):
    open(one, "wb").write(open(name, "rb").read() * n)
PY
bzip2 -c small.tar >> empty.tar.bz2
gzip -c small.tar >> empty.tar.gz
zstd -q -c small.tar >> empty.tar.zst
{ cat skip.bin; zstd -q -c small.tar; } > skip.tar.zst

python3 - "$build/quendle" "$rounds" <<'PY'
import os, statistics, subprocess, sys, time
quendle, rounds = sys.argv[1], int(sys.argv[2])
runs = 0  # each run has a server of its own: a killed one may linger a moment

def tmux(*args):
    server = "quendle-hostile-%d-%d" % (os.getpid(), runs)
    return subprocess.run(["tmux", "-L", server] + list(args), capture_output=True, text=True).stdout

def screen():
    return tmux("capture-pane", "-p", "-t", "h")

def wait(pred, timeout=60):
    end = time.perf_counter() + timeout
    while time.perf_counter() < end:
        s = screen()
        if pred(s):
            return time.perf_counter()
        time.sleep(0.002)
    sys.exit("timed out")

main = lambda s: s.startswith(" QUENDLE:") and "10Quit" in s
shown = lambda s: "Reading archive:" in s or main(s) or "Archive too large." in s
at_prompt = lambda s: s.rstrip().endswith("$")

def one(archive, esc):
    global runs
    runs += 1
    tmux("-f", "/dev/null", "new-session", "-d", "-s", "h", "-x", "80", "-y", "25",
         "env -i PATH=/usr/bin:/bin TERM=xterm-256color LC_ALL=C.UTF-8 XDG_CACHE_HOME=%s PS1='$ ' sh"
         % os.environ["XDG_CACHE_HOME"])
    wait(at_prompt)
    tmux("send-keys", "-t", "h", "-l", "exec '%s' '%s'" % (quendle, archive))
    t0 = time.perf_counter()
    tmux("send-keys", "-t", "h", "Enter")
    box = wait(shown) - t0
    lat = None
    if esc:
        time.sleep(0.3)
        if main(screen()):
            sys.exit("%s: the reading ended before the Esc" % archive)
        t1 = time.perf_counter()
        tmux("send-keys", "-t", "h", "Escape")
        lat = wait(main, 30) - t1
    tmux("kill-server")
    return box, lat

def ms(v):
    return "%.1f ms" % (v * 1000)

for archive, esc in (("claim.tar.gz", True), ("claim.tar.bz2", True), ("claim64g.tar.gz", False),
                     ("empty.tar.bz2", False), ("empty.tar.gz", False), ("skip.tar.zst", False),
                     ("empty.tar.zst", False)):
    boxes, lats = [], []
    for _ in range(rounds):
        b, l = one(archive, esc)
        boxes.append(b)
        if l is not None:
            lats.append(l)
    size = os.path.getsize(archive)
    line = "%-16s %9d bytes  box median %s max %s (goal <= 100 ms) %s" % (
        archive, size, ms(statistics.median(boxes)), ms(max(boxes)), "MET" if max(boxes) <= 0.1 else "MISSED")
    if lats:
        line += "  esc median %s max %s (goal <= 200 ms) %s" % (
            ms(statistics.median(lats)), ms(max(lats)), "MET" if max(lats) <= 0.2 else "MISSED")
    print(line, flush=True)
PY
