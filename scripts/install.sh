#!/bin/sh
# Installs qz for the current user, without root: the current build from the download area,
# verified against its checksums.txt, as ~/.local/bin/qz. Running it again upgrades that copy.
#   curl -fsSL <server>/install.sh | sh
# curl or wget fetch the files, so the proxy variables (https_proxy, HTTPS_PROXY, no_proxy)
# apply as they do for them. On any failure nothing is installed and an earlier copy stays.
# scripts/release-installers.sh fills in the download area's URL when it makes a release.
set -eu

download_url='@QZ_DOWNLOAD_URL@'
# Limits on what the download area can make us hold: the executable, the checksum list and
# the version line.
release_limit=209715200
list_limit=65536
version_limit=256

fail() {
  printf 'qz install: %s\n' "$*" >&2
  exit 1
}

case "$download_url" in
  http://* | https://*) ;;
  *) fail "this is the installer's source; run the install.sh of a release instead" ;;
esac
case "$(uname -s) $(uname -m)" in
  "Linux x86_64" | "Linux amd64") asset=qz-linux-amd64 ;;
  *) fail "no qz build for $(uname -s) on $(uname -m): the builds are for Linux and Windows on x86-64" ;;
esac
[ -n "${HOME:-}" ] || fail "HOME is not set, so there is no ~/.local/bin to install into"
bin_dir="$HOME/.local/bin"
target="$bin_dir/qz"

# wget reads only the lower-case proxy variables; curl also takes HTTPS_PROXY and NO_PROXY.
if [ -z "${https_proxy:-}" ] && [ -n "${HTTPS_PROXY:-}" ]; then export https_proxy="$HTTPS_PROXY"; fi
if [ -z "${no_proxy:-}" ] && [ -n "${NO_PROXY:-}" ]; then export no_proxy="$NO_PROXY"; fi

if command -v curl >/dev/null 2>&1; then
  fetch() { # url file limit
    curl -fsSL --connect-timeout 30 --max-filesize "$3" -o "$2" "$1"
  }
elif command -v wget >/dev/null 2>&1; then
  fetch() {
    wget -q -T 30 -O "$2" "$1"
  }
else
  fail "neither curl nor wget is installed; install one of them and run this again"
fi
if command -v sha256sum >/dev/null 2>&1; then
  sha256() { sha256sum "$1" | cut -d ' ' -f 1; }
elif command -v shasum >/dev/null 2>&1; then
  sha256() { shasum -a 256 "$1" | cut -d ' ' -f 1; }
else
  fail "neither sha256sum nor shasum is installed, so the download cannot be verified"
fi

# Every file is fetched beside the target, so that the last step is a rename in one folder;
# whatever is left of them goes on every way out, and so do the folders made here when
# nothing was installed.
made_local=
made_bin=
installed=
work=
cleanup() {
  if [ -n "$work" ]; then rm -rf "$work"; fi
  if [ -z "$installed" ]; then
    if [ -n "$made_bin" ]; then rmdir "$bin_dir" 2>/dev/null || true; fi
    if [ -n "$made_local" ]; then rmdir "$HOME/.local" 2>/dev/null || true; fi
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
[ -d "$HOME/.local" ] || made_local=1
[ -d "$bin_dir" ] || made_bin=1
mkdir -p "$bin_dir" || fail "cannot create $bin_dir"
work=$(mktemp -d "$bin_dir/.qz-install-XXXXXXXX") || fail "cannot write to $bin_dir"

# Downloads url into the work folder as name, failing with a message unless it arrives whole
# and within limit bytes.
get() { # name limit
  fetch "$download_url/$1" "$work/$1" "$2" || fail "could not download $download_url/$1"
  [ "$(wc -c <"$work/$1")" -le "$2" ] || fail "$download_url/$1 is larger than $2 bytes"
}

get VERSION "$version_limit"
version=$(tr -d '\r\n' <"$work/VERSION")
case "$version" in
  "" | *[!A-Za-z0-9._+-]*) fail "$download_url/VERSION does not hold a version" ;;
esac
get checksums.txt "$list_limit"
# sha256sum's text form: the digest, white space, the file name; the first entry wins.
expected=$(tr -d '\r' <"$work/checksums.txt" |
  awk -v name="$asset" 'NF == 2 && $2 == name && length($1) == 64 { print $1; exit }')
[ -n "$expected" ] || fail "no checksum listed for $asset in $download_url/checksums.txt"
case "$expected" in
  *[!0-9a-f]*) fail "the checksum listed for $asset is not in lower-case hexadecimal. Nothing was installed" ;;
esac

printf 'Downloading qz %s (%s)\n' "$version" "$asset"
get "$asset" "$release_limit"
actual=$(sha256 "$work/$asset")
[ "$actual" = "$expected" ] ||
  fail "checksum mismatch for $asset: expected $expected, got $actual. Nothing was installed"
chmod 755 "$work/$asset"
mv -f "$work/$asset" "$target" || fail "cannot write $target"
installed=1
printf 'Installed qz %s at %s\n' "$version" "$target"

case ":${PATH:-}:" in
  *":$bin_dir:"* | *":$bin_dir/:"*) ;;
  *)
    printf '%s is not on your PATH. Add it, for example in ~/.profile:\n' "$bin_dir"
    # Printed for the user to paste: $HOME and $PATH stay unexpanded.
    # shellcheck disable=SC2016
    printf '  export PATH="$HOME/.local/bin:$PATH"\n'
    ;;
esac
