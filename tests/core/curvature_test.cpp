/*
 * Checks computeCurvature against surfaces whose curvature is known in closed form, and against
 * grids with holes, bad windows, missing variables and singular fits. Most tests build a list of
 * variables, edit it by position, decode it into a ZofData and then read the results back by name.
 * The edits must come before decoding, because the AOI is made from the list as it stands then.
 * The worker count and the failure hooks are process-wide state, so the test that changes them
 * puts them back. Warnings are counted in a child process, which reports through its exit code.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "analysis/curvature.h"
#include "analysis/worker_threads.h"
#include "analysis_grid.h"
#include "data/zof_data.h"
#include "data/zof_data_set.h"
#include "logging/log.h"

using namespace strell;
using analysis_test::Variable;
using analysis_test::values;

namespace {

// A (2n+1) x (2n+1) grid with X, Y centred on the apex, reference Z from f
// and no displacement (or the given out-of-plane displacement).
std::vector<Variable> surface(int n, double pitch, const std::function<double(double, double)>& f,
                              const std::function<double(double, double)>& w = nullptr) {
    // An odd side gives the grid a middle point: n = 10 yields 21 x 21 points, and with pitch 0.5
    // the coordinates run from -5 to 5.
    const int size = 2 * n + 1;
    std::vector<Variable> v = analysis_test::flatGrid(size, size, pitch,
                                                      [](double, double, double& u, double& vv, double& ww) { u = vv = ww = 0; });
    for (int r = 0; r < size; ++r)
        for (int c = 0; c < size; ++c) {
            const size_t p = size_t(r) * size + c;
            const double x = pitch * (c - n), y = pitch * (r - n);
            // Variables are addressed by position: 0 to 2 are X, Y, Z, 3 to 5 are U, V, W, and 6
            // is sigma. The tests that edit the list rely on the same order.
            v[0].values[p] = float(x);
            v[1].values[p] = float(y);
            // w is only tested for presence and never called: the heights come from f either way,
            // stored in Z without w and in W over a zero Z with it.
            v[2].values[p] = float(w ? 0.0 : f(x, y));
            if (w) v[5].values[p] = float(f(x, y));
        }
    return v;
}

// Row-major index of the apex, row n and column n: for n = 10 it is 10 * 21 + 10 = 220.
size_t centre(int n) { return size_t(n) * (2 * n + 1) + n; }

}  // namespace

struct SurfaceCase {
    const char* name;
    std::function<double(double, double)> height;
    // A sphere of radius 50 rises as x * x / (2 * 50) near its apex, hence 0.01; a cylinder of
    // radius 40 gives 1 / 80 = 0.0125 across its axis and 0 along it.
    double cxx, cyy, cxy;  // expected coefficients at the apex, local frame (x, -y)
    // The expected coefficients match those of the undisplaced paraboloid, so the curvature has to
    // be taken from reference plus displacement.
    bool displaced;        // the shape is the displacement W of a flat reference
};

class CurvatureOfSurfaces : public ::testing::TestWithParam<SurfaceCase> {};

TEST_P(CurvatureOfSurfaces, ApexCoefficientsAndPrincipalValues) {
    const SurfaceCase& sc = GetParam();
    const int n = 10;
    ZofData aoi;
    ASSERT_TRUE(analysis_test::decodeAoi(aoi, 2 * n + 1, 2 * n + 1,
                                         surface(n, 0.5, sc.height, sc.displaced ? sc.height : nullptr)));
    ASSERT_TRUE(computeCurvature(aoi, 9, true, true, true, nullptr));
    const size_t p = centre(n);
    EXPECT_NEAR(values(aoi, "cxx")[p], sc.cxx, 2e-4);
    EXPECT_NEAR(values(aoi, "cyy")[p], sc.cyy, 2e-4);
    EXPECT_NEAR(values(aoi, "cxy")[p], sc.cxy, 2e-4);
    // Principal values are m + R and m - R. The saddle has m = 0 and d = R = 0.03, giving 0.03 and
    // -0.03; the twisted surface has d = 0 and R = 0.02, giving 0.02 and -0.02.
    const double m = (sc.cxx + sc.cyy) / 2, d = (sc.cxx - sc.cyy) / 2, R = std::hypot(d, sc.cxy);
    EXPECT_NEAR(values(aoi, "c1")[p], m + R, 2e-4);
    EXPECT_NEAR(values(aoi, "c2")[p], m - R, 2e-4);
    // With equal principal values the direction is undefined, so the angle is skipped for the
    // plane, the sphere and the paraboloids. Otherwise cosine and sine of the doubled angle are
    // compared, because gamma and gamma + pi name the same direction.
    if (R > 1e-3) {
        const double gamma = 0.5 * std::atan2(sc.cxy, d);
        EXPECT_NEAR(std::cos(2 * values(aoi, "gamma_c")[p]), std::cos(2 * gamma), 1e-3);
        EXPECT_NEAR(std::sin(2 * values(aoi, "gamma_c")[p]), std::sin(2 * gamma), 1e-3);
    }
}

// The stored values are the quadratic's coefficients (half the second
// derivatives); local y runs along -Y, so an xy term changes sign.
INSTANTIATE_TEST_SUITE_P(
    Shapes, CurvatureOfSurfaces,
    ::testing::Values(
        SurfaceCase{"plane", [](double x, double y) { return 0.1 * x - 0.05 * y + 2; }, 0, 0, 0, false},
        SurfaceCase{"paraboloid", [](double x, double y) { return 0.02 * (x * x + y * y); }, 0.02, 0.02, 0, false},
        SurfaceCase{"sphere_cap", [](double x, double y) { return 50 - std::sqrt(2500 - x * x - y * y); },
                    0.01, 0.01, 0, false},
        SurfaceCase{"cylinder", [](double x, double) { return 40 - std::sqrt(1600 - x * x); }, 0.0125, 0, 0, false},
        SurfaceCase{"saddle", [](double x, double y) { return 0.03 * (x * x - y * y); }, 0.03, -0.03, 0, false},
        SurfaceCase{"twisted", [](double x, double y) { return 0.02 * x * y; }, 0, 0, -0.02, false},
        SurfaceCase{"paraboloid_deformed", [](double x, double y) { return 0.02 * (x * x + y * y); },
                    0.02, 0.02, 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ComputeCurvature, FlatAoiHasZeroCurvatureEverywhereInside) {
    ZofData aoi;
    ASSERT_TRUE(analysis_test::decodeAoi(aoi, 9, 9, surface(4, 1.0, [](double, double) { return 0.0; })));
    ASSERT_TRUE(computeCurvature(aoi, 5, true, true, false, nullptr));
    // All 81 points are checked, including those on the border, whose windows reach past the grid.
    for (const char* name : {"cxx", "cyy", "cxy", "c1", "c2", "gamma_c"})
        for (int p = 0; p < 81; ++p) EXPECT_NEAR(values(aoi, name)[p], 0.0, 1e-6) << name << p;
}

TEST(ComputeCurvature, SurfaceInTheXZPlaneGetsAFrame) {
    // Every normal lies along Y, where (n_z, 0, -n_x) vanishes: the frame
    // falls back to a = (1, 0, 0) and the flat surface gets zeros, not NaN.
    std::vector<Variable> v = surface(5, 0.5, [](double, double) { return 0.0; });
    std::swap(v[1].values, v[2].values);  // Z takes the row coordinate, Y = 0
    ZofData aoi;
    ASSERT_TRUE(analysis_test::decodeAoi(aoi, 11, 11, v));
    ASSERT_TRUE(computeCurvature(aoi, 5, true, true, true, nullptr));
    for (const char* name : {"cxx", "cyy", "cxy", "c1", "c2", "gamma_c"})
        for (int p = 0; p < 121; ++p) {
            EXPECT_TRUE(std::isfinite(values(aoi, name)[p])) << name << p;
            EXPECT_NEAR(values(aoi, name)[p], 0.0, 1e-6) << name << p;
        }
    // Point 60 is the middle of the 11 x 11 grid. Invalid points are written as zeros too, so a
    // valid mask here shows that the zero came from a fit.
    EXPECT_GE(values(aoi, "sigma")[60], 0.0f);
}

TEST(ComputeCurvature, InvalidAndIsolatedPointsAreWrittenAsInvalid) {
    std::vector<Variable> v = surface(3, 1.0, [](double x, double y) { return 0.01 * x * y; });
    float* sigma = v[6].values.data();
    // On the 7 x 7 grid these are the points above, left, right and below point 8. Its diagonal
    // neighbours stay valid, so they do not save a point from being isolated.
    for (int p : {1, 7, 9, 15}) sigma[p] = -1.0f;  // point 8 is isolated
    // A different negative value, to see that the mask comes back as exactly -1.
    sigma[30] = -5.0f;
    ZofData aoi;
    ASSERT_TRUE(analysis_test::decodeAoi(aoi, 7, 7, v));
    const int cxx = aoi.addVariable(13, "cxx", "old");
    // Stale values in an existing cxx: the zeros expected below can only be there if the call
    // writes invalid points explicitly.
    for (int p = 0; p < 49; ++p) aoi.variableData(cxx)[p] = 7.0f;
    ASSERT_TRUE(computeCurvature(aoi, 3, true, true, true, nullptr));
    const float* mask = values(aoi, "sigma");
    for (int p : {8, 30, 1}) {
        EXPECT_EQ(mask[p], -1.0f) << p;
        for (const char* name : {"cxx", "cyy", "cxy", "c1", "c2", "gamma_c"}) EXPECT_EQ(values(aoi, name)[p], 0.0f);
    }
    EXPECT_EQ(aoi.variableIndex("cxx"), cxx);
    EXPECT_EQ(aoi.variableDescription(cxx), "cxx [1/mm] - 3 filter");
}

TEST(ComputeCurvature, ReuseRewritesAppendAddsAndWindowsAreChecked) {
    ZofData aoi;
    ASSERT_TRUE(analysis_test::decodeAoi(aoi, 9, 9, surface(4, 1.0, [](double x, double y) { return 0.01 * x * y; })));
    const int base = aoi.numVariables();
    // A window wider than the 9 x 9 grid is accepted.
    ASSERT_TRUE(computeCurvature(aoi, 15, true, true, true, nullptr));
    EXPECT_EQ(aoi.numVariables(), base + 6);
    ASSERT_TRUE(computeCurvature(aoi, 4, false, true, true, nullptr));
    EXPECT_EQ(aoi.numVariables(), base + 6);
    EXPECT_EQ(aoi.variableDescription(aoi.variableIndex("cyy")), "cyy [1/mm] - 4 filter");
    // The call with window 4 asked for no principal values, so gamma_c keeps its values'
    // description from window 15 while cyy is rewritten.
    EXPECT_EQ(aoi.variableDescription(aoi.variableIndex("gamma_c")), "gamma_c [1] - 15 filter");
    ASSERT_TRUE(computeCurvature(aoi, 5, false, false, true, nullptr));
    // Without reuse the three coefficients are appended again under names that already exist;
    // without principal values nothing else is added.
    EXPECT_EQ(aoi.numVariables(), base + 9);
    EXPECT_FALSE(computeCurvature(aoi, 0, true, true, true, nullptr));
    EXPECT_EQ(aoi.numVariables(), base + 9);
}

TEST(ComputeCurvature, EvenWindowActsAsTheNextOddAndProgressCountsEveryPoint) {
    auto run = [](int window, uint32_t* progress) {
        ZofData aoi;
        // EXPECT is used in this lambda because a fatal ASSERT returns void, which does not
        // compile in a function that returns a value.
        EXPECT_TRUE(analysis_test::decodeAoi(aoi, 9, 11, analysis_test::flatGrid(9, 11, 1.0,
            [](double x, double y, double& u, double& v, double& w) {
                u = v = 0;
                w = 0.01 * x * x - 0.02 * x * y;
            })));
        EXPECT_TRUE(computeCurvature(aoi, window, true, true, true, progress));
        const float* v = values(aoi, "c1");
        // Copied out because the pointer refers to data of the AOI, which is destroyed on return.
        return std::vector<float>(v, v + 99);
    };
    uint32_t progress = 0;
    // The comparison is exact, not within a tolerance: 6 and 7 must lead to the same arithmetic on
    // the 9 * 11 = 99 points.
    EXPECT_EQ(run(6, nullptr), run(7, &progress));
    EXPECT_EQ(progress, 99u);
}

TEST(ComputeCurvature, ResultDoesNotDependOnWorkerCount) {
    auto run = [](int workers) {
        worker_testing::setWorkerCount(workers);
        ZofData aoi;
        EXPECT_TRUE(analysis_test::decodeAoi(aoi, 19, 23, analysis_test::flatGrid(19, 23, 0.7,
            [](double x, double y, double& u, double& v, double& w) {
                u = 0.01 * y;
                v = 0.0;
                w = 0.02 * x * x + 0.01 * std::sin(y);
            })));
        EXPECT_TRUE(computeCurvature(aoi, 7, true, true, true, nullptr));
        worker_testing::setWorkerCount(0);
        std::vector<float> all;
        for (const char* n : {"cxx", "cyy", "cxy", "c1", "c2", "gamma_c"}) {
            const float* v = values(aoi, n);
            all.insert(all.end(), v, v + 19 * 23);
        }
        return all;
    };
    const std::vector<float> one = run(1);
    EXPECT_EQ(run(4), one);
    // More workers than the grid has rows or columns.
    EXPECT_EQ(run(32), one);
    // Threads that cannot be started, and below threads that cannot be joined, must not change a
    // single value. Each hook is switched off with -1 before the next one is set, so the two
    // failures are tested apart.
    worker_testing::setStartFailureFrom(1);
    EXPECT_EQ(run(4), one);
    worker_testing::setStartFailureFrom(-1);
    worker_testing::setJoinFailureFrom(2);
    EXPECT_EQ(run(4), one);
    worker_testing::setJoinFailureFrom(-1);
}

TEST(ComputeCurvature, NeedsThreeDimensionalCoordinates) {
    std::vector<Variable> v = surface(2, 1.0, [](double, double) { return 0.0; });
    // sigma moves up to position 5, so the AOI still has its mask and lacks only W.
    v.erase(v.begin() + 5);  // no W
    ZofData aoi;
    ASSERT_TRUE(analysis_test::decodeAoi(aoi, 5, 5, v));
    const int before = aoi.numVariables();
    EXPECT_FALSE(computeCurvature(aoi, 5, true, true, true, nullptr));
    // An unchanged count means the coordinates are checked before any result variable is added.
    EXPECT_EQ(aoi.numVariables(), before);

    using analysis_test::aoiRecord;
    ZofDataSet set;
    ASSERT_TRUE(set.decodeString(analysis_test::dataSetImage(
        {aoiRecord(5, 5, surface(2, 1.0, [](double, double) { return 0.0; })), aoiRecord(5, 5, v)}), false));
    EXPECT_FALSE(computeCurvature(&set, 5, true, true, true, nullptr));
    EXPECT_GE(set.data(0)->variableIndex("cxx"), 0);  // the first AOI keeps its result
}

// The warnings are below the level the module logs at, so they are counted in
// a process of their own, where the logger can still be set up to show them.
TEST(ComputeCurvatureDeathTest, EachSingularQuadraticFitWarnsOnce) {
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    // Runs in the child process. Exit codes 100, 101 and 103 mark a failed decode, wrong values
    // and a failed call, well away from the expected count of 4.
    auto run = [] {
        std::vector<Variable> v = surface(4, 0.5, [](double x, double y) { return 0.02 * (x * x + y * y); });
        float* sigma = v[6].values.data();
        for (int p = 0; p < 81; ++p) sigma[p] = -1.0f;
        for (int p : {10, 11, 19, 20}) sigma[p] = 0.0f;  // a 2 x 2 island: four points per fit
        ZofData aoi;
        if (!analysis_test::decodeAoi(aoi, 9, 9, v)) std::exit(100);
        // 3 is Severity::warning. Only the first set-up in a process counts, so it has to happen
        // here, before the computation logs anything.
        init_plog_all_statically_message_only_console_cerr(3);
        testing::internal::CaptureStderr();
        const bool ok = computeCurvature(aoi, 3, true, true, true, nullptr);
        const std::string log = testing::internal::GetCapturedStderr();
        const std::string line = "!!!!!!!!!!!!!!!!!!!!! could not invert symmetric matrix\n";
        int count = 0;
        // A match is fixed by the text after the exclamation marks, so resuming one character
        // further on cannot count the same record twice.
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
        for (int p : {10, 11, 19, 20})  // zeros at points that stay valid
            if (values(aoi, "cxx")[p] != 0.0f || values(aoi, "sigma")[p] < 0.0f) std::exit(101);
        std::exit(ok ? count : 103);
    };
    // One warning for each of the four island points; the empty pattern accepts whatever the child
    // prints.
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(4), "");
}
