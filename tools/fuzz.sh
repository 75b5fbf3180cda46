#!/usr/bin/env bash
# Sanitizer checks, each in its own build folder with clang: the C++ unit
# tests under AddressSanitizer and UndefinedBehaviorSanitizer, then a bounded
# libFuzzer run of the ".out" decoder (FUZZ_SECONDS, default 60) seeded with
# generated valid images. Non-zero on any failure, crash, leak or report.
set -euo pipefail
cd "$(dirname "$0")/.."
FUZZ_SECONDS=${FUZZ_SECONDS:-60}
JOBS=${JOBS:-$(nproc)}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

echo "== C++ unit tests under AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
      -DREROD_SANITIZE=ON -DREROD_BUILD_MODULE=OFF >/dev/null
cmake --build build-asan -j "$JOBS"
ctest --test-dir build-asan --output-on-failure -j "$JOBS"

echo "== Fuzzing the .out decoder for ${FUZZ_SECONDS} s"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
      -DREROD_SANITIZE=ON -DREROD_BUILD_FUZZ=ON -DREROD_BUILD_TESTS=OFF -DREROD_BUILD_MODULE=OFF >/dev/null
cmake --build build-fuzz -j "$JOBS" --target out_decode_fuzz out_decode_seeds
corpus=build-fuzz/corpus
rm -rf "$corpus" build-fuzz/artifacts && mkdir -p "$corpus" build-fuzz/artifacts
build-fuzz/tests/fuzz/out_decode_seeds "$corpus"
build-fuzz/tests/fuzz/out_decode_fuzz -max_total_time="$FUZZ_SECONDS" -max_len=4096 -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix=build-fuzz/artifacts/ "$corpus"
