// The data set forms of strain, curvature and smoothing share the workers
// among all AOIs: every AOI must come out exactly as when it is computed on
// its own, for any worker count, and a failing AOI must end the call with the
// AOIs before it written and the ones after it untouched.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "analysis/curvature.h"
#include "analysis/smoothing.h"
#include "analysis/strain.h"
#include "analysis/worker_threads.h"
#include "analysis_grid.h"
#include "data/zof_data.h"
#include "data/zof_data_set.h"

using namespace strell;
using analysis_test::Variable;

namespace {

// A curved, noisily displaced surface with holes (and NaN Correlation values
// when nans > 0); with flat set, the coordinates of the two-dimensional naming
// scheme instead of X .. W.
std::vector<Variable> surface(uint32_t rows, uint32_t columns, unsigned seed, double holes,
                              int nans = 0, bool flat = false) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    const size_t n = static_cast<size_t>(rows) * columns;
    std::vector<float> X(n), Y(n), Z(n), U(n), V(n), W(n), sigma(n);
    for (uint32_t r = 0; r < rows; ++r)
        for (uint32_t c = 0; c < columns; ++c) {
            const size_t p = static_cast<size_t>(r) * columns + c;
            const double x = 0.3 * c + 0.01 * noise(rng), y = 0.3 * r;
            X[p] = static_cast<float>(x);
            Y[p] = static_cast<float>(y);
            Z[p] = static_cast<float>(0.01 * x * x + 0.02 * std::sin(y));
            U[p] = static_cast<float>(0.01 * x + 3e-5 * y * y + 1e-3 * noise(rng));
            V[p] = static_cast<float>(-0.004 * y + 0.002 * x + 1e-3 * noise(rng));
            W[p] = static_cast<float>(5e-4 * x * y + 1e-3 * noise(rng));
            sigma[p] = uniform(rng) < holes ? -1.0f : 0.01f;
        }
    if (rows > 10 && columns > 10)
        for (uint32_t r = rows / 3; r < rows / 3 + 4; ++r)
            for (uint32_t c = columns / 2; c < columns / 2 + 5; ++c) sigma[r * columns + c] = -1.0f;
    for (int k = 0; k < nans && n > 0; ++k) sigma[(k * 7919u) % n] = std::nanf("");
    if (flat)
        return {{1, "x_c", "", X}, {1, "y_c", "", Y}, {3, "u_c", "", U}, {3, "v_c", "", V},
                {5, "sigma", "sigma [pixel]", sigma}, {3, "U", "U [mm]", U}};
    return {{1, "X", "X [mm]", X}, {1, "Y", "Y [mm]", Y}, {1, "Z", "Z [mm]", Z},
            {3, "U", "U [mm]", U}, {3, "V", "V [mm]", V}, {3, "W", "W [mm]", W},
            {5, "sigma", "sigma [pixel]", sigma}};
}

// AOIs of many shapes: holes, NaN, single rows and columns, an AOI without
// points, one of another layout, one large enough to be cut into row blocks,
// and small ones of random sizes. With flat set, one AOI of the
// two-dimensional naming scheme too, which curvature cannot take.
std::string mixedImage(bool flat) {
    using analysis_test::aoiRecord;
    std::vector<std::vector<uint8_t>> records;
    records.push_back(aoiRecord(30, 40, surface(30, 40, 1, 0.05, 3)));
    records.push_back(aoiRecord(1, 9, surface(1, 9, 2, 0.0)));
    records.push_back(aoiRecord(9, 1, surface(9, 1, 3, 0.0)));
    records.push_back(aoiRecord(7, 7, surface(7, 7, 4, 0.0), 0));
    records.push_back(aoiRecord(2, 2, surface(2, 2, 5, 0.0)));
    // (Curvature refuses an AOI without points: its coordinates have no values.)
    if (flat) records.push_back(aoiRecord(0, 4, surface(0, 4, 6, 0.0)));
    records.push_back(aoiRecord(150, 90, surface(150, 90, 7, 0.03, 5)));
    if (flat) records.push_back(aoiRecord(20, 26, surface(20, 26, 8, 0.05, 0, true)));
    std::mt19937 rng(9);
    std::uniform_int_distribution<uint32_t> side(3, 30);
    for (unsigned i = 0; i < 25; ++i) {
        const uint32_t r = side(rng), c = side(rng);
        records.push_back(aoiRecord(r, c, surface(r, c, 100 + i, 0.1, static_cast<int>(i % 2))));
    }
    return analysis_test::dataSetImage(records);
}

