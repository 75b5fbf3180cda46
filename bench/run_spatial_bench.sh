#!/usr/bin/env bash
# Spatial-query benchmarks: the C++ KD tree against nanoflann and the arc
# length against bare tree queries (Google Benchmark), then the Python methods
# against scipy's cKDTree and numpy. Prints each comparison as a ratio
# (ours / theirs) measured in the same run. Not a test.
set -euo pipefail
cd "$(dirname "$0")/.."

# Needed only here, not by the build or the tests.
BENCH_PACKAGES=(python3-scipy libbenchmark-dev libnanoflann-dev)
bash tools/install_packages.sh "${BENCH_PACKAGES[@]}"

bash tools/setup.sh
cmake -S . -B build-bench -G Ninja -DREROD_BUILD_BENCH=ON -DREROD_BUILD_TESTS=OFF \
      -DREROD_BUILD_MODULE=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench -j "${JOBS:-$(nproc)}" --target kd_tree_bench arclength_bench

ratios() {  # JSON of one benchmark run -> "name: ours / theirs = ratio (limit)"
  /usr/bin/python3 -c '
import json, sys
runs = {b["name"]: b["real_time"] for b in json.load(sys.stdin)["benchmarks"]}
for ours, theirs, limit in [p.split(",") for p in sys.argv[1:]]:
    print("%-32s %10.3f / %10.3f = %5.2f (limit %s)" % (ours, runs[ours], runs[theirs], runs[ours] / runs[theirs], limit))
' "$@"
}
echo "== C++ (times in the benchmark's unit)"
build-bench/bench/kd_tree_bench --benchmark_format=json 2>/dev/null |
  ratios BM_Build_Strell,BM_Build_Nanoflann,1.2 BM_Query_Strell,BM_Query_Nanoflann,1.2
build-bench/bench/kd_tree_bench --benchmark_filter=Build_Strell 2>/dev/null | grep -o "bytes_per_point=[0-9.]*" |
  sed 's/^/tree memory: /; s/$/ (limit 32)/'
build-bench/bench/arclength_bench --benchmark_format=json 2>/dev/null |
  ratios BM_Arclength_1000Steps,BM_TreeQueries_1000,1.2

echo "== Python"
PYTHONPATH="$PWD/build/install" /usr/bin/python3 bench/spatial_bench.py
