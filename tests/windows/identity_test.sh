#!/usr/bin/env bash
# What qz.exe carries, read back from the built file with the mingw tools and checked field
# by field: the PE header (Windows 10 as the subsystem and OS version, the security flags,
# no link time), the manifest, the version information and the icon.
# Usage: identity_test.sh <qz.exe> <source-dir> [version override]
set -euo pipefail
exe=$1
src=$2
override=${3:-}
failures=0
expect() { # description, wanted, got
  if [ "$2" = "$3" ]; then echo "ok: $1"; else
    printf 'FAIL: %s\n  want: %s\n  got:  %s\n' "$1" "$2" "$3"; failures=$((failures + 1)); fi
}
has() { # description, text, fixed string that must be in it
  if grep -qF -- "$3" <<<"$2"; then echo "ok: $1"; else
    printf 'FAIL: %s\n  missing: %s\n' "$1" "$3"; failures=$((failures + 1)); fi
}

header=$(x86_64-w64-mingw32-objdump -p "$exe")
field() { awk -v k="$1" '$1 == k { print $2; exit }' <<<"$header"; }
expect "subsystem: console" "00000003" "$(field Subsystem)"
expect "subsystem version 10.0" "10.0" "$(field MajorSubsystemVersion).$(field MinorSubsystemVersion)"
expect "OS version 10.0" "10.0" "$(field MajorOSystemVersion).$(field MinorOSystemVersion)"
expect "no link time stamp" "Thu Jan  1 00:00:00 1970" \
  "$(sed -n 's/^Time\/Date[[:space:]]*//p' <<<"$header")"
flags=$((16#$(field DllCharacteristics)))
for f in HIGH_ENTROPY_VA:0x20 DYNAMIC_BASE:0x40 NX_COMPAT:0x100 TERMINAL_SERVICE_AWARE:0x8000; do
  expect "DllCharacteristics ${f%%:*}" "set" "$( ((flags & ${f#*:})) && echo set || echo clear)"
done

resources=$(x86_64-w64-mingw32-windres -i "$exe" -O rc)
manifest=$(sed -n '/RT_MANIFEST/,/^END/p' <<<"$resources" | sed 's/""/"/g')
has "manifest: runs as the invoker" "$manifest" '<requestedExecutionLevel level="asInvoker" uiAccess="false"/>'
has "manifest: Windows 10 and 11" "$manifest" '<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>'
has "manifest: UTF-8 code page" "$manifest" '<activeCodePage xmlns="http://schemas.microsoft.com/SMI/2019/WindowsSettings">UTF-8</activeCodePage>'
has "manifest: long paths" "$manifest" '<longPathAware xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">true</longPathAware>'
expect "one manifest, resource 1" "1" "$(grep -c '^1 24 /\* RT_MANIFEST' <<<"$resources")"

value() { sed -n "s/^ *VALUE \"$1\", \"\(.*\)\"$/\1/p" <<<"$resources"; }
expect "CompanyName" "duskferry" "$(value CompanyName)"
expect "ProductName" "duskferry CLI" "$(value ProductName)"
expect "FileDescription" "duskferry command-line client" "$(value FileDescription)"
expect "OriginalFilename" "qz.exe" "$(value OriginalFilename)"
expect "InternalName" "qz" "$(value InternalName)"
commit=$(git -C "$src" rev-parse --short HEAD 2>/dev/null || true)
version=${override:-${commit:-dev}}
product=$version
[ -z "$commit" ] || [ "$version" = "$commit" ] || product="$version ($commit)"
expect "ProductVersion names the version and the commit" "$product" "$(value ProductVersion)"
numeric=$(sed -n 's/^ *FILEVERSION \(.*\)$/\1/p' <<<"$resources" | tr -d ' ')
expect "PRODUCTVERSION is FILEVERSION" "$numeric" \
  "$(sed -n 's/^ *PRODUCTVERSION \(.*\)$/\1/p' <<<"$resources" | tr -d ' ')"
expect "FileVersion is FILEVERSION" "${numeric//,/.}" "$(value FileVersion)"
if [[ $version =~ ^v?([0-9]+)\.([0-9]+)(\.([0-9]+))?(\.([0-9]+))?([-+].*)?$ ]]; then
  want="${BASH_REMATCH[1]},${BASH_REMATCH[2]},${BASH_REMATCH[4]:-0},${BASH_REMATCH[6]:-0}"
elif [ -n "$commit" ]; then
  # A release named by its revision is numbered by the commit's time (UTC).
  want=$(TZ=UTC git -C "$src" log -1 --format=%cd --date=format-local:%Y,%m%d,%H%M,0 |
    sed -E 's/,0*([0-9])/,\1/g')
else
  want=0,0,0,0
fi
expect "FILEVERSION from the version" "$want" "$numeric"
expect "file type: application" "0x1" "$(sed -n 's/^ *FILETYPE \(.*\)$/\1/p' <<<"$resources")"
expect "icon sizes 16, 24, 32, 48 and 256" "16 24 32 48 0" \
  "$(sed -n 's/^ *"\\\([0-7]*\)\\.*Element no.*/\1/p' <<<"$resources" |
    while read -r o; do printf '%d ' "$((8#$o))"; done | sed 's/ $//')"
[ "$failures" = 0 ]
