/*
 * Compares the strain that computeStrain writes into an AOI with values worked out independently
 * in double precision. The main suite builds a point grid, moves it by a known uniform gradient F,
 * then derives the tensor, principal values and direction from F in the frame localFrame returns.
 * Single-purpose tests after it cover window size, worker threads, invalid points, degenerate
 * triangles, naming and 2D input. The last suite feeds tensor components straight to
 * strain_outputs, where the setup call has to fill the indices before the derived values are
 * written. A negative sigma marks an invalid point throughout, and the worker_testing settings
 * outlive a call, so tests put them back.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "analysis/strain.h"
#include "analysis/surface_frame.h"
#include "analysis/worker_threads.h"
#include "analysis_grid.h"
#include "data/zof_data.h"
#include "data/zof_data_set.h"

using namespace strell;
using analysis_test::Variable;
using analysis_test::values;

namespace {

using Vec = std::array<double, 3>;
using Mat2 = std::array<double, 4>;  // row-major 2 x 2

Vec cross(const Vec& a, const Vec& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double dot(const Vec& a, const Vec& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
// Divides by the length without a check, so the argument must not be the zero vector.
Vec unit(const Vec& a) {
    const double l = std::sqrt(dot(a, a));
    return {a[0] / l, a[1] / l, a[2] / l};
}
Mat2 mul(const Mat2& a, const Mat2& b) {
    return {a[0] * b[0] + a[1] * b[2], a[0] * b[1] + a[1] * b[3], a[2] * b[0] + a[3] * b[2],
            a[2] * b[1] + a[3] * b[3]};
}
Mat2 transpose(const Mat2& a) { return {a[0], a[2], a[1], a[3]}; }

// f applied to the eigenvalues of a symmetric 2 x 2 matrix.
template <typename F>
Mat2 symmetricFunction(const Mat2& s, F f) {
    // Mean and half difference of the diagonal; the eigenvalues are m + R and m - R, so l1 is
    // never the smaller one.
    const double m = (s[0] + s[3]) / 2, d = (s[0] - s[3]) / 2;
    const double R = std::sqrt(d * d + s[1] * s[1]);
    const double l1 = m + R, l2 = m - R;
    // With equal eigenvalues the projector below would divide by l1 - l2 = 0. The matrix is then a
    // multiple of the identity and so is the result. The equibiaxial case, and the identity
    // gradient used for translation, come through here.
    if (R < 1e-15) return {f(m), 0.0, 0.0, f(m)};
    // Projector on the first eigenvector: (S - l2 I) / (l1 - l2).
    const Mat2 P1 = {(s[0] - l2) / (l1 - l2), s[1] / (l1 - l2), s[1] / (l1 - l2), (s[3] - l2) / (l1 - l2)};
    // The two projectors of a symmetric matrix sum to the identity, so the second needs no
    // division of its own.
    const Mat2 P2 = {1 - P1[0], -P1[1], -P1[2], 1 - P1[3]};
    const double f1 = f(l1), f2 = f(l2);
    return {f1 * P1[0] + f2 * P2[0], f1 * P1[1] + f2 * P2[1], f1 * P1[2] + f2 * P2[2],
            f1 * P1[3] + f2 * P2[3]};
}

// Closed-form (exx, eyy, exy) of each tensor kind for an in-plane deformation
// gradient F given in the local frame.
std::array<double, 3> expectedTensor(TensorType type, const Mat2& F) {
    // C is built from F on the reference side and B on the deformed side. A pure rotation gives
    // the identity for both, which makes each tensor below zero. For a stretch of 1.05 along x,
    // C[0] is 1.1025: Lagrange gives 0.05125, Hencky 0.0488, Biot 0.05 and Euler 0.0465.
    const Mat2 C = mul(transpose(F), F);
    const Mat2 B = mul(F, transpose(F));
    switch (type) {
        case HenckyStrainTensor: {
            // The eigenvalues of C are squared stretches, so half their logarithm is the logarithm
            // of the stretch.
            const Mat2 L = symmetricFunction(C, [](double x) { return 0.5 * std::log(x); });
            return {L[0], L[3], L[1]};
        }
        case EulerStrainTensor: {
            const double det = B[0] * B[3] - B[1] * B[2];
            // Bi is the inverse of B, written out by cofactors. It exists as long as F is
            // invertible, which holds for the gradients in the table.
            const Mat2 Bi = {B[3] / det, -B[1] / det, -B[2] / det, B[0] / det};
            return {(1 - Bi[0]) / 2, (1 - Bi[3]) / 2, -Bi[1] / 2};
        }
        case LogarithmicEulerTensor: {
            const Mat2 L = symmetricFunction(B, [](double x) { return 0.5 * std::log(x); });
            return {L[0], L[3], L[1]};
        }
        case EngineeringStrain:
            // The third value is the full change of the right angle, about twice the shear entry
            // of the other tensors at small strain. Whoever computes principal strains from it has
            // to halve it first.
            return {std::sqrt(C[0]) - 1, std::sqrt(C[3]) - 1, std::asin(C[1] / std::sqrt(C[0] * C[3]))};
        case BiotStrainTensor: {
            // U is the square root of C, the stretch left after the rotation is split off.
            const Mat2 U = symmetricFunction(C, [](double x) { return std::sqrt(x); });
            return {U[0] - 1, U[3] - 1, U[1]};
        }
        default:
            return {(C[0] - 1) / 2, (C[3] - 1) / 2, C[1] / 2};
    }
}

// One row of the deformation table. With rigid3d set, F is ignored when the points are built, and
// the expected gradient is replaced by the identity.
struct Deformation {
    const char* name;
    Mat2 F;          // in-plane gradient in the grid basis (columns, rows)
    Vec shift;       // rigid translation added to every point
    bool rigid3d;    // rotate the whole surface about an axis out of its plane
};

// One grid plane. The cross product of e1 and e2 is its normal, so swapping the two would turn the
// normal round and change the local frame.
struct Surface {
    const char* name;
    Vec e1, e2;  // grid basis: column and row directions (orthonormal)
};

const Deformation kDeformations[] = {
    {"uniaxial_stretch", {1.05, 0, 0, 1}, {0, 0, 0}, false},
    {"uniaxial_compression", {0.96, 0, 0, 1}, {0, 0, 0}, false},
    {"equibiaxial", {1.03, 0, 0, 1.03}, {0, 0, 0}, false},
    {"pure_shear", {1.04, 0, 0, 1 / 1.04}, {0, 0, 0}, false},
    {"simple_shear", {1, 0.05, 0, 1}, {0, 0, 0}, false},
    {"rigid_rotation", {std::cos(0.35), -std::sin(0.35), std::sin(0.35), std::cos(0.35)}, {0, 0, 0}, false},
    {"translation", {1, 0, 0, 1}, {0.7, -1.3, 0.4}, false},
    {"rigid_rotation_3d", {1, 0, 0, 1}, {0.2, 0.1, -0.3}, true},
};

// For the tilted plane, e2 is a cross product with e1, so it is perpendicular to e1 even though
// the helper vector (0.3, -0.4, 1) is not. That keeps the basis orthonormal, which localGradient
// relies on when it uses a transpose as an inverse.
const Surface kSurfaces[] = {
    {"flat", {1, 0, 0}, {0, 1, 0}},
    {"tilted", unit({1, 0.2, 0.5}), unit(cross(unit({0.3, -0.4, 1}), unit({1, 0.2, 0.5})))},
    {"xz_plane", {1, 0, 0}, {0, 0, 1}},  // normal parallel to Y
};

// Rodrigues' formula; it needs a unit axis, and 1/9 + 4/9 + 4/9 = 1. The axis passes through the
// coordinate origin and not through the grid, so the points also travel as a whole, which must not
// show up as strain.
Vec rotate3d(const Vec& p) {
    // Rotation by 0.4 rad about the axis (1, 2, 2) / 3.
    const Vec k = {1.0 / 3, 2.0 / 3, 2.0 / 3};
    const double c = std::cos(0.4), s = std::sin(0.4);
    const Vec kxp = cross(k, p);
    const double kp = dot(k, p);
    return {p[0] * c + kxp[0] * s + k[0] * kp * (1 - c), p[1] * c + kxp[1] * s + k[1] * kp * (1 - c),
            p[2] * c + kxp[2] * s + k[2] * kp * (1 - c)};
}

constexpr int kRows = 9, kColumns = 11;
constexpr double kPitch = 0.8;

// Returns seven variables in a fixed order, coordinates at 0 to 2, displacements at 3 to 5 and
// sigma at 6; the loop below addresses them by position. Sigma is 0.01 everywhere, so all points
// start out valid.
std::vector<Variable> deformedSurface(const Surface& s, const Deformation& d) {
    const size_t n = size_t(kRows) * kColumns;
    std::vector<Variable> v = {{1, "X", "", std::vector<float>(n)}, {1, "Y", "", std::vector<float>(n)},
                               {1, "Z", "", std::vector<float>(n)}, {3, "U", "", std::vector<float>(n)},
                               {3, "V", "", std::vector<float>(n)}, {3, "W", "", std::vector<float>(n)},
                               {5, "sigma", "", std::vector<float>(n, 0.01f)}};
    const Vec origin = {3.0, -2.0, 5.0};
    for (int r = 0; r < kRows; ++r)
        for (int c = 0; c < kColumns; ++c) {
            // Points are stored row by row: row 2, column 3 is point 25, at x = 2.4 and y = 1.6 in
            // the plane.
            const size_t p = size_t(r) * kColumns + c;
            const double x = kPitch * c, y = kPitch * r;
            Vec ref, def;
            for (int k = 0; k < 3; ++k) ref[k] = origin[k] + x * s.e1[k] + y * s.e2[k];
            if (d.rigid3d) {
                def = rotate3d(ref);
            } else {
                // F acts on the offset from the grid origin, so point 0 stays in place unless
                // there is a shift. The result is placed back in the same plane, which keeps these
                // cases free of out-of-plane motion.
                const double xd = d.F[0] * x + d.F[1] * y, yd = d.F[2] * x + d.F[3] * y;
                for (int k = 0; k < 3; ++k) def[k] = origin[k] + xd * s.e1[k] + yd * s.e2[k];
            }
            for (int k = 0; k < 3; ++k) {
                v[k].values[p] = static_cast<float>(ref[k]);
                // The subtraction is done in double and rounded once. Displacements are small next
                // to the coordinates, so subtracting floats would lose digits the tolerances count
                // on.
                v[3 + k].values[p] = static_cast<float>(def[k] + d.shift[k] - ref[k]);
            }
        }
    return v;
}

// F of the deformation in the local frame (a, b) of the surface normal.
Mat2 localGradient(const Surface& s, const Deformation& d) {
    if (d.rigid3d) return {1, 0, 0, 1};  // rotation: only the strain-free part is checked
    const Vec n = unit(cross(s.e1, s.e2));
    double frame[9];
    localFrame(frame, n.data());
    const Vec a = {frame[0], frame[1], frame[2]}, b = {frame[3], frame[4], frame[5]};
    // The rows of Q are the local axes expressed in the grid basis. Q may contain a reflection: on
    // the flat surface b is -Y, so Q = diag(1, -1) and a shear of F[1] = 0.05 becomes -0.05 in the
    // expected gradient.
    const Mat2 Q = {dot(a, s.e1), dot(a, s.e2), dot(b, s.e1), dot(b, s.e2)};
    return mul(mul(Q, d.F), transpose(Q));
}

const TensorType kTensors[] = {LagrangeStrainTensor, HenckyStrainTensor, EulerStrainTensor,
                               LogarithmicEulerTensor, EngineeringStrain, BiotStrainTensor};

}  // namespace

class ClosedFormStrain
    : public ::testing::TestWithParam<std::tuple<Surface, Deformation, TensorType>> {};

// Since the gradient is uniform, one set of expected numbers holds for all 99 points, borders
// included.
TEST_P(ClosedFormStrain, MatchesTheTensorOfTheHomogeneousDeformation) {
    const auto [surface, deformation, type] = GetParam();
    ZofData aoi;
    ASSERT_TRUE(analysis_test::decodeAoi(aoi, kRows, kColumns, deformedSurface(surface, deformation)));
    StrainVariableIndices idx;
    ASSERT_TRUE(computeStrain(aoi, 5, true, true, true, type, true, true, true, false, &idx, false));

    const Mat2 F = localGradient(surface, deformation);
    const auto e = expectedTensor(type, F);
    const bool engineering = type == EngineeringStrain;
    // Principal strains need the tensor shear, so the engineering angle is halved here, while the
    // exy comparison further down still uses the full e[2].
    const double shear = engineering ? e[2] / 2 : e[2];
    // Mohr's circle: c is the centre, d the horizontal distance to it and R the radius.
    const double c = (e[0] + e[1]) / 2, d = (e[0] - e[1]) / 2, R = std::hypot(d, shear);
    const double e1 = c + R, e2 = c - R;
    // Zero takes part as the third principal value. With e1 = 0.02 and e2 = 0.01 the result is
    // (0.02 - 0) / 2 = 0.01, not half of their difference.
    const double tresca = (std::max({e1, e2, 0.0}) - std::min({e1, e2, 0.0})) / 2;
    const double vonMises = 2.0 / 3 * std::sqrt(e1 * e1 - e1 * e2 + e2 * e2);
    // Angle of the first principal direction from the local x axis. atan2 keeps the quadrant, so
    // exx < eyy without shear gives pi / 2 and not 0.
    const double gamma = 0.5 * std::atan2(shear, d);

    const float* out[] = {values(aoi, "exx"), values(aoi, "eyy"), values(aoi, "exy"),
                          values(aoi, "e1"), values(aoi, "e2"), values(aoi, "e_tresca"),
                          values(aoi, "e_vonmises")};
    const double want[] = {e[0], e[1], e[2], e1, e2, tresca, vonMises};
    const char* names[] = {"exx", "eyy", "exy", "e1", "e2", "e_tresca", "e_vonmises"};
    const float* g[] = {values(aoi, "fxx"), values(aoi, "fxy"), values(aoi, "fyx"), values(aoi, "fyy")};
    // The outputs hold the displacement gradient, that is F minus the identity, in row-major order
    // like g above.
    const double gWant[] = {F[0] - 1, F[1], F[2], F[3] - 1};
    const float* gammaOut = values(aoi, "gamma");
    const float* sigma = values(aoi, "sigma");
    for (int p = 0; p < kRows * kColumns; ++p) {
        // A negative sigma would mean the point was dropped, and comparing its strains would then
        // say nothing, so the test stops there.
        ASSERT_GE(sigma[p], 0.0f) << p;
        for (int k = 0; k < 7; ++k) EXPECT_NEAR(out[k][p], want[k], 2e-5) << names[k] << " at " << p;
        // Under the 3D rotation localGradient returns a plain identity, which describes the strain
        // but not the rotation in the gradient, so the gradient is left out.
        if (!deformation.rigid3d) {
            for (int k = 0; k < 4; ++k) EXPECT_NEAR(g[k][p], gWant[k], 2e-5) << "gradient " << k << " at " << p;
        }
        // Around a circle of radius zero each direction is principal, so gamma is just rounding
        // noise for the equibiaxial and rigid cases.
        if (R > 1e-3) {
            // gamma is defined modulo pi: compare on the doubled angle.
            EXPECT_NEAR(std::cos(2 * gammaOut[p]), std::cos(2 * gamma), 1e-4) << p;
            EXPECT_NEAR(std::sin(2 * gammaOut[p]), std::sin(2 * gamma), 1e-4) << p;
        }
    }
}

// Three surfaces, eight deformations and six tensor kinds make 144 tests.
INSTANTIATE_TEST_SUITE_P(
    Deformations, ClosedFormStrain,
    ::testing::Combine(::testing::ValuesIn(kSurfaces), ::testing::ValuesIn(kDeformations),
                       ::testing::ValuesIn(kTensors)),
    [](const auto& info) {
        // The numeric type at the end keeps the names distinct, as gtest requires, when surface
        // and deformation are the same.
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name + "_" +
               std::to_string(static_cast<int>(std::get<2>(info.param)));
    });

// ---------------------------------------------------------------------------

namespace {

// Displacement along X that grows with Y, so the nonzero gradient entry is du/dy = gamma.
std::vector<Variable> shearedGrid(int rows, int columns, double gamma) {
    return analysis_test::flatGrid(rows, columns, 1.0, [gamma](double, double y, double& u, double& v, double& w) {
        u = gamma * y;
        v = w = 0;
    });
}

// Copies the values out so that they remain usable after the AOI is gone; values() hands back a
// bare pointer.
std::vector<float> copyOf(ZofData& aoi, const std::string& name) {
    const float* v = values(aoi, name);
    return std::vector<float>(v, v + aoi.matrixSize());
}

}  // namespace

TEST(ComputeStrain, SimpleShearAlongXFollowsTheLocalFrame) {
    ZofData aoi;
    ASSERT_TRUE(analysis_test::decodeAoi(aoi, 7, 8, shearedGrid(7, 8, 0.1)));
    ASSERT_TRUE(computeStrain(aoi, 3, false, true, false, LagrangeStrainTensor, false, false, true,
                              false, nullptr, false));
    // Local y runs along -Y: g = (0, -gamma, 0, 0).
    EXPECT_NEAR(values(aoi, "exx")[20], 0.0, 1e-6);
    // The second-order term of the Lagrange tensor: C[3] = 1 + 0.1 * 0.1, so eyy = 0.01 / 2 =
    // 0.005 even though nothing stretches along Y in the displacement itself.
    EXPECT_NEAR(values(aoi, "eyy")[20], 0.005, 1e-6);
    EXPECT_NEAR(values(aoi, "exy")[20], -0.05, 1e-6);
    EXPECT_NEAR(values(aoi, "fxy")[20], -0.1, 1e-6);
}

// A window size and whether computeStrain has to accept it.
struct WindowCase {
    int window;
    bool ok;
};

class StrainWindow : public ::testing::TestWithParam<WindowCase> {};

TEST_P(StrainWindow, BelowThreeFailsEvenActsAsNextOdd) {
    ZofData aoi;
    ASSERT_TRUE(analysis_test::decodeAoi(aoi, 9, 9, shearedGrid(9, 9, 0.1)));
    const int before = aoi.numVariables();
    EXPECT_EQ(computeStrain(aoi, GetParam().window, true, true, true, LagrangeStrainTensor, false,
                            false, false, false, nullptr, false),
              GetParam().ok);
    if (!GetParam().ok) {
        // A refused window must leave the AOI as it was, with no output variables added.
        EXPECT_EQ(aoi.numVariables(), before);
    }
}

INSTANTIATE_TEST_SUITE_P(Windows, StrainWindow,
                         ::testing::Values(WindowCase{-1, false}, WindowCase{2, false},
                                           WindowCase{3, true}, WindowCase{4, true}));

TEST(ComputeStrain, EvenWindowGivesTheResultOfTheNextOdd) {
    auto run = [](int window) {
        ZofData aoi;
        EXPECT_TRUE(analysis_test::decodeAoi(aoi, 12, 10, analysis_test::flatGrid(12, 10, 1.0,
            [](double x, double y, double& u, double& v, double& w) {
                // The field is not uniform on purpose. With a constant gradient, windows of
                // different size would agree and the comparison could not tell them apart.
                u = 0.01 * x * x;
                v = 0.02 * x * y;
                w = 0;
            })));
        computeStrain(aoi, window, true, true, true, LagrangeStrainTensor, false, false, false, false,
                      nullptr, false);
        return copyOf(aoi, "e1");
    };
    // Exact equality, not a tolerance: both sizes have to run the same computation.
    EXPECT_EQ(run(4), run(5));
}

// The results are compared float for float, so work must be split in a way that never changes the
// order in which a point's contributions are summed. Several outputs are joined into one vector to
// cover tensor, gradient and derived values together.
TEST(ComputeStrain, ResultDoesNotDependOnWorkerCount) {
    auto run = [](int workers) {
        worker_testing::setWorkerCount(workers);
        ZofData aoi;
        EXPECT_TRUE(analysis_test::decodeAoi(aoi, 31, 27, analysis_test::flatGrid(31, 27, 0.5,
            [](double x, double y, double& u, double& v, double& w) {
                u = 0.01 * x * y + 0.003 * std::sin(x);
                v = 0.02 * y * y;
                w = 0.01 * x;
            })));
        computeStrain(aoi, 7, true, true, true, HenckyStrainTensor, true, true, true, false, nullptr, false);
        std::vector<float> all;
        for (const char* n : {"exx", "eyy", "exy", "fxx", "fyy", "e1", "e_vonmises"}) {
            const std::vector<float> v = copyOf(aoi, n);
            all.insert(all.end(), v.begin(), v.end());
        }
        // Put back to 0 before returning, so the forced count does not carry over into other
        // tests.
        worker_testing::setWorkerCount(0);
        return all;
    };
    const std::vector<float> one = run(1);
    EXPECT_EQ(run(5), one);
    EXPECT_EQ(run(16), one);
}

// A data set of many small AOIs must not pay a thread start per worker and
// AOI: a small grid runs on the calling thread (so a refused thread start is
// never even tried), with the same result.
TEST(ComputeStrain, SmallGridStartsNoWorkerThread) {
    auto run = [] {
        ZofData aoi;
        EXPECT_TRUE(analysis_test::decodeAoi(aoi, 9, 11, analysis_test::flatGrid(9, 11, 0.5,
            [](double x, double y, double& u, double& v, double& w) {
                u = 0.01 * x * y;
                v = 0.02 * y;
                w = 0.0;
            })));
        EXPECT_TRUE(computeStrain(aoi, 5, true, true, true, LagrangeStrainTensor, true, true, true,
                                  false, nullptr, false));
        return copyOf(aoi, "e1");
    };
    const std::vector<float> expected = run();
    // From here on thread starts are made to fail, beginning with the first. The reference result
    // was computed before this, under normal conditions.
    worker_testing::setStartFailureFrom(0);
    testing::internal::CaptureStderr();
    const std::vector<float> inline_result = run();
    const std::string log = testing::internal::GetCapturedStderr();
    // Restored ahead of the checks, so later tests do not inherit the failure setting.
    worker_testing::setStartFailureFrom(-1);
    EXPECT_EQ(log, "");
    EXPECT_EQ(inline_result, expected);
}

TEST(ComputeStrain, PointsWithoutTrianglesBecomeInvalid) {
    // Index 6 below relies on sigma being the seventh variable of the grid. In this 6 x 6 grid,
    // point p lies in row p / 6 and column p % 6, so (2, 2) is point 14.
    std::vector<Variable> v = shearedGrid(6, 6, 0.05);
    float* sigma = v[6].values.data();
    // (2, 2) keeps only diagonal neighbours; (0, 5) is a corner without its
    // two neighbours.
    for (int p : {8, 13, 15, 20, 4, 11}) sigma[p] = -1.0f;
    ZofData aoi;
    ASSERT_TRUE(analysis_test::decodeAoi(aoi, 6, 6, v));
    ASSERT_TRUE(computeStrain(aoi, 3, true, true, true, LagrangeStrainTensor, true, true, false, false,
                              nullptr, false));
    const float* mask = values(aoi, "sigma");
    EXPECT_EQ(mask[14], -1.0f);
    EXPECT_EQ(mask[5], -1.0f);
    for (const char* n : {"exx", "eyy", "exy", "e1", "e2", "gamma", "e_tresca", "e_vonmises"}) {
        // Invalid points get zeros in all strain outputs, so readers must look at sigma to tell
        // them from points without strain.
        EXPECT_EQ(values(aoi, n)[14], 0.0f) << n;
        EXPECT_EQ(values(aoi, n)[5], 0.0f) << n;
    }
    // Point 28 is (4, 4), whose direct neighbours are all valid, so it still gets the full value
    // 0.05 * 0.05 / 2 = 0.00125.
    EXPECT_NEAR(values(aoi, "eyy")[28], 0.00125, 1e-6);

    // A chain: (2, 2) has only its right neighbour (2, 3), which in turn keeps
    // only its top one once (2, 2) is gone: both end up invalid, in order.
    std::vector<Variable> chain = shearedGrid(6, 6, 0.05);
    // Point 15 starts with two usable neighbours, 14 and 9, enough for one triangle. It loses that
    // triangle when 14 is marked invalid, so the check on 15 has to see the updated mask.
    for (int p : {8, 13, 20, 16, 21}) chain[6].values[p] = -1.0f;
    ZofData chained;
    ASSERT_TRUE(analysis_test::decodeAoi(chained, 6, 6, chain));
    ASSERT_TRUE(computeStrain(chained, 3, true, true, true, LagrangeStrainTensor, false, false, false,
                              false, nullptr, false));
    EXPECT_EQ(values(chained, "sigma")[14], -1.0f);
    EXPECT_EQ(values(chained, "sigma")[15], -1.0f);
    EXPECT_EQ(values(chained, "exx")[15], 0.0f);
    // Point 9, in row 1, keeps its top and right neighbours, so the chain ends here.
    EXPECT_GE(values(chained, "sigma")[9], 0.0f);

    // A single row has no neighbours above or below and hence no triangles. The call still reports
    // success, and the outcome shows in sigma alone.
    ZofData row;
    ASSERT_TRUE(analysis_test::decodeAoi(row, 1, 5, shearedGrid(1, 5, 0.05)));
    ASSERT_TRUE(computeStrain(row, 3, false, true, true, LagrangeStrainTensor, false, false, false,
                              false, nullptr, false));
    EXPECT_EQ(copyOf(row, "sigma"), std::vector<float>(5, -1.0f));
}

TEST(ComputeStrain, DegenerateTrianglesFailWithoutNaN) {
    std::vector<Variable> v = shearedGrid(5, 5, 0.05);
    // Point 12 sits on its top neighbour: the triangles through both are degenerate.
    for (int k = 0; k < 3; ++k) v[k].values[12] = v[k].values[7];
    // The displacements are copied along with the coordinates, so the two points coincide after
    // the deformation too.
    for (int k = 3; k < 6; ++k) v[k].values[12] = v[k].values[7];
    ZofData aoi;
    ASSERT_TRUE(analysis_test::decodeAoi(aoi, 5, 5, v));
    for (TensorType t : kTensors) {
        // The same AOI goes through all tensor kinds, so each call after the first starts from the
        // mask and outputs its predecessors left behind.
        ASSERT_TRUE(computeStrain(aoi, 3, true, true, true, t, true, true, true, false, nullptr, false));
        for (const char* n : {"exx", "eyy", "exy", "fxx", "fxy", "e1", "e2", "gamma", "e_tresca", "e_vonmises"}) {
            const std::vector<float> out = copyOf(aoi, n);
            for (size_t p = 0; p < out.size(); ++p) EXPECT_TRUE(std::isfinite(out[p])) << n << " " << p << " type " << t;
        }
    }
}

TEST(ComputeStrain, OutputRecordsNamesAndOptions) {
    using analysis_test::aoiRecord;
    ZofDataSet set;
    ASSERT_TRUE(set.decodeString(analysis_test::dataSetImage(
        {aoiRecord(5, 5, shearedGrid(5, 5, 0.1), 0), aoiRecord(5, 5, shearedGrid(5, 5, 0.1))}), false));
    // Starts with three entries for a set of two AOIs, to show that the call sizes the list
    // itself.
    std::vector<StrainVariableIndices> records(3);
    // The type is passed as the bare number 9, and the description checked below still reads
    // Lagrange.
    ASSERT_TRUE(computeStrain(&set, 3, true, true, true, static_cast<TensorType>(9), false, false,
                              true, true, &records, true));
    // Asserted before the records are indexed. Each record sits at the index of its AOI, and a
    // skipped AOI keeps its place with indices of -1.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].exx, -1);
    EXPECT_EQ(records[0].fyy, -1);
    EXPECT_EQ(set.data(0)->variableIndex("exx"), -1);  // layout 0: skipped

    ZofData& aoi = *set.data(1);
    const StrainVariableIndices& r = records[1];
    EXPECT_EQ(r.exx, aoi.variableIndex("exx"));
    EXPECT_EQ(r.exy, aoi.variableIndex("exy"));
    EXPECT_EQ(r.eyy, aoi.variableIndex("eyy"));
    EXPECT_EQ(r.fxx, aoi.variableIndex("fxx"));
    // The gradient variables sit in one block, with fyy three places after fxx.
    EXPECT_EQ(r.fyy, r.fxx + 3);
    EXPECT_EQ(aoi.variableDescription(r.exx), "exx [1] - Lagrange (3 filter)");
    EXPECT_EQ(aoi.variableDescription(r.fyx), "Fyx [1]");
    // negateShear: exy flips sign, the principal direction follows it.
    EXPECT_NEAR(values(aoi, "exy")[12], 0.05, 1e-6);
    // The gradient keeps its sign: negateShear changes the tensor shear from -0.05 to 0.05 but
    // leaves fxy at -0.1.
    EXPECT_NEAR(values(aoi, "fxy")[12], -0.1, 1e-6);

    ZofDataSet empty;
    // Window 2 is refused for a single AOI, but with no AOI to process the call succeeds, and it
    // empties the records left from the call above.
    EXPECT_TRUE(computeStrain(&empty, 2, true, true, true, LagrangeStrainTensor, false, false, false,
                              false, &records, false));
    EXPECT_TRUE(records.empty());
    EXPECT_FALSE(computeStrain(nullptr, 15, true, true, true, LagrangeStrainTensor, false, false,
                               false, false, nullptr, false));
}

// There is no Z and no W here, and the names differ from the 3D ones. One displacement carries v_c
// in its third field instead of its second.
TEST(ComputeStrain, TwoDimensionalCoordinatesAreAFlatSurface) {
    std::vector<Variable> v = shearedGrid(5, 6, 0.1);
    std::vector<Variable> flat = {{1, "x_c", "", v[0].values}, {1, "y_c", "", v[1].values},
                                  {3, "u_c", "", v[3].values}, {3, "displacement v", "v_c", v[4].values},
                                  {5, "sigma", "", v[6].values}};
    ZofData aoi;
    ASSERT_TRUE(analysis_test::decodeAoi(aoi, 5, 6, flat));
    ASSERT_TRUE(computeStrain(aoi, 3, false, true, true, LagrangeStrainTensor, false, false, false,
                              false, nullptr, false));
    EXPECT_NEAR(values(aoi, "eyy")[14], 0.005, 1e-6);

    ZofData none;
    // Coordinates and sigma without displacements are not enough, and the call has to report
    // failure.
    ASSERT_TRUE(analysis_test::decodeAoi(none, 5, 6, {flat[0], flat[1], flat[4]}));
    EXPECT_FALSE(computeStrain(none, 3, false, true, true, LagrangeStrainTensor, false, false, false,
                               false, nullptr, false));
}

TEST(LocalFrame, IsLeftHandedAndFallsBackForNormalsAlongY) {
    double frame[9];
    const double z[3] = {0, 0, 1};
    localFrame(frame, z);
    // Rows of the frame are a, b and the normal. With a = X and b = -Y, their cross product is -Z,
    // opposite to the normal, which is what makes the frame left-handed.
    EXPECT_EQ(std::vector<double>(frame, frame + 9), (std::vector<double>{1, 0, 0, 0, -1, 0, 0, 0, 1}));
    const double y[3] = {0, -1, 0};
    localFrame(frame, y);
    // For the normal -Y the frame takes a = X and b = -Z. The xz_plane surface above has this very
    // normal, so its expected gradient depends on this choice.
    EXPECT_EQ(std::vector<double>(frame, frame + 6), (std::vector<double>{1, 0, 0, 0, 0, -1}));
}

// Principal strains, direction, Tresca and von Mises from given smoothed
// components (point 0 valid, point 1 invalid).
struct DerivedCase {
    float exx, eyy, exy;
    int32_t tensorType;
    bool negateShear;
    float e1, e2, gamma, tresca, vonMises;
};

class DerivedOutputs : public ::testing::TestWithParam<DerivedCase> {};

// The invalid point starts with 7 in all components, so a derived value computed from it would
// stand out against the expected 0.
TEST_P(DerivedOutputs, FollowTheSmoothedComponents) {
    const DerivedCase& k = GetParam();
    ZofData aoi;
    ASSERT_TRUE(analysis_test::decodeAoi(aoi, 1, 2, {{4, "exx", "", {k.exx, 7.0f}},
                                                     {4, "eyy", "", {k.eyy, 7.0f}},
                                                     {4, "exy", "", {k.exy, 7.0f}},
                                                     {5, "sigma", "", {0.0f, -1.0f}}}));
    StrainVariableIndices indices;
    strain_outputs::setUpTensorVariables(aoi, true, "Lagrange", indices);
    // The count stays at 4: exx, eyy and exy already exist, so they are reused and not added a
    // second time.
    ASSERT_EQ(aoi.numVariables(), 4);
    // Runs after the setup call because it finds the components through the indices filled there.
    strain_outputs::writeDerived(aoi, indices, values(aoi, "sigma"), k.tensorType, "Lagrange", true,
                                 k.negateShear, true, true, true);
    // The sign change is written back into exy itself, not just used for the direction.
    EXPECT_FLOAT_EQ(values(aoi, "exy")[0], k.negateShear ? -k.exy : k.exy);
    const char* names[5] = {"e1", "e2", "gamma", "e_tresca", "e_vonmises"};
    const float want[5] = {k.e1, k.e2, k.gamma, k.tresca, k.vonMises};
    for (int i = 0; i < 5; ++i) {
        EXPECT_NEAR(values(aoi, names[i])[0], want[i], 1e-6) << names[i];
        EXPECT_EQ(values(aoi, names[i])[1], 0.0f) << names[i];
    }
}

constexpr float kPi = 3.14159265f;
constexpr float kVm = 0.011547005f;  // (2/3) sqrt(0.0003)

// Type 4 takes exy as a full angle, so 0.01 gives e1 = 0.005, where type 0 gives 0.01. In the
// third case both strains are negative: the larger one, -0.01, becomes e1, its direction is pi /
// 2, and Tresca is (0 + 0.02) / 2 = 0.01. The last case repeats the shear with the sign flipped,
// which turns gamma to -pi / 4 and leaves the magnitudes alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, DerivedOutputs,
    ::testing::Values(DerivedCase{0.01f, -0.01f, 0, 0, false, 0.01f, -0.01f, 0, 0.01f, kVm},
                      DerivedCase{0.02f, 0.01f, 0, 0, false, 0.02f, 0.01f, 0, 0.01f, kVm},
                      DerivedCase{-0.02f, -0.01f, 0, 0, false, -0.01f, -0.02f, kPi / 2, 0.01f, kVm},
                      DerivedCase{0, 0, 0.01f, 4, false, 0.005f, -0.005f, kPi / 4, 0.005f, kVm / 2},
                      DerivedCase{0, 0, 0.01f, 0, false, 0.01f, -0.01f, kPi / 4, 0.01f, kVm},
                      DerivedCase{-0.01f, 0.01f, 0, 0, false, 0.01f, -0.01f, kPi / 2, 0.01f, kVm},
                      DerivedCase{0, 0, 0.01f, 0, true, 0.01f, -0.01f, -kPi / 4, 0.01f, kVm}));
