#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
#   bash scripts/test.sh          the normal build (build/)
#   bash scripts/test.sh asan     the AddressSanitizer + UndefinedBehaviorSanitizer build (build-asan/)
#   bash scripts/test.sh tsan     the ThreadSanitizer build (build-tsan/)
#   bash scripts/test.sh clang    everything built with clang and -Werror (build-clang/), every test run
#   bash scripts/test.sh fuzz     the libFuzzer programs only (build-fuzz/, clang), each run once over its corpus
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
bash scripts/install-deps.sh
jobs="$(nproc)"
build_preset="$preset"
if [ "$preset" = fuzz ]; then build_preset=fuzz-targets; fi
cmake --preset "$preset"
cmake --build --preset "$build_preset" -j "$jobs"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-second_deadlock_stack=1}"
ctest --preset "$preset" -j "$jobs" --timeout 600
