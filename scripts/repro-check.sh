#!/usr/bin/env bash
# Checks that the release's Windows executable is reproducible: builds the committed HEAD
# twice, in two folders of different names and depths, each compiled afresh (no compiler
# cache), and compares the executables and their symbol files byte for byte. It also looks for
# the build folders' names in what was built. Run by hand (two full builds: too long for CI).
# Usage: scripts/repro-check.sh [work-dir]   (default: a new temporary folder, removed after)
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
work="${1:-$(mktemp -d)}"
[ -n "${1:-}" ] || trap 'rm -rf "$work"' EXIT
version=$(git rev-parse --short HEAD)
export CCACHE_DISABLE=1
a="$work/one/qz"
b="$work/second-tree/deeper/qz-build"
start=$(date +%s)
for tree in "$a" "$b"; do
  git clone -q --no-hardlinks "$src" "$tree"
  git -C "$tree" checkout -q "$(git rev-parse HEAD)"
  t0=$(date +%s)
  "$tree/scripts/release-exe.sh" "$tree/out/build" "$version" "$tree/out/dist" >"$tree.log" 2>&1 ||
    { tail -n 30 "$tree.log"; exit 1; }
  echo "repro-check: built $tree in $(($(date +%s) - t0))s"
done
status=0
for f in qz-windows-amd64.exe qz-windows-amd64.exe.debug; do
  if cmp -s "$a/out/dist/$f" "$b/out/dist/$f"; then
    echo "repro-check: $f identical ($(stat -c %s "$a/out/dist/$f") bytes, sha256 $(sha256sum <"$a/out/dist/$f" | cut -c1-16)...)"
  else
    echo "repro-check: $f DIFFERS"; cmp "$a/out/dist/$f" "$b/out/dist/$f" | head -n 3 || true
    status=1
  fi
done
for f in "$a"/out/dist/*; do
  if grep -a -q -e "$work" -e "$HOME" "$f"; then
    echo "repro-check: $(basename "$f") names a build folder:"
    strings -a "$f" | grep -e "$work" -e "$HOME" | sort -u | head -n 10
    status=1
  fi
done
echo "repro-check: $([ $status = 0 ] && echo reproducible || echo NOT reproducible) ($version, $(($(date +%s) - start))s)"
exit $status
