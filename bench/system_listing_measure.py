#!/usr/bin/env python3
"""Timing and peak RSS for bench/system_listing.sh.

system_listing_measure.py QUENDLE_HEADLESS ROUNDS CACHE_DIR [CPUS]
"""
import os
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from catalogue_measure import peak_rss, run  # noqa: E402


def main():
    quendle, rounds, cache = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    cpus = sys.argv[4] if len(sys.argv) > 4 else ""
    n = len(cpus.split(",")) if cpus else len(os.sched_getaffinity(0))
    pin = ["taskset", "-c", cpus] if cpus else []
    xz_t = "xz -T2" if n == 2 else "xz -T0"
    cases = [
        ("plain", "sys.tar", [["tar", "-tf"]]),
        ("xz 48 blocks", "sys.tar.xz", [["tar", "-I", xz_t, "-tf"], ["tar", "-tJf"]]),
        ("gzip by bgzip", "sys.tar.gz", [["tar", "-I", f"bgzip -d -@ {n}", "-tf"], ["tar", "-tzf"]]),
    ]
    print(f"{n} CPUs{' (taskset -c ' + cpus + ')' if cpus else ''}, medians of {rounds}")
    for label, name, peers in cases:
        archive = os.path.join(cache, name)
        cmds = [[quendle, "--keys", "ESC", archive]] + [p + [archive] for p in peers]
        times = [[] for _ in cmds]
        for _ in range(rounds):
            for i, c in enumerate(cmds):
                times[i].append(run(pin + c)[0])
        q = statistics.median(times[0])
        print(f"{label}: quendle {q * 1000:.0f} ms, peak RSS {peak_rss(pin + cmds[0])} KiB")
        for c, t in zip(cmds[1:], times[1:]):
            m = statistics.median(t)
            print(f"  {' '.join(c[:-1])}: {m * 1000:.0f} ms ({q / m:.2f} x), peak RSS {peak_rss(pin + c)} KiB")


if __name__ == "__main__":
    main()
