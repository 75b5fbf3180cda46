/*
 * Tests a set of dense matrix routines in two ways. Factors and inverses are multiplied back and
 * compared with their input within a small tolerance, while diagonal and small integer matrices
 * pin exact values and their order. Failure paths (wide, singular, NaN, cancelled) are checked by
 * return value and, for several routines, by what the output argument holds afterwards. Some
 * routines overwrite their argument, so those tests keep a copy of the input or spell it out
 * again.
 */
#include "geometry/linalg.h"

#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "matrix_util.h"

namespace {

using strell::Matrix;

using matrix_test::make;

// Sums U(i,k) * w[k] * V(j,k), so V itself is expected here, not its transpose. U needs as many
// columns as A, and w at least that many entries.
void expectReconstructs(const Matrix& A, const Matrix& U, const std::vector<double>& w,
                        const Matrix& V) {
    for (int i = 0; i < A.rows(); ++i)
        for (int j = 0; j < A.columns(); ++j) {
            double s = 0.0;
            for (int k = 0; k < A.columns(); ++k) s += U(i, k) * w[k] * V(j, k);
            EXPECT_NEAR(s, A(i, j), 1e-12);
        }
}

TEST(Svd, TallMatrixSortedAndReconstructed) {
    Matrix A = make(3, 2, {1, 2, 3, 4, 5, 6});
    Matrix U, V;
    std::vector<double> w;
    ASSERT_TRUE(strell::svd(U, w, V, A));
    // These shape checks are ASSERTs because the loops below index by them. U keeps the 3 x 2
    // shape of A instead of growing to 3 x 3.
    ASSERT_EQ(U.rows(), 3);
    ASSERT_EQ(U.columns(), 2);
    ASSERT_EQ(V.rows(), 2);
    ASSERT_EQ(w.size(), 2u);
    EXPECT_GE(w[0], w[1]);
    EXPECT_GE(w[1], 0.0);
    expectReconstructs(A, U, w, V);
    // Orthonormal columns of U, orthogonal V.
    for (int a = 0; a < 2; ++a)
        for (int b = 0; b < 2; ++b) {
            // Dot products of columns a and b: 1 for a column with itself, 0 for two different
            // ones.
            double su = 0.0, sv = 0.0;
            for (int i = 0; i < 3; ++i) su += U(i, a) * U(i, b);
            for (int i = 0; i < 2; ++i) sv += V(i, a) * V(i, b);
            EXPECT_NEAR(su, a == b ? 1.0 : 0.0, 1e-12);
            EXPECT_NEAR(sv, a == b ? 1.0 : 0.0, 1e-12);
        }
}

TEST(Svd, WideMatrixFailsBeforeTouchingAnything) {
    Matrix a = make(2, 3, {1, 2, 3, 4, 5, 6});
    // svdcmp works in place on buffers the caller sizes. Both fit three columns, which leaves the
    // 2 x 3 shape as the thing refused.
    std::vector<double> w(3);
    Matrix v(3, 3);
    EXPECT_FALSE(strell::svdcmp(a, w, v));
    EXPECT_EQ(a(1, 2), 6.0);
    Matrix U, V;
    EXPECT_FALSE(strell::svd(U, w, V, make(2, 3, {1, 2, 3, 4, 5, 6})));
}

TEST(Svd, DiagonalValuesArePermutedTogetherWithColumns) {
    Matrix A = make(3, 3, {1, 0, 0, 0, 3, 0, 0, 0, 2});
    Matrix U, V;
    std::vector<double> w;
    ASSERT_TRUE(strell::svd(U, w, V, A));
    EXPECT_EQ(w, (std::vector<double>{3, 2, 1}));
    // The value 3 sits at index 1 of A, so column 0 of V must be plus or minus the unit vector 1.
    // Likewise 2 comes from index 2 and 1 from index 0. The sign of a singular vector pair is
    // free, hence fabs.
    EXPECT_NEAR(std::fabs(V(1, 0)), 1.0, 1e-15);
    EXPECT_NEAR(std::fabs(V(2, 1)), 1.0, 1e-15);
    EXPECT_NEAR(std::fabs(V(0, 2)), 1.0, 1e-15);
    expectReconstructs(A, U, w, V);
}

// The exchange sort is not stable: with values (1, 1, 2) the largest is
// swapped to the front past the first 1, and the two equal values end up in
// reversed order.
TEST(Svd, ExchangeSortReordersEqualValues) {
    Matrix A = make(3, 3, {1, 0, 0, 0, 1, 0, 0, 0, 2});
    Matrix U, V;
    std::vector<double> w;
    ASSERT_TRUE(strell::svd(U, w, V, A));
    EXPECT_EQ(w, (std::vector<double>{2, 1, 1}));
    // Swapping positions 0 and 2 leaves the source columns in the order 2, 1, 0. A stable sort
    // would give 2, 0, 1 and fail the next two checks.
    EXPECT_NEAR(std::fabs(V(2, 0)), 1.0, 1e-15);
    EXPECT_NEAR(std::fabs(V(1, 1)), 1.0, 1e-15);
    EXPECT_NEAR(std::fabs(V(0, 2)), 1.0, 1e-15);
}

TEST(Svd, NaNFails) {
    Matrix A = make(3, 3, {1, 2, 3, 4, NAN, 6, 7, 8, 9});
    Matrix U, V;
    std::vector<double> w;
    EXPECT_FALSE(strell::svd(U, w, V, A));
}

TEST(Svd3x3, ZeroMatrixAndRandomMatrices) {
    strell::Matrix3x3 U, V, zero;
    // Starting from 7 shows that the zeros below are written by the call.
    strell::Vector3 w(7, 7, 7);
    ASSERT_TRUE(strell::svd3x3(U, w, V, zero));
    EXPECT_EQ(w.x, 0.0);
    EXPECT_EQ(w.y, 0.0);
    EXPECT_EQ(w.z, 0.0);

    // The fixed seed gives the same matrices on each run with the same library.
    std::mt19937 gen(5);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    for (int trial = 0; trial < 200; ++trial) {
        strell::Matrix3x3 A;
        for (double& x : A.m) x = dist(gen);
        ASSERT_TRUE(strell::svd3x3(U, w, V, A));
        // The 3 x 3 front end gives exactly what the general svd gives.
        Matrix a(3, 3), gu, gv;
        // The flat copy relies on both matrix types storing elements in the same order.
        for (int k = 0; k < 9; ++k) a.data()[k] = A.m[k];
        std::vector<double> gw;
        ASSERT_TRUE(strell::svd(gu, gw, gv, a));
        // Exact equality means both entry points must perform the same arithmetic. An equally
        // accurate variant with different rounding would fail here.
        for (int k = 0; k < 3; ++k) EXPECT_EQ(w[k], gw[k]);
        for (int k = 0; k < 9; ++k) {
            EXPECT_EQ(U.m[k], gu.data()[k]);
            EXPECT_EQ(V.m[k], gv.data()[k]);
        }
        EXPECT_GE(w.x, w.y);
        EXPECT_GE(w.y, w.z);
        EXPECT_GE(w.z, 0.0);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                double s = 0.0;
                for (int k = 0; k < 3; ++k) s += U(i, k) * w[k] * V(j, k);
                EXPECT_NEAR(s, A(i, j), 1e-12);
            }
    }
}

