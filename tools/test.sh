#!/usr/bin/env bash
# Builds everything and runs the whole test suite (unit, slow and real-peer
# tests; the tests start and stop their own servers on loopback).
#   bash tools/test.sh                 normal build in build/
#   bash tools/test.sh --sanitize      ASan + UBSan build in build-asan/
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh

build=build
flags=()
if [ "${1:-}" = "--sanitize" ]; then
  build=build-asan
  flags=(-DORVO_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug)
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
fi

cmake -S . -B "$build" -G Ninja "${flags[@]}"
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
