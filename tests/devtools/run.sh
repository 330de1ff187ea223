#!/usr/bin/env bash
# Runs the DevTools front-end test of a build (default: build) with the Chromium it needs.
# Debian's chromium is installed when neither VEXAL_CHROMIUM nor chromium on PATH is there (as
# root, or through sudo without a password); where it cannot be, the test skips and says why.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
build=${1:-build}

install_chromium() {
  local apt=(env DEBIAN_FRONTEND=noninteractive apt-get -y -qq)
  if [ "$(id -u)" -ne 0 ]; then
    sudo -n true 2>/dev/null || return 1
    apt=(sudo -n "${apt[@]}")
  fi
  "${apt[@]}" install chromium >/dev/null || { "${apt[@]}" update >/dev/null && "${apt[@]}" install chromium >/dev/null; }
}

if [ -z "${VEXAL_CHROMIUM:-}" ] && ! command -v chromium >/dev/null; then
  echo "Installing Debian's chromium for the DevTools front-end test"
  install_chromium || echo "Chromium could not be installed (needs root or sudo, and Debian's package); the test will skip"
fi
"$build/tests/devtools_frontend_test"
