#!/usr/bin/env python3
"""Timing and peak RSS for bench/catalogue.sh.

catalogue_measure.py QUENDLE_HEADLESS ROUNDS CACHE_DIR

Each run is one child process; its wall time comes from a monotonic clock,
its peak RSS from GNU time (or wait4's resource usage without it).
"""
import os
import subprocess
import statistics
import sys
import tempfile
import time


def run(argv):
    """Wall time of one run in seconds, and its exit code."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    t0 = time.perf_counter()
    pid = os.posix_spawnp(argv[0], argv, os.environ,
                          file_actions=[(os.POSIX_SPAWN_DUP2, devnull, 1),
                                        (os.POSIX_SPAWN_DUP2, devnull, 2)])
    _, status = os.waitpid(pid, 0)
    elapsed = time.perf_counter() - t0
    os.close(devnull)
    return elapsed, os.waitstatus_to_exitcode(status)


def peak_rss(argv):
    """Peak RSS of one run in KiB. A child forked from this process would
    count this process's own pages, so GNU time measures it when present."""
    if os.path.exists("/usr/bin/time"):
        with tempfile.NamedTemporaryFile("r") as out:
            with open(os.devnull, "w") as devnull:
                subprocess.run(["/usr/bin/time", "-f", "%M", "-o", out.name] + argv,
                               stdout=devnull, stderr=devnull, check=False)
            return int(out.read().split()[-1])
    pid = os.fork()
    if pid == 0:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
        os.execvp(argv[0], argv)
    _, _, usage = os.wait4(pid, 0)
    print("(no /usr/bin/time: RSS includes the measuring process)", file=sys.stderr)
    return usage.ru_maxrss


def compare(label, quendle, archive, rounds, goal):
    q_times, t_times = [], []
    ours = [quendle, "--keys", "ESC", archive]
    theirs = ["tar", "-tf", archive]
    run(ours)  # warm the page cache
    run(theirs)
    for _ in range(rounds):
        e, code = run(ours)
        if code != 0:
            sys.exit("%s: quendle-headless exited with %d" % (archive, code))
        q_times.append(e)
        e, code = run(theirs)
        if code != 0:
            sys.exit("%s: tar -tf exited with %d" % (archive, code))
        t_times.append(e)
    q, t = statistics.median(q_times), statistics.median(t_times)
    ratio = q / t
    print("%-16s quendle %8.2f ms   tar -tf %8.2f ms   ratio %.3f (goal <= %.1f) %s"
          % (label, q * 1e3, t * 1e3, ratio, goal, "ok" if ratio <= goal else "NOT MET"))


def main():
    quendle, rounds, cache = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    small = os.path.join(cache, "small30000.tar")
    large = os.path.join(cache, "large2000.tar")
    one = os.path.join(cache, "one.tar")
    compare("30000 members", quendle, small, rounds, 0.6)
    compare("2000 x 512 KiB", quendle, large, rounds, 0.8)
    rss_small = max(peak_rss([quendle, "--keys", "ESC", small]) for _ in range(3))
    rss_one = max(peak_rss([quendle, "--keys", "ESC", one]) for _ in range(3))
    extra = (rss_small - rss_one) / 1024
    print("peak RSS         30000 members %d KiB, 1 member %d KiB, difference %.2f MiB (goal <= 8) %s"
          % (rss_small, rss_one, extra, "ok" if extra <= 8 else "NOT MET"))


if __name__ == "__main__":
    main()
