// SVD and inversion of a stack of 3 x 3 matrices through the core.
//
//   geometry_bench [--matrices=FILE] [google benchmark flags]
//
// FILE holds n x 9 float64 values (row-major matrices, native byte order), so
// that bench_geometry.py can time numpy on exactly the same stack; without it
// 10^5 matrices with uniform elements in [-1, 1) are generated.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "geometry/linalg.h"

namespace {

std::vector<strell::Matrix3x3> gMatrices;

void loadOrGenerate(const std::string& path) {
    if (!path.empty()) {
        std::ifstream in(path, std::ios::binary);
        std::vector<double> values;
        double v;
        while (in.read(reinterpret_cast<char*>(&v), sizeof v)) values.push_back(v);
        for (std::size_t k = 0; k + 9 <= values.size(); k += 9) {
            strell::Matrix3x3 m;
            std::memcpy(m.m, &values[k], sizeof m.m);
            gMatrices.push_back(m);
        }
        return;
    }
    std::mt19937_64 gen(1);
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    gMatrices.resize(100000);
    for (auto& m : gMatrices)
        for (double& x : m.m) x = d(gen);
}

// One iteration decomposes the whole stack.
void BM_Svd3x3Stack(benchmark::State& state) {
    strell::Matrix3x3 U, V;
    strell::Vector3 w;
    for (auto _ : state) {
        int failures = 0;
        for (const auto& m : gMatrices) failures += strell::svd3x3(U, w, V, m) ? 0 : 1;
        benchmark::DoNotOptimize(failures);
        benchmark::DoNotOptimize(U);
    }
    state.counters["matrices"] = static_cast<double>(gMatrices.size());
}
BENCHMARK(BM_Svd3x3Stack)->Unit(benchmark::kMillisecond);

// One iteration inverts the whole stack (general inverse, Gauss-Jordan).
void BM_Inverse3x3Stack(benchmark::State& state) {
    strell::Matrix in(3, 3), out(3, 3);
    for (auto _ : state) {
        int failures = 0;
        for (const auto& m : gMatrices) {
            std::memcpy(in.data(), m.m, sizeof m.m);
            failures += strell::inverse(out, in) ? 0 : 1;
        }
        benchmark::DoNotOptimize(failures);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["matrices"] = static_cast<double>(gMatrices.size());
}
BENCHMARK(BM_Inverse3x3Stack)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::string path;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--matrices=", 0) == 0) {
            path = arg.substr(11);
        } else {
            std::cerr << "unknown argument " << arg << "\n";
            return 2;
        }
    }
    loadOrGenerate(path);
    if (gMatrices.empty()) {
        std::cerr << "no matrices in " << path << "\n";
        return 2;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
