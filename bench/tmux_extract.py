#!/usr/bin/env python3
"""The cost of the terminal during an extraction, by hand (not a test).

tmux_extract.py BUILD_DIR ARCHIVE [ROUNDS]

Extracts every member of ARCHIVE (grey + then F4) ROUNDS times (default 5)
with quendle-headless and with quendle in tmux at 80 x 25, interleaved, each
into a fresh directory, and prints the median times and their ratio.
Goal: the terminal run within 1.05 x of the headless one. The terminal run is
timed from the moment the keys are sent until the program has ended
(F10 quits, so no escape delay is counted).
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

build, archive = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
headless, quendle = os.path.join(build, "quendle-headless"), os.path.join(build, "quendle")
server = "quendle-bench-%d" % os.getpid()


def tmux(*args):
    return subprocess.run(["tmux", "-L", server] + list(args), capture_output=True, text=True).stdout


def wait(pred, timeout=60):
    end = time.time() + timeout
    while time.time() < end:
        if pred():
            return True
        time.sleep(0.002)
    return False


def headless_run(work):
    t0 = time.perf_counter()
    subprocess.run([headless, "--keys", "KPPLUS F4", archive], cwd=work, stdout=subprocess.DEVNULL, check=True)
    return time.perf_counter() - t0


def terminal_run(work):
    done = os.path.join(work, "done")
    tmux("send-keys", "-t", "b", "-l", "cd '%s' && '%s' '%s'; : > done" % (work, quendle, archive))
    tmux("send-keys", "-t", "b", "Enter")
    if not wait(lambda: "10Quit" in tmux("capture-pane", "-p", "-t", "b")):
        sys.exit("the program did not show its screen")
    t0 = time.perf_counter()
    tmux("send-keys", "-t", "b", "KP+", "F4", "F10")
    if not wait(lambda: os.path.exists(done), 600):
        sys.exit("the program did not end")
    return time.perf_counter() - t0


tmux("-f", "/dev/null", "new-session", "-d", "-s", "b", "-x", "80", "-y", "25",
     "env -i PATH=/usr/bin:/bin TERM=xterm-256color LC_ALL=C.UTF-8 PS1='$ ' sh")
root = tempfile.mkdtemp(prefix="quendle-bench-tmux-", dir=os.path.dirname(archive))
try:
    h, t = [], []
    for r in range(rounds):
        for kind, times, fn in (("headless", h, headless_run), ("terminal", t, terminal_run)):
            work = os.path.join(root, "%s%d" % (kind, r))
            os.mkdir(work)
            times.append(fn(work))
            shutil.rmtree(work)
    mh, mt = statistics.median(h), statistics.median(t)
    print("tmux extract     headless %7.1f ms  terminal %7.1f ms  ratio %.3f (goal <= 1.05) %s"
          % (mh * 1000, mt * 1000, mt / mh, "ok" if mt / mh <= 1.05 else "MISSED"))
finally:
    tmux("kill-server")
    shutil.rmtree(root, ignore_errors=True)
