#!/usr/bin/env bash
# Signs a Windows executable with Authenticode (SHA-256) through osslsigncode, with the key
# and certificate named by the environment:
#   QZ_SIGN_PKCS12            a PKCS#12 file (.pfx/.p12) holding key and certificate chain, or
#   QZ_SIGN_CERT + QZ_SIGN_KEY  the certificate chain (PEM or DER) and the private key file, or
#   QZ_SIGN_PKCS11_MODULE + QZ_SIGN_KEY + QZ_SIGN_CERT
#                             a key on a PKCS#11 token (QZ_SIGN_KEY is its pkcs11: URI or
#                             id), the module's .so, and the certificate chain file;
#                             QZ_SIGN_PKCS11_ENGINE names the OpenSSL engine where one is needed
#   QZ_SIGN_PASSWORD          the password of the key file or the token's PIN (optional); it is
#                             handed over through a pipe, never on a command line
#   QZ_SIGN_TIMESTAMP_URL     an RFC 3161 time-stamp server (optional, recommended: the
#                             signature then outlives the certificate)
#   QZ_SIGN_CAFILE            the roots the signature is checked against once made (default:
#                             the system's bundle)
# Usage: scripts/sign-exe.sh <in.exe> <out.exe>
# Exit status 0: out.exe is signed and its signature verified; 3: no key was given (out.exe
# is then not written); anything else: signing failed.
set -euo pipefail
in=$1
out=$2

key_args=()
if [ -n "${QZ_SIGN_PKCS11_MODULE:-}" ]; then
  : "${QZ_SIGN_KEY:?QZ_SIGN_PKCS11_MODULE needs QZ_SIGN_KEY (the key on the token)}"
  : "${QZ_SIGN_CERT:?QZ_SIGN_PKCS11_MODULE needs QZ_SIGN_CERT (the certificate chain)}"
  [ -z "${QZ_SIGN_PKCS11_ENGINE:-}" ] || key_args+=(-pkcs11engine "$QZ_SIGN_PKCS11_ENGINE")
  key_args+=(-pkcs11module "$QZ_SIGN_PKCS11_MODULE" -certs "$QZ_SIGN_CERT" -key "$QZ_SIGN_KEY")
elif [ -n "${QZ_SIGN_PKCS12:-}" ]; then
  key_args+=(-pkcs12 "$QZ_SIGN_PKCS12")
elif [ -n "${QZ_SIGN_CERT:-}" ] || [ -n "${QZ_SIGN_KEY:-}" ]; then
  : "${QZ_SIGN_CERT:?QZ_SIGN_KEY needs QZ_SIGN_CERT (the certificate chain)}"
  : "${QZ_SIGN_KEY:?QZ_SIGN_CERT needs QZ_SIGN_KEY (the private key)}"
  key_args+=(-certs "$QZ_SIGN_CERT" -key "$QZ_SIGN_KEY")
else
  exit 3
fi

args=(sign "${key_args[@]}" -h sha256 -n "duskferry CLI" -i "https://duskferry.com")
[ -z "${QZ_SIGN_TIMESTAMP_URL:-}" ] || args+=(-ts "$QZ_SIGN_TIMESTAMP_URL")
rm -f "$out"
if [ -n "${QZ_SIGN_PASSWORD:-}" ]; then
  osslsigncode "${args[@]}" -readpass <(printf '%s' "$QZ_SIGN_PASSWORD") -in "$in" -out "$out" >/dev/null
else
  osslsigncode "${args[@]}" -in "$in" -out "$out" >/dev/null
fi
# A signature that does not verify (a certificate that does not match the key, a chain that
# leads nowhere) is never published.
cafile="${QZ_SIGN_CAFILE:-/etc/ssl/certs/ca-certificates.crt}"
if ! report=$(osslsigncode verify -CAfile "$cafile" -in "$out" 2>&1); then
  printf '%s\n' "$report" >&2
  rm -f "$out"
  echo "sign-exe: the signature of $out does not verify" >&2
  exit 1
fi
