#!/usr/bin/env bash
# Sets up, builds and shows qz.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh default >/dev/null
./build/default/qz help
