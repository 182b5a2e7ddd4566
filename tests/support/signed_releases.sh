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
# DIR/digests/VERSION/NAME      each file's SHA-256, hex
# DIR/statements/VERSION        the statement signed for the whole release
# DIR/sigs/KEY/VERSION          its signature by each P-256 key, base64url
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

# statement VERSION FOLDER: the statement of the folder's files as VERSION,
# their names in byte order.
statement() {
  local version=$1 folder=$2 file size sha
  printf 'quovel-release 2\nversion=%s\n' "$version"
  for file in $(cd "$folder" && LC_ALL=C ls); do
    size=$(wc -c <"$folder/$file" | tr -d ' ')
    sha=$(openssl dgst -sha256 -r "$folder/$file" | cut -d' ' -f1)
    printf 'file=%s %s %s\n' "$file" "$size" "$sha"
  done
}

# sign VERSION FOLDER: the statement and each key's signature of it.
sign() {
  local version=$1 folder=$2 key
  mkdir -p statements
  statement "$version" "$folder" >"statements/$version"
  for key in release other next; do
    mkdir -p "sigs/$key"
    openssl dgst -sha256 -sign "keys/$key.key" "statements/$version" |
      openssl base64 -A | tr '+/' '-_' | tr -d '=' >"sigs/$key/$version"
  done
}

for version in 2.0.1 2.0.2 2.0.3; do
  sign "$version" "$version"
  mkdir -p "digests/$version"
  for file in "$version"/*; do
    openssl dgst -sha256 -r "$file" | cut -d' ' -f1 | tr -d '\n' >"digests/$file"
  done
done
sign 2.0.0 2.0.1
