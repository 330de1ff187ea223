#!/usr/bin/env bash
# Lays out the project's own C++ files (those git tracks, never deps/ or a build folder) with
# clang-format and the .clang-format beside this folder.
#   scripts/format.sh          rewrites every file that differs, in place
#   scripts/format.sh --check  changes nothing; lists the files that differ and exits 1 if any
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
check=0
case "${1:-}" in
  "") ;;
  --check) check=1 ;;
  *) echo "usage: scripts/format.sh [--check]" >&2; exit 2 ;;
esac
format=${CLANG_FORMAT:-clang-format}
if ! command -v "$format" >/dev/null; then
  echo "format.sh: $format not found (Debian's package clang-format)" >&2
  exit 2
fi
mapfile -t files < <(git ls-files -- '*.cc' '*.h' '*.c' ':!:deps/**' ':!:build*/**')
differ=0
for file in "${files[@]}"; do
  [[ -f "$file" ]] || continue  # deleted in the work tree, not yet in the index
  if ((check)); then
    if ! "$format" --style=file "$file" | cmp -s - "$file"; then
      echo "$file"
      differ=1
    fi
  else
    # A trailing comment inside a braced list can move again on a second pass: a file is laid
    # out until it stays as it is (two passes settle every file here; three at the most).
    for _ in 1 2 3; do
      "$format" --style=file "$file" | cmp -s - "$file" && break
      "$format" --style=file -i "$file"
    done
  fi
done
if ((differ)); then
  echo "format.sh: the files above differ from their layout; run scripts/format.sh" >&2
  exit 1
fi
