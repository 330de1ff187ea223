#!/usr/bin/env bash
# Installs everything Vexal needs to build, test and benchmark on Debian 12, as root.
# Safe to run again: packages already present are kept, and the engine is unpacked once.
#
# The engine (V8 10.2) comes from Debian's libnode108 / libnode-dev. On machines where a
# repackaged nodejs package blocks their installation, both are fetched with
# `apt-get download` and unpacked into deps/libnode inside the project; the build points there.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
deps="$root/deps"
engine="$deps/libnode"
export DEBIAN_FRONTEND=noninteractive

sudo_if_needed() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

packages=(
  build-essential cmake pkg-config
  libicu-dev libspdlog-dev libboost-dev
  # SHA-256 for the code cache: libcrypto, which libnode loads already
  libssl-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang libclang-rt-14-dev
  # the layout check of CI (scripts/format.sh --check)
  clang-format
  hyperfine
  # the suite runner's benchmark runs the same vexal lines through GNU parallel beside it
  parallel
  locales
  # the package test: lintian checks the .deb that cpack makes (dpkg-dev's dpkg-shlibdeps, which
  # computes its Depends, comes with build-essential)
  lintian
  # libnode108's own shared-library dependencies
  libbrotli1 libc-ares2 libnghttp2-14 libssl3 libuv1 zlib1g
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  sudo_if_needed apt-get update -q
  sudo_if_needed apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# A single-byte locale for the tests of text in the locale's set, and one that writes numbers
# with a decimal comma, for the tests of numbers on the command line.
wanted_locales=("en_US ISO-8859-1:en_US.iso88591" "de_DE.UTF-8 UTF-8:de_DE.utf8")
generate=0
for entry in "${wanted_locales[@]}"; do
  line=${entry%%:*}
  name=${entry##*:}
  if ! locale -a 2>/dev/null | grep -qix "$name"; then
    grep -q "^$line" /etc/locale.gen 2>/dev/null || echo "$line" | sudo_if_needed tee -a /etc/locale.gen >/dev/null
    generate=1
  fi
done
if [ "$generate" -eq 1 ]; then sudo_if_needed locale-gen >/dev/null; fi

# V8 from libnode: installed normally when possible, otherwise unpacked beside the project.
if [ -f /usr/include/nodejs/deps/v8/include/v8-inspector.h ] && [ -e /usr/lib/x86_64-linux-gnu/libnode.so.108 ] \
   && dpkg-query -W -f='${Status}' libnode-dev 2>/dev/null | grep -q 'install ok installed'; then
  echo "setup: libnode-dev is installed system-wide"
elif [ -f "$engine/.complete" ]; then
  echo "setup: engine already unpacked in deps/libnode"
else
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  # apt downloads as its unprivileged _apt user; a folder that user cannot write makes it fall
  # back to downloading as root, with a warning ("Download is performed unsandboxed as root").
  if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then chown _apt "$tmp"; fi
  ( cd "$tmp" && apt-get download libnode108 libnode-dev ) || {
    sudo_if_needed apt-get update -q
    ( cd "$tmp" && apt-get download libnode108 libnode-dev )
  }
  rm -rf "$engine"
  mkdir -p "$engine"
  for deb in "$tmp"/*.deb; do dpkg -x "$deb" "$engine"; done
  # The development symlink points at the versioned library inside the same tree.
  lib="$engine/usr/lib/x86_64-linux-gnu"
  [ -e "$lib/libnode.so" ] || ln -sf libnode.so.108 "$lib/libnode.so"
  test -f "$engine/usr/include/node/v8.h"
  test -f "$engine/usr/include/nodejs/deps/v8/include/v8-inspector.h"
  touch "$engine/.complete"
  echo "setup: engine unpacked in deps/libnode"
fi

# A TAP consumer of the kind CI systems use, for the suite runner's TAP test: tap-parser from
# the npm registry, pinned, in deps/npm (the test skips with a note where it is missing).
tap_parser_version=18.3.4
if command -v npm >/dev/null; then
  if [ "$(node -p "require('$deps/npm/node_modules/tap-parser/package.json').version" 2>/dev/null)" != "$tap_parser_version" ]; then
    mkdir -p "$deps/npm"
    ( cd "$deps/npm"
      [ -f package.json ] || echo '{"private": true}' >package.json
      npm install --no-audit --no-fund --silent "tap-parser@$tap_parser_version" ) ||
      echo "setup: tap-parser could not be installed; the runner's TAP consumer test will skip" >&2
  else
    echo "setup: tap-parser $tap_parser_version already in deps/npm"
  fi
fi
