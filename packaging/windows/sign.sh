#!/usr/bin/env bash
# Signs a Windows executable in place: Authenticode with a SHA-256 digest, by osslsigncode.
# Run by the Windows build for launcher.exe, and by makensis for the uninstaller and Setup.exe.
#
#   packaging/windows/sign.sh FILE
#
# From the environment:
#   LAUNCHER_SIGN_CERT           the code-signing certificate: a PKCS#12 file (.pfx/.p12, key
#                                included) or the certificate chain (PEM or DER)
#   LAUNCHER_SIGN_KEY            its private key (PEM or DER), unless the certificate is PKCS#12
#   LAUNCHER_SIGN_PASS_FILE      a file holding the key's password (optional); the password is
#                                never put on a command line, where other users could read it
#   LAUNCHER_SIGN_TIMESTAMP_URL  an RFC 3161 time-stamp server (optional): a time-stamped signature
#                                stays valid after the certificate expires
set -euo pipefail
file=${1:?usage: sign.sh FILE}
cert=${LAUNCHER_SIGN_CERT:?LAUNCHER_SIGN_CERT is not set}
args=(sign -h sha256)
case ${cert,,} in
  *.pfx | *.p12) args+=(-pkcs12 "$cert") ;;
  *) args+=(-certs "$cert" -key "${LAUNCHER_SIGN_KEY:?LAUNCHER_SIGN_KEY is not set}") ;;
esac
[[ -n ${LAUNCHER_SIGN_PASS_FILE:-} ]] && args+=(-readpass "$LAUNCHER_SIGN_PASS_FILE")
[[ -n ${LAUNCHER_SIGN_TIMESTAMP_URL:-} ]] && args+=(-ts "$LAUNCHER_SIGN_TIMESTAMP_URL")
# Written beside the file and renamed over it: an interrupted run leaves the unsigned file whole.
tmp="$file.signing"
rm -f "$tmp"
if ! osslsigncode "${args[@]}" -in "$file" -out "$tmp" >"$tmp.log" 2>&1; then
  cat "$tmp.log" >&2
  rm -f "$tmp" "$tmp.log"
  echo "sign.sh: could not sign $file" >&2
  exit 1
fi
rm -f "$tmp.log"
mv -f "$tmp" "$file"
echo "signed $file"
