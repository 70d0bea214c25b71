#!/usr/bin/env python3
"""Timing and peak RSS for bench/gzip_parallel.sh.

gzip_parallel_measure.py QUENDLE_HEADLESS ROUNDS CACHE_DIR
"""
import os
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from catalogue_measure import peak_rss, run  # noqa: E402

FORMS = ["gzip-1", "gzip-6", "gzip-9", "pigz", "pigz-independent", "igzip-1"]
PINNINGS = [("all CPUs", [], 0.25), ("taskset -c 0,1", ["taskset", "-c", "0,1"], 0.8)]


def main():
    quendle, rounds, cache = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    print("load averages before: %.2f %.2f %.2f" % os.getloadavg())
    for form in FORMS:
        archive = os.path.join(cache, "mixed.tar.%s.gz" % form)
        run(["cat", archive])  # warm the page cache
        for label, pin, goal in PINNINGS:
            ours = pin + [quendle, "--keys", "ESC", archive]
            theirs = pin + ["tar", "-I", "igzip", "-tf", archive]
            q, t = [], []
            for _ in range(rounds):
                for times, argv in ((q, ours), (t, theirs)):
                    e, code = run(argv)
                    if code != 0:
                        sys.exit("%s exited with %d" % (" ".join(argv), code))
                    times.append(e)
            mq, mt = statistics.median(q), statistics.median(t)
            rss = peak_rss(ours)
            r = mq / mt
            print("%-17s %-15s quendle %7.0f ms  tar -I igzip -tf %7.0f ms  ratio %.3f (goal <= %.2f) %-7s peak RSS %d KiB"
                  % (form, label, mq * 1e3, mt * 1e3, r, goal, "ok" if r <= goal else "NOT MET", rss))
    print("load averages after: %.2f %.2f %.2f" % os.getloadavg())


if __name__ == "__main__":
    main()
