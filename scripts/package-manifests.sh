#!/usr/bin/env bash
# Writes the package manager manifests of a release from its files in dist/, with the SHA-256
# of qz-windows-amd64.exe as released (so run it after signing):
#   dist/winget/manifests/d/Duskferry/Qz/<version>/   winget's multi-file manifest (version,
#                                                    installer, default locale), portable type
#   dist/scoop/qz.json                               the Scoop manifest
# Both name the release by a URL that stays valid once later releases are out:
# <download URL>/qz-<version>-windows-amd64.exe, a copy this script puts beside the others.
# Usage: scripts/package-manifests.sh <version> [dist]
#   QZ_DOWNLOAD_URL   the download area's public URL (default https://duskferry.com/dl)
set -euo pipefail
version="${1:?usage: package-manifests.sh <version> [dist]}"
dist="${2:-dist}"
base="${QZ_DOWNLOAD_URL:-https://duskferry.com/dl}"
base="${base%/}"
id=Duskferry.Qz
exe="$dist/qz-windows-amd64.exe"
[ -f "$exe" ] || { echo "package-manifests: $exe is missing" >&2; exit 1; }

# The release under a name of its own, so the manifests' URL keeps serving this very file.
versioned="qz-$version-windows-amd64.exe"
ln -f "$exe" "$dist/$versioned" 2>/dev/null || cp "$exe" "$dist/$versioned"
url="$base/$versioned"
sha=$(sha256sum "$exe" | cut -d' ' -f1)
description="Forwards webhooks from your duskferry URL to a server on your machine"

wdir="$dist/winget/manifests/d/Duskferry/Qz/$version"
mkdir -p "$wdir"
cat >"$wdir/$id.yaml" <<YAML
# yaml-language-server: \$schema=https://aka.ms/winget-manifest.version.1.6.0.schema.json
PackageIdentifier: $id
PackageVersion: $version
DefaultLocale: en-US
ManifestType: version
ManifestVersion: 1.6.0
YAML
cat >"$wdir/$id.installer.yaml" <<YAML
# yaml-language-server: \$schema=https://aka.ms/winget-manifest.installer.1.6.0.schema.json
PackageIdentifier: $id
PackageVersion: $version
InstallerType: portable
Commands:
- qz
Installers:
- Architecture: x64
  InstallerUrl: $url
  InstallerSha256: ${sha^^}
ManifestType: installer
ManifestVersion: 1.6.0
YAML
cat >"$wdir/$id.locale.en-US.yaml" <<YAML
# yaml-language-server: \$schema=https://aka.ms/winget-manifest.defaultLocale.1.6.0.schema.json
PackageIdentifier: $id
PackageVersion: $version
PackageLocale: en-US
Publisher: duskferry
PackageName: qz
Moniker: qz
License: Proprietary
ShortDescription: $description
ManifestType: defaultLocale
ManifestVersion: 1.6.0
YAML

mkdir -p "$dist/scoop"
cat >"$dist/scoop/qz.json" <<JSON
{
  "version": "$version",
  "description": "$description",
  "homepage": "${base%/dl}",
  "license": "Proprietary",
  "architecture": {
    "64bit": {
      "url": "$url#/qz.exe",
      "hash": "$sha"
    }
  },
  "bin": "qz.exe",
  "checkver": {
    "url": "$base/VERSION",
    "regex": "^(\\\\S+)"
  },
  "autoupdate": {
    "architecture": {
      "64bit": {
        "url": "$base/qz-\$version-windows-amd64.exe#/qz.exe",
        "hash": {
          "url": "$base/checksums.txt"
        }
      }
    }
  }
}
JSON
echo "package-manifests: $wdir, $dist/scoop/qz.json"
