/*
 * Exercises plane fits and rigid-body fits, first on bare point lists and then on data sets
 * assembled in memory. The tests build points from a known plane or motion, run the fit and
 * compare the transform with the known answer; since a rigid fit maps deformed points back onto
 * the reference, that answer is the inverse of the applied motion. Failure tests preset the
 * outputs with marker values, to show that a refused fit does not write to them, and compare
 * captured log text. The normal equations inside the rigid fit are checked against a Jacobian
 * built independently here.
 */
#include "geometry/fit.h"

#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "data/zof_data_set.h"
#include "logging/log.h"
#include "out_image.h"

namespace {

using out_image::Aoi;
using out_image::Var;
using strell::RigidTransform;
using strell::Rotation;
using strell::Vector3;

// Determinant of a row-major 3x3 matrix, expanded along its first row.
double det(const double* R) {
    return R[0] * (R[4] * R[8] - R[5] * R[7]) - R[1] * (R[3] * R[8] - R[5] * R[6]) +
           R[2] * (R[3] * R[7] - R[4] * R[6]);
}

// Both checks are needed: diag(2, 0.5, 1) has determinant 1 but is no rotation, and a mirror has
// orthonormal rows but determinant -1.
void expectProperRotation(const double* R) {
    EXPECT_NEAR(det(R), 1.0, 1e-12);
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) {
            double s = 0.0;
            for (int k = 0; k < 3; ++k) s += R[3 * a + k] * R[3 * b + k];
            EXPECT_NEAR(s, a == b ? 1.0 : 0.0, 1e-12);
        }
}

// A grid of points on the plane through c spanned by e1, e2.
std::vector<Vector3> planePoints(const Vector3& c, const Vector3& e1, const Vector3& e2) {
    // Both index ranges are symmetric about zero, so the offsets cancel and the centroid of the 35
    // points is c. The tests that compare centroids rely on this.
    std::vector<Vector3> points;
    for (int i = -2; i <= 2; ++i)
        for (int j = -3; j <= 3; ++j)
            points.emplace_back(c.x + i * e1.x + j * e2.x, c.y + i * e1.y + j * e2.y,
                                c.z + i * e1.z + j * e2.z);
    return points;
}

TEST(FitPlane, TooFewPoints) {
    // Two points leave the plane free to turn about the line through them, so the fit has to
    // refuse rather than pick one.
    EXPECT_FALSE(strell::fitPlane({Vector3(0, 0, 0), Vector3(1, 0, 0)}).has_value());
    EXPECT_FALSE(strell::planeTransform({}).has_value());
}

TEST(FitPlane, HorizontalPlaneGoesToZZero) {
    const auto points = planePoints(Vector3(1, 2, 5), Vector3(1, 0, 0), Vector3(0, 1, 0));
    const auto plane = strell::fitPlane(points);
    ASSERT_TRUE(plane.has_value());
    EXPECT_NEAR(plane->normal.z, 1.0, 1e-12);
    EXPECT_NEAR(plane->centroid.z, 5.0, 1e-12);
    const auto T = strell::planeTransform(points);
    ASSERT_TRUE(T.has_value());
    // Summing the transformed x and y tests that the centroid lands on the origin. The tolerance
    // is wider than for z because the rounding errors of 35 points add up.
    double cx = 0, cy = 0;
    for (const Vector3& p : points) {
        const Vector3 q = strell::transformPoint(*T, p);
        EXPECT_NEAR(q.z, 0.0, 1e-12);
        cx += q.x;
        cy += q.y;
    }
    EXPECT_NEAR(cx, 0.0, 1e-10);
    EXPECT_NEAR(cy, 0.0, 1e-10);
}

struct PlaneCase {
    // Becomes the test name suffix through the generator below, so it must be unique and hold just
    // letters, digits or underscores.
    const char* name;
    // Two directions spanning the plane. They need not be unit length or perpendicular, but must
    // not be parallel, or the points would fall on a line.
    Vector3 e1, e2;
};

class TiltedPlane : public testing::TestWithParam<PlaneCase> {};

