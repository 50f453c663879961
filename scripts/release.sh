#!/usr/bin/env bash
# Builds the release files into dist/: qz-windows-amd64.exe, qz-linux-amd64, checksums.txt
# (sha256sum's text form) and VERSION (the build's version), the layout of the service's
# download area, so `devservice --dl dist` can serve them to `qz upgrade`; and the winget and
# Scoop manifests of the release (scripts/package-manifests.sh).
# Usage: scripts/release.sh [version]   (default: the short git revision)
set -euo pipefail
cd "$(dirname "$0")/.."
version="${1:-$(git rev-parse --short HEAD)}"
case "$version" in
  "" | *" "* | */*) echo "release: unusable version '$version'" >&2; exit 2 ;;
esac

scripts/setup.sh windows
# Both builds carry the release's version.
cmake -S . -B build/default -DQZ_BUILD_VERSION="$version" >/dev/null
cmake -S . -B build/windows -DQZ_BUILD_VERSION="$version" >/dev/null
cmake --build build/default --target qz
cmake --build build/windows --target qz

rm -rf dist
mkdir -p dist
strip -o dist/qz-linux-amd64 build/default/qz
x86_64-w64-mingw32-strip -o dist/qz-windows-amd64.exe build/windows/qz.exe
(cd dist && sha256sum qz-linux-amd64 qz-windows-amd64.exe >checksums.txt)
printf '%s\n' "$version" >dist/VERSION
# winget and Scoop manifests, and the release under its versioned name that they point to.
scripts/package-manifests.sh "$version" dist
(cd dist && sha256sum "qz-$version-windows-amd64.exe" >>checksums.txt)
# The development builds go back to naming their own revision.
cmake -S . -B build/default -DQZ_BUILD_VERSION= >/dev/null
cmake -S . -B build/windows -DQZ_BUILD_VERSION= >/dev/null
ls -l dist
