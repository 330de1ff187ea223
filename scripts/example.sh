#!/usr/bin/env bash
# Sets everything up, builds, and runs the example scenario.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build"
# Only the program: it brings the example plug-in along (examples/plugins); the tests are
# scripts/test.sh's business.
cmake --build "$root/build" -j"$(nproc)" --target vexal
cd "$root/examples"
printf 'y\n' | "$root/build/vexal" --eval 'var greeting = "Hello from --eval";' hello.js
