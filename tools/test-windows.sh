#!/usr/bin/env bash
# The Windows build: cross-compiles everything with mingw-w64 (static .exe
# files that run on their own) into build-win/ and runs the Windows test
# suite through Wine, with nginx, vsftpd and tinyproxy running natively as
# the real peers of the update tests.
#   bash tools/test-windows.sh
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
build="$repo/build-win"

packages=(
  cmake ninja-build googletest g++-mingw-w64-x86-64-posix wine64
  nginx-light vsftpd tinyproxy python3 openssl
)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Debian's launcher is not on PATH.
wine_files=$(dpkg -L wine64)
wine=$(grep -m1 '/wine64$' <<<"$wine_files" || true)
[ -x "$wine" ] || { echo "no wine64 launcher in the wine64 package" >&2; exit 1; }

# A Wine prefix of our own, made once (the first start takes a while); no
# Mono, Gecko or menu entries, and no Wine chatter in the test output.
export WINEPREFIX="$build/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree=d;mshtml=d;winemenubuilder.exe=d"
mkdir -p "$build"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "making the Wine prefix $WINEPREFIX"
  "$wine" wineboot --init
fi
wineserver="$(dirname "$wine")/wineserver"
# Our prefix's server goes with us, also when the run fails.
trap '"$wineserver" -k >/dev/null 2>&1 || true' EXIT
# One persistent server for the whole run: otherwise it quits whenever no
# Wine process is left, and a test starting in that moment fails to reach it.
"$wineserver" -w
"$wineserver" -p
# The first Wine program of a server starts Wine's own services, which keep
# that program's standard output open: under CTest, whose test it would be,
# the test then seems to hang in its exit until its time-out. Started here.
"$wine" cmd /c exit </dev/null >/dev/null 2>&1 || true

cmake -S . -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64-x86_64.cmake" -DORVO_WINE="$wine"
cmake --build "$build" -j "$(nproc)"
# A Wine process now and then hangs in its exit after its tests have all
# passed; such a run times out and is tried once more.
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --repeat until-pass:2
