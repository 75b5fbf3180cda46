/*
 * Checks B-spline surfaces over a rectangular grid, and the pair of them that maps one image point
 * to another. The cases build up from the grid (sizes, steps, coefficient order, copies) through
 * the basis weights to evaluation and then the pair. Failure is soft in evaluation: a point or
 * basis that can't be used yields 0 and a false flag, whereas an oversized grid throws.
 * identityMap supplies a pair whose exact answers are known.
 */
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "calibration/image_map.h"

namespace {

using strell::BSpline2;
using strell::ImageMap;
using strell::Point2;
using strell::Rect;
using strell::Spline2;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// u spline reproducing f = x, v spline reproducing f = y on [0, 10] x [0, 20].
ImageMap identityMap() {
    // The 5 by 4 cells have steps 2 and 5. Cubic weights average the coefficient index to cell + 1
    // + t, which the shift by 1 cancels: x = 3.3 lies in cell 1 at t = 0.65, and (1 + 0.65) * 2 =
    // 3.3.
    const Rect domain(0, 0, 10, 20);
    Spline2 u(3, domain, 5, 4), v(3, domain, 5, 4);
    for (int i = 0; i < u.rows(); ++i)
        for (int j = 0; j < u.columns(); ++j) {
            u.setCoefficient(i, j, (i - 1) * 2.0);
            v.setCoefficient(i, j, (j - 1) * 5.0);
        }
    return ImageMap(u, v);
}

TEST(Spline, DomainConstructorGivesZeroGrid) {
    const Spline2 s(3, Rect(0, 0, 10, 20), 5, 4);
    EXPECT_EQ(s.rows(), 8);
    EXPECT_EQ(s.columns(), 7);
    // A cubic on 5 by 4 intervals has (5 + 3) * (4 + 3) = 56 coefficients. Read at offset 2 they
    // fill entries 2 to 57, and the 9.0 left in entry 58 shows that nothing is written past them.
    std::vector<double> values(60, 9.0);
    s.getCoefficients(values, 2);
    for (int k = 2; k < 58; ++k) EXPECT_EQ(values[k], 0.0);
    EXPECT_EQ(values[58], 9.0);
    EXPECT_DOUBLE_EQ(s.stepX(), 2.0);
    EXPECT_DOUBLE_EQ(s.stepY(), 5.0);
}

// A count that isn't positive takes the value of the other, so (4, -1) becomes (4, 4). With (-1,
// -1) both become 0 and the step is 1, not the result of a division by zero.
struct CountCase {
    int nx, ny, nxOut, nyOut;
    double step;
};

class CountNormalization : public testing::TestWithParam<CountCase> {};

TEST_P(CountNormalization, OneCountStandsInForTheOther) {
    const CountCase& c = GetParam();
    const BSpline2 b(3, Rect(0, 0, 10, 10), c.nx, c.ny);
    EXPECT_EQ(b.nx(), c.nxOut);
    EXPECT_EQ(b.ny(), c.nyOut);
    EXPECT_DOUBLE_EQ(b.stepX(), c.step);
    EXPECT_DOUBLE_EQ(b.stepY(), c.step);
}

INSTANTIATE_TEST_SUITE_P(Counts, CountNormalization,
                         testing::Values(CountCase{0, 5, 5, 5, 2.0}, CountCase{4, -1, 4, 4, 2.5},
                                         CountCase{-1, -1, 0, 0, 1.0}, CountCase{2, 2, 2, 2, 5.0}));

TEST(Spline, SetCoefficientsRoundTripsRowByRow) {
    Spline2 s(3, Rect(0, 0, 1, 1), 1, 2);
    std::vector<double> in(20);
    for (int k = 0; k < 20; ++k) in[k] = k;
    s.setCoefficients(in, 0);
    EXPECT_EQ(s.coefficient(1, 0), 5.0);  // 4 rows of 5 columns
    std::vector<double> out(20);
    s.getCoefficients(out, 0);
    EXPECT_EQ(out, in);
}

class Weights : public testing::TestWithParam<int> {};

TEST_P(Weights, SumToOneAndDifferentiateExactly) {
    const int n = GetParam();
    for (double t : {0.0, 0.25, 0.6, 1.0}) {
        double w[6], d[6], wp[6], wm[6];
        BSpline2::weights(n, t, false, w);
        BSpline2::weights(n, t, true, d);
        // At t = 0 and t = 1 one of the two samples lies just outside [0, 1]. The weights must
        // continue there as the same polynomials, because clamping t would halve the difference
        // quotient.
        BSpline2::weights(n, t + 1e-6, false, wp);
        BSpline2::weights(n, t - 1e-6, false, wm);
        double sum = 0, dsum = 0;
        for (int i = 0; i <= n; ++i) {
            sum += w[i];
            dsum += d[i];
            EXPECT_NEAR(d[i], (wp[i] - wm[i]) / 2e-6, 1e-7) << "weight " << i << " at " << t;
        }
        EXPECT_NEAR(sum, 1.0, 1e-15);
        EXPECT_NEAR(dsum, 0.0, 1e-14);
    }
}

INSTANTIATE_TEST_SUITE_P(Degrees, Weights, testing::Range(0, 6));

TEST(Spline, ConstantCoefficientsGiveConstantValue) {
    Spline2 s(3, Rect(-1, -2, 3, 4), 3, 2);
    for (int i = 0; i < s.rows(); ++i)
        for (int j = 0; j < s.columns(); ++j) s.setCoefficient(i, j, 1.0);
    for (const Point2& p : {Point2{-1, -2}, Point2{0.3, 1.7}, Point2{3, 4}}) {
        bool ok = false;
        EXPECT_NEAR(s.evaluate(p, 0, &ok), 1.0, 1e-14);
        EXPECT_TRUE(ok);
        EXPECT_NEAR(s.evaluate(p, 1), 0.0, 1e-13);
        EXPECT_NEAR(s.evaluate(p, 2), 0.0, 1e-13);
    }
}

TEST(ImageMapEvaluation, LinearCoefficientsReproduceCoordinates) {
    const ImageMap m = identityMap();
    bool ok = false;
    const Point2 q = m.map(Point2{3.3, 7.7}, &ok);
    EXPECT_TRUE(ok);
    EXPECT_NEAR(q.x, 3.3, 1e-12);
    EXPECT_NEAR(q.y, 7.7, 1e-12);
    EXPECT_NEAR(m.u().evaluate(Point2{3.3, 7.7}, 1), 1.0, 1e-12);
    EXPECT_NEAR(m.u().evaluate(Point2{3.3, 7.7}, 2), 0.0, 1e-12);
    EXPECT_NEAR(m.v().evaluate(Point2{3.3, 7.7}, 2), 1.0, 1e-12);
    EXPECT_NEAR(m.u().evaluate(Point2{3.3, 7.7}, 7), 3.3, 1e-12);  // unknown mode: values
}

TEST(ImageMapEvaluation, FarCornerUsesLastCell) {
    const Spline2 s(3, Rect(0, 0, 10, 20), 5, 4);
    strell::BasisWeights b;
    // 10 / 2 = 5 would name a cell that doesn't exist, so the upper edge belongs to cell 4 with t
    // = 1. The highest index is then (4 + 3) * 7 + 3 + 3 = 55, the last of 56.
    ASSERT_TRUE(s.basis(Point2{10, 20}, 0, b));
    EXPECT_EQ(b.ix, 4);
    EXPECT_EQ(b.iy, 3);
    const double w[4] = {0.0, 1.0 / 6, 2.0 / 3, 1.0 / 6};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            EXPECT_NEAR(b.weight[4 * i + j], w[i] * w[j], 1e-15);
            EXPECT_EQ(b.index[4 * i + j], (4 + i) * 7 + 3 + j);
        }
}