// Noiseless points in a plane: the transform is a proper rotation, maps the
// normal to +z, every point to z = 0 and the centroid to the origin.
TEST_P(TiltedPlane, LaidOntoZZero) {
    const PlaneCase& c = GetParam();
    const Vector3 centre(0.5, -1.5, 2.0);
    const auto points = planePoints(centre, c.e1, c.e2);
    const auto T = strell::planeTransform(points);
    ASSERT_TRUE(T.has_value());
    const double* R = T->rotation().matrix();
    expectProperRotation(R);
    const auto plane = strell::fitPlane(points);
    ASSERT_TRUE(plane.has_value());
    // The normal is expected to point upwards; zero is allowed because the vertical planes in the
    // table have a horizontal normal.
    EXPECT_GE(plane->normal.z, 0.0);
    // Directions take the rotation alone; applying the translation as well would shift the normal.
    const Vector3 n = strell::rotateVector(T->rotation(), plane->normal);
    EXPECT_NEAR(n.z, 1.0, 1e-12);
    for (const Vector3& p : points) EXPECT_NEAR(strell::transformPoint(*T, p).z, 0.0, 1e-12);
    const Vector3 o = strell::transformPoint(*T, centre);
    EXPECT_NEAR(std::fabs(o.x) + std::fabs(o.y) + std::fabs(o.z), 0.0, 1e-12);
    EXPECT_FALSE(T->isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Planes, TiltedPlane,
    testing::Values(PlaneCase{"tilted", Vector3(1, 0, 0.3), Vector3(0.2, 1, -0.4)},
                    PlaneCase{"steep", Vector3(0, 1, 0), Vector3(1, 0, 5)},
                    PlaneCase{"xEqualsZero", Vector3(0, 1, 0), Vector3(0, 0, 1)},
                    PlaneCase{"yEqualsConstant", Vector3(1, 0, 0), Vector3(0, 0, 1)},
                    PlaneCase{"yEqualsConstantRotated", Vector3(1, 0, 1), Vector3(-1, 0, 1)}),
    [](const testing::TestParamInfo<PlaneCase>& info) { return info.param.name; });

TEST(FitPlane, XEqualsZeroFrameRows) {
    const auto points = planePoints(Vector3(), Vector3(0, 1, 0), Vector3(0, 0, 1));
    const auto plane = strell::fitPlane(points);
    ASSERT_TRUE(plane.has_value());
    // With no z component the sign of the normal is open, so it is read from the fit and the
    // expected matrix is written in terms of it.
    const double s = plane->normal.x;
    EXPECT_NEAR(std::fabs(s), 1.0, 1e-12);
    const auto T = strell::planeTransform(points);
    const double* R = T->rotation().matrix();
    // Third row is the normal (s, 0, 0), second row the y axis, and first row their cross product,
    // y x normal = (0, 0, -s).
    const double expected[9] = {0, 0, -s, 0, 1, 0, s, 0, 0};
    for (int k = 0; k < 9; ++k) EXPECT_NEAR(R[k], expected[k], 1e-12);
}

TEST(FitPlane, NormalAlongYFallsBackToXAxis) {
    const auto points = planePoints(Vector3(0, 3, 0), Vector3(1, 0, 0), Vector3(0, 0, 1));
    const auto plane = strell::fitPlane(points);
    ASSERT_TRUE(plane.has_value());
    // The zeros are asserted exactly, since a normal slightly off the y axis would still have a
    // nonzero cross product with it and the special case would not be reached.
    ASSERT_EQ(plane->normal.x, 0.0);
    ASSERT_EQ(plane->normal.z, 0.0);
    const auto T = strell::planeTransform(points);
    ASSERT_TRUE(T.has_value());
    const double* R = T->rotation().matrix();
    EXPECT_EQ(R[0], 1.0);
    EXPECT_EQ(R[1], 0.0);
    EXPECT_EQ(R[2], 0.0);
    expectProperRotation(R);
    // Normalising a zero-length cross product would give NaN, which would spread into the
    // translation.
    for (int k = 0; k < 3; ++k) EXPECT_TRUE(std::isfinite(T->translation()[k]));
}

TEST(FitPlane, NonFinitePointsGiveNoTransform) {
    auto points = planePoints(Vector3(), Vector3(1, 0, 0), Vector3(0, 1, 0));
    // One infinite coordinate among the 35 points is enough to spoil the centroid, so the whole
    // fit has to be refused.
    points[3].z = std::numeric_limits<double>::infinity();
    EXPECT_FALSE(strell::planeTransform(points).has_value());
}

// ---- rigid fit over point lists ---------------------------------------------

TEST(FitRigidTransform, RecoversAKnownMotionOfANoisyCloud) {
    // The fixed seed gives the same cloud on each run with a given standard library, so the
    // tolerances below are not a matter of luck.
    std::mt19937 gen(42);
    std::uniform_real_distribution<double> spread(-10.0, 10.0);
    std::normal_distribution<double> noise(0.0, 0.01);
    const double t[3] = {1, 2, 3};
    const RigidTransform motion(Rotation(5, -20, 10, Rotation::Deg), t);
    std::vector<Vector3> ref, def;
    for (int i = 0; i < 2000; ++i) {
        const Vector3 p(spread(gen), spread(gen), spread(gen));
        ref.push_back(p);
        const Vector3 q = strell::transformPoint(motion, p);
        def.emplace_back(q.x + noise(gen), q.y + noise(gen), q.z + noise(gen));
    }
    RigidTransform fit;
    double residual = -1.0;
    // A count of -1 takes the number of points from the lists, here 2000.
    ASSERT_TRUE(strell::fitRigidTransform(fit, &residual, ref, def, -1));
    // The fit maps deformed onto reference: it is the inverse motion.
    RigidTransform inverse(motion);
    inverse.invert();
    const double* R = fit.rotation().matrix();
    const double* Rexp = inverse.rotation().matrix();
    for (int k = 0; k < 9; ++k) EXPECT_NEAR(R[k], Rexp[k], 1e-4);
    // The mean of 2000 noise values has a standard deviation of 0.01 / sqrt(2000), about 0.00022,
    // so 2e-3 leaves ample room.
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(fit.translation()[k], inverse.translation()[k], 2e-3);
    // The residual is on the scale of one coordinate's noise. A root mean square of point
    // distances would be sqrt(3) times larger, about 0.0173, and fail here.
    EXPECT_NEAR(residual, 0.01, 1e-3);
    EXPECT_FALSE(fit.isEmpty());
    EXPECT_EQ(fit.rotation().source(), Rotation::FromRotationVector);
}

TEST(FitRigidTransform, ExactMotionAboutZ) {
    const double t[3] = {1, 2, 3};
    const RigidTransform motion(Rotation(0, 0, 10, Rotation::Deg), t);
    std::vector<Vector3> ref, def;
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 4; ++j) {
            // The product term lifts the grid out of a plane, so the points spread in three
            // dimensions.
            const Vector3 p(i, j, 0.1 * i * j);
            ref.push_back(p);
            def.push_back(strell::transformPoint(motion, p));
        }
    RigidTransform fit;
    double residual = -1.0;
    // A count of 0 also means the whole list; taken literally it would be too few points to fit.
    ASSERT_TRUE(strell::fitRigidTransform(fit, &residual, ref, def, 0));
    EXPECT_NEAR(residual, 0.0, 1e-9);
    const Vector3 a = fit.rotation().angles(Rotation::Deg);
    EXPECT_NEAR(a.z, -10.0, 1e-8);
    for (std::size_t i = 0; i < ref.size(); ++i) {
        const Vector3 q = strell::transformPoint(fit, def[i]);
        EXPECT_NEAR(q.x, ref[i].x, 1e-9);
        EXPECT_NEAR(q.y, ref[i].y, 1e-9);
        EXPECT_NEAR(q.z, ref[i].z, 1e-9);
    }
}

