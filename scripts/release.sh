#!/usr/bin/env bash
# Builds the release files into dist/: qz-windows-amd64.exe, qz-linux-amd64, checksums.txt
# (sha256sum's text form) and VERSION (the build's version), the layout of the service's
# download area, so `devservice --dl dist` can serve them to `qz upgrade`. Each executable's
# symbols lie beside it (qz-windows-amd64.exe.debug, qz-linux-amd64.debug), named by its
# debug link.
# qz-windows-amd64.exe is signed with Authenticode before the checksums are written, with the
# key that the environment names (see scripts/sign-exe.sh: QZ_SIGN_PKCS12, QZ_SIGN_CERT and
# QZ_SIGN_KEY, or a PKCS#11 token; QZ_SIGN_TIMESTAMP_URL). Without one the release is built
# unsigned, says so, and carries the file UNSIGNED; QZ_SIGN_REQUIRED=1 makes that an error.
# The winget and Scoop manifests of the release come last (scripts/package-manifests.sh),
# with the installers that download the current build from the download area: install.sh
# and install.ps1 (scripts/release-installers.sh), served at <server>/install.sh and .ps1.
# QZ_DOWNLOAD_URL is the download area's public URL that both name.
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
cmake --build build/default --target qz

rm -rf dist
mkdir -p dist
# The Windows executable is built apart, with its symbols, and reproducibly.
scripts/release-exe.sh build/release/windows "$version" dist
objcopy --only-keep-debug build/default/qz dist/qz-linux-amd64.debug
strip -o dist/qz-linux-amd64 build/default/qz
(cd dist && objcopy --add-gnu-debuglink=qz-linux-amd64.debug qz-linux-amd64)

set +e
scripts/sign-exe.sh dist/qz-windows-amd64.exe dist/signed.exe
signed=$?
set -e
case $signed in
  0)
    mv dist/signed.exe dist/qz-windows-amd64.exe
    echo "release: qz-windows-amd64.exe is signed"
    ;;
  3)
    if [ "${QZ_SIGN_REQUIRED:-}" = 1 ]; then
      echo "release: QZ_SIGN_REQUIRED is set but no signing key is given" >&2
      exit 1
    fi
    echo "release: no signing key given (QZ_SIGN_PKCS12, QZ_SIGN_CERT and QZ_SIGN_KEY, or QZ_SIGN_PKCS11_MODULE): qz-windows-amd64.exe is UNSIGNED, for testing only" >&2
    echo "qz-windows-amd64.exe of $version is not signed: a build for testing, not for users." >dist/UNSIGNED
    ;;
  *)
    echo "release: signing qz-windows-amd64.exe failed" >&2
    exit 1
    ;;
esac

(cd dist && sha256sum qz-linux-amd64 qz-windows-amd64.exe qz-linux-amd64.debug \
  qz-windows-amd64.exe.debug >checksums.txt)
printf '%s\n' "$version" >dist/VERSION
# winget and Scoop manifests, and the release under its versioned name that they point to.
scripts/package-manifests.sh "$version" dist
(cd dist && sha256sum "qz-$version-windows-amd64.exe" >>checksums.txt)
scripts/release-installers.sh dist
# The development builds go back to naming their own revision.
cmake -S . -B build/default -DQZ_BUILD_VERSION= >/dev/null
ls -l dist