TEST(ImageMapEvaluation, RejectsPointsOutsideTheDomain) {
    const ImageMap m = identityMap();
    for (const Point2& p : {Point2{10 + 1e-9, 5}, Point2{-1e-9, 5}, Point2{5, 20.5},
                            Point2{kNaN, 5}}) {
        bool ok = true;
        const Point2 q = m.map(p, &ok);
        EXPECT_FALSE(ok);
        EXPECT_EQ(q.x, 0.0);
        EXPECT_EQ(q.y, 0.0);
    }
    // Inside u's domain but not v's: u is kept, v is 0.
    Spline2 v(3, Rect(0, 0, 10, 10), 5, 4);
    // Each spline is tested against its own domain: y = 15 is within u's 0 to 20 but beyond v's 0
    // to 10. One failure is enough to clear ok.
    const ImageMap partial(identityMap().u(), v);
    bool ok = true;
    const Point2 q = partial.map(Point2{4, 15}, &ok);
    EXPECT_FALSE(ok);
    EXPECT_NEAR(q.x, 4.0, 1e-12);
    EXPECT_EQ(q.y, 0.0);
}

TEST(ImageMapEvaluation, UnusableBasesFailSoftly) {
    const Spline2 degree6(6, Rect(0, 0, 10, 10), 2, 2);
    bool ok = true;
    EXPECT_EQ(degree6.evaluate(Point2{5, 5}, 0, &ok), 0.0);
    EXPECT_FALSE(ok);
    const Spline2 noIntervals(3, Rect(0, 0, 10, 10), 0, 0);
    EXPECT_EQ(noIntervals.evaluate(Point2{5, 5}, 0, &ok), 0.0);
    EXPECT_FALSE(ok);
    // x = 0 does lie in this domain, so the rejection comes from the zero width, which gives no
    // usable step.
    const Spline2 flat(3, Rect(0, 0, 0, 10), 2, 2);
    EXPECT_EQ(flat.evaluate(Point2{0, 5}, 0, &ok), 0.0);
    EXPECT_FALSE(ok);
}

