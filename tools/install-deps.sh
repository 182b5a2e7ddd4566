#!/usr/bin/env bash
# Installs what the build, the tests and the demo need (Debian packages):
# the compiler tool chain, GoogleTest, OpenSSL (the TLS library, and the
# command that makes the tests' certificates), and the real servers the tests meet;
# for tools/fuzz.sh clang with libFuzzer, and llvm for symbolized reports.
# perl (DB_File) and pam_userdb write and read the password file of the
# SOCKS proxy that asks for a login.
set -euo pipefail

packages=(
  g++ cmake ninja-build libgtest-dev libssl-dev openssl
  clang libclang-rt-14-dev llvm
  nginx-light vsftpd python3-pyftpdlib dante-server microsocks tinyproxy ftp-proxy
  apache2 lighttpd webfs squid
  openssh-server openssh-client
  curl wget python3
  perl libpam-modules
  strace
)

missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
