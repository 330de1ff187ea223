#!/usr/bin/env bash
# Builds a release binary, then measures Vexal and node side by side, in turn, after warm-up
# runs, and prints the medians and the Vexal/node ratios, then the micro-benchmarks.
# Usage: bash bench/run.sh [runs]   (after scripts/setup.sh)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
runs=${1:-20}
build="$root/build-release"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DVEXAL_BENCHMARKS=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target vexal vexal_micro_bench >/dev/null
vexal="$build/vexal"
node=$(command -v node) || { echo "bench: node is needed for the comparison" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
work="$tmp/work"   # Vexal's log goes to $tmp/vexal.log, as in a real run
mkdir -p "$work"
python3 "$root/bench/make_workloads.py" "$work" >/dev/null
cd "$work"

python3 "$root/bench/bench.py" "$vexal" "$node" "$work" "$runs"

echo
echo "Micro-benchmarks (bytes per second):"
"$build/bench/vexal_micro_bench" --benchmark_counters_tabular=true 2>/dev/null
