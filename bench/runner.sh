#!/usr/bin/env bash
# The suite runner's own cost, side by side in one hyperfine run: 1,000 small scenarios at -j
# = the processors, through vexal-test (its runs forked from its fork server, and with
# --no-fork-server each run started afresh), through GNU parallel running the same vexal command
# lines (and xargs -P, the same again), and node --test on 1,000 equivalent files that print
# with console.log. Then the runner's peak memory for 1,000 and for 4,000 scenarios, which
# should be about the same.
# Usage: bash bench/runner.sh [runs]   (after scripts/setup.sh; GNU parallel from `parallel`)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
runs=${1:-5}
jobs=$(nproc)
# VEXAL_BENCH_BUILD names a build folder that has vexal and vexal-test already (a quick look).
build=${VEXAL_BENCH_BUILD:-$root/build-release}
if [ -z "${VEXAL_BENCH_BUILD:-}" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$build" -j8 --target vexal vexal-test >/dev/null
fi
command -v hyperfine >/dev/null || { echo "bench: hyperfine is needed" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
work="$tmp/work"
mkdir -p "$work/suite" "$work/node" "$work/big" "$tmp/art"
# The same small work in both: a loop, a string, ten lines of output.
scenario='var s = 0;
for (var i = 0; i < 1000; i++) s += i;
for (var k = 0; k < 10; k++) _Log("line " + k + " " + s);'
for i in $(seq -w 1 4000); do
  [ "$i" -le 1000 ] && echo "$scenario" >"$work/suite/s$i.test.js" &&
    echo "${scenario//_Log/console.log}" >"$work/node/s$i.test.mjs"
  echo "$scenario" >"$work/big/s$i.test.js"
done
cd "$work"
export VEXAL_CODE_CACHE_DIR="$tmp/code-cache"   # warm after hyperfine's warm-up run

commands=(
  -n "vexal-test" "$build/vexal-test -j $jobs --artifacts $tmp/art --reporter tap:/dev/null suite"
  -n "vexal-test --no-fork-server"
  "$build/vexal-test -j $jobs --no-fork-server --artifacts $tmp/art --reporter tap:/dev/null suite"
)
if command -v parallel >/dev/null; then
  commands+=(-n "GNU parallel" "ls suite/*.test.js | parallel -j $jobs \
    '$build/vexal --fail-on-error --timeout 300 --log-file $tmp/art/{/}.log -- {} >$tmp/art/{/}.out 2>&1'")
else
  echo "bench: GNU parallel is not installed (apt-get install parallel); its row is left out" >&2
fi
# xargs -P: the same lines again, for a floor where GNU parallel is missing.
commands+=(-n "xargs -P" "ls suite/*.test.js | xargs -P $jobs -I{} sh -c \
  '$build/vexal --fail-on-error --timeout 300 --log-file $tmp/art/\$(basename {}).log -- {} >/dev/null 2>&1'")
commands+=(-n "node --test" "node --test --test-concurrency=$jobs --test-reporter=tap node/ >/dev/null")
hyperfine --warmup 1 --runs "$runs" -i "${commands[@]}"

for folder in suite big; do
  /usr/bin/time -f "vexal-test peak memory, $(ls $folder | wc -l) scenarios: %M KB" \
    "$build/vexal-test" -j "$jobs" --artifacts "$tmp/art" --reporter tap:/dev/null "$folder" || true
done
