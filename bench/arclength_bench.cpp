// Arc length with 1000 steps (tree lookups) against 1000 bare tree queries at
// the same sample positions, on a 1000 x 1000 AOI: the arc length's own work
// per sample (cell test, interpolation) should stay small next to the search.
// Run: build-bench/bench/arclength_bench (see bench/run_spatial_bench.sh).
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "data/kd_tree.h"
#include "data/spatial.h"
#include "out_image.h"

namespace {

constexpr uint32_t kSize = 1000;
// In the units of X and Y, which run from 0 to about 999 * 0.05 = 49.95 here, so both ends and the
// straight line between them lie within the grid.
constexpr double kA[2] = {1.0, 2.0}, kB[2] = {48.0, 47.0};
constexpr int kSteps = 1000;

// Built once, on the first call, and then shared by both benchmarks. They call it ahead of their
// timed loops, so the cost of building stays out of the results.
strell::ZofData& aoi() {
    static strell::ZofData data = [] {
        strell::ZofData a = out_image::shapedAoi(kSize, kSize);
        const int n = static_cast<int>(kSize * kSize);
        std::vector<float> X(n), Y(n), Z(n), zero(n, 0.f), sigma(n, 0.f), px(n), py(n);
        // The fixed seed gives the same surface on each run with the same standard library.
        std::mt19937 rng(1);
        std::normal_distribution<float> noise(0.f, 0.002f);
        for (int g = 0; g < n; ++g) {
            // g counts row by row: g = 2003 is column 3 of row 2, so X is near 0.15 and Y near
            // 0.10. The noise has a deviation of 4 % of the 0.05 spacing.
            X[g] = (g % kSize) * 0.05f + noise(rng);
            Y[g] = (g / kSize) * 0.05f + noise(rng);
            Z[g] = 0.1f * std::sin(X[g]) * std::cos(Y[g]);
            px[g] = 10.f * (g % kSize);
            py[g] = 10.f * (g / kSize);
        }
        out_image::addFilled(a, 1, "X", X);
        out_image::addFilled(a, 1, "Y", Y);
        out_image::addFilled(a, 1, "Z", Z);
        out_image::addFilled(a, 3, "U", zero);
        out_image::addFilled(a, 3, "V", zero);
        out_image::addFilled(a, 3, "W", zero);
        out_image::addFilled(a, 5, "sigma", sigma);
        out_image::addFilled(a, 0, "x", px);
        out_image::addFilled(a, 0, "y", py);
        // Has to run before the data is handed out, because BM_TreeQueries_1000 dereferences
        // a.tree() without a null check.
        a.extractGlobalPoint(10.0, 10.0, true);  // builds the tree
        return a;
    }();
    return data;
}

void BM_Arclength_1000Steps(benchmark::State& state) {
    strell::ZofData& a = aoi();
    for (auto _ : state) benchmark::DoNotOptimize(strell::arclength(a, kA[0], kA[1], kB[0], kB[1], kSteps));
}

void BM_TreeQueries_1000(benchmark::State& state) {
    strell::ZofData& a = aoi();
    const strell::KDTree& tree = *a.tree();
    for (auto _ : state) {
        std::uint64_t sum = 0;
        // Both ends are sampled, which makes kSteps + 1 queries. Step 500 has t = 0.5 and asks for
        // (24.5, 24.5).
        for (int i = 0; i <= kSteps; ++i) {
            const double t = static_cast<double>(i) / kSteps;
            const float q[2] = {static_cast<float>(kA[0] + t * (kB[0] - kA[0])),
                                static_cast<float>(kA[1] + t * (kB[1] - kA[1]))};
            std::uint64_t number = 0;
            tree.nearestPoint(q, 2, number);
            sum += number;
        }
        // Using the sum of the point numbers keeps the compiler from dropping the queries as dead
        // code.
        benchmark::DoNotOptimize(sum);
    }
}

BENCHMARK(BM_Arclength_1000Steps)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TreeQueries_1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
