#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ (clang, ASan + UBSan) in build-fuzz/
# and runs each one for the given seconds (default 60) on a temporary copy of
# its seed corpus in fuzz/corpus/, so the repository is never written.
# Exits non-zero when a target crashes, fails a check, leaks, hangs or runs
# out of memory; the input that did it is kept in build-fuzz/fuzz-artifacts/
# and its path printed. Logs: build-fuzz/fuzz-logs/.
#   bash tools/fuzz.sh [seconds-per-target]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
case "$seconds" in
  '' | *[!0-9]*) echo "usage: tools/fuzz.sh [seconds-per-target]" >&2; exit 2 ;;
esac

bash tools/install-deps.sh

build=build-fuzz
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORVO_FUZZ=ON -DORVO_BUILD_TESTS=OFF
cmake --build "$build" -j "$(nproc)"

artifacts="$build/fuzz-artifacts"
logs="$build/fuzz-logs"
rm -rf "$artifacts" "$logs"
mkdir -p "$artifacts" "$logs"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

export ASAN_OPTIONS="detect_leaks=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:${UBSAN_OPTIONS:-}"

passed=0
failed=()
for binary in "$build"/fuzz/*_fuzz; do
  target="$(basename "$binary" _fuzz)"
  mkdir -p "$work/$target" "$artifacts/$target"
  cp fuzz/corpus/"$target"/* "$work/$target"/
  log="$logs/$target.log"
  echo "== $target: ${seconds}s"
  if "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
      -print_final_stats=1 -artifact_prefix="$artifacts/$target/" "$work/$target" >"$log" 2>&1; then
    grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1 || true
    passed=$((passed + 1))
  else
    tail -n 80 "$log"
    echo "FAILED: $target (log: $log)"
    for input in "$artifacts/$target"/*; do
      if [ -e "$input" ]; then
        echo "  input kept: $PWD/$input"
        echo "  replay: $PWD/$binary $PWD/$input"
      fi
    done
    failed+=("$target")
  fi
done

[ ${#failed[@]} -eq 0 ] || echo "targets with findings: ${failed[*]}"
echo "fuzz: $passed passed, ${#failed[@]} failed"
[ ${#failed[@]} -eq 0 ]
