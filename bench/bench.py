#!/usr/bin/env python3
"""Runs each workload with Vexal and with node in turn (A B A B ...) after warm-up runs, and
prints the median wall time, the Vexal/node ratio of medians, and the peak memory of start-up.

Usage: bench.py VEXAL NODE WORKDIR RUNS
"""
import os
import statistics
import sys
import time

vexal, node, work, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
env = dict(os.environ)
env.pop("NODE_EXTRA_CA_CERTS", None)  # read at node's start-up; it inflates its figures
devnull = os.open(os.devnull, os.O_WRONLY)
sink = os.path.join(os.path.dirname(work), "stdout.txt")


def run_once(argv, to_file):
    """Runs argv in the work folder; returns (wall seconds, peak RSS in KiB)."""
    out = os.open(sink, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644) if to_file else devnull
    start = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, env, file_actions=[
        (os.POSIX_SPAWN_DUP2, out, 1), (os.POSIX_SPAWN_DUP2, devnull, 2),
        (os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0)])
    _, status, usage = os.wait4(pid, 0)
    wall = time.perf_counter() - start
    if out != devnull:
        os.close(out)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"bench: {' '.join(argv)} failed with {status}")
    return wall, usage.ru_maxrss


def compare(a, b, to_file=False, warmup=3):
    for _ in range(warmup):
        run_once(a, to_file)
        run_once(b, to_file)
    ta, tb, ma, mb = [], [], [], []
    for i in range(runs):
        # Alternate which goes first, so neither always runs on a warmer machine.
        first, second = (a, b) if i % 2 == 0 else (b, a)
        r1, r2 = run_once(first, to_file), run_once(second, to_file)
        (wa, xa), (wb, xb) = (r1, r2) if i % 2 == 0 else (r2, r1)
        ta.append(wa); tb.append(wb); ma.append(xa); mb.append(xb)
    return (statistics.median(ta), statistics.median(tb),
            statistics.median(ma), statistics.median(mb))


os.chdir(work)
rows = [
    ("start-up, empty scenario", [vexal, "empty.js"], [node, "empty.js"], False, 0.85),
    ("start-up, usage text", [vexal], [node, "empty.js"], False, None),
    ("_Log, 100,000 lines, log file on", [vexal, "log.vexal.js"], [node, "log.node.js"], True, 0.70),
    ("1,000 includes", [vexal, "include.vexal.js"], [node, "include.node.js"], False, 0.80),
    ("500 KB scenario, 1,600 functions", [vexal, "big.js"], [node, "big.js"], False, 1.00),
]
print(f"{'workload':36} {'vexal ms':>9} {'node ms':>9} {'ratio':>7} {'goal':>6}")
startup_memory = None
for label, a, b, to_file, goal in rows:
    va, vb, ma, mb = compare(a, b, to_file)
    if startup_memory is None:
        startup_memory = (ma, mb)
    goal_text = f"{goal:.2f}" if goal else "-"
    print(f"{label:36} {va * 1000:9.1f} {vb * 1000:9.1f} {va / vb:7.2f} {goal_text:>6}", flush=True)
ma, mb = startup_memory
print(f"{'peak memory, start-up (MiB)':36} {ma / 1024:9.1f} {mb / 1024:9.1f} {ma / mb:7.2f} {0.80:6.2f}")
print(f"\nmedians of {runs} runs each, after 3 warm-up runs, Vexal and node in turn")
