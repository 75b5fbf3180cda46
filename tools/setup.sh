#!/usr/bin/env bash
# Installs what this machine lacks (Debian packages), then builds the core, the
# module and the C++ tests and installs the importable package into
# build/install (override with BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${BUILD_DIR:-build}
PACKAGES=(g++ cmake ninja-build cython3 python3-dev python3-numpy python3-h5py python3-lxml
          python3-pytest python3-hypothesis libspdlog-dev libgtest-dev ${EXTRA_PACKAGES:-})
# Sanitizer and fuzz builds (tools/fuzz.sh).
PACKAGES+=(clang libclang-rt-14-dev)

bash tools/install_packages.sh "${PACKAGES[@]}"

cmake -S . -B "$BUILD_DIR" -G Ninja -DPython_EXECUTABLE=/usr/bin/python3 \
      -DCMAKE_BUILD_TYPE=Release ${CMAKE_ARGS:-} >/dev/null
cmake --build "$BUILD_DIR" -j "${JOBS:-$(nproc)}"
cmake --install "$BUILD_DIR" --prefix "$BUILD_DIR/install" >/dev/null
