// KD tree build and nearest-point query against nanoflann (its default leaf
// size of 10) on the same ~1 M points: the interior of a 1000 x 1000 grid of
// measured positions (slightly rotated, with noise), and 10^5 queries inside
// it. Run: build-bench/bench/kd_tree_bench (see bench/README.md).
#include <benchmark/benchmark.h>
#include <nanoflann.hpp>

#include <cmath>
#include <random>
#include <vector>

#include "data/kd_tree.h"

namespace {

// Coordinates are interleaved, so point i sits at xy[2 * i] and xy[2 * i + 1]. The same buffer
// feeds both trees: nanoflann reads it through the adaptor methods, KDPointStorage through the raw
// pointer.
struct Cloud {
    std::vector<float> xy;  // x0, y0, x1, y1, ...
    std::vector<float> queries;
    std::size_t size() const { return xy.size() / 2; }

    // nanoflann's data set adaptor.
    std::size_t kdtree_get_point_count() const { return size(); }
    float kdtree_get_pt(std::size_t i, std::size_t d) const { return xy[2 * i + d]; }
    // Returning false tells nanoflann to work out the bounding box from the points itself.
    template <class Box>
    bool kdtree_get_bbox(Box&) const { return false; }
};

const Cloud& cloud() {
    static const Cloud c = [] {
        Cloud c;
        std::mt19937 rng(1);
        std::normal_distribution<float> noise(0.f, 0.002f);
        const double angle = 0.01;
        // Leaving out the border rows and columns gives 998 * 998 = 996004 points.
        for (int r = 1; r < 999; ++r)
            for (int col = 1; col < 999; ++col) {
                const double x = col * 0.05, y = r * 0.05;
                // The rotation keeps points of one grid column from sharing an x value. For col =
                // 100 and r = 200, (5, 10) becomes about (4.90, 10.05) before noise.
                c.xy.push_back(static_cast<float>(x * std::cos(angle) - y * std::sin(angle)) + noise(rng));
                c.xy.push_back(static_cast<float>(x * std::sin(angle) + y * std::cos(angle)) + noise(rng));
            }
        std::uniform_real_distribution<float> u(0.1f, 49.8f);
        for (int i = 0; i < 100000; ++i) {
            c.queries.push_back(u(rng));
            c.queries.push_back(u(rng));
        }
        return c;
    }();
    return c;
}

using Nanoflann = nanoflann::KDTreeSingleIndexAdaptor<
    nanoflann::L2_Simple_Adaptor<float, Cloud>, Cloud, 2, std::uint32_t>;

void BM_Build_Strell(benchmark::State& state) {
    const Cloud& c = cloud();
    for (auto _ : state) {
        // The tree is local to the iteration, so its destruction is timed along with its
        // construction.
        strell::KDTree tree(std::make_unique<strell::KDPointStorage<float>>(c.xy.data(), c.size(), 2));
        benchmark::DoNotOptimize(tree.maxDepth());
    }
    // The trees of the timed loop are gone by now; this one is built outside it just to report the
    // memory use.
    strell::KDTree tree(std::make_unique<strell::KDPointStorage<float>>(c.xy.data(), c.size(), 2));
    state.counters["bytes_per_point"] = static_cast<double>(tree.memoryBytes()) / c.size();
}

void BM_Build_Nanoflann(benchmark::State& state) {
    const Cloud& c = cloud();
    for (auto _ : state) {
        Nanoflann index(2, c, nanoflann::KDTreeSingleIndexAdaptorParams(10));
        benchmark::DoNotOptimize(&index);
    }
}

void BM_Query_Strell(benchmark::State& state) {
    const Cloud& c = cloud();
    // Built ahead of the loop, so that only the queries are timed.
    strell::KDTree tree(std::make_unique<strell::KDPointStorage<float>>(c.xy.data(), c.size(), 2));
    const std::size_t nq = c.queries.size() / 2;
    for (auto _ : state) {
        std::uint64_t sum = 0;
        for (std::size_t i = 0; i < nq; ++i) {
            std::uint64_t number = 0;
            tree.nearestPoint(&c.queries[2 * i], 2, number);
            sum += number;
        }
        benchmark::DoNotOptimize(sum);
    }
    // Counts single queries, so the reported rate is queries per second although one iteration
    // runs all nq of them.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * nq));
}

void BM_Query_Nanoflann(benchmark::State& state) {
    const Cloud& c = cloud();
    Nanoflann index(2, c, nanoflann::KDTreeSingleIndexAdaptorParams(10));
    const std::size_t nq = c.queries.size() / 2;
    for (auto _ : state) {
        std::uint64_t sum = 0;
        for (std::size_t i = 0; i < nq; ++i) {
            std::uint32_t number = 0;
            float d2 = 0;
            // A capacity of 1 makes this a nearest-point search. init must come before
            // findNeighbors, since it tells the result set to write into number and d2, the
            // squared distance.
            nanoflann::KNNResultSet<float, std::uint32_t> result(1);
            result.init(&number, &d2);
            index.findNeighbors(result, &c.queries[2 * i], nanoflann::SearchParams());
            sum += number;
        }
        // The sum is consumed just as in BM_Query_Strell, so both loops carry the same extra work.
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * nq));
}

BENCHMARK(BM_Build_Strell)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Build_Nanoflann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Query_Strell)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Query_Nanoflann)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
