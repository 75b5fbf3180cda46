#!/usr/bin/env bash
# Every benchmark in one go: installs what only the benchmarks need (scipy,
# OpenCV, Google Benchmark, nanoflann), builds, then prints each comparison as
# ours / theirs measured in the same run. Not a test: nothing here fails on a
# number.
set -euo pipefail
cd "$(dirname "$0")/.."

BENCH_PACKAGES=(python3-scipy python3-opencv libbenchmark-dev libnanoflann-dev)
bash tools/install_packages.sh "${BENCH_PACKAGES[@]}"

CMAKE_ARGS=-DREROD_BUILD_BENCH=ON bash tools/setup.sh
py() { env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE PYTHONPATH="$PWD/build/install" /usr/bin/python3 "$@"; }

echo "=== Data sets";      py bench/bench_data_set.py
echo "=== Spatial queries"; bash bench/run_spatial_bench.sh
echo "=== Geometry";       py bench/bench_geometry.py build/bench/geometry_bench
echo "=== Field analysis"; bash bench/run_field_bench.sh
echo "=== Calibration";    py bench/bench_calibration.py
echo "=== Collections";    py bench/bench_collections.py
