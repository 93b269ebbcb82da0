#!/usr/bin/env bash
# Builds the libFuzzer targets of the core library with clang and runs each one.
# Usage: scripts/fuzz.sh [seconds per target, default 60] [target names...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
build=build/fuzz
jobs=$(( $(nproc) < 4 ? $(nproc) : 4 ))

cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DMIROK_SANITIZE=ON -DMIROK_BUILD_TESTS=OFF \
  -DMIROK_BUILD_BENCH=OFF -DMIROK_BUILD_FUZZ=ON -DMIROK_WARNINGS_AS_ERRORS=ON >/dev/null

if [ "$#" -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for src in libs/mirok-converter-core/fuzz/*_fuzz.cpp; do
    targets+=("$(basename "$src" .cpp)")
  done
fi
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
for target in "${targets[@]}"; do
  corpus="$build/corpus/$target"
  mkdir -p "$corpus"
  seeds=libs/mirok-converter-core/fuzz/corpus/$target
  args=("$corpus")
  [ -d "$seeds" ] && args+=("$seeds")
  echo "== $target: ${seconds}s"
  if ! "$build/libs/mirok-converter-core/$target" -max_total_time="$seconds" \
      -rss_limit_mb=4096 -artifact_prefix="$build/$target-" -print_final_stats=1 "${args[@]}"; then
    echo "== $target FAILED"
    status=1
  fi
done
exit $status
