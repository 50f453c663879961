#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks, then configures and builds one preset.
# Usage: scripts/setup.sh [default|sanitize|tsan|fuzz|windows]
# windows cross-builds build/windows/qz.exe (and its unit tests) with mingw-w64, after the
# default build that its end-to-end tests use (devservice, the test driver).
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"

packages=(g++ cmake ninja-build pkg-config git ccache curl openssl
  libboost1.81-dev libcurl4-openssl-dev libssl-dev libgtest-dev libgmock-dev
  libsqlite3-dev strace dash wget
  zsh fish chromium)
if [ "$preset" = windows ]; then
  # The cross compiler, wine to run the tests, and what building OpenSSL and libcurl from
  # Debian's source packages takes; osslsigncode signs the release (and its test), and the
  # locale data gives wine a language other than English in the tests; winbind's ntlm_auth
  # is how wine's SSPI does NTLM.
  packages+=(g++-mingw-w64-x86-64-posix wine wine64 autoconf automake libtool dpkg-dev patch
    osslsigncode locales winbind)
fi
# The fuzz targets need clang with a libc++ whose <expected> works, and libFuzzer's runtime.
if [ "$preset" = fuzz ]; then
  packages+=(clang-16 libc++-16-dev libc++abi-16-dev libclang-rt-16-dev)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js may come from elsewhere with its own npm (Debian's npm package would conflict):
# install Debian's only when the commands are missing.
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  # Waits (and says so) while automatic updates or another installer hold the package manager.
  "${sudo_cmd[@]}" scripts/apt-get-waiting.sh update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" scripts/apt-get-waiting.sh install -y -qq \
    "${missing[@]}" >/dev/null
fi

# A test's npm packages, pinned by its lock file; reinstalled only when the lock file changes.
npm_ci_locked() {
  local sum stamp="$1/node_modules/.qz-lock-sha256"
  sum="$(sha256sum "$1/package-lock.json" | cut -d' ' -f1)"
  if [ "$(cat "$stamp" 2>/dev/null)" != "$sum" ]; then
    npm ci --prefix "$1" --no-audit --no-fund --loglevel=error
    echo "$sum" >"$stamp"
  fi
}
# The reference MCP client that the end-to-end test of `qz mcp` drives.
npm_ci_locked tests/mcp
# playwright-core, which drives Debian's chromium in the inspector page's browser test (it
# downloads no browser).
npm_ci_locked tests/inspector

if [ "$preset" = windows ]; then
  cmake --preset default >/dev/null
  cmake --build --preset default
  deps=$(scripts/windows-deps.sh | tail -n 1)
  cmake --preset windows -DQZ_WINDOWS_DEPS="$deps" >/dev/null
else
  cmake --preset "$preset" >/dev/null
fi
cmake --build --preset "$preset"