std::vector<uint8_t> bytesOf(const ZofData& aoi) {
    std::vector<uint8_t> out(static_cast<size_t>(aoi.encodedSize()));
    EXPECT_TRUE(aoi.encode(out.data(), out.size()));
    return out;
}

// FNV-1a over the bytes of every AOI.
uint64_t digest(const std::vector<std::vector<uint8_t>>& aois) {
    uint64_t h = 1469598103934665603ull;
    for (const std::vector<uint8_t>& bytes : aois)
        for (uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
    return h;
}

// digest() of the AOIs of the mixed set computed one by one, by analysis.
const std::map<std::string, uint64_t> kGolden = {
    {"strain tensor 0 window 3", 0x9beb178704905b96ull},
    {"strain tensor 0 window 4", 0x4441b9ba70420da1ull},
    {"strain tensor 0 window 9", 0x5489ef54a0befad4ull},
    {"strain tensor 1 window 3", 0x0bd55423fd711aefull},
    {"strain tensor 1 window 4", 0x4826709a594aed6aull},
    {"strain tensor 1 window 9", 0xaa5552a9b77239e3ull},
    {"strain tensor 2 window 3", 0xfcd32f47cd7c6b4dull},
    {"strain tensor 2 window 4", 0x293e3c8578cd7165ull},
    {"strain tensor 2 window 9", 0xf914ad50d6e47bbdull},
    {"strain tensor 3 window 3", 0x83ad447641b82a8eull},
    {"strain tensor 3 window 4", 0xed12a377d664339cull},
    {"strain tensor 3 window 9", 0xbaa69c80c4cfdaa7ull},
    {"strain tensor 4 window 3", 0xcda38a90241bd3caull},
    {"strain tensor 4 window 4", 0x053346872779a967ull},
    {"strain tensor 4 window 9", 0xa632d477712efe8bull},
    {"strain tensor 5 window 3", 0xbc8c03954b0adb9aull},
    {"strain tensor 5 window 4", 0xac799471491de1d7ull},
    {"strain tensor 5 window 9", 0x45c99f2cefb42589ull},
    {"strain twice without reuse", 0xb4f9b1aa761400aaull},
    {"curvature window 1", 0x033594ee9850f986ull},
    {"curvature window 1 cxx only", 0x01574320b0fb7ff1ull},
    {"curvature window 4", 0x1007b35428632416ull},
    {"curvature window 4 cxx only", 0xc71642f1ee7e5265ull},
    {"curvature window 7", 0x5a57d0821181538dull},
    {"curvature window 7 cxx only", 0x7cc955fe2c9a4116ull},
    {"curvature window 15", 0x6e25d23ddd30ac6full},
    {"curvature window 15 cxx only", 0x47380277b3f9e115ull},
    {"smooth U window 1", 0xde0e00685088c384ull},
    {"smooth U window 4", 0xebe654948c008b38ull},
    {"smooth U window 9", 0x35bb774706472e81ull},
    {"smooth sigma window 1", 0xf341363e00bc769dull},
    {"smooth sigma window 4", 0xcd7774abf7e345c5ull},
    {"smooth sigma window 9", 0xcd7774abf7e345c5ull},
};

struct Analysis {
    std::string name;
    bool flat;  // run on the set with the two-dimensional AOI
    std::function<bool(ZofDataSet*)> onSet;
    std::function<bool(ZofData&)> onAoi;
};

void PrintTo(const Analysis& a, std::ostream* os) { *os << a.name; }

std::vector<Analysis> analyses() {
    std::vector<Analysis> out;
    const int32_t windows[] = {3, 4, 9};
    for (int32_t t = 0; t < 6; ++t)
        for (int32_t w : windows) {
            const TensorType type = static_cast<TensorType>(t);
            const bool weighted = (t + w) % 2 == 0;
            const bool negate = t == EngineeringStrain;
            out.push_back({"strain tensor " + std::to_string(t) + " window " + std::to_string(w), true,
                           [=](ZofDataSet* s) {
                               return computeStrain(s, w, true, true, weighted, type, true, true, true,
                                                    negate, nullptr, w == 9);
                           },
                           [=](ZofData& a) {
                               return computeStrain(a, w, true, true, weighted, type, true, true, true,
                                                    negate, nullptr, w == 9);
                           }});
        }
    out.push_back({"strain twice without reuse", true,
                   [](ZofDataSet* s) {
                       return computeStrain(s, 5, true, false, true, LagrangeStrainTensor, false, true,
                                            true, false, nullptr, false) &&
                              computeStrain(s, 7, false, false, false, BiotStrainTensor, true, false,
                                            false, false, nullptr, false);
                   },
                   [](ZofData& a) {
                       return computeStrain(a, 5, true, false, true, LagrangeStrainTensor, false, true,
                                            true, false, nullptr, false) &&
                              computeStrain(a, 7, false, false, false, BiotStrainTensor, true, false,
                                            false, false, nullptr, false);
                   }});
    for (int32_t w : {1, 4, 7, 15})
        for (bool principal : {true, false}) {
            const bool weighted = w != 7;
            out.push_back({"curvature window " + std::to_string(w) + (principal ? "" : " cxx only"), false,
                           [=](ZofDataSet* s) { return computeCurvature(s, w, principal, true, weighted, nullptr); },
                           [=](ZofData& a) { return computeCurvature(a, w, principal, true, weighted, nullptr); }});
        }
    for (const char* name : {"U", "sigma"})
        for (int32_t w : {1, 4, 9}) {
            const bool weighted = w != 4;
            out.push_back({std::string("smooth ") + name + " window " + std::to_string(w), true,
                           [=](ZofDataSet* s) { return smooth(s, name, w, weighted, nullptr); },
                           [=](ZofData& a) { return smooth(a, name, w, weighted, nullptr); }});
        }
    return out;
}

struct Workers {
    int32_t count;
    int32_t startFailureFrom;
};

class ManyAois : public ::testing::TestWithParam<Analysis> {
protected:
    void TearDown() override {
        worker_testing::setWorkerCount(0);
        worker_testing::setStartFailureFrom(-1);
    }
};

// Every AOI of the data set equals the same AOI computed alone (on one
// worker), whatever the number of workers sharing the AOIs.
TEST_P(ManyAois, EachAoiAsWhenComputedAlone) {
    const Analysis& analysis = GetParam();
    const bool flat = analysis.flat;
    ZofDataSet original;
    ASSERT_TRUE(original.decodeString(mixedImage(flat), false));
    testing::internal::CaptureStderr();
    worker_testing::setWorkerCount(1);
    std::vector<std::vector<uint8_t>> expected;
    for (int32_t i = 0; i < original.numData(); ++i) {
        ZofData alone(*original.data(i));
        if (alone.layout() == 2) {
            EXPECT_TRUE(analysis.onAoi(alone)) << "AOI " << i;
        }
        expected.push_back(bytesOf(alone));
    }
    // The AOIs alone as they came out of the one-AOI-at-a-time computation
    // these analyses had before their AOIs shared the workers.
    const auto golden = kGolden.find(analysis.name);
    ASSERT_NE(golden, kGolden.end()) << analysis.name;
    EXPECT_EQ(digest(expected), golden->second) << analysis.name;
    for (Workers w : {Workers{0, -1}, Workers{1, -1}, Workers{3, -1}, Workers{8, -1}, Workers{4, 1}}) {
        worker_testing::setWorkerCount(w.count);
        worker_testing::setStartFailureFrom(w.startFailureFrom);
        ZofDataSet set(original);
        EXPECT_TRUE(analysis.onSet(&set));
        for (int32_t i = 0; i < set.numData(); ++i)
            EXPECT_EQ(bytesOf(*set.data(i)), expected[static_cast<size_t>(i)])
                << "AOI " << i << ", " << w.count << " workers, start failure from "
                << w.startFailureFrom;
    }
    testing::internal::GetCapturedStderr();
}

INSTANTIATE_TEST_SUITE_P(Analyses, ManyAois, ::testing::ValuesIn(analyses()),
                         [](const ::testing::TestParamInfo<Analysis>& info) {
                             std::string name;
                             for (char ch : info.param.name)
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name;
                         });

// An AOI that fails its checks (no Correlation variable) ends the call: the
// AOIs before it are computed, it and the ones after it are untouched, and the
// strain records reach up to it.
TEST(ManyAois, AFailingAoiStopsTheCallThere) {
    using analysis_test::aoiRecord;
    std::vector<std::vector<uint8_t>> records;
    for (unsigned i = 0; i < 6; ++i) records.push_back(aoiRecord(12, 15, surface(12, 15, i, 0.05)));
    std::vector<Variable> noMask = surface(12, 15, 50, 0.0);
    noMask.pop_back();
    records.insert(records.begin() + 4, aoiRecord(12, 15, noMask));
    ZofDataSet original;
    ASSERT_TRUE(original.decodeString(analysis_test::dataSetImage(records), false));
    const std::vector<std::function<bool(ZofDataSet*)>> calls = {
        [](ZofDataSet* s) {
            std::vector<StrainVariableIndices> indices;
            const bool ok = computeStrain(s, 5, true, true, true, LagrangeStrainTensor, true, true,
                                          true, false, &indices, false);
            EXPECT_EQ(indices.size(), 5u);
            EXPECT_GE(indices[3].exx, 0);
            EXPECT_EQ(indices[4].exx, -1);
            return ok;
        },
        [](ZofDataSet* s) { return computeCurvature(s, 5, true, true, true, nullptr); },
        [](ZofDataSet* s) { return smooth(s, "U", 5, true, nullptr); },
    };
    for (int32_t workers : {0, 4}) {
        worker_testing::setWorkerCount(workers);
        for (const auto& call : calls) {
            ZofDataSet set(original);
            EXPECT_FALSE(call(&set));
            for (int32_t i = 0; i < set.numData(); ++i) {
                const bool unchanged = bytesOf(*set.data(i)) == bytesOf(*original.data(i));
                EXPECT_EQ(unchanged, i >= 4) << "AOI " << i;
            }
        }
    }
    worker_testing::setWorkerCount(0);
}

// AOIs of more points than one batch holds are computed batch by batch; a
// failing AOI after a finished batch leaves that batch's results in place.
TEST(ManyAois, BatchesBeforeAFailingAoiKeepTheirResults) {
    using analysis_test::aoiRecord;
    std::vector<Variable> big = surface(1100, 1000, 3, 0.01);
    std::vector<Variable> noValues = surface(3, 3, 4, 0.0);
    for (Variable& v : noValues) v.name += "_other";  // no "U"
    ZofDataSet set;
    ASSERT_TRUE(set.decodeString(analysis_test::dataSetImage(
        {aoiRecord(1100, 1000, big), aoiRecord(4, 5, surface(4, 5, 5, 0.0)), aoiRecord(3, 3, noValues),
         aoiRecord(4, 5, surface(4, 5, 6, 0.0))}), false));
    ZofData first(*set.data(0)), second(*set.data(1)), last(*set.data(3));
    ASSERT_TRUE(smooth(first, "U", 3, false, nullptr));
    ASSERT_TRUE(smooth(second, "U", 3, false, nullptr));
    EXPECT_FALSE(smooth(&set, "U", 3, false, nullptr));
    EXPECT_EQ(bytesOf(*set.data(0)), bytesOf(first));
    EXPECT_EQ(bytesOf(*set.data(1)), bytesOf(second));
    EXPECT_EQ(bytesOf(*set.data(3)), bytesOf(last));
}

}  // namespace