// Fixture for tests that read log messages. The logger writes bare message text to stderr, so
// captured output can be compared as a whole string.
class LogCapture : public testing::Test {
protected:
    void SetUp() override { strell::init_plog_all_statically_message_only_console_cerr(2); }
};

using FitRigidTransformErrors = LogCapture;

TEST_F(FitRigidTransformErrors, CountsAreChecked) {
    // Just the list lengths matter here, because the counts are expected to be refused before a
    // fit is attempted.
    std::vector<Vector3> four(4), two(2);
    const double t[3] = {9, 9, 9};
    // Marker values: a failed call that wrote to its outputs would replace the 9s or the residual
    // of -1.
    RigidTransform out(Rotation(1, 2, 3, Rotation::Deg), t);
    double residual = -1.0;

    // Each capture encloses one call, so the text read back belongs to that call alone.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(strell::fitRigidTransform(out, &residual, two, two, -1));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Not enough points for fit: 2\n");

    testing::internal::CaptureStderr();
    // The shorter list decides: min(4, 2) = 2 is below the requested 3, although the other list is
    // long enough.
    EXPECT_FALSE(strell::fitRigidTransform(out, &residual, four, two, 3));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Number of elements in ref or def arrays is less than numPts: 3\n");

    testing::internal::CaptureStderr();
    EXPECT_FALSE(strell::fitRigidTransform(out, &residual, four, four, 5));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Number of elements in ref or def arrays is less than numPts: 5\n");
    // The markers must have survived the three refused calls above.
    EXPECT_EQ(residual, -1.0);
    EXPECT_EQ(out.translation()[0], 9.0);
}

