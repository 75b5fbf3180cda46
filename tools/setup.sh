#!/usr/bin/env bash
# Installs what this machine lacks (Debian packages), then builds the core, the
# module and the C++ tests and installs the importable package into
# build/install (override with BUILD_DIR). The module is built for, and the
# tests run with, /usr/bin/python3: Debian's interpreter with the packages.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${BUILD_DIR:-build}
source tools/packages.sh
bash tools/install_packages.sh "${BUILD_PACKAGES[@]}" "${SANITIZER_PACKAGES[@]}" ${EXTRA_PACKAGES:-}

cmake -S . -B "$BUILD_DIR" -G Ninja -DPython_EXECUTABLE=/usr/bin/python3 \
      -DCMAKE_BUILD_TYPE=Release ${CMAKE_ARGS:-} >/dev/null
cmake --build "$BUILD_DIR" -j "${JOBS:-$(nproc)}"
cmake --install "$BUILD_DIR" --prefix "$BUILD_DIR/install" >/dev/null
