#!/usr/bin/env bash
# Builds the fuzzers with clang and runs each for a bounded time on a copy of its seed corpus.
# Usage: bash fuzz/run.sh [seconds per fuzzer]   (default 10; after scripts/setup.sh)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-10}
build="${VEXAL_FUZZ_BUILD_DIR:-$root/build-fuzz}"
CXX=clang++ cmake -S "$root" -B "$build" -DVEXAL_FUZZ=ON -DBUILD_TESTING=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
for fuzzer in "$build"/fuzz/*_fuzz; do
  name=$(basename "$fuzzer")
  corpus="$work/$name"
  mkdir -p "$corpus"
  [ -d "$root/fuzz/corpus/$name" ] && cp "$root/fuzz/corpus/$name"/* "$corpus"/ 2>/dev/null || true
  log="$work/$name.log"
  if "$fuzzer" -max_total_time="$seconds" -print_final_stats=1 -max_len=4096 -close_fd_mask=3 \
       -artifact_prefix="$work/$name-" "$corpus" >"$log" 2>&1; then
    execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*' || true)
    echo "$name: ${execs:-?} executions, coverage ${cov:-?} edges, no findings"
  else
    echo "$name: FINDING"; tail -40 "$log"; status=1
    mkdir -p "$root/fuzz/findings" && cp "$work/$name-"* "$root/fuzz/findings/" 2>/dev/null || true
  fi
done
exit $status
