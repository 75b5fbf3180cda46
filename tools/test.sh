#!/usr/bin/env bash
# Sets up if needed, then runs every test: the C++ unit tests (CTest) and the
# Python tests (pytest against the installed module). Non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}

bash tools/setup.sh

echo "== C++ unit tests"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "${JOBS:-$(nproc)}"

echo "== Python tests"
PYTHONPATH="$PWD/$BUILD_DIR/install" /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/python

echo "== Sanitizers (unit tests under ASan/UBSan, bounded fuzz run)"
bash tools/fuzz.sh
