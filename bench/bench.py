#!/usr/bin/env python3
"""Runs each workload's programs in turn (A B C A B C ..., the first one rotating) after warm-up
runs, and prints the median wall time of each, the ratios the goals are set on (the median of
each round's ratio), and the peak memory of start-up.

Usage: bench.py VEXAL NODE FLOOR TWO_WRITES WORKDIR RUNS [BEFORE]

BEFORE, another vexal binary (a build of an earlier commit), puts its runs beside vexal's in the
rows named in WITH_BEFORE, in the same rotation, with a cache folder of its own, and adds the
ratio of vexal to it.
"""
import os
import shutil
import statistics
import sys
import time

vexal, node, floor, two_writes, work = sys.argv[1:6]
runs = int(sys.argv[6])
before = sys.argv[7] if len(sys.argv) > 7 else None
base_env = dict(os.environ)
base_env.pop("NODE_EXTRA_CA_CERTS", None)  # read at node's start-up; it inflates its figures
devnull = os.open(os.devnull, os.O_WRONLY)
tmp = os.path.dirname(work)
sink = os.path.join(tmp, "stdout.txt")
warm_cache = os.path.join(tmp, "cache-warm")  # kept between runs: the warm cache
cold_cache = os.path.join(tmp, "cache-cold")  # removed before each run: the first run


def remove_cold_cache(folder=cold_cache):
    shutil.rmtree(folder, ignore_errors=True)


class Program:
    def __init__(self, name, argv, cache=None, prepare=None, to_file=False):
        self.name, self.argv, self.prepare, self.to_file = name, argv, prepare, to_file
        self.env = dict(base_env)
        if cache is not None:
            self.env["VEXAL_CODE_CACHE_DIR"] = cache

    def run_once(self):
        """Runs it in the work folder; returns (wall seconds, peak RSS in KiB)."""
        if self.prepare:
            self.prepare()
        out = os.open(sink, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644) if self.to_file else devnull
        start = time.perf_counter()
        pid = os.posix_spawn(self.argv[0], self.argv, self.env, file_actions=[
            (os.POSIX_SPAWN_DUP2, out, 1), (os.POSIX_SPAWN_DUP2, devnull, 2),
            (os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0)])
        _, status, usage = os.wait4(pid, 0)
        wall = time.perf_counter() - start
        if out != devnull:
            os.close(out)
        if os.waitstatus_to_exitcode(status) != 0:
            sys.exit(f"bench: {' '.join(self.argv)} failed with {status}")
        return wall, usage.ru_maxrss


def measure(programs, warmup=3):
    for _ in range(warmup):
        for p in programs:
            p.run_once()
    walls = {p.name: [] for p in programs}
    peaks = {p.name: [] for p in programs}
    for i in range(runs):
        # Rotate which goes first, so none always runs on a warmer machine.
        order = programs[i % len(programs):] + programs[:i % len(programs)]
        for p in order:
            wall, peak = p.run_once()
            walls[p.name].append(wall)
            peaks[p.name].append(peak)
    return ({k: statistics.median(v) for k, v in walls.items()},
            {k: statistics.median(v) for k, v in peaks.items()}, walls)


def paired_ratio(rounds, a, b):
    """The median of each round's ratio: the programs of a round run one right after the other,
    so a drift of the machine's speed between rounds moves both alike."""
    return statistics.median(x / y for x, y in zip(rounds[a], rounds[b]))


def vexal_program(name, script, mode, to_file=False, binary=None, suffix=""):
    binary = binary or vexal
    warm, cold = warm_cache + suffix, cold_cache + suffix
    if mode == "warm":
        return Program(name, [binary, script], cache=warm, to_file=to_file)
    if mode == "cold":
        return Program(name, [binary, script], cache=cold, prepare=lambda: remove_cold_cache(cold),
                       to_file=to_file)
    if mode == "second":  # the run after the first, which makes the files' code
        first = Program("first", [binary, script], cache=cold, prepare=lambda: remove_cold_cache(cold))
        return Program(name, [binary, script], cache=cold, prepare=first.run_once, to_file=to_file)
    return Program(name, [binary, "--no-code-cache", script], cache="off", to_file=to_file)


# The rows that run the earlier build too, when one is given: its programs are vexal's, named
# "before <name>", each with a ratio of vexal's program to it.
WITH_BEFORE = {"1,000 includes, warm cache", "360 KB uncached vs node", "900 KB uncached vs node"}


def add_before(label, programs, ratios):
    if before is None or label not in WITH_BEFORE:
        return programs, ratios
    added, more = [], []
    for p in programs:
        if p.argv[0] != vexal:
            continue
        script = p.argv[-1]
        mode = ("off" if "--no-code-cache" in p.argv else
                "warm" if p.env.get("VEXAL_CODE_CACHE_DIR") == warm_cache else "cold")
        added.append(vexal_program("before " + p.name, script, mode, binary=before, suffix="-before"))
        more.append((p.name, "before " + p.name, None))
    return programs + added, ratios + more


