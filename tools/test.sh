#!/usr/bin/env bash
# Sets up if needed, then runs every test: the C++ unit tests (CTest) and the
# Python tests (pytest against the installed module), then the sanitizer stage
# (tools/fuzz.sh). Non-zero on any failure. REROD_SKIP_SANITIZERS=1 leaves the
# sanitizer stage out, for a quick run while working; .ci/run never does.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}

bash tools/setup.sh

echo "== C++ unit tests"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "${JOBS:-$(nproc)}"

echo "== Python tests"
PYTHONPATH="$PWD/$BUILD_DIR/install" /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/python

if [ "${REROD_SKIP_SANITIZERS:-0}" = 1 ]; then
  echo "== Sanitizers skipped (REROD_SKIP_SANITIZERS=1)"
else
  echo "== Sanitizers (unit tests under ASan/UBSan, bounded fuzz run)"
  bash tools/fuzz.sh
fi
