#!/usr/bin/env bash
# Builds quovel-updater and quovel-sign and shows a real update: a small
# sample release, signed with a key pair made for the demo, served by a local
# nginx on loopback, fetched into a scratch player folder; then a tampered
# release refused.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)" --target quovel-updater quovel-sign
bash tools/demo.sh build
