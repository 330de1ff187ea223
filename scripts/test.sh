#!/usr/bin/env bash
# Sets everything up, builds, and runs the whole test suite.
#   VEXAL_BUILD_DIR   build folder (default: build)
#   VEXAL_CMAKE_ARGS  further configure arguments, e.g. -DVEXAL_SANITIZE=address
#   VEXAL_CTEST_ARGS  further ctest arguments, e.g. -R DebugAgent
#   VEXAL_TARGETS     build only these targets (default: all)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/setup.sh"
build="${VEXAL_BUILD_DIR:-$root/build}"
jobs=$(nproc)
# shellcheck disable=SC2086  # the argument lists are meant to split
cmake -S "$root" -B "$build" ${VEXAL_CMAKE_ARGS:-}
targets=()
for t in ${VEXAL_TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$build" -j"$jobs" "${targets[@]}"
# shellcheck disable=SC2086
ctest --test-dir "$build" --output-on-failure -j"$jobs" ${VEXAL_CTEST_ARGS:-}
