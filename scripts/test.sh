#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite.
# Usage: scripts/test.sh [default|sanitize|tsan|windows]
# windows: the unit tests of qz.exe under wine, then the end-to-end suite driving qz.exe under
# wine against devservice (built for this machine) on loopback.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
scripts/setup.sh "$preset"
if [ "$preset" != windows ]; then
  ctest --preset "$preset"
  exit 0
fi

# A wine prefix made once; each end-to-end test runs qz.exe in a linked copy of it whose
# %AppData% is the test's own configuration folder.
export WINEDEBUG=-all
template="$PWD/build/windows/wine-template"
if [ ! -f "$template/.qz-ready" ]; then
  rm -rf "$template"
  WINEPREFIX="$template" wineboot -i >/dev/null 2>&1
  WINEPREFIX="$template" wineserver -w
  touch "$template/.qz-ready"
fi
WINEPREFIX="$template" ctest --preset windows
QZ_TEST_QZ_EXE="$PWD/build/windows/qz.exe" QZ_TEST_WINE_PREFIX="$template" \
  ctest --preset default -L e2e
