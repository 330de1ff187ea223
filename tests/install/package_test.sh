#!/usr/bin/env bash
# The Debian package as a user gets it: `cpack -G DEB` from the build folder, lintian without
# errors, no maintainer scripts, Depends computed from what the package holds, and the package
# unpacked with dpkg-deb -x into a temporary root, running a scenario with an outside plug-in
# built against that root with find_package(Vexal), and the installed examples, the example
# plug-in built from its installed source and run through VEXAL_PLUGIN_PATH.
#   tests/install/package_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?usage: package_test.sh BUILD_DIR}" && pwd)
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
work_tmp=$(mktemp -d)
trap 'rm -rf "$work_tmp"' EXIT

cpack -G DEB -B "$work_tmp/package" --config "$build/CPackConfig.cmake" >"$work_tmp/cpack.log" 2>&1 ||
  { cat "$work_tmp/cpack.log"; fail "cpack"; }
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
deb="$work_tmp/package/vexal_${version}_amd64.deb"
[ -f "$deb" ] || { ls "$work_tmp/package"; fail "no vexal_${version}_amd64.deb"; }
pass "$(basename "$deb"): $(du -k "$deb" | cut -f1) KB"

# Depends: computed from the files. A bundled engine library brings its own dependencies.
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
grep -q "libc6 (>=" <<<"$depends" || fail "Depends lacks libc6"
grep -q "libstdc++6 (>=" <<<"$depends" || fail "Depends lacks libstdc++6"
contents=$(dpkg-deb -c "$deb")
if grep -q '/usr/lib/vexal/libnode\.so' <<<"$contents"; then
  grep -q "libnode" <<<"$depends" && fail "Depends names libnode, yet the package carries it"
  grep -q "libuv1 (>=" <<<"$depends" || fail "Depends lacks the bundled engine's libuv1"
  pass "Depends lists the bundled engine library's own dependencies"
else
  grep -q "libnode108" <<<"$depends" || fail "Depends lacks libnode108"
  pass "Depends names the system's libnode108"
fi

# lintian: no errors (warnings are listed).
if command -v lintian >/dev/null; then
  lintian --fail-on error "$deb" 2>/dev/null | tee "$work_tmp/lintian.txt" ||
    fail "lintian reports errors"
  pass "lintian: no errors"
  if grep -q "maintscript-calls-ldconfig" "$work_tmp/lintian.txt"; then
    fail "lintian: maintainer scripts call ldconfig"
  fi
else
  fail "lintian is not installed (scripts/setup.sh installs it)"
fi

# The engine library lies in the program's private folder: nothing for ldconfig, no scripts.
dpkg-deb -e "$deb" "$work_tmp/control"
expect_equal "control members" "control md5sums" "$(ls "$work_tmp/control" | paste -sd' ')"

# Unpacked, not installed: everything runs from the temporary root.
root="$work_tmp/root"
dpkg-deb -x "$deb" "$root"
expect_equal "usr/bin/vexal is a relative link" "../lib/vexal/vexal" "$(readlink "$root/usr/bin/vexal")"
[ -f "$root/usr/share/man/man1/vexal.1.gz" ] || fail "no compressed man page"
[ -f "$root/usr/share/doc/vexal/copyright" ] || fail "no copyright file"
no_checkout_paths "$root/usr/lib/vexal/vexal"
check_version "$root/usr/bin/vexal"
build_outside_plugin "$root/usr"
run_scenario "$root/usr/bin/vexal"
check_log_reader "$root/usr/bin"
check_runner "$root/usr/bin"
check_doc_links "$root/usr/share/doc/vexal" "$root"
run_installed_examples "$root/usr" "$root/usr/bin"

echo "package test: all passed"