// One row of the inverse table. The name becomes part of the test name, so it must be unique and
// made of letters, digits or underscores.
struct InverseCase {
    const char* name;
    int n;
    std::vector<double> in;
    bool ok;
    std::vector<double> expected;  // empty: check in * out = I instead
};

class Inverse : public testing::TestWithParam<InverseCase> {};

TEST_P(Inverse, Table) {
    const InverseCase& c = GetParam();
    Matrix in(c.n, c.n);
    // Reads n * n values without a length check, so a table row must supply that many.
    for (int k = 0; k < c.n * c.n; ++k) in.data()[k] = c.in[k];
    Matrix out;
    ASSERT_EQ(strell::inverse(out, in), c.ok);
    if (!c.ok) return;
    ASSERT_EQ(out.rows(), c.n);
    if (!c.expected.empty()) {
        for (int k = 0; k < c.n * c.n; ++k) EXPECT_NEAR(out.data()[k], c.expected[k], 1e-15);
    } else {
        Matrix p = strell::matrixProduct(in, out);
        for (int i = 0; i < c.n; ++i)
            for (int j = 0; j < c.n; ++j) EXPECT_NEAR(p(i, j), i == j ? 1.0 : 0.0, 1e-12);
    }
}

// tiny1x1 shows that a pivot of 1e-13 already counts as singular, although 1e13 would be its
// inverse. general3 has 0 in its top left corner but is invertible, so elimination has to exchange
// rows.
INSTANTIATE_TEST_SUITE_P(
    Cases, Inverse,
    testing::Values(InverseCase{"tiny1x1", 1, {1e-13}, false, {}},
                    InverseCase{"scalar", 1, {4}, true, {0.25}},
                    InverseCase{"diag2", 2, {2, 0, 0, 4}, true, {0.5, 0, 0, 0.25}},
                    InverseCase{"singular2", 2, {1, 2, 2, 4}, false, {}},
                    InverseCase{"equalRows3", 3, {1, 2, 3, 1, 2, 3, 0, 1, 5}, false, {}},
                    InverseCase{"zero3", 3, {0, 0, 0, 0, 0, 0, 0, 0, 0}, false, {}},
                    InverseCase{"general3", 3, {0, 2, 1, 1, 0, 3, 4, -1, 0}, true, {}},
                    InverseCase{"general4", 4, {2, 1, 0, 0, 1, 3, 1, 0, 0, 1, 4, 1, 5, 0, 1, 2},
                                true, {}}),
    [](const testing::TestParamInfo<InverseCase>& info) { return info.param.name; });