// The normal equations accumulated point by point equal J^T J and J^T r of
// the full forward-difference Jacobian built from transformByParameters.
TEST(RigidFitNormalEquations, MatchTheFullJacobian) {
    std::mt19937 gen(1);
    std::uniform_real_distribution<double> d(-2.0, 2.0);
    std::vector<Vector3> target, source;
    for (int i = 0; i < 30; ++i) {
        target.emplace_back(d(gen), d(gen), d(gen));
        source.emplace_back(d(gen), d(gen), d(gen));
    }
    // Zeros, small values and one large value of both signs, chosen so that each branch of the
    // step rule below is taken.
    const std::vector<double> p = {0.1, 0.0, -0.3, 2.0, 0.0, -0.5};
    strell::Matrix JtJ;
    std::vector<double> Jtr;
    const double E = strell::rigidFitNormalEquations(JtJ, Jtr, p, target, source);

    // Each point contributes three residuals, stored as x, y, z in a row, so component k of point
    // i is at 3 * i + k.
    const std::size_t m = 3 * source.size();
    std::vector<double> f0(m);
    strell::transformByParameters(f0, p, source);
    std::vector<double> r(m);
    double Eexp = 0.0;
    for (std::size_t i = 0; i < source.size(); ++i)
        for (int k = 0; k < 3; ++k) {
            r[3 * i + k] = target[i][k] - f0[3 * i + k];
            Eexp += r[3 * i + k] * r[3 * i + k];
        }
    // This allows a difference of four units in the last place, so the error sum must be
    // accumulated in nearly the same way on both sides.
    EXPECT_DOUBLE_EQ(E, Eexp);
    std::vector<std::vector<double>> J(6, std::vector<double>(m));
    for (int j = 0; j < 6; ++j) {
        // The step is relative to the parameter, with a minimum size of 1e-4: 2.0 gives 2e-4,
        // while 0.1 gives 1e-5 and is raised to 1e-4. Zero is not greater than zero, so it steps
        // by -1e-4. Size and sign must match the tested code, because a forward difference carries
        // an error proportional to the step, far above the tolerance used below.
        double h = p[j] * 1e-4;
        if (std::fabs(h) < 1e-4) h = h > 0 ? 1e-4 : -1e-4;
        std::vector<double> q = p;
        q[j] += h;
        std::vector<double> f(m);
        strell::transformByParameters(f, q, source);
        for (std::size_t k = 0; k < m; ++k) J[j][k] = (f[k] - f0[k]) * (1.0 / h);
    }
    // Stops the test before the indexing below if the matrix has the wrong size.
    ASSERT_EQ(JtJ.rows(), 6);
    for (int j = 0; j < 6; ++j) {
        double g = 0.0;
        for (std::size_t k = 0; k < m; ++k) g += J[j][k] * r[k];
        // Relative for large sums and absolute near zero, where a purely relative tolerance would
        // shrink to nothing.
        EXPECT_NEAR(Jtr[j], g, 1e-9 * (1 + std::fabs(g)));
        for (int l = 0; l < 6; ++l) {
            double s = 0.0;
            for (std::size_t k = 0; k < m; ++k) s += J[j][k] * J[l][k];
            EXPECT_NEAR(JtJ(j, l), s, 1e-9 * (1 + std::fabs(s)));
        }
    }
}

// ---- data set fits ------------------------------------------------------------

// An AOI of rows x columns with X, Y, Z, U, V, W and Correlation.
Aoi motionAoi(int rows, int columns, const RigidTransform& motion, std::vector<float> correlation = {}) {
    Aoi a{static_cast<uint32_t>(rows), static_cast<uint32_t>(columns), {}};
    std::vector<float> X, Y, Z, U, V, W;
    for (int i = 0; i < rows * columns; ++i) {
        // Points run row by row: with 5 columns, i = 7 gives x = 2, y = 1 and z = 0.05.
        const Vector3 p(i % columns, i / columns, 0.05 * (i % 3));
        const Vector3 q = strell::transformPoint(motion, p);
        X.push_back(static_cast<float>(p.x));
        Y.push_back(static_cast<float>(p.y));
        Z.push_back(static_cast<float>(p.z));
        // Displacements are narrowed to float, which is why fits on data sets get wider tolerances
        // than those on point lists.
        U.push_back(static_cast<float>(q.x - p.x));
        V.push_back(static_cast<float>(q.y - p.y));
        W.push_back(static_cast<float>(q.z - p.z));
    }
    // Zero counts as a valid point in the fits. Tests pass -1 or NAN for points that are to be
    // left out.
    if (correlation.empty()) correlation.assign(static_cast<std::size_t>(rows * columns), 0.0f);
    a.variables = {Var{1, u"X", u"", X}, Var{1, u"Y", u"", Y}, Var{1, u"Z", u"", Z},
                   Var{3, u"U", u"", U}, Var{3, u"V", u"", V}, Var{3, u"W", u"", W},
                   Var{5, u"Correlation", u"", correlation}};
    return a;
}

