#!/usr/bin/env bash
# Builds the release's Windows executable in a build folder of its own, with debug
# information, and writes two files into the output folder: qz-windows-amd64.exe (stripped,
# naming its symbol file by a debug link) and qz-windows-amd64.exe.debug (the symbols, for a
# debugger or a crash dump). The build carries no time and no builder's folder: the same
# commit gives the same bytes wherever it is built (scripts/repro-check.sh checks that).
# Usage: scripts/release-exe.sh <build-dir> <version> <out-dir>
set -euo pipefail
build=$1
version=$2
out=$3
cd "$(dirname "$0")/.."
# ccache would hand the compiler relative paths instead of the folders the prefix maps name.
unset CCACHE_BASEDIR
deps=$(scripts/windows-deps.sh | tail -n 1)
cmake --preset windows -B "$build" -DQZ_WINDOWS_DEPS="$deps" -DQZ_BUILD_VERSION="$version" \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -g -DNDEBUG" >/dev/null
cmake --build "$build" --target qz
mkdir -p "$out"
# objcopy and strip write the time of their run into the PE header unless told a time.
export SOURCE_DATE_EPOCH=0
exe="$out/qz-windows-amd64.exe"
x86_64-w64-mingw32-objcopy --only-keep-debug "$build/qz.exe" "$exe.debug"
x86_64-w64-mingw32-strip -o "$exe" "$build/qz.exe"
# The link holds the symbol file's name (no folder) and checksum.
(cd "$out" && x86_64-w64-mingw32-objcopy --add-gnu-debuglink=qz-windows-amd64.exe.debug \
  qz-windows-amd64.exe)
