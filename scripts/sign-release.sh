#!/usr/bin/env bash
# Ed25519 keys and signatures of release archives, for the maker's release process and the tests.
#   sign-release.sh new-key <key.pem>                      writes a new private key (mode 600)
#   sign-release.sh public-key <key.pem>                   prints the raw public key as 64 hex digits,
#                                                          the value of WAVELARK_UPDATE_PUBLIC_KEY
#   sign-release.sh sign <key.pem> <archive> [<sig-file>]  writes the raw 64-byte signature of the
#                                                          archive's bytes (default: <archive>.sig)
set -euo pipefail

usage() {
  sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

[ $# -ge 2 ] || usage
command="$1"
key="$2"

case "$command" in
  new-key)
    [ $# -eq 2 ] || usage
    (umask 077 && openssl genpkey -algorithm ed25519 -out "$key")
    ;;
  public-key)
    [ $# -eq 2 ] || usage
    # The DER form of an Ed25519 public key ends with the 32 raw key bytes.
    openssl pkey -in "$key" -pubout -outform DER | tail -c 32 | od -An -v -tx1 | tr -d ' \n'
    echo
    ;;
  sign)
    [ $# -ge 3 ] && [ $# -le 4 ] || usage
    archive="$3"
    signature="${4:-$archive.sig}"
    openssl pkeyutl -sign -rawin -inkey "$key" -in "$archive" -out "$signature"
    size=$(wc -c <"$signature")
    if [ "$size" -ne 64 ]; then
      echo "sign-release: the signature has $size bytes, not 64" >&2
      exit 1
    fi
    ;;
  *)
    usage
    ;;
esac