# A first writing run in a folder of 2,000 other cache files against one in an empty folder:
# before each run the scenario's own cache file goes, the others and the folder's stamp stay.
STAMP = "d0656513519f806a5e097b89942647700dd42527bcbe9141f42194987f555bd7"
fillers = {}
for folder_name, count in (("cache-2000", 2000), ("cache-empty", 0)):
    folder = os.path.join(tmp, folder_name)
    os.makedirs(folder, mode=0o700, exist_ok=True)
    names = set()
    for i in range(count):
        name = f"{i:064x}"
        with open(os.path.join(folder, name), "wb") as f:
            f.write(b"VXLCODE2" + b"\0" * 1016)
        names.add(name)
    fillers[folder] = names | {"CACHEDIR.TAG", STAMP}


def first_write_in(folder):
    def prepare():
        for name in os.listdir(folder):
            if name not in fillers[folder]:
                os.remove(os.path.join(folder, name))
    return prepare


os.chdir(work)
# (workload, programs, ratios): each ratio is (numerator, denominator, goal or None).
rows = [
    ("start-up, empty scenario",
     [vexal_program("vexal", "empty.js", "warm"), Program("floor", [floor]),
      Program("node", [node, "empty.js"])],
     [("vexal", "floor", 1.03), ("vexal", "node", None)]),
    ("_Log, 100,000 lines, log file on",
     [vexal_program("vexal", "log.vexal.js", "warm", to_file=True),
      Program("two-writes floor", [two_writes], to_file=True),
      Program("node", [node, "log.node.js"], to_file=True)],
     [("vexal", "node", 0.70), ("vexal", "two-writes floor", 1.80)]),
    ("1,000 includes, warm cache",
     [vexal_program("vexal", "include.vexal.js", "warm"), Program("node", [node, "include.node.js"])],
     [("vexal", "node", 0.65)]),
    ("1,000 includes, cold (first run)",
     [vexal_program("vexal", "include.vexal.js", "cold"),
      vexal_program("uncached", "include.vexal.js", "off"), Program("node", [node, "include.node.js"])],
     [("vexal", "uncached", 1.05), ("uncached", "node", None)]),
    ("1,000 includes, second run",
     [vexal_program("vexal", "include.vexal.js", "second"),
      vexal_program("uncached", "include.vexal.js", "off")],
     [("vexal", "uncached", None)]),
    ("507 KB scenario, warm cache",
     [vexal_program("vexal", "big.js", "warm"), Program("node", [node, "big.js"])],
     [("vexal", "node", 0.70)]),
    ("507 KB scenario, cold (first run)",
     [vexal_program("vexal", "big.js", "cold"), vexal_program("uncached", "big.js", "off"),
      Program("node", [node, "big.js"])],
     [("vexal", "uncached", 1.05), ("uncached", "node", None)]),
    # A CI job usually starts with an empty cache: the first run, and a run without the cache.
    ("360 KB uncached vs node",
     [vexal_program("vexal", "big360.js", "cold"), vexal_program("uncached", "big360.js", "off"),
      Program("node", [node, "big360.js"])],
     [("vexal", "node", 1.00), ("uncached", "node", 1.00)]),
    ("900 KB uncached vs node",
     [vexal_program("vexal", "big900.js", "cold"), vexal_program("uncached", "big900.js", "off"),
      Program("node", [node, "big900.js"])],
     [("vexal", "node", 1.00), ("uncached", "node", 1.00)]),
    ("507 KB scenario, second run",
     [vexal_program("vexal", "big.js", "second"), vexal_program("uncached", "big.js", "off")],
     [("vexal", "uncached", None)]),
    ("first writing run, 2,000 entries",
     [Program("2,000 entries", [vexal, "empty.js"], cache=os.path.join(tmp, "cache-2000"),
              prepare=first_write_in(os.path.join(tmp, "cache-2000"))),
      Program("empty folder", [vexal, "empty.js"], cache=os.path.join(tmp, "cache-empty"),
              prepare=first_write_in(os.path.join(tmp, "cache-empty")))],
     [("2,000 entries", "empty folder", 1.02)]),
]

print(f"{'workload':36} {'program':17} {'ms':>8}   {'ratio':30} {'value':>6} {'goal':>6}")
startup_memory = None
for label, programs, ratios in rows:
    programs, ratios = add_before(label, programs, ratios)
    walls, peaks, rounds = measure(programs)
    if startup_memory is None:
        startup_memory = peaks
    lines = [f"{p.name:17} {walls[p.name] * 1000:8.1f}" for p in programs]
    ratio_lines = []
    for a, b, goal in ratios:
        goal_text = f"{goal:.2f}" if goal else "-"
        ratio_lines.append(f"{a + ' / ' + b:30} {paired_ratio(rounds, a, b):6.2f} {goal_text:>6}")
    for i in range(max(len(lines), len(ratio_lines))):
        first = label if i == 0 else ""
        left = lines[i] if i < len(lines) else " " * 26
        right = ratio_lines[i] if i < len(ratio_lines) else ""
        print(f"{first:36} {left}   {right}", flush=True)
m = startup_memory
print(f"{'peak memory, start-up (MiB)':36} vexal {m['vexal'] / 1024:.1f}, floor {m['floor'] / 1024:.1f}, "
      f"node {m['node'] / 1024:.1f}")
print(f"\nmedians of {runs} runs each, after 3 warm-up runs of each, the programs of a row in turn;"
      f" each ratio is the median of the rounds' ratios")