TEST(InverseMisc, NonSquareLeavesOutUntouched) {
    Matrix in(2, 3);
    in.fill(1.0);
    // Shape and value are both unlike anything a 2 x 3 input would produce, so a touched output
    // shows.
    Matrix out(1, 1);
    out(0, 0) = 7.0;
    EXPECT_FALSE(strell::inverse(out, in));
    EXPECT_EQ(out.rows(), 1);
    EXPECT_EQ(out(0, 0), 7.0);
}

TEST(InverseMisc, InPlaceAndCancelled) {
    Matrix m = make(3, 3, {4, 1, 0, 1, 3, 1, 0, 1, 2});
    // The call below overwrites m, so the product needs this copy.
    const Matrix original = m;
    ASSERT_TRUE(strell::inverse(m, m));
    Matrix p = strell::matrixProduct(original, m);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(p(i, j), i == j ? 1.0 : 0.0, 1e-12);

    // The matrix has determinant 18, so the two failures below come from the cancelled context and
    // not from the values.
    strell::AnalysisContext cancelled;
    cancelled.cancel();
    Matrix out;
    EXPECT_FALSE(strell::inverse(out, original, &cancelled));
    Matrix sym = original;
    EXPECT_FALSE(strell::sweepInverse(sym, &cancelled));
}

// On failure the argument becomes the identity, whereas invertSymmetric3x3 below is expected to
// keep its input.
TEST(Invert2x2, SingularLeavesIdentity) {
    double m[4] = {1, 2, 2, 4};
    EXPECT_FALSE(strell::invert2x2(m));
    EXPECT_EQ(m[0], 1.0);
    EXPECT_EQ(m[1], 0.0);
    EXPECT_EQ(m[2], 0.0);
    EXPECT_EQ(m[3], 1.0);
    double g[4] = {2, 1, 1, 1};
    ASSERT_TRUE(strell::invert2x2(g));
    EXPECT_DOUBLE_EQ(g[0], 1.0);
    EXPECT_DOUBLE_EQ(g[1], -1.0);
    EXPECT_DOUBLE_EQ(g[2], -1.0);
    EXPECT_DOUBLE_EQ(g[3], 2.0);
}

TEST(InvertSymmetric3x3, ReadsTheUpperTriangleOnly) {
    // The 9s lie below the diagonal; reading one would spoil the expected result. Indexes 0, 4 and
    // 8 are the diagonal, hence k % 4.
    double m[9] = {2, 0, 0, 9, 2, 0, 9, 9, 2};
    ASSERT_TRUE(strell::invertSymmetric3x3(m));
    for (int k = 0; k < 9; ++k) EXPECT_EQ(m[k], k % 4 == 0 ? 0.5 : 0.0);

    double s[9] = {4, 1, 2, 1, 3, 0, 2, 0, 5};
    const double a[9] = {4, 1, 2, 1, 3, 0, 2, 0, 5};
    ASSERT_TRUE(strell::invertSymmetric3x3(s));
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double p = 0.0;
            for (int k = 0; k < 3; ++k) p += a[3 * i + k] * s[3 * k + j];
            EXPECT_NEAR(p, i == j ? 1.0 : 0.0, 1e-14);
        }

    double singular[9] = {1, 2, 3, 2, 4, 6, 3, 6, 9};
    EXPECT_FALSE(strell::invertSymmetric3x3(singular));
    EXPECT_EQ(singular[1], 2.0);
}

TEST(SweepInverse, Cases) {
    // This matrix is its own inverse, yet it is refused: the sweep needs a non-zero diagonal
    // element and does not exchange rows.
    Matrix noDiagonal = make(2, 2, {0, 1, 1, 0});
    EXPECT_FALSE(strell::sweepInverse(noDiagonal));

    // The determinant is 4 * 3 - 2 * 2 = 8, so the inverse is {3, -2, -2, 4} / 8.
    Matrix m = make(2, 2, {4, 2, 2, 3});
    ASSERT_TRUE(strell::sweepInverse(m));
    EXPECT_NEAR(m(0, 0), 0.375, 1e-15);
    EXPECT_NEAR(m(0, 1), -0.25, 1e-15);
    EXPECT_NEAR(m(1, 0), -0.25, 1e-15);
    EXPECT_NEAR(m(1, 1), 0.5, 1e-15);

    // Indefinite, non-zero diagonal at every step.
    const Matrix indefinite = make(3, 3, {2, 1, 0, 1, -3, 1, 0, 1, 1});
    // The diagonal elements met in turn are 2, then -3 - 1/2 = -3.5, then 1 + 1/3.5, about 1.29.
    Matrix inv = indefinite;
    ASSERT_TRUE(strell::sweepInverse(inv));
    Matrix p = strell::matrixProduct(indefinite, inv);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(p(i, j), i == j ? 1.0 : 0.0, 1e-14);

    // A 0 x 0 matrix is square and has nothing to invert, so it succeeds.
    Matrix empty;
    EXPECT_TRUE(strell::sweepInverse(empty));
    Matrix wide(2, 3);
    EXPECT_FALSE(strell::sweepInverse(wide));
}

}  // namespace
