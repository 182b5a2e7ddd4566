#!/usr/bin/env bash
# Builds quovel-updater and shows a real update: a small sample release served
# by a local nginx on loopback, fetched into a scratch player folder.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)" --target quovel-updater
bash tools/demo.sh build
