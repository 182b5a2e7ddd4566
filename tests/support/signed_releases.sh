#!/usr/bin/env bash
# Makes the keys, release files and signatures that the tests of signed
# releases read, all with the openssl command, the way a publisher without
# quovel-sign would:
#   bash signed_releases.sh DIR
# DIR/keys/NAME.pem     public keys (SubjectPublicKeyInfo): release, other and
#                       next on P-256; p384 on P-384; rsa an RSA key
# DIR/keys/NAME.key     the private keys of release, other and next
# DIR/VERSION/NAME      the files of three releases: 2.0.1 (QuovelCore.dll,
#                       readme.txt), 2.0.2 (QuovelCore.dll and next.pem as
#                       quovel-release.pem: the key for the releases after
#                       it), 2.0.3 (QuovelCore.dll)
# DIR/statements/VERSION/NAME   the statement signed for each file
# DIR/sigs/KEY/VERSION/NAME     its signature by each P-256 key, base64url
# The files of 2.0.1 are also signed as if they were version 2.0.0.
# The POSIX tests run it at test time; the Windows suite runs it natively
# before its tests (a CTest fixture) and reads the folder through Wine.
set -euo pipefail

dir=${1:?the folder to fill}
mkdir -p "$dir/keys"
cd "$dir"

quiet() { "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }; }

for key in release other next; do
  quiet openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "keys/$key.key"
  quiet openssl pkey -in "keys/$key.key" -pubout -out "keys/$key.pem"
done
quiet openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out keys/p384.key
quiet openssl pkey -in keys/p384.key -pubout -out keys/p384.pem
quiet openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out keys/rsa.key
quiet openssl pkey -in keys/rsa.key -pubout -out keys/rsa.pem

mkdir -p 2.0.1 2.0.2 2.0.3
quiet openssl rand -out 2.0.1/QuovelCore.dll 5000
printf 'Quovel 2.0.1\r\nWhat is new: signed releases.\r\n' >2.0.1/readme.txt
quiet openssl rand -out 2.0.2/QuovelCore.dll 3000
cp keys/next.pem 2.0.2/quovel-release.pem
quiet openssl rand -out 2.0.3/QuovelCore.dll 4000

# sign FILE NAME VERSION: the statement and each key's signature of it.
sign() {
  local file=$1 name=$2 version=$3 size sha
  size=$(wc -c <"$file" | tr -d ' ')
  sha=$(openssl dgst -sha256 -r "$file" | cut -d' ' -f1)
  mkdir -p "statements/$version"
  printf 'quovel-release 1\nname=%s\nversion=%s\nsize=%s\nsha256=%s\n' \
    "$name" "$version" "$size" "$sha" >"statements/$version/$name"
  for key in release other next; do
    mkdir -p "sigs/$key/$version"
    openssl dgst -sha256 -sign "keys/$key.key" "statements/$version/$name" |
      openssl base64 -A | tr '+/' '-_' | tr -d '=' >"sigs/$key/$version/$name"
  done
}

for version in 2.0.1 2.0.2 2.0.3; do
  for file in "$version"/*; do sign "$file" "$(basename "$file")" "$version"; done
done
for file in 2.0.1/*; do sign "$file" "$(basename "$file")" 2.0.0; done
