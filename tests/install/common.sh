# Shared by install_test.sh and package_test.sh: checks of an installed vexal, as a user sees it.
# Each check prints what it found and fails the script (set -e, fail) when it is wrong.

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# The runs of these checks never write to the user's own code cache.
export VEXAL_CODE_CACHE_DIR=off
fail() { echo "FAIL: $*" >&2; exit 1; }
pass() { echo "ok: $*"; }

# expect_equal NAME EXPECTED ACTUAL
expect_equal() {
  [ "$2" == "$3" ] || fail "$1: expected [$2], got [$3]"
  pass "$1"
}

# check_version PROGRAM: one line, "Vexal <version> (V8 <engine>)", exit 0.
check_version() {
  local out status=0
  mkdir -p "$work_tmp/version/work"  # its log goes to ../vexal.log, inside the temporary folder
  out=$(cd "$work_tmp/version/work" && "$1" --version 2>"$work_tmp/version.err") || status=$?
  expect_equal "--version exit status" 0 "$status"
  [[ $out =~ ^Vexal\ [0-9]+\.[0-9]+\.[0-9]+\ \(V8\ 10\.2\.[0-9.]+[^\)]*\)$ ]] ||
    fail "--version printed [$out]"
  expect_equal "--version stderr" "" "$(cat "$work_tmp/version.err")"
  pass "--version: $out"
}

# build_outside_plugin PREFIX: the outside plug-in, configured with find_package(Vexal) against
# the vexal under PREFIX alone, built, and installed where that vexal looks for modules.
build_outside_plugin() {
  local build="$work_tmp/outside-build"
  rm -rf "$build"
  cmake -S "$here/plugin" -B "$build" -DCMAKE_PREFIX_PATH="$1" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
    >"$work_tmp/outside.log" 2>&1 || { cat "$work_tmp/outside.log"; fail "outside plug-in: configure"; }
  cmake --build "$build" >>"$work_tmp/outside.log" 2>&1 || { cat "$work_tmp/outside.log"; fail "outside plug-in: build"; }
  cmake --install "$build" >>"$work_tmp/outside.log" 2>&1 || { cat "$work_tmp/outside.log"; fail "outside plug-in: install"; }
  pass "outside plug-in built with find_package(Vexal) from $1"
}

# run_scenario PROGRAM: the scenario that calls the outside plug-in and the example plug-in, in a
# fresh tree whose parent receives the log; exact stdout, empty stderr, exit 0.
run_scenario() {
  local root="$work_tmp/run" status=0
  rm -rf "$root"; mkdir -p "$root/work"
  cp "$here/scenario.js" "$root/work/"
  (cd "$root/work" && "$1" scenario.js >"$root/out" 2>"$root/err") || status=$?
  expect_equal "scenario exit status" 0 "$status"
  expect_equal "scenario stdout" "Twice(21) = 42
GiveNull() === null: true
GiveTrue() === true: true
GiveEmptyString() === \"\": true
example plug-in: function function" "$(cat "$root/out")"
  expect_equal "scenario stderr (no plug-in folder complaints)" "" "$(cat "$root/err")"
  [ -s "$root/vexal.log" ] || fail "no ../vexal.log written"
  pass "the log went to ../vexal.log"
}

# check_log_reader BIN_DIR: after run_scenario, the installed vexal-log reads that run's log, and
# a run with --log-file writes where it is told.
check_log_reader() {
  local root="$work_tmp/run" lines
  lines=$(cd "$root/work" && "$1/vexal-log" | grep -c "]: Twice(21) = 42$") ||
    fail "vexal-log does not show the scenario's _Log line"
  expect_equal "vexal-log shows the _Log line once" 1 "$lines"
  expect_equal "vexal-log --severity error" "" "$(cd "$root/work" && "$1/vexal-log" -s error)"
  local before after
  before=$(wc -c <"$root/vexal.log")
  (cd "$root/work" && "$1/vexal" --log-file ../named.log scenario.js >/dev/null)
  after=$(wc -c <"$root/vexal.log")
  expect_equal "--log-file leaves ../vexal.log alone" "$before" "$after"
  lines=$("$1/vexal-log" --pid "$(sed -n '1s/^\[vexal\.\([0-9]*\),.*/\1/p' < <("$1/vexal-log" "$root/named.log"))" \
          "$root/named.log" | grep -c "]: Twice(21) = 42$") || fail "--log-file's log lacks the _Log line"
  expect_equal "--log-file's log, read with vexal-log --pid" 1 "$lines"
}

# no_checkout_paths FILE: FILE's loader view names nothing inside the checkout.
no_checkout_paths() {
  local checkout libs
  checkout=$(cd "$here/../.." && pwd -P)
  libs=$(ldd "$1")
  if grep -F "$checkout" <<<"$libs"; then fail "$1 loads libraries from the checkout"; fi
  if grep -q "not found" <<<"$libs"; then echo "$libs"; fail "$1 misses libraries"; fi
  pass "$(basename "$1") loads nothing from the checkout"
}

