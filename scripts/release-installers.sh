#!/usr/bin/env bash
# Writes the release's installers into dist/: install.sh and install.ps1, from the sources
# beside this script, with the download area's public URL filled in. A script piped into a
# shell (curl ... | sh, irm ... | iex) cannot tell where it came from, so the release names
# the place it installs from; the service serves both at <server>/install.sh and .ps1.
# Usage: scripts/release-installers.sh [dist]
#   QZ_DOWNLOAD_URL   the download area's public URL (default https://duskferry.com/dl)
set -euo pipefail
dist="${1:-dist}"
base="${QZ_DOWNLOAD_URL:-https://duskferry.com/dl}"
base="${base%/}"
# Only characters that mean nothing to sed's replacement, sh's or PowerShell's single quotes.
if ! [[ "$base" =~ ^https?://[A-Za-z0-9.:/_~%-]+$ ]]; then
  echo "release-installers: unusable download URL '$base'" >&2
  exit 2
fi
src="$(dirname "$0")"
mkdir -p "$dist"
for name in install.sh install.ps1; do
  sed "s|@QZ_DOWNLOAD_URL@|$base|g" "$src/$name" >"$dist/$name.tmp"
  mv "$dist/$name.tmp" "$dist/$name"
done
chmod 755 "$dist/install.sh"
echo "release-installers: $dist/install.sh, $dist/install.ps1 for $base"
