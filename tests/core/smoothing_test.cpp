/*
 * Checks two smoothers that replace a grid value with the centre value of a plane fitted over a
 * window around it: smoothFieldsThreaded on raw arrays, and smooth on AOIs and data sets.
 * Synthetic fields go through the threaded and single helpers, and the results are compared with
 * directFit, a slow reference with its own sums, or with a plane that the fit must give back
 * unchanged. Further tests repeat a run under other worker counts or forced start and join
 * failures and expect equal results. Those settings outlive a call, so a test that changes them
 * holds a WorkerHooks, which undoes them on exit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "analysis/smoothing.h"
#include "analysis/worker_threads.h"
#include "analysis_grid.h"
#include "data/zof_data.h"
#include "data/zof_data_set.h"

using namespace strell;
using analysis_test::Variable;

namespace {

// Restores the hardware worker count and clears failure hooks after a test.
struct WorkerHooks {
    ~WorkerHooks() {
        // Done in a destructor so that it also happens when a failed ASSERT returns early from the
        // test; otherwise later tests would run with a leftover count or forced failure.
        worker_testing::setWorkerCount(0);
        worker_testing::setStartFailureFrom(-1);
        worker_testing::setJoinFailureFrom(-1);
    }
};

// Direct (non-separable) plane fit over the clipped window, in double, with
// an explicit 3 x 3 solve; NaN where the fit is singular.
std::vector<double> directFit(const std::vector<float>& values, const std::vector<float>& mask,
                              int rows, int columns, int window, bool weighted, bool floatK) {
    // The window must be odd here: w1 is indexed from 0 to 2h, which equals window - 1 only for
    // odd sizes (window 7: h = 3, indices 0 to 6).
    const int h = window >> 1;
    std::vector<double> w1(window, 1.0);
    if (weighted) {
        // The two forms can differ in the last bit of k, because one divides in float and the
        // other divides in double and then rounds. The caller picks the form that goes with the
        // smoother it compares against.
        const float k = floatK ? 6.283f / static_cast<float>(window * window)
                               : static_cast<float>(6.283 / double(window * window));
        for (int i = 0; i < window; ++i) {
            const float off = float(i - h);
            // A separable Gaussian: the weight of a point is the product of its row and column
            // factors. For window 3, k is about 0.698, so a direct neighbour gets about 0.50 and a
            // diagonal one about 0.25.
            w1[i] = std::exp((-k * off) * off);
        }
    }
    std::vector<double> out(values.size(), std::numeric_limits<double>::quiet_NaN());
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) {
            double M[3][3] = {}, b[3] = {};
            for (int di = -std::min(r, h); di <= std::min(h, rows - 1 - r); ++di)
                for (int dj = -std::min(c, h); dj <= std::min(h, columns - 1 - c); ++dj) {
                    const size_t q = size_t(r + di) * columns + (c + dj);
                    // Negating >= makes a NaN mask entry invalid as well, which a test for < 0
                    // would let through. It has to come before values[q] is used, since a single
                    // NaN would spoil all the sums of this fit.
                    if (!(mask[q] >= 0)) continue;
                    const double w = w1[h + di] * w1[h + dj];
                    // Offsets count from the window centre, so the constant term of the plane is
                    // the fitted value at (r, c) itself and the two slopes need not be solved for.
                    const double phi[3] = {1.0, double(dj), double(di)};
                    for (int i = 0; i < 3; ++i) {
                        for (int j = 0; j < 3; ++j) M[i][j] += w * phi[i] * phi[j];
                        b[i] += w * phi[i] * values[q];
                    }
                }
            // Cramer's rule for the constant term.
            auto det3 = [](double a[3][3]) {
                return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
                       a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
                       a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
            };
            const double d = det3(M);
            // The valid points lie on one line or are fewer than three, so no unique plane exists;
            // the NaN from the initial fill stays as the sign of that.
            if (std::fabs(d) < 1e-9) continue;
            double A[3][3];
            // Column 0 is replaced by the right-hand side, so the quotient of determinants is the
            // coefficient of phi[0].
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j) A[i][j] = j == 0 ? b[i] : M[i][j];
            out[size_t(r) * columns + c] = det3(A) / d;
        }
    return out;
}

struct Field {
    int rows, columns;
    std::vector<float> values, mask;
};

// A wavy field with a hole and, unless `compact`, scattered invalid points
// (NaN values at some invalid points: they must never be read). A compact
// field leaves bands of fully valid rows above and below its hole.
Field wavyField(int rows, int columns, bool compact = false) {
    Field f{rows, columns, std::vector<float>(size_t(rows) * columns),
            std::vector<float>(size_t(rows) * columns, 0.0f)};
    // The fixed seed makes repeated calls with the same arguments return the same field, so
    // results from separate calls can be compared.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) {
            const size_t p = size_t(r) * columns + c;
            // Noise is drawn for invalid points too, so the random sequence does not depend on the
            // mask: compact and scattered fields of one size have equal values wherever neither
            // holds NaN.
            f.values[p] = std::sin(0.3f * c) + 0.02f * r * r + noise(rng);
            // A disc of radius below 3. With 41 rows the centre is row 20 and the hole covers rows
            // 18 to 22.
            const bool hole = (r - rows / 2) * (r - rows / 2) + (c - columns / 3) * (c - columns / 3) < 9;
            if (hole || (!compact && (p % 17) == 3)) {
                f.mask[p] = -1.0f;
                // Only odd indices get NaN. Invalid points at even indices keep a plausible
                // number, so both kinds of invalid content occur: index 3 is NaN, index 20 is not.
                if (p % 2) f.values[p] = std::numeric_limits<float>::quiet_NaN();
            }
        }
    return f;
}

// The initial value marks points that the smoother did not write; it shows up unchanged in the
// result.
std::vector<float> threaded(const Field& f, int window, bool weighted, float initial = 5.0f) {
    std::vector<float> target(f.values.size(), initial);
    // The call takes columns before rows, the reverse of decodeAoi and directFit; a swap would
    // still compile.
    smoothFieldsThreaded({target.data()}, {f.values.data()}, f.mask.data(), f.columns, f.rows,
                         window, weighted);
    return target;
}

// The single-variable smoother over an AOI holding the field.
std::vector<float> single(const Field& f, int window, bool weighted) {
    ZofData aoi;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and so cannot be used in a
    // function that returns a vector.
    EXPECT_TRUE(analysis_test::decodeAoi(aoi, f.rows, f.columns,
                                         {{6, "f", "field", f.values}, {5, "sigma", "", f.mask}}));
    EXPECT_TRUE(smooth(aoi, "f", window, weighted, nullptr));
    const float* out = analysis_test::values(aoi, "f");
    // Copied out because the data belongs to the local AOI and ends with it.
    return std::vector<float>(out, out + f.values.size());
}

}  // namespace

struct SmootherCase {
    int window;
    bool weighted;
    bool compact = false;
};

class SmootherAgainstDirectFit : public ::testing::TestWithParam<SmootherCase> {};

TEST_P(SmootherAgainstDirectFit, ThreadedMatchesDirectSums) {
    const SmootherCase sc = GetParam();
    // The 41 rows leave room for unbroken bands beside the hole. With window 5, rows 2 to 15 and
    // 25 to 38 have a full-height window that touches valid rows only.
    const Field f = wavyField(sc.compact ? 41 : 23, 31, sc.compact);
    const std::vector<double> ref =
        directFit(f.values, f.mask, f.rows, f.columns, sc.window, sc.weighted, false);
    const std::vector<float> out = threaded(f, sc.window, sc.weighted);
    for (size_t p = 0; p < out.size(); ++p) {
        // The mask is tested first because directFit does not look at the validity of the centre
        // point: it can hold a number here if the neighbours allow a fit.
        if (!(f.mask[p] >= 0)) {
            EXPECT_EQ(out[p], 5.0f) << p;  // invalid points are never written
        } else if (!std::isnan(ref[p])) {
            // The tolerance is absolute for small values and relative for large ones: near 0 it is
            // 2e-5, at a value of 32 it is 6.6e-4.
            EXPECT_NEAR(out[p], ref[p], 2e-5 * (1 + std::fabs(ref[p]))) << p;
        }
    }
}

TEST_P(SmootherAgainstDirectFit, SingleVariableMatchesDirectSums) {
    const SmootherCase sc = GetParam();
    const Field f = wavyField(sc.compact ? 41 : 23, 31, sc.compact);
    // The last argument is true here and false in the threaded test, so that each reference rounds
    // k in its own way.
    const std::vector<double> ref =
        directFit(f.values, f.mask, f.rows, f.columns, sc.window, sc.weighted, true);
    ZofData aoi;
    ASSERT_TRUE(analysis_test::decodeAoi(aoi, f.rows, f.columns,
                                         {{6, "f", "field", f.values}, {5, "sigma", "", f.mask}}));
    // Addressed by its description, while the result is read back under the name f.
    ASSERT_TRUE(smooth(aoi, "field", sc.window, sc.weighted, nullptr));
    const float* out = analysis_test::values(aoi, "f");
    for (size_t p = 0; p < f.values.size(); ++p) {
        // Unlike the threaded smoother, which leaves such points alone, this one writes 0 at
        // invalid points and where the fit is singular.
        if (!(f.mask[p] >= 0) || std::isnan(ref[p]))
            EXPECT_EQ(out[p], 0.0f) << p;
        else
            EXPECT_NEAR(out[p], ref[p], 2e-5 * (1 + std::fabs(ref[p]))) << p;
    }
}

// Window 41 reaches 20 points each way, more than the 23 x 31 field can hold around any point, so
// all its windows are clipped in both directions.
INSTANTIATE_TEST_SUITE_P(Windows, SmootherAgainstDirectFit,
                         ::testing::Values(SmootherCase{3, false}, SmootherCase{3, true},
                                           SmootherCase{7, true}, SmootherCase{15, false},
                                           SmootherCase{15, true}, SmootherCase{41, true},
                                           SmootherCase{5, true, true}, SmootherCase{9, false, true}));

TEST(SmoothFieldsThreaded, PlaneIsReproducedEverywhereIncludingBorders) {
    Field f{9, 12, std::vector<float>(108), std::vector<float>(108, 0.0f)};
    for (int r = 0; r < 9; ++r)
        for (int c = 0; c < 12; ++c) f.values[size_t(r) * 12 + c] = 1.5f + 0.25f * c - 0.75f * r;
    for (bool weighted : {false, true}) {
        // A least-squares plane through points of a plane is that plane whatever the weights, so
        // clipping must not shift the result. Even a corner keeps 3 x 3 points with window 5.
        const std::vector<float> out = threaded(f, 5, weighted);
        for (size_t p = 0; p < out.size(); ++p) EXPECT_NEAR(out[p], f.values[p], 1e-5) << p;
    }
}

// run() gives the same bits with 2, 3, 8 and 64 workers as with one.
template <class Run>
void expectSameForAnyWorkerCount(Run run) {
    WorkerHooks hooks;
    worker_testing::setWorkerCount(1);
    const std::vector<float> one = run();
    for (int count : {2, 3, 8, 64}) {
        worker_testing::setWorkerCount(count);
        // Exact comparison, without tolerance. It also needs output free of NaN, as NaN never
        // equals itself; invalid points hold the initial value or 0, not their NaN input.
        EXPECT_EQ(run(), one) << count << " workers";
    }
}

TEST(SmoothFieldsThreaded, ResultDoesNotDependOnWorkerCount) {
    const Field f = wavyField(37, 29);
    expectSameForAnyWorkerCount([&] { return threaded(f, 9, true); });
}

// Contiguous row blocks, some empty, some starting inside a band of rows
// that share their normal matrices: the bits stay those of one worker.
TEST(Smooth, ResultDoesNotDependOnWorkerCount) {
    for (bool compact : {false, true}) {
        const Field f = wavyField(37, 29, compact);
        expectSameForAnyWorkerCount([&] { return single(f, 9, true); });
    }
}

// A small grid is not worth a thread start: it runs on the calling thread,
// so a refused start is never even tried.
TEST(Smooth, SmallGridStartsNoWorkerThread) {
    WorkerHooks hooks;
    const Field f = wavyField(21, 17);
    const std::vector<float> expected = single(f, 7, true);
    worker_testing::setStartFailureFrom(0);
    testing::internal::CaptureStderr();
    const std::vector<float> inline_result = single(f, 7, true);
    // Equal values alone would prove little, since rows of a worker that fails to start are done
    // on the calling thread anyway. The empty error output is what shows that no start was
    // refused.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(inline_result, expected);
}

struct ThreadFailureCase {
    int startFailureFrom;
    int joinFailureFrom;
};

class SmoothThreadFailure : public ::testing::TestWithParam<ThreadFailureCase> {};

// A worker that cannot be started or joined costs time, not results.
TEST_P(SmoothThreadFailure, MissingRowsAreDoneOnTheCallingThread) {
    WorkerHooks hooks;
    const Field f = wavyField(21, 17);
    worker_testing::setWorkerCount(4);
    // Taken before the failures are switched on, so it is the undisturbed result for the same four
    // workers.
    const std::vector<float> expected = threaded(f, 7, true);
    worker_testing::setStartFailureFrom(GetParam().startFailureFrom);
    worker_testing::setJoinFailureFrom(GetParam().joinFailureFrom);
    // A row that nobody did would still hold the initial 5 of the target and break the equality.
    EXPECT_EQ(threaded(f, 7, true), expected);
}

TEST_P(SmoothThreadFailure, SingleVariableRowsAreDoneOnTheCallingThread) {
    WorkerHooks hooks;
    const Field f = wavyField(21, 17);
    worker_testing::setWorkerCount(4);
    const std::vector<float> expected = single(f, 7, true);
    worker_testing::setStartFailureFrom(GetParam().startFailureFrom);
    worker_testing::setJoinFailureFrom(GetParam().joinFailureFrom);
    EXPECT_EQ(single(f, 7, true), expected);
}

// A value of -1 leaves that kind of failure off; the last case combines refused starts with failed
// joins in one run.
INSTANTIATE_TEST_SUITE_P(Failures, SmoothThreadFailure,
                         ::testing::Values(ThreadFailureCase{0, -1}, ThreadFailureCase{2, -1},
                                           ThreadFailureCase{-1, 0}, ThreadFailureCase{-1, 3},
                                           ThreadFailureCase{2, 1}));

TEST(SmoothThread, SecondStartStartsNoSecondThread) {
    // The worker gets raw pointers into these vectors, so they must stay alive and unresized until
    // join returns.
    std::vector<float> src(4, 1.0f), dst(4, 0.0f), mask(4, 0.0f);
    SmoothThread worker({dst.data()}, {src.data()}, mask.data(), {1.0, 1.0, 1.0}, 2, 2, 1, 0, 1);
    worker.start();
    EXPECT_NO_THROW(worker.start());
    worker.join();
    // The fit of a constant field is that constant, so four ones in place of the zeros show that
    // the single worker covered the whole grid.
    EXPECT_EQ(dst, std::vector<float>(4, 1.0f));
}

TEST(SmoothFieldsThreaded, IsolatedPointKeepsItsTarget) {
    Field f{5, 5, std::vector<float>(25, 2.0f), std::vector<float>(25, -1.0f)};
    // Index 12 is row 2, column 2, the centre. One valid point cannot fix a plane, so even this
    // point keeps the 9 and does not take its source value 2.
    f.mask[12] = 0.0f;
    EXPECT_EQ(threaded(f, 3, false, 9.0f), std::vector<float>(25, 9.0f));
}

// ---------------------------------------------------------------------------
// Single-variable smoother on AOIs

namespace {

std::vector<Variable> planeAoi(int rows, int columns) {
    std::vector<float> v(size_t(rows) * columns), mask(size_t(rows) * columns, 0.0f);
    // The coefficients are exact in binary, so the input carries no rounding and any deviation
    // comes from the fit.
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) v[size_t(r) * columns + c] = 2.0f - 0.5f * c + 0.125f * r;
    return {{6, "v", "value [1]", v}, {5, "sigma", "sigma", mask}};
}

}  // namespace

struct WindowCase {
    int window;
    bool ok;
};

class SmoothWindow : public ::testing::TestWithParam<WindowCase> {};

TEST_P(SmoothWindow, WindowsBelowOneAreRefusedOthersFitPlanes) {
    ZofData aoi;
    ASSERT_TRUE(analysis_test::decodeAoi(aoi, 8, 9, planeAoi(8, 9)));
    // A copy, because smooth changes the AOI in place; 72 is 8 x 9 points.
    const std::vector<float> before(analysis_test::values(aoi, "v"), analysis_test::values(aoi, "v") + 72);
    EXPECT_EQ(smooth(aoi, "v", GetParam().window, true, nullptr), GetParam().ok);
    const float* after = analysis_test::values(aoi, "v");
    for (int p = 0; p < 72; ++p) {
        if (GetParam().window == 1 || !GetParam().ok)
            EXPECT_EQ(after[p], GetParam().ok ? 0.0f : before[p]);  // window 1: every fit singular
        else
            EXPECT_NEAR(after[p], before[p], 1e-5);
    }
}

INSTANTIATE_TEST_SUITE_P(Windows, SmoothWindow,
                         ::testing::Values(WindowCase{-3, false}, WindowCase{0, false},
                                           WindowCase{1, true}, WindowCase{2, true},
                                           WindowCase{4, true}, WindowCase{15, true}));

TEST(Smooth, EvenWindowActsAsTheNextOddOne) {
    const Field f = wavyField(15, 14);
    auto run = [&](int window) {
        ZofData aoi;
        EXPECT_TRUE(analysis_test::decodeAoi(aoi, 15, 14, {{6, "v", "", f.values}, {5, "s", "", f.mask}}));
        EXPECT_TRUE(smooth(aoi, "v", window, true, nullptr));
        const float* v = analysis_test::values(aoi, "v");
        return std::vector<float>(v, v + f.values.size());
    };
    // The half width is 3 for both, but the Gaussian is not: 6.283 / 36 is about 0.175 and 6.283 /
    // 49 about 0.128. Equal results therefore need the window made odd before the weights are
    // computed, which is why the run is weighted.
    EXPECT_EQ(run(6), run(7));
}

TEST(Smooth, SingleRowBecomesZeroAndProgressCountsPoints) {
    ZofData row;
    ASSERT_TRUE(analysis_test::decodeAoi(row, 1, 6, planeAoi(1, 6)));
    // With one row the row offset is 0 throughout, so the row slope is undetermined and all six
    // fits are singular.
    ASSERT_TRUE(smooth(row, "v", 5, false, nullptr));
    EXPECT_EQ(std::vector<float>(analysis_test::values(row, "v"), analysis_test::values(row, "v") + 6),
              std::vector<float>(6, 0.0f));

    ZofData grid;
    ASSERT_TRUE(analysis_test::decodeAoi(grid, 4, 8, planeAoi(4, 8)));
    uint32_t progress = 0;
    ASSERT_TRUE(smooth(grid, "v", 3, true, &progress));
    // The grid has 4 x 8 = 32 points, less the two left out.
    EXPECT_EQ(progress, 30u);  // points 0 and 16 are not counted
}

TEST(Smooth, SmoothingTheCorrelationKeepsInvalidPointsInvalid) {
    std::vector<float> sigma(36, 0.02f);
    sigma[7] = -1.0f;
    sigma[20] = -5.0f;
    ZofData aoi;
    ASSERT_TRUE(analysis_test::decodeAoi(aoi, 6, 6, {{5, "sigma", "sigma [pixel]", sigma}}));
    ASSERT_TRUE(smooth(aoi, "sigma", 3, true, nullptr));
    const float* out = analysis_test::values(aoi, "sigma");
    // Here the smoothed variable is also the validity mask. Writing the usual 0 at invalid points
    // would turn them valid, since 0 passes the >= 0 test, so their negative values must survive
    // exactly.
    EXPECT_EQ(out[7], -1.0f);
    EXPECT_EQ(out[20], -5.0f);
    EXPECT_NEAR(out[0], 0.02f, 1e-6);
}

TEST(Smooth, FailsWithoutTheVariableOrCorrelation) {
    ZofData aoi;
    ASSERT_TRUE(analysis_test::decodeAoi(aoi, 3, 3, {{6, "v", "value", std::vector<float>(9, 1.0f)}}));
    EXPECT_FALSE(smooth(aoi, "v", 3, true, nullptr));  // no Correlation variable
    ZofData other;
    ASSERT_TRUE(analysis_test::decodeAoi(other, 3, 3, planeAoi(3, 3)));
    EXPECT_FALSE(smooth(other, "w", 3, true, nullptr));
    EXPECT_TRUE(smooth(other, "value [1]", 3, true, nullptr));  // found by description
}

TEST(Smooth, DataSetStopsAtTheFirstAoiThatFails) {
    using analysis_test::aoiRecord;
    std::vector<Variable> without = planeAoi(4, 4);
    // Both fields are changed because a variable is found by either one.
    without[0].name = "w";
    without[0].description = "w";
    ZofDataSet first, second;
    ASSERT_TRUE(first.decodeString(analysis_test::dataSetImage({aoiRecord(4, 4, without), aoiRecord(4, 4, planeAoi(4, 4))}), false));
    ASSERT_TRUE(second.decodeString(analysis_test::dataSetImage({aoiRecord(4, 4, planeAoi(4, 4), 0), aoiRecord(4, 4, planeAoi(4, 4)), aoiRecord(4, 4, without)}), false));
    // Point 5 is row 1, column 1: 2 - 0.5 + 0.125 = 1.625. It is the same in all the plane AOIs,
    // and being nonzero it tells an untouched AOI from one zeroed by window 1.
    const float before = analysis_test::values(*first.data(1), "v")[5];

    EXPECT_FALSE(smooth(&first, "v", 1, true, nullptr));
    // The failure came at AOI 0, so the good AOI after it was not reached.
    EXPECT_EQ(analysis_test::values(*first.data(1), "v")[5], before);

    // The layout 0 AOI is passed over without counting as a failure. AOI 2 then fails, and AOI 1
    // keeps its smoothed values: a false result does not mean that the set is unchanged.
    EXPECT_FALSE(smooth(&second, "v", 1, true, nullptr));
    EXPECT_EQ(analysis_test::values(*second.data(0), "v")[5], before);  // layout 0: not touched
    EXPECT_EQ(analysis_test::values(*second.data(1), "v")[5], 0.0f);    // smoothed (window 1)

    ZofDataSet empty;
    EXPECT_TRUE(smooth(&empty, "v", 15, true, nullptr));
    // The window is checked even when there is no AOI to smooth, so an empty set does not hide a
    // bad argument.
    EXPECT_FALSE(smooth(&empty, "v", 0, true, nullptr));
}