TEST(FromDisplacement, RecoversTheInverseMotion) {
    const double t[3] = {1, 2, 3};
    const RigidTransform motion(Rotation(0, 0, 10, Rotation::Deg), t);
    // Both areas carry the same motion, so one transform can explain their 20 + 9 points together.
    auto set = out_image::makeDataSet({motionAoi(4, 5, motion), motionAoi(3, 3, motion)});
    ASSERT_TRUE(set);
    RigidTransform fit;
    double residual = -1.0;
    ASSERT_TRUE(strell::fromDisplacement(fit, &residual, *set));
    EXPECT_NEAR(residual, 0.0, 1e-5);
    EXPECT_NEAR(fit.rotation().angles(Rotation::Deg).z, -10.0, 1e-4);
}

using FromDisplacementErrors = LogCapture;

TEST_F(FromDisplacementErrors, TooFewGridPointsOrValidPoints) {
    const double t[3] = {0, 0, 0};
    const RigidTransform motion(Rotation(0, 0, 10, Rotation::Deg), t);
    RigidTransform fit;
    double residual = -1.0;

    strell::ZofDataSet empty;
    // One capture spans both calls: with fewer than three grid points the fit fails without
    // logging.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(strell::fromDisplacement(fit, &residual, empty));
    auto two = out_image::makeDataSet({motionAoi(1, 2, motion)});
    EXPECT_FALSE(strell::fromDisplacement(fit, &residual, *two));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // Six grid points pass the size check, but -1 and NAN drop four of them. The two left are
    // reported in the message.
    auto twoValid = out_image::makeDataSet({motionAoi(2, 3, motion, {0, -1, 0, -1, -1, NAN})});
    testing::internal::CaptureStderr();
    EXPECT_FALSE(strell::fromDisplacement(fit, &residual, *twoValid));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Not enough points for fit: 2\n");
    EXPECT_EQ(residual, -1.0);
    // A default-constructed transform is empty, and the failed calls must leave it so.
    EXPECT_TRUE(fit.isEmpty());
}

TEST(PlaneFit, DeformedOrReferencePositions) {
    // Reference points on z = 0, displaced by W = 2 everywhere.
    Aoi a{2, 3, {}};
    a.variables = {Var{1, u"X", u"", {0, 1, 2, 0, 1, 2}}, Var{1, u"Y", u"", {0, 0, 0, 1, 1, 1}},
                   Var{1, u"Z", u"", {0, 0, 0, 0, 0, 0}}, Var{3, u"U", u"", {0, 0, 0, 0, 0, 0}},
                   Var{3, u"V", u"", {0, 0, 0, 0, 0, 0}}, Var{3, u"W", u"", {2, 2, 2, 2, 2, 2}},
                   Var{5, u"Correlation", u"", {0, 0, 0, 0, 0, 0}}};
    auto set = out_image::makeDataSet({a});
    ASSERT_TRUE(set);
    RigidTransform deformed, reference;
    // The flag picks the positions: false fits the deformed points at z = 0 + 2, so the plane must
    // move down by 2; true fits the reference points, already at z = 0.
    ASSERT_TRUE(strell::planeFit(deformed, *set, false));
    ASSERT_TRUE(strell::planeFit(reference, *set, true));
    EXPECT_NEAR(deformed.translation()[2], -2.0, 1e-12);
    EXPECT_NEAR(reference.translation()[2], 0.0, 1e-12);
}

TEST(PlaneFit, TwoValidPointsLeaveTheOutputUnchanged) {
    const double t[3] = {0, 0, 0};
    const RigidTransform motion(Rotation(0, 0, 0, Rotation::Deg), t);
    // Just points 0 and 3 stay valid, one short of a plane.
    auto set = out_image::makeDataSet({motionAoi(2, 3, motion, {0, -1, -1, 0, -1, -1})});
    const double t7[3] = {7, 7, 7};
    // A distinct transform to start from, so that an overwrite by the failed fit would show.
    RigidTransform out(Rotation(0, 0, 30, Rotation::Deg), t7);
    EXPECT_FALSE(strell::planeFit(out, *set, false));
    EXPECT_EQ(out.translation()[0], 7.0);
}

}  // namespace
