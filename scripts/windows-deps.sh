#!/usr/bin/env bash
# Builds the static libraries that qz.exe needs and Debian does not ship for mingw-w64
# (OpenSSL, libcurl, GoogleTest), from Debian's own source packages, into a prefix cached
# outside the clone and keyed by the versions built. A prefix that exists is reused as it is.
# Prints the prefix's path as its last line.
# Usage: scripts/windows-deps.sh
set -euo pipefail
# All of it in one function, which bash reads whole before running: editing this file while it
# runs cannot change what the run does.
main() {
cd "$(dirname "$0")/.."
root=$PWD

# The versions Debian 12 ships in its main suite. A version that the archive no longer
# serves falls back to the main suite's current one (the cache key follows what was built).
openssl_version=3.0.20-1~deb12u2
curl_version=7.88.1-10+deb12u15
host=x86_64-w64-mingw32
cache="${QZ_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/qz}"
jobs=$(nproc)

say() { printf 'windows-deps: %s\n' "$*" >&2; }

ensure_deb_src() {
  if ! grep -rqsE '^(deb-src|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    say "adding a deb-src entry for bookworm"
    cat >/etc/apt/sources.list.d/qz-deb-src.sources <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
    "$root/scripts/apt-get-waiting.sh" update -qq
  fi
}

# Fetches and unpacks a source package (Debian's patches applied) into the current folder;
# prints the unpacked folder.
fetch_source() {
  local name=$1 version=$2
  if ! apt-get source -qq "$name=$version" >&2 2>/dev/null; then
    say "$name $version is not served any more; taking the archive's current $name"
    apt-get source -qq "$name" >&2
  fi
  find . -maxdepth 1 -mindepth 1 -type d -name "$name-*" | head -n 1
}

source_version() { # the version of an unpacked source folder, from its changelog
  dpkg-parsechangelog -l "$1/debian/changelog" -S Version
}

gtest_version=$(dpkg-query -W -f='${Version}' libgtest-dev)
# Bump when the way the libraries are configured changes.
recipe=3
key="mingw64-r$recipe-openssl-$openssl_version-curl-$curl_version-gtest-$gtest_version"
prefix="$cache/$key"
# Boost is header-only and the same for every system: its headers are linked in.
link_boost() { ln -sfn /usr/include/boost "$prefix/include/boost"; }
if [ -f "$prefix/.complete" ]; then
  link_boost
  echo "$prefix"
  exit 0
fi

# One build at a time: a second run waits for the first, then takes what it built.
mkdir -p "$cache"
exec 9>"$cache/.lock"
if ! flock -n 9; then
  say "another build of the Windows libraries is running; waiting for it"
  flock 9
fi
if [ -f "$prefix/.complete" ]; then
  link_boost
  echo "$prefix"
  exit 0
fi

ensure_deb_src
# A fixed folder, so that the paths the compiler sees (and the build information OpenSSL
# keeps) are the same on every machine; the prefix map then takes it out of the objects.
work=/tmp/qz-windows-deps
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
rm -rf "$prefix"
mkdir -p "$prefix/include" "$prefix/lib"

start=$(date +%s)
say "building OpenSSL (a few minutes)"
(
  cd "$work"
  src=$(fetch_source openssl "$openssl_version")
  say "OpenSSL $(source_version "$src")"
  cd "$src"
  # Trust comes from Windows at run time, never from a folder baked in here, and no
  # configuration file is ever loaded by itself (no-autoload-config). The folders OpenSSL
  # still names (its configuration, engines and modules) are the ones its own Windows builds
  # use, under Program Files, which only administrators can write; a path such as
  # "/nonexistent" would be the root of the current drive, which any user may create.
  # Entropy comes from BCryptGenRandom (OpenSSL picks it only for Microsoft's compiler by
  # itself; the older CryptoAPI source it would take instead fails where no legacy provider
  # is registered). The build date and paths are those of the source, not of this machine.
  export SOURCE_DATE_EPOCH
  SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l debian/changelog -S Timestamp)
  ./Configure mingw64 --cross-compile-prefix=$host- no-shared no-tests no-dso no-engine \
    no-legacy no-autoload-config --prefix="$prefix" --libdir=lib \
    -DUSE_BCRYPTGENRANDOM -fstack-protector-strong -ffile-prefix-map="$work"=. >/dev/null
  local_dirs=(OPENSSLDIR="C:/Program Files/Common Files/SSL"
    ENGINESDIR="C:/Program Files/OpenSSL/lib/engines-3"
    MODULESDIR="C:/Program Files/OpenSSL/lib/ossl-modules")
  make -j"$jobs" build_libs "${local_dirs[@]}" >/dev/null 2>&1
  make install_dev >/dev/null
)
say "OpenSSL done in $(($(date +%s) - start))s"

start=$(date +%s)
say "building libcurl"
(
  cd "$work"
  src=$(fetch_source curl "$curl_version")
  say "curl $(source_version "$src")"
  cd "$src"
  # Debian's last two patches rename the library for other TLS flavours: take them back.
  for p in 99_nss.patch 90_gnutls.patch; do
    [ -f "debian/patches/$p" ] && patch -R -p1 -s <"debian/patches/$p"
  done
  autoreconf -fi >/dev/null 2>&1
  # No configuration file of OpenSSL's is loaded by libcurl either. SSPI gives the REST
  # client the system's integrated proxy authentication (NTLM, Negotiate).
  CFLAGS="-O2 -fstack-protector-strong -ffile-prefix-map=$work=." \
    LIBS="-lcrypt32 -lws2_32 -lgdi32 -lbcrypt -lssp" ./configure --host=$host --prefix="$prefix" \
    --disable-shared --enable-static --with-openssl="$prefix" --without-ca-bundle \
    --disable-openssl-auto-load-config --enable-sspi \
    --without-ca-path --without-ca-fallback --without-zlib --without-brotli --without-zstd \
    --without-libpsl --without-libidn2 --without-nghttp2 --without-librtmp --without-libssh2 \
    --disable-ldap --disable-ldaps --disable-rtsp --disable-dict --disable-telnet \
    --disable-tftp --disable-pop3 --disable-imap --disable-smb --disable-smtp --disable-gopher \
    --disable-mqtt --disable-manual --disable-alt-svc \
    --disable-hsts >/dev/null
  make -j"$jobs" -C lib >/dev/null 2>&1
  make -C lib install >/dev/null
  make -C include install >/dev/null
)
say "libcurl done in $(($(date +%s) - start))s"

start=$(date +%s)
say "building GoogleTest $gtest_version"
cmake -S /usr/src/googletest -B "$work/gtest" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$prefix" -Dgtest_disable_pthreads=OFF >/dev/null
cmake --build "$work/gtest" >/dev/null
cmake --install "$work/gtest" >/dev/null
say "GoogleTest done in $(($(date +%s) - start))s"

link_boost
touch "$prefix/.complete"
echo "$prefix"
}
main "$@"
