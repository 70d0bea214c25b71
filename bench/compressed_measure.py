#!/usr/bin/env python3
"""Timing and peak RSS for bench/compressed.sh.

compressed_measure.py QUENDLE_HEADLESS ROUNDS CACHE_DIR
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from catalogue_measure import peak_rss, run  # noqa: E402


def last_member(archive):
    names = subprocess.run(["tar", "-tf", archive], capture_output=True, text=True, check=True).stdout.split("\n")
    return [n for n in names if n and not n.endswith("/")][-1]


def extraction_ms(quendle, archive):
    """The time from the key wait after END to the one after F4: the copy
    of the last member, measured inside the program (--times)."""
    d = tempfile.mkdtemp(prefix="quendle-bench-")
    try:
        p = subprocess.run([quendle, "--times", "--keys", "END F4 ESC", archive], cwd=d,
                           capture_output=True, text=True, check=True)
    finally:
        shutil.rmtree(d)
    waits = [float(l.split()[2]) for l in p.stderr.splitlines() if l.startswith("wait ")]
    return waits[2] - waits[1]


def extract_all(quendle, archive):
    """Open, grey + (every *.* member), F4, in a fresh directory: the whole
    run, and the time from F4 to the last file written (the key waits
    after grey + and after F4, measured inside the program)."""
    d = tempfile.mkdtemp(prefix="quendle-bench-")
    try:
        t0 = time.monotonic()
        p = subprocess.run([quendle, "--times", "--keys", "KPPLUS F4", archive], cwd=d,
                           capture_output=True, text=True, check=True)
        whole = time.monotonic() - t0
    finally:
        shutil.rmtree(d)
    waits = [float(l.split()[2]) for l in p.stderr.splitlines() if l.startswith("wait ")]
    return whole, (waits[2] - waits[1]) / 1e3


def in_fresh_dir(argv):
    d = tempfile.mkdtemp(prefix="quendle-bench-")
    old = os.getcwd()
    os.chdir(d)
    try:
        return run(argv)
    finally:
        os.chdir(old)
        shutil.rmtree(d)


def extraction(quendle, rounds, cache):
    """Every *.* member extracted, against tar -x of them with the same
    decoder in a pipe, and the whole run against tar -t + tar -x."""
    plain = os.path.join(cache, "mixed.tar")
    cases = [  # label, archive, tar's decoder option
        (".tar.zst", plain + ".zst", ["--zstd"]),
        (".tar.xz (several blocks)", plain + ".xz", ["-I", "xz -T0"]),
        (".tar.gz", plain + ".gz", ["-I", "igzip" if shutil.which("igzip") else "gzip"]),
        (".tar.bz2", plain + ".bz2", ["-I", "lbzip2"]),
    ]
    cases = [c for c in cases if os.path.exists(c[1])]
    times = {}
    for _ in range(rounds):
        for label, archive, dec in cases:
            whole, f4 = extract_all(quendle, archive)
            times.setdefault(("q whole", archive), []).append(whole)
            times.setdefault(("q f4", archive), []).append(f4)
            for key, argv, fresh in (("t x", ["tar", "-x", "--wildcards"] + dec + ["-f", archive, "*.*"], True),
                                     ("t t", ["tar", "-t"] + dec + ["-f", archive], False)):
                e, code = in_fresh_dir(argv) if fresh else run(argv)
                if code != 0:
                    sys.exit("%s exited with %d" % (" ".join(argv), code))
                times.setdefault((key, archive), []).append(e)
    med = {k: statistics.median(v) for k, v in times.items()}
    for label, archive, dec in cases:
        f4, tx, tt, whole = (med[(k, archive)] for k in ("q f4", "t x", "t t", "q whole"))
        print("extract *.* %-24s F4 to the last file %8.2f s   tar -x %-16s %8.2f s   ratio %.3f (goal <= 1.2) %s"
              % (label, f4, " ".join(dec), tx, f4 / tx, "ok" if f4 / tx <= 1.2 else "NOT MET"))
        print("whole run   %-24s open, +, F4        %8.2f s   tar -t + tar -x         %8.2f s   ratio %.3f (goal <= 1.2) %s"
              % (label, whole, tt + tx, whole / (tt + tx), "ok" if whole / (tt + tx) <= 1.2 else "NOT MET"))


def main():
    quendle, rounds, cache = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    if os.environ.get("QUENDLE_BENCH_ONLY") == "extract":
        return extraction(quendle, rounds, cache)
    plain = os.path.join(cache, "mixed.tar")
    gz, zst, xz = (plain + s for s in (".gz", ".zst", ".xz"))
    last = last_member(plain)
    listings = [  # label, archive, their command, goal
        (".tar.gz", gz, ["tar", "-tzf", gz], 0.3),
        (".tar.gz", gz, ["tar", "-I", "igzip", "-tf", gz], 0.8) if shutil.which("igzip") else None,
        (".tar.zst", zst, ["tar", "-I", "zstd", "-tf", zst], 0.9),
        (".tar.xz (several blocks)", xz, ["tar", "-tJf", xz], 0.3),
    ]
    listings = [l for l in listings if l]
    extracts = [  # label, archive, their command
        (".tar.gz", gz, ["tar", "-xzf", gz, last]),
        (".tar.zst", zst, ["tar", "-I", "zstd", "-xf", zst, last]),
        (".tar.xz (several blocks)", xz, ["tar", "-xJf", xz, last]),
    ]
    times = {}

    def timed(key, argv, fresh=False):
        e, code = in_fresh_dir(argv) if fresh else run(argv)
        if code != 0:
            sys.exit("%s exited with %d" % (" ".join(argv), code))
        times.setdefault(key, []).append(e)

    for a in (gz, zst, xz):  # warm the page cache
        run(["cat", a])
    for _ in range(rounds):
        for label, archive, theirs, _ in listings:
            timed(("q list", archive), [quendle, "--keys", "ESC", archive])
            timed(("t list", tuple(theirs)), theirs)
        for label, archive, theirs in extracts:
            times.setdefault(("q last", archive), []).append(extraction_ms(quendle, archive) / 1e3)
            timed(("t last", archive), theirs, fresh=True)
    med = {k: statistics.median(v) for k, v in times.items()}
    for label, archive, theirs, goal in listings:
        q, t = med[("q list", archive)], med[("t list", tuple(theirs))]
        r = q / t
        print("list %-26s quendle %9.1f ms   %-22s %9.1f ms   ratio %.3f (goal <= %.1f) %s"
              % (label, q * 1e3, " ".join(theirs[:-1]), t * 1e3, r, goal, "ok" if r <= goal else "NOT MET"))
    for label, archive, theirs in extracts:
        extra = med[("q last", archive)]
        t = med[("t last", archive)]
        goal = " (goal <= 200 ms) " + ("ok" if extra <= 0.2 else "NOT MET") if archive == gz else ""
        print("last member %-19s quendle +%7.1f ms after the list   tar -x of it %9.1f ms%s"
              % (label, extra * 1e3, t * 1e3, goal))
    base = max(peak_rss([quendle, "--keys", "ESC", plain]) for _ in range(2))
    for label, archive in ((".tar.gz", gz), (".tar.zst", zst), (".tar.xz (several blocks)", xz)):
        rss = max(peak_rss([quendle, "--keys", "ESC", archive]) for _ in range(2))
        d = (rss - base) / 1024
        print("peak RSS %-22s %d KiB, plain tar %d KiB, difference %.1f MiB (goal <= 24) %s"
              % (label, rss, base, d, "ok" if d <= 24 else "NOT MET"))
    extraction(quendle, rounds, cache)


if __name__ == "__main__":
    main()
