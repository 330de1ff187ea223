#!/usr/bin/env bash
# The install as a user gets it: `cmake --install BUILD --prefix P`, the tree then moved, the
# build tree renamed out of the way, and the moved install running a scenario with an outside
# plug-in that was built against it with find_package(Vexal), and the installed examples, the
# example plug-in built from its installed source and run through VEXAL_PLUGIN_PATH. Also: the
# installed documents' links, headers of another V8 refused by CMake and by the compiler, the
# man page, the bash completion.
#   tests/install/install_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?usage: install_test.sh BUILD_DIR}" && pwd)
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
work_tmp=$(mktemp -d)
moved=""
cleanup() {
  if [ -n "$moved" ] && [ -d "$moved" ]; then mv "$moved" "$build"; fi
  rm -rf "$work_tmp"
}
trap cleanup EXIT

cmake --install "$build" --prefix "$work_tmp/installed" >"$work_tmp/install.log"
mv "$work_tmp/installed" "$work_tmp/prefix"  # a relocated install
prefix="$work_tmp/prefix"
moved="$build.away.$$"
mv "$build" "$moved"  # nothing may come from the build tree now

# The layout.
for f in lib/vexal/vexal bin/vexal-log lib/vexal/example_plugin.dll include/vexal/vexal_plugin.h \
         include/vexal/vexal_v8_version.h include/vexal/v8/v8.h include/vexal/v8/v8-version.h \
         lib/cmake/Vexal/VexalConfig.cmake lib/cmake/Vexal/VexalConfigVersion.cmake \
         share/man/man1/vexal.1 share/man/man1/vexal-log.1 share/bash-completion/completions/vexal \
         lib/vexal/vexal-test share/man/man1/vexal-test.1 share/bash-completion/completions/vexal-test \
         share/doc/vexal/README.md share/doc/vexal/docs/plugins.md share/doc/vexal/examples/README.md \
         share/doc/vexal/examples/hello.js share/doc/vexal/examples/plugin-demo.js \
         share/doc/vexal/examples/plugins/CMakeLists.txt share/doc/vexal/examples/plugins/example_plugin.cc; do
  [ -e "$prefix/$f" ] || fail "missing $f"
done
expect_equal "bin/vexal is a relative link" "../lib/vexal/vexal" "$(readlink "$prefix/bin/vexal")"
expect_equal "bin/vexal-test is a relative link" "../lib/vexal/vexal-test" \
  "$(readlink "$prefix/bin/vexal-test")"
no_checkout_paths "$prefix/lib/vexal/vexal"

check_version "$prefix/bin/vexal"
build_outside_plugin "$prefix"
[ -f "$prefix/lib/vexal/outside.dll" ] || fail "the outside plug-in is not beside the program"
run_scenario "$prefix/bin/vexal"
check_log_reader "$prefix/bin"
check_runner "$prefix/bin"
check_doc_links "$prefix/share/doc/vexal" "$prefix"
run_installed_examples "$prefix" "$prefix/bin"

# Another V8's headers (the nodejs package's, in /usr/include/node) are refused by name.
other=/usr/include/node
if [ -f "$other/v8-version.h" ] && ! cmp -s "$other/v8-version.h" "$prefix/include/vexal/v8/v8-version.h"; then
  found=$(sed -n 's/^#define V8_\(MAJOR_VERSION\|MINOR_VERSION\|BUILD_NUMBER\) \([0-9]*\).*/\2/p' \
          "$other/v8-version.h" | paste -sd.)
  wanted=$(sed -n 's/^#define VEXAL_V8_\(MAJOR_VERSION\|MINOR_VERSION\|BUILD_NUMBER\) \([0-9]*\).*/\2/p' \
           "$prefix/include/vexal/vexal_v8_version.h" | paste -sd.)
  if c++ -std=c++17 -fsyntax-only -I "$prefix/include/vexal" -I "$other" "$here/plugin/outside.cc" \
       2>"$work_tmp/cc.err"; then
    fail "a plug-in compiled against $other was accepted"
  fi
  grep -qF "these V8 headers are V8 $found, but vexal runs on V8 $wanted" "$work_tmp/cc.err" ||
    { cat "$work_tmp/cc.err"; fail "the compiler's refusal does not name both versions"; }
  pass "compiler refuses V8 $found headers, naming $wanted"

  # An install whose headers were swapped: vexal_add_plugin refuses before it adds the target.
  cp -a "$prefix" "$work_tmp/forged"
  cp "$other/v8-version.h" "$work_tmp/forged/include/vexal/v8/v8-version.h"
  if cmake -S "$here/plugin" -B "$work_tmp/forged-build" -DCMAKE_PREFIX_PATH="$work_tmp/forged" \
       >"$work_tmp/forged.log" 2>&1; then
    fail "vexal_add_plugin accepted V8 $found headers"
  fi
  # CMake wraps its messages: compare with the line breaks and indents made single blanks.
  tr -s ' \n' '  ' <"$work_tmp/forged.log" | grep -q "are V8 $found\.[0-9]*, but vexal runs on V8 $wanted;" ||
    { cat "$work_tmp/forged.log"; fail "vexal_add_plugin's refusal does not name the versions"; }
  pass "vexal_add_plugin refuses V8 $found headers"
  rm -rf "$work_tmp/forged" "$work_tmp/forged-build"
else
  echo "skip: no other V8 headers in $other"
fi

# The man pages render without warnings; vexal's names every option.
man --warnings -l "$prefix/share/man/man1/vexal-log.1" >/dev/null 2>"$work_tmp/man.err"
expect_equal "vexal-log man page warnings" "" "$(cat "$work_tmp/man.err")"
man --warnings -l "$prefix/share/man/man1/vexal-test.1" >/dev/null 2>"$work_tmp/man.err"
expect_equal "vexal-test man page warnings" "" "$(cat "$work_tmp/man.err")"
man_out=$(MANWIDTH=100 man --warnings -l "$prefix/share/man/man1/vexal.1" 2>"$work_tmp/man.err")
expect_equal "man page warnings" "" "$(cat "$work_tmp/man.err")"
for option in --debugger_agent --debugger_port --debug-brk --scandeps --eval --wait --help \
              --version --log-file --fail-on-error --timeout --backtrace POSIXLY_CORRECT vexal.log .dep "EXIT STATUS" EXAMPLE; do
  grep -qF -- "$option" <<<"$man_out" || fail "the man page does not mention $option"
done
pass "man page"

# Bash completion: options, and .js files with folders.
mkdir -p "$work_tmp/complete/sub"
touch "$work_tmp/complete/a.js" "$work_tmp/complete/b.txt"
complete_words() {
  (cd "$work_tmp/complete" && bash -c '
    source "$1"; shift
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _vexal
    printf "%s\n" "${COMPREPLY[@]}" | sort | paste -sd" "' _ \
    "$prefix/share/bash-completion/completions/vexal" "$@")
}
expect_equal "completes --ver" "--version" "$(complete_words vexal --ver)"
expect_equal "completes --log" "--log-file" "$(complete_words vexal --log)"
expect_equal "completes --t" "--timeout" "$(complete_words vexal --t)"
expect_equal "completes scenarios" "a.js sub" "$(complete_words vexal "")"
expect_equal "completes nothing for --eval" "" "$(complete_words vexal --eval "")"

echo "install test: all passed"