TEST(ImageMapEvaluation, NonFiniteDomainRejectsEveryPoint) {
    // Range comparisons alone would let (5, 5) into the domains with infinite bounds, where no
    // finite step exists, so the bounds themselves must be finite.
    for (const Rect& d : {Rect(-kInf, 0, 10, 10), Rect(0, 0, kInf, 10), Rect(0, kNaN, 10, 10),
                          Rect(-kInf, -kInf, kInf, kInf)}) {
        const ImageMap m(Spline2(3, d, 2, 2), Spline2(3, d, 2, 2));
        for (const Point2& p : {Point2{5, 5}, Point2{0, 0}, Point2{1e308, 1e308}}) {
            bool ok = true;
            m.map(p, &ok);
            EXPECT_FALSE(ok);
        }
    }
}

TEST(Spline, OversizedGridIsRefusedBeforeAllocation) {
    // The first count overflows a 32-bit int once the degree is added. In the second each side
    // fits, but 100003 * 100003 is about 1.0e10 coefficients.
    EXPECT_THROW(Spline2(3, Rect(0, 0, 1, 1), 2147483647, 1), std::length_error);
    EXPECT_THROW(Spline2(3, Rect(0, 0, 1, 1), 100000, 100000), std::length_error);
}

TEST(Spline, CopiesOwnTheirGrids) {
    Spline2 a(3, Rect(0, 0, 1, 1), 1, 1);
    a.setCoefficient(0, 0, 4.0);
    Spline2 b(a);
    Spline2 c(3);
    c = a;
    a.setCoefficient(0, 0, 5.0);
    EXPECT_EQ(b.coefficient(0, 0), 4.0);
    EXPECT_EQ(c.coefficient(0, 0), 4.0);
    EXPECT_EQ(c.rows(), 4);
    c = c;
    EXPECT_EQ(c.coefficient(0, 0), 4.0);
    // New intervals resize the grid to 2 + 3 by 3 + 3 and clear it, so the old 4.0 is gone.
    c.setIntervals(2, 3);
    EXPECT_EQ(c.rows(), 5);
    EXPECT_EQ(c.columns(), 6);
    EXPECT_EQ(c.coefficient(0, 0), 0.0);
}

TEST(ImageMapNull, Cases) {
    EXPECT_TRUE(ImageMap().isNull());
    const Spline2 s(3, Rect(0, 0, 10, 10), 2, 3);
    EXPECT_FALSE(ImageMap(s, s).isNull());
    const Spline2 zeroWidth(3, Rect(5, 0, 5, 10), 2, 3);
    // A zero-width pair isn't null although it can't be evaluated. What makes a pair null below is
    // a difference in interval counts, degree or domain.
    EXPECT_FALSE(ImageMap(zeroWidth, zeroWidth).isNull());
    EXPECT_TRUE(ImageMap(s, Spline2(3, Rect(0, 0, 10, 10), 2, 4)).isNull());
    EXPECT_TRUE(ImageMap(s, Spline2(2, Rect(0, 0, 10, 10), 2, 3)).isNull());
    EXPECT_TRUE(ImageMap(s, Spline2(3, Rect(0, 0, 10, 11), 2, 3)).isNull());
    EXPECT_TRUE(ImageMap(s, zeroWidth).isNull());
    const Spline2 nan(3, Rect(0, kNaN, 10, 10), 2, 3);
    // NaN never equals itself, so a domain that holds one can't match even its own copy.
    EXPECT_TRUE(ImageMap(nan, nan).isNull());
}

}  // namespace
