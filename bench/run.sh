#!/usr/bin/env bash
# Builds a release binary and the floors (bench/floor.cc, bench/two_writes.c), then measures
# Vexal, node and the floors side by side, in turn, after warm-up runs, and prints the medians
# and the ratios the goals are set on, then the micro-benchmarks. The code cache lives in the
# run's temporary folder: warm rows keep it, cold rows remove it before each run.
# Usage: bash bench/run.sh [runs]   (after scripts/setup.sh)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
runs=${1:-20}
build="$root/build-release"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DVEXAL_BENCHMARKS=ON >/dev/null
cmake --build "$build" -j8 --target vexal vexal_micro_bench vexal_floor two_writes_floor >/dev/null
vexal="$build/vexal"
node=$(command -v node) || { echo "bench: node is needed for the comparison" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
work="$tmp/work"   # Vexal's log goes to $tmp/vexal.log, as in a real run
mkdir -p "$work"
python3 "$root/bench/make_workloads.py" "$work" >/dev/null
cd "$work"

python3 "$root/bench/bench.py" "$vexal" "$node" "$build/bench/vexal_floor" \
  "$build/bench/two_writes_floor" "$work" "$runs"

echo
echo "Micro-benchmarks (bytes per second):"
"$build/bench/vexal_micro_bench" --benchmark_counters_tabular=true 2>/dev/null
