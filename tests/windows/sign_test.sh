#!/usr/bin/env bash
# The release's signing step (scripts/sign-exe.sh) with a throwaway certificate authority
# and code-signing certificate: a key file with a password, and a PKCS#12 file, each give a
# SHA-256 Authenticode signature that osslsigncode verifies; a changed byte breaks it; a
# signature that does not lead to the roots given is refused; no key means "unsigned".
# Usage: sign_test.sh <qz.exe> <source-dir>
set -euo pipefail
exe=$1
sign="$2/scripts/sign-exe.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
failures=0
check() { # description, then the command that must succeed
  local what=$1
  shift
  if "$@" >"$work/out" 2>&1; then echo "ok: $what"; else
    echo "FAIL: $what"; cat "$work/out"; failures=$((failures + 1)); fi
}
refuse() { # description, then the command that must fail
  local what=$1
  shift
  if "$@" >"$work/out" 2>&1; then echo "FAIL: $what (it succeeded)"; failures=$((failures + 1)); else
    echo "ok: $what"; fi
}
unset QZ_SIGN_PKCS12 QZ_SIGN_CERT QZ_SIGN_KEY QZ_SIGN_PKCS11_MODULE QZ_SIGN_PASSWORD \
  QZ_SIGN_TIMESTAMP_URL QZ_SIGN_CAFILE

# Two authorities, and a code-signing certificate from the first.
for ca in ca other; do
  openssl req -x509 -newkey rsa:2048 -nodes -keyout $ca.key -out $ca.pem -days 2 \
    -subj "/CN=qz test $ca" -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign 2>/dev/null
done
openssl req -newkey rsa:2048 -passout pass:s3cret -keyout signer.key -out signer.csr \
  -subj "/O=duskferry test/CN=duskferry test" 2>/dev/null
printf 'keyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >ext
openssl x509 -req -in signer.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
  -extfile ext -out signer.pem 2>/dev/null
cat signer.pem ca.pem >chain.pem
openssl pkcs12 -export -in signer.pem -certfile ca.pem -inkey signer.key -passin pass:s3cret \
  -passout pass:p12pass -out signer.p12

verify() { osslsigncode verify -CAfile ca.pem -in "$1"; }

check "key file with a password: signed, verified" \
  env QZ_SIGN_CERT=chain.pem QZ_SIGN_KEY=signer.key QZ_SIGN_PASSWORD=s3cret \
  QZ_SIGN_CAFILE=ca.pem "$sign" "$exe" a.exe
check "its signature verifies" verify a.exe
check "SHA-256 digest" grep -q "Message digest algorithm *: SHA256" <(verify a.exe)
check "signer is the test certificate" grep -q "CN=duskferry test" <(verify a.exe)
check "PKCS#12 file: signed, verified" \
  env QZ_SIGN_PKCS12=signer.p12 QZ_SIGN_PASSWORD=p12pass QZ_SIGN_CAFILE=ca.pem \
  "$sign" "$exe" b.exe
check "its signature verifies" verify b.exe

# One byte of the code changed after signing (well inside the image, past its headers).
cp a.exe tampered.exe
printf '\x90' | dd of=tampered.exe bs=1 seek=8192 conv=notrunc status=none
refuse "a changed byte breaks the signature" verify tampered.exe
refuse "a signature against other roots is refused" \
  env QZ_SIGN_CERT=chain.pem QZ_SIGN_KEY=signer.key QZ_SIGN_PASSWORD=s3cret \
  QZ_SIGN_CAFILE=other.pem "$sign" "$exe" c.exe
check "and nothing is left of it" test ! -e c.exe
refuse "a wrong password fails" \
  env QZ_SIGN_CERT=chain.pem QZ_SIGN_KEY=signer.key QZ_SIGN_PASSWORD=wrong \
  QZ_SIGN_CAFILE=ca.pem "$sign" "$exe" d.exe
set +e
"$sign" "$exe" e.exe
status=$?
set -e
check "no key: status 3 (unsigned), nothing written" test "$status" = 3 -a ! -e e.exe
refuse "an unsigned exe does not verify" verify "$exe"
[ "$failures" = 0 ]
