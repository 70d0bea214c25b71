#!/usr/bin/env python3
"""Timing for bench/extract.sh.

extract_measure.py QUENDLE_HEADLESS ROUNDS CACHE_DIR CASES

Each run is one child process in a fresh, empty directory; its wall time
comes from a monotonic clock. Between runs the output of the last run is
removed and the dirty pages are written back (sync), outside the timing.
"""
import os
import shutil
import statistics
import subprocess
import sys
import time


def run(argv, cwd):
    """Wall time of one run in seconds; exits on failure."""
    with open(os.devnull, "wb") as devnull:
        t0 = time.perf_counter()
        code = subprocess.call(argv, cwd=cwd, stdout=devnull, stderr=devnull)
        elapsed = time.perf_counter() - t0
    if code != 0:
        sys.exit("%s exited with %d" % (argv[0], code))
    return elapsed


def fresh(path):
    if os.path.exists(path):
        shutil.rmtree(path)
    os.sync()
    os.mkdir(path)
    return path


def check(out, src):
    """The extraction holds as many files and bytes as the source tree."""
    def totals(root):
        n = size = 0
        for d, _, fs in os.walk(root):
            for f in fs:
                n += 1
                size += os.path.getsize(os.path.join(d, f))
        return n, size
    got, want = totals(out), totals(src)
    if got != want:
        sys.exit("%s: %d files, %d bytes; expected %d files, %d bytes" % ((out,) + got + want))


def compare(label, quendle, cache, name, rounds, goal):
    archive = os.path.join(cache, name + ".tar")
    src = os.path.join(cache, name + ".src")
    out = os.path.join(cache, "out")
    commands = {
        "quendle": [quendle, "--keys", "KPPLUS F4", archive],
        "tar -xf": ["tar", "-xf", archive],
        "cp -r": ["cp", "-r", src + "/.", "."],
    }
    times = {k: [] for k in commands}
    # One warm-up round that also checks what each command wrote.
    for argv in commands.values():
        run(argv, fresh(out))
        check(out, src)
    for _ in range(rounds):
        for k, argv in commands.items():
            times[k].append(run(argv, fresh(out)))
    shutil.rmtree(out)
    med = {k: statistics.median(v) for k, v in times.items()}
    ratio_tar = med["quendle"] / med["tar -xf"]
    ratio_cp = med["quendle"] / med["cp -r"]
    print("%-15s quendle %8.1f ms  tar -xf %8.1f ms  cp -r %8.1f ms  "
          "ratio to tar %.3f (goal <= %.1f) %s  ratio to cp %.3f"
          % (label, med["quendle"] * 1e3, med["tar -xf"] * 1e3, med["cp -r"] * 1e3,
             ratio_tar, goal, "ok" if ratio_tar <= goal else "NOT MET", ratio_cp))
    sys.stdout.flush()


def main():
    quendle, rounds, cache, cases = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    if "a" in cases:
        compare("1 x 1 GiB", quendle, cache, "huge", rounds, 0.5)
    if "b" in cases:
        compare("2000 x 512 KiB", quendle, cache, "many", rounds, 0.6)
    if "c" in cases:
        compare("30000 small", quendle, cache, "small", rounds, 1.0)
    if "d" in cases:
        compare("30000 small in one directory", quendle, cache, "flat", rounds, 1.0)


if __name__ == "__main__":
    main()