# check_runner BIN_DIR: the installed vexal-test finds the vexal beside it and runs a suite of
# two scenarios in a fresh tree: TAP on standard output, status 1 for the one that fails.
check_runner() {
  local root="$work_tmp/suite" status=0
  rm -rf "$root"; mkdir -p "$root/work/tests"
  echo "_Log('fine');" >"$root/work/tests/a.test.js"
  echo "throw new Error('boom');" >"$root/work/tests/b.test.js"
  (cd "$root/work" && "$1/vexal-test" --artifacts ../art tests >"$root/out" 2>"$root/err") ||
    status=$?
  expect_equal "vexal-test exit status" 1 "$status"
  # Numbered in the order they finish, which may be either.
  expect_equal "vexal-test TAP lines" "not ok - tests/b.test.js
ok - tests/a.test.js" "$(grep -E '^(not )?ok ' "$root/out" | sed 's/ok [0-9]* - /ok - /' | sort)"
  grep -qF "tests/b.test.js(1): Error: boom" "$root/out" || fail "vexal-test lacks the report"
  [ -s "$root/art/tests/a.test.js.log" ] || fail "vexal-test wrote no log artefact"
  [ ! -e "$root/vexal.log" ] || fail "vexal-test's runs wrote ../vexal.log"
}

# check_doc_links DOC_DIR PREFIX: every relative link of the installed documents (README.md,
# docs/, examples/) names a file that is there, inside the install under PREFIX.
check_doc_links() {
  local doc target path resolved count=0
  while IFS= read -r doc; do
    while IFS= read -r target; do
      path="$(dirname "$doc")/${target%%#*}"
      resolved=$(realpath -e "$path" 2>/dev/null) || fail "$doc: link $target names nothing"
      [[ $resolved == "$(realpath "$2")"/* ]] || fail "$doc: link $target leaves the install"
      count=$((count + 1))
    done < <(grep -o '](\([^)#:]*\)[)#]' "$doc" | sed 's/^](//; s/[)#]$//' | grep -v '^$' || true)
  done < <(find "$1" -name '*.md')
  [ "$count" -gt 0 ] || fail "no links found in $1"
  pass "$count links of the installed documents resolve inside the install"
}

# run_installed_examples PREFIX BIN_DIR: the installed examples, copied as examples/README.md
# says, run with the installed vexal; then the example plug-in built from its installed source
# with find_package(Vexal) against PREFIX alone, and run from its build tree through
# VEXAL_PLUGIN_PATH, bound after the installed copy of the same name.
run_installed_examples() {
  local examples="$work_tmp/copy/examples" status=0 out
  rm -rf "$work_tmp/copy"; mkdir -p "$work_tmp/copy"
  cp -r "$1/share/doc/vexal/examples" "$examples"
  out=$(cd "$examples" && echo typed | "$2/vexal" --eval 'var greeting = "Hello from --eval";' \
        hello.js 2>"$work_tmp/example.err") || status=$?
  expect_equal "installed hello.js exit status" 0 "$status"
  expect_equal "installed hello.js stdout" 'Hello from --eval
Hello, scenario author! (from lib/greet.js)
Type a line and press Enter (or pipe one in):
You typed: "typed"
Lines logged so far: 5' "$out"
  expect_equal "installed hello.js stderr" "" "$(cat "$work_tmp/example.err")"

  cmake -S "$examples/plugins" -B "$examples/plugins/build" -DCMAKE_PREFIX_PATH="$1" \
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$work_tmp/example-build.log" 2>&1 &&
    cmake --build "$examples/plugins/build" >>"$work_tmp/example-build.log" 2>&1 ||
    { cat "$work_tmp/example-build.log"; fail "installed example plug-in: build"; }
  [ -f "$examples/plugins/build/example_plugin.dll" ] || fail "no plugins/build/example_plugin.dll"
  pass "installed example plug-in built with find_package(Vexal) from $1"

  rm -f "$work_tmp/copy/vexal.log"
  out=$(cd "$examples" && DEMO_PAUSE_MS=1 USER=tester VEXAL_PLUGIN_PATH="$examples/plugins/build" \
        "$2/vexal" plugin-demo.js 2>"$work_tmp/example.err") || status=$?
  expect_equal "plugin-demo.js exit status" 0 "$status"
  expect_equal "plugin-demo.js stdout" "Hello, tester!
HOME is ${HOME:-not set}
Sleeping for 1 ms...
Awake again" "$out"
  expect_equal "plugin-demo.js stderr" "" "$(cat "$work_tmp/example.err")"
  local scan
  scan=$("$2/vexal-log" "$work_tmp/copy/vexal.log" | sed -n 's/^.*\]: \[Main:[0-9]*\]: //p' |
         grep -E '^(Dll found:|Loading V8 entry points|Scanning plug-in folder|Plug-in|No plug-in)')
  expect_equal "the installed example module" "Dll found:example_plugin.dll
Loading V8 entry points from example_plugin.dll" "$(grep -m1 -A1 '^Dll found:example_plugin' <<<"$scan")"
  expect_equal "the built module, bound after it" "Scanning plug-in folder $examples/plugins/build/
Dll found:example_plugin.dll
Loading V8 entry points from example_plugin.dll" "$(sed -n '/^Scanning plug-in folder/,$p' <<<"$scan")"
}
