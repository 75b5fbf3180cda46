#!/usr/bin/env bash
# Sanitizer checks, each in its own build folder: the C++ unit tests under
# AddressSanitizer and UndefinedBehaviorSanitizer (clang), the Python tests of
# the data sets' re-entrancy and reload races against the module built with
# both sanitizers (gcc, whose shared runtimes /usr/bin/python3 can preload),
# then a bounded libFuzzer run of the ".out" decoder (FUZZ_SECONDS, default 60)
# seeded with generated valid images. Non-zero on any failure, crash, leak or
# report.
set -euo pipefail
cd "$(dirname "$0")/.."
# On its own on a fresh machine as well: the same packages as tools/setup.sh.
source tools/packages.sh
bash tools/install_packages.sh "${BUILD_PACKAGES[@]}" "${SANITIZER_PACKAGES[@]}"
FUZZ_SECONDS=${FUZZ_SECONDS:-60}
JOBS=${JOBS:-$(nproc)}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

echo "== C++ unit tests under AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
      -DREROD_SANITIZE=ON -DREROD_BUILD_MODULE=OFF >/dev/null
cmake --build build-asan -j "$JOBS"
ctest --test-dir build-asan --output-on-failure -j "$JOBS"

echo "== Python data set tests against the module under AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S . -B build-asan-py -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=g++ \
      -DPython_EXECUTABLE=/usr/bin/python3 -DREROD_SANITIZE=ON -DREROD_BUILD_TESTS=OFF >/dev/null
cmake --build build-asan-py -j "$JOBS"
cmake --install build-asan-py --prefix build-asan-py/install >/dev/null
# The interpreter is not instrumented: the runtimes come first by preloading,
# its own allocations go through malloc so that ASan sees them, and the leaks
# it keeps on purpose at exit are not reported.
(
  export LD_PRELOAD="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)"
  export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 PYTHONMALLOC=malloc
  export PYTHONPATH="$PWD/build-asan-py/install"
  # The data set and view tests, the re-entrancy and reload race ones among
  # them, and the re-entrancy tests of the other extension types;
  # --capture=sys leaves the sanitizers' reports on the real stderr.
  timeout 600 /usr/bin/python3 -m pytest -q --capture=sys -p no:cacheprovider \
      tests/python/test_zof_data*.py tests/python/test_extension_reentry.py
)

echo "== Fuzzing the .out decoder for ${FUZZ_SECONDS} s"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
      -DREROD_SANITIZE=ON -DREROD_BUILD_FUZZ=ON -DREROD_BUILD_TESTS=OFF -DREROD_BUILD_MODULE=OFF >/dev/null
cmake --build build-fuzz -j "$JOBS" --target out_decode_fuzz out_decode_seeds
corpus=build-fuzz/corpus
rm -rf "$corpus" build-fuzz/artifacts && mkdir -p "$corpus" build-fuzz/artifacts
build-fuzz/tests/fuzz/out_decode_seeds "$corpus"
build-fuzz/tests/fuzz/out_decode_fuzz -max_total_time="$FUZZ_SECONDS" -max_len=4096 -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix=build-fuzz/artifacts/ "$corpus"
