/*
 * Checks the conversions between angle triples, 3x3 matrices and rotation vectors, then the rigid
 * transforms built on them. rx, ry and rz build reference matrices by hand, so those expected
 * values do not come from the library. Since several angle triples or vectors can describe one
 * rotation, round trips turn the result back into a matrix and compare matrices; angles and
 * vectors are compared directly where the answer is unique or a convention fixes it. The transform
 * tests trace points through composition and inversion, which pins down the order of the factors.
 */
#include "geometry/rigid_transform.h"
#include "geometry/rotation.h"

#include <cmath>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace {

using strell::Rotation;
using strell::Vector3;

constexpr double kPi = 3.141592653589793;

// Right-handed turn about x in row-major order, so m[5] is row 1, column 2. Just the elements that
// can be non-zero are written; the rest rely on Matrix3x3 starting out zeroed. rx(90) takes y to
// z.
strell::Matrix3x3 rx(double deg) {
    const double a = deg * kPi / 180, c = std::cos(a), s = std::sin(a);
    strell::Matrix3x3 R;
    R.m[0] = 1;
    R.m[4] = c;
    R.m[5] = -s;
    R.m[7] = s;
    R.m[8] = c;
    return R;
}
// The sine signs are mirrored compared with rx and rz: +s sits above the diagonal, so that ry(90)
// takes z to x.
strell::Matrix3x3 ry(double deg) {
    const double a = deg * kPi / 180, c = std::cos(a), s = std::sin(a);
    strell::Matrix3x3 R;
    R.m[4] = 1;
    R.m[0] = c;
    R.m[2] = s;
    R.m[6] = -s;
    R.m[8] = c;
    return R;
}
// rz(90) takes x to y and y to -x.
strell::Matrix3x3 rz(double deg) {
    const double a = deg * kPi / 180, c = std::cos(a), s = std::sin(a);
    strell::Matrix3x3 R;
    R.m[8] = 1;
    R.m[0] = c;
    R.m[1] = -s;
    R.m[3] = s;
    R.m[4] = c;
    return R;
}

// A tolerance of 0.0 asks for equal values, though -0.0 still matches 0.0. A NaN element fails at
// any tolerance.
void expectMatrixNear(const double* a, const double* b, double tol = 1e-12) {
    for (int k = 0; k < 9; ++k) EXPECT_NEAR(a[k], b[k], tol) << "element " << k;
}

void expectVectorNear(const Vector3& a, const Vector3& b, double tol = 1e-12) {
    EXPECT_NEAR(a.x, b.x, tol);
    EXPECT_NEAR(a.y, b.y, tol);
    EXPECT_NEAR(a.z, b.z, tol);
}

struct AnglesCase {
    double alpha, beta, gamma;
};

class CardanMatrix : public testing::TestWithParam<AnglesCase> {};

// R = Rz(gamma) Ry(beta) Rx(alpha), checked against the product of the three
// elementary rotations, and read back through both other representations.
TEST_P(CardanMatrix, IsRzRyRx) {
    // In a product the rightmost factor acts on a point first, so the turn by alpha about x comes
    // first and the one by gamma about z last.
    const AnglesCase c = GetParam();
    Rotation r(c.alpha, c.beta, c.gamma, Rotation::Deg);
    const strell::Matrix3x3 expected =
        strell::multiply3x3(rz(c.gamma).m, strell::multiply3x3(ry(c.beta).m, rx(c.alpha).m).m);
    expectMatrixNear(r.matrix(), expected.m);

    Rotation fromMatrix(expected.m);
    // Passing &back.x hands over three doubles, which needs x, y and z to lie next to each other
    // in Vector3. The angles themselves are not compared with the case: at beta = 90 other triples
    // give the same matrix.
    const Vector3 back = fromMatrix.angles(Rotation::Rad);
    expectMatrixNear(strell::anglesToMatrix(&back.x).m, expected.m);
    Rotation fromVector;
    fromVector.setRotationVector(r.rotationVector());
    expectMatrixNear(fromVector.matrix(), expected.m);
}

// Angles in degrees. Besides plain cases these hold beta = 90, half turns about x and z, and a
// triple one degree short of the limits on all three axes.
INSTANTIATE_TEST_SUITE_P(Angles, CardanMatrix,
                         testing::Values(AnglesCase{0, 0, 0}, AnglesCase{90, 0, 0},
                                         AnglesCase{0, 90, 0}, AnglesCase{0, 0, 90},
                                         AnglesCase{10, 20, 30}, AnglesCase{-45, 60, 170},
                                         AnglesCase{180, 0, 0}, AnglesCase{0, 0, 180},
                                         AnglesCase{179, -89, -179}));

TEST(Rotation, DefaultIsIdentityEverywhere) {
    Rotation r;
    const double I[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    expectMatrixNear(r.matrix(), I, 0.0);
    expectVectorNear(r.angles(Rotation::Deg), Vector3(), 0.0);
    expectVectorNear(r.rotationVector(), Vector3(), 0.0);
    Rotation copy(r);
    // Starts with other angles, so the checks below fail if assignment leaves the old source or
    // values behind.
    Rotation assigned(1, 2, 3, Rotation::Rad);
    assigned = r;
    EXPECT_EQ(assigned.source(), Rotation::None);
    expectMatrixNear(copy.matrix(), I, 0.0);
    expectMatrixNear(assigned.matrix(), I, 0.0);
}

TEST(Rotation, AnglesAreStoredInRadians) {
    Rotation r(90, 0, 0, Rotation::Deg);
    // Radians must come back exactly, because that is the stored form. Degrees are converted
    // twice, there and back, and get a small tolerance.
    expectVectorNear(r.angles(Rotation::Rad), Vector3(kPi / 2, 0, 0), 0.0);
    expectVectorNear(r.angles(Rotation::Deg), Vector3(90, 0, 0), 1e-13);
    const double p[3] = {0, 1, 0};
    expectVectorNear(r.apply(p), Vector3(0, 0, 1));
    // Any unit code other than Deg means radians.
    Rotation other(1, 0, 0, static_cast<Rotation::AngleType>(7));
    expectVectorNear(other.angles(Rotation::Rad), Vector3(1, 0, 0), 0.0);
}

TEST(Rotation, AnglesFromMatrix) {
    Rotation r(rz(30).m);
    expectVectorNear(r.angles(Rotation::Deg), Vector3(0, 0, 30));
}

// Input angles in degrees and the alpha and beta expected back; the expected gamma is 0 in each
// case.
struct GimbalCase {
    double alpha, beta, gamma;
    double expectAlpha, expectBeta;
};

class GimbalLock : public testing::TestWithParam<GimbalCase> {};

// At beta = +-90 the x and z turns share one axis, so the matrix fixes just alpha - gamma (at 90)
// or alpha + gamma (at -90). With gamma set to 0, alpha 10 and gamma 20 come back as alpha -10 at
// beta 90 and as alpha 30 at beta -90.
TEST_P(GimbalLock, PutsTheFreeAngleIntoAlpha) {
    const GimbalCase c = GetParam();
    const double a[3] = {c.alpha * kPi / 180, c.beta * kPi / 180, c.gamma * kPi / 180};
    const strell::Matrix3x3 R = strell::anglesToMatrix(a);
    Rotation r(R.m);
    const Vector3 deg = r.angles(Rotation::Deg);
    expectVectorNear(deg, Vector3(c.expectAlpha, c.expectBeta, 0), 1e-6);
    const Vector3 rad = r.angles(Rotation::Rad);
    // Folding gamma into alpha must not change the rotation itself, so the rebuilt matrix is held
    // to the default 1e-12, tighter than the angles above.
    expectMatrixNear(strell::anglesToMatrix(&rad.x).m, R.m);
}

INSTANTIATE_TEST_SUITE_P(Cases, GimbalLock,
                         testing::Values(GimbalCase{10, 90, 20, -10, 90},
                                         GimbalCase{10, -90, 20, 30, -90},
                                         GimbalCase{0, 90, 0, 0, 90}));

TEST(Rotation, RotationVectorToMatrix) {
    Rotation r;
    r.setRotationVector(Vector3(0, 0, kPi / 2));
    expectMatrixNear(r.matrix(), rz(90).m);
    // Such a short vector must count as no rotation at all: computed in full, elements 5 and 7
    // would be about -1e-7 and 1e-7 and miss the zero tolerance.
    r.setRotationVector(Vector3(1e-7, 0, 0));
    const double I[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    expectMatrixNear(r.matrix(), I, 0.0);
}

// A half turn about +z and one about -z are the same rotation, so the sign of the vector is a
// convention; here z must come out positive. The x component must be negative zero, which
// EXPECT_EQ cannot tell from 0.0, hence the signbit check.
TEST(Rotation, RotationVectorOfHalfTurnAboutZ) {
    Rotation r(rz(180).m);
    const Vector3 v = r.rotationVector();
    EXPECT_EQ(v.x, 0.0);
    EXPECT_TRUE(std::signbit(v.x));
    EXPECT_NEAR(v.y, 0.0, 1e-12);
    EXPECT_NEAR(v.z, kPi, 1e-12);
    Rotation identity;
    identity.loadIdentity();
    expectVectorNear(identity.rotationVector(), Vector3(), 0.0);
}

// Half turns about axes in every direction, the y-z plane included: the
// vector must reproduce the matrix and have x <= 0.
class HalfTurn : public testing::TestWithParam<Vector3> {};

// The case is just a direction; it is scaled to length pi to make a half turn. As an axis and its
// opposite give the same matrix, v may be the negative of the input: (1, 0, 0) has to come back as
// about (-pi, 0, 0).
TEST_P(HalfTurn, VectorReproducesMatrix) {
    Vector3 n = GetParam();
    const double len = std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
    const Vector3 axis(n.x / len * kPi, n.y / len * kPi, n.z / len * kPi);
    const strell::Matrix3x3 R = strell::rotationVectorToMatrix(axis);
    const Vector3 v = strell::matrixToRotationVector(R.m);
    EXPECT_LE(v.x, 0.0);
    EXPECT_NEAR(std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z), kPi, 1e-9);
    expectMatrixNear(strell::rotationVectorToMatrix(v).m, R.m, 1e-9);
}

// The last case has an x component that is tiny but not zero, next to y and z of opposite sign.
INSTANTIATE_TEST_SUITE_P(Axes, HalfTurn,
                         testing::Values(Vector3(0, 1, -1), Vector3(0, 1, 1), Vector3(0, -1, 1),
                                         Vector3(1, 0, 0), Vector3(0, 1, 0), Vector3(0, 0, 1),
                                         Vector3(1, 1, 0), Vector3(1, -1, 0), Vector3(1, 2, -3),
                                         Vector3(-1, -2, -3), Vector3(1e-9, 1, -1)),
                         [](const testing::TestParamInfo<Vector3>& info) {
                             return "axis" + std::to_string(info.index);
                         });

// Just short of a half turn the trace carries almost no information about
// the angle: the vector must still reproduce the matrix.
class NearHalfTurn : public testing::TestWithParam<double> {};

// The trace is 1 + 2 cos(theta), about -1 + gap * gap, so a gap of 1e-6 moves it by just 1e-12.
// Below a half turn the sign of the axis is no longer free: the input has x > 0, and v must match
// it directly instead of being flipped to x <= 0 as in HalfTurn.
TEST_P(NearHalfTurn, VectorReproducesMatrix) {
    const double theta = kPi - GetParam();
    const double len = std::sqrt(0.3 * 0.3 + 0.5 * 0.5 + 0.8 * 0.8);
    const Vector3 r(0.3 / len * theta, -0.5 / len * theta, 0.8 / len * theta);
    const strell::Matrix3x3 R = strell::rotationVectorToMatrix(r);
    const Vector3 v = strell::matrixToRotationVector(R.m);
    expectMatrixNear(strell::rotationVectorToMatrix(v).m, R.m, 1e-9);
    expectVectorNear(v, r, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Gaps, NearHalfTurn, testing::Values(1e-3, 1e-4, 1e-5, 2e-6, 1e-6));

// The angle's cosine is (trace - 1) / 2. The first matrix gives 1 + 1e-10 and the second about -1
// - 1e-10, and acos of either would be NaN without clamping.
TEST(Rotation, TraceOutsideTheDomainIsClamped) {
    // Identity with rounding error pushing the trace above 3.
    const double I[9] = {1 + 1e-10, 0, 0, 0, 1 + 1e-10, 0, 0, 0, 1};
    const Vector3 v = strell::matrixToRotationVector(I);
    EXPECT_EQ(v.x, 0.0);
    EXPECT_EQ(v.z, 0.0);
    // Half turn about z whose trace lies just below -1.
    strell::Matrix3x3 R = rz(180);
    R.m[0] -= 1e-10;
    R.m[4] -= 1e-10;
    const Vector3 h = strell::matrixToRotationVector(R.m);
    EXPECT_FALSE(std::isnan(h.x) || std::isnan(h.y) || std::isnan(h.z));
    // Either sign of z describes the same half turn, so the magnitude alone is checked.
    EXPECT_NEAR(std::fabs(h.z), kPi, 1e-6);
}

// The seed is fixed, but the standard leaves the distributions' algorithms and the order of
// evaluating function arguments open, so the drawn rotations can differ between toolchains. The
// checks have to hold for whichever are drawn.
TEST(Rotation, RoundTripsOverRandomRotations) {
    std::mt19937 gen(11);
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> angle(-kPi, kPi);
    for (int trial = 0; trial < 500; ++trial) {
        // Three normal values, once scaled to unit length, give a direction with no preferred
        // axis.
        Vector3 axis(normal(gen), normal(gen), normal(gen));
        const double len = std::sqrt(axis.x * axis.x + axis.y * axis.y + axis.z * axis.z);
        // Every tenth one a half turn.
        const double theta = trial % 10 == 0 ? kPi : angle(gen);
        const Vector3 r(axis.x / len * theta, axis.y / len * theta, axis.z / len * theta);
        const strell::Matrix3x3 R = strell::rotationVectorToMatrix(r);

        Rotation fromMatrix(R.m);
        Rotation viaVector;
        viaVector.setRotationVector(fromMatrix.rotationVector());
        // The matrix is compared, not the vector, since at a half turn the vector may come back
        // with the opposite sign.
        expectMatrixNear(viaVector.matrix(), R.m, 1e-9);

        const Vector3 a = fromMatrix.angles(Rotation::Rad);
        Rotation viaAngles(a.x, a.y, a.z, Rotation::Rad);
        expectMatrixNear(viaAngles.matrix(), R.m, 1e-12);
        // Extracted beta stays within a quarter turn either way, whatever the rotation; 1e-15
        // allows for rounding.
        EXPECT_LE(std::fabs(a.y), kPi / 2 + 1e-15);

        // angles -> rotation vector (through a temporary matrix) -> matrix
        Rotation viaAnglesVector;
        viaAnglesVector.setRotationVector(viaAngles.rotationVector());
        expectMatrixNear(viaAnglesVector.matrix(), R.m, 1e-9);
    }
}

// ab is the matrix product a * b. b takes z to -y, then a takes -y to x. In the other order a
// would leave z alone and the result would be -y, so the test tells the two orders apart.
TEST(Rotation, ProductAppliesTheSecondFactorFirst) {
    Rotation a(rz(90).m), b(rx(90).m);
    Rotation ab(a, b);
    EXPECT_EQ(ab.source(), Rotation::FromMatrix);
    const double p[3] = {0, 0, 1};
    expectVectorNear(b.apply(p), Vector3(0, -1, 0));
    expectVectorNear(ab.apply(p), Vector3(1, 0, 0));
}

// Inverting angles (0, 0, 30) leaves a rotation that is defined by its matrix, and the angles read
// afterwards are derived from that matrix.
TEST(Rotation, InvertTransposes) {
    Rotation r(0, 0, 30, Rotation::Deg);
    r.invert();
    EXPECT_EQ(r.source(), Rotation::FromMatrix);
    expectMatrixNear(r.matrix(), rz(-30).m);
    expectVectorNear(r.angles(Rotation::Deg), Vector3(0, 0, -30), 1e-12);
}

TEST(Rotation, ParametersAndKinds) {
    Rotation r;
    // Setting one parameter of a fresh rotation makes the rotation vector its source; the two
    // parameters not set stay 0.
    r.setParameter(2, 0.5);
    EXPECT_EQ(r.source(), Rotation::FromRotationVector);
    expectVectorNear(r.rotationVector(), Vector3(0, 0, 0.5), 0.0);
    EXPECT_EQ(r.parameter(2), 0.5);

    Rotation k;
    EXPECT_EQ(k.numKind0Parameters(), 3);
    EXPECT_EQ(k.numKind1Parameters(), 0);
    k.setRotationVector(Vector3(0.1, 0.2, 0.3));
    // The arguments are the parameter index and then its kind, so this moves y out of the default
    // kind 0.
    k.setParameterKind(1, 1);
    EXPECT_EQ(k.numKind0Parameters(), 2);
    EXPECT_EQ(k.numKind1Parameters(), 1);
    std::vector<double> out(6, -1.0);
    // The second argument is the offset to write at and the result is the next free offset, so
    // calls can be chained to fill one array: one value at 4 returns 5.
    EXPECT_EQ(k.getKind1Parameters(out, 4), 5);
    EXPECT_EQ(out[4], 0.2);
    // Values of one kind are packed without gaps: x and z land in slots 0 and 1, with nothing left
    // for y.
    EXPECT_EQ(k.getKind0Parameters(out, 0), 2);
    EXPECT_EQ(out[0], 0.1);
    EXPECT_EQ(out[1], 0.3);
    std::vector<double> in = {0.7, 0.8};
    // Reading back uses the same packing, so 0.8 goes to z and y keeps 0.2.
    EXPECT_EQ(k.setKind0Parameters(in, 0), 2);
    expectVectorNear(k.rotationVector(), Vector3(0.7, 0.2, 0.8), 0.0);
    // Kinds survive copying.
    Rotation copy(k);
    EXPECT_EQ(copy.parameterKind(1), 1);
}

// ---- rigid transforms ----------------------------------------------------

using strell::RigidTransform;

TEST(RigidTransform, DefaultIsEmptyIdentity) {
    RigidTransform T;
    EXPECT_TRUE(T.isEmpty());
    const strell::Matrix4x4 M = T.matrix();
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) EXPECT_EQ(M(i, j), i == j ? 1.0 : 0.0);
    const double p[3] = {1, 2, 3};
    expectVectorNear(T.apply(p), Vector3(1, 2, 3), 0.0);

    // Emptiness depends on the rotation: a translation alone leaves the transform empty, while an
    // explicit rotation ends that, even one with zero angles.
    const double t[3] = {1, 0, 0};
    T.setTranslation(t);
    EXPECT_TRUE(T.isEmpty());
    T.setRotation(Rotation(0, 0, 0, Rotation::Deg));
    EXPECT_FALSE(T.isEmpty());
}

// Traced for the origin: T2 moves it to (0, 1, 0), the quarter turn of T1 takes that to (-1, 0,
// 0), and T1's shift brings it back to the origin. The other way round, T1 gives (1, 0, 0) and T2
// gives (1, 1, 0).
TEST(RigidTransform, ComposeAppliesTheSecondFirst) {
    const double t1[3] = {1, 0, 0}, t2[3] = {0, 1, 0};
    RigidTransform T1(Rotation(rz(90).m), t1);
    RigidTransform T2(Rotation(0, 0, 0, Rotation::Deg), t2);
    RigidTransform C = strell::compose(T1, T2);
    EXPECT_FALSE(C.isEmpty());
    expectMatrixNear(C.rotation().matrix(), rz(90).m);
    expectVectorNear(Vector3(C.translation()[0], C.translation()[1], C.translation()[2]),
                     Vector3(0, 0, 0));
    expectVectorNear(strell::transformPoint(C, Vector3()), Vector3());
    expectVectorNear(strell::transformPoint(T2.compose(T1), Vector3()), Vector3(1, 1, 0));
}

// The transposed rotation takes (1, 2, 3) to (2, -1, 3); negated, that is the expected translation
// (-2, 1, -3).
TEST(RigidTransform, InvertIsTransposeAndMinusRTt) {
    const double t[3] = {1, 2, 3};
    RigidTransform T(Rotation(rz(90).m), t);
    RigidTransform inv(T);
    inv.invert();
    expectMatrixNear(inv.rotation().matrix(), rz(-90).m);
    expectVectorNear(Vector3(inv.translation()[0], inv.translation()[1], inv.translation()[2]),
                     Vector3(-2, 1, -3));
    EXPECT_TRUE(inv.translationSet());
}

TEST(RigidTransform, ComposeAndInvertIdentitiesOverRandomTransforms) {
    std::mt19937 gen(3);
    std::uniform_real_distribution<double> d(-3.0, 3.0);
    for (int trial = 0; trial < 100; ++trial) {
        const double ta[3] = {d(gen), d(gen), d(gen)}, tb[3] = {d(gen), d(gen), d(gen)};
        RigidTransform a(Rotation(d(gen), d(gen), d(gen), Rotation::Rad), ta);
        RigidTransform b(Rotation(d(gen), d(gen), d(gen), Rotation::Rad), tb);
        const Vector3 p(d(gen), d(gen), d(gen));
        expectVectorNear(strell::transformPoint(strell::compose(a, b), p),
                         strell::transformPoint(a, strell::transformPoint(b, p)));
        RigidTransform ainv(a);
        ainv.invert();
        expectVectorNear(strell::transformPoint(ainv, strell::transformPoint(a, p)), p);
        // With the check above, this covers the inverse on both sides: first after a, here before
        // it.
        const RigidTransform id = strell::compose(a, ainv);
        expectVectorNear(strell::transformPoint(id, p), p);
        // (a b)^-1 = b^-1 a^-1
        RigidTransform abinv = strell::compose(a, b);
        abinv.invert();
        RigidTransform binv(b);
        binv.invert();
        expectVectorNear(strell::transformPoint(abinv, p),
                         strell::transformPoint(strell::compose(binv, ainv), p));
    }
}

// Parameters 0 to 2 are the rotation vector and 3 to 5 the translation, so index 4 is the y shift.
TEST(RigidTransform, Parameters) {
    const double t[3] = {4, 5, 6};
    RigidTransform T(Rotation(0, 0, 0, Rotation::Rad), t);
    EXPECT_EQ(T.numParameters(), 6);
    EXPECT_EQ(T.parameter(4), 5.0);
    RigidTransform U;
    U.setParameter(4, 2.5);
    EXPECT_EQ(U.translation()[1], 2.5);
    // Writing a translation parameter changes the value but does not mark the translation as set.
    EXPECT_FALSE(U.translationSet());
    U.setParameter(0, 0.1);
    EXPECT_EQ(U.rotation().source(), Rotation::FromRotationVector);
    std::vector<double> out(6);
    U.setParameter(5, -1);
    EXPECT_EQ(U.getParameters(out, 0), 6);
    EXPECT_EQ(out, (std::vector<double>{0.1, 0, 0, 0, 2.5, -1}));
    U.setParameterKind(4, 1);
    U.setParameterKind(1, 1);
    EXPECT_EQ(U.numKind1Parameters(), 2);
    // Index 1 belongs to the rotation and 4 to the translation, yet they are packed together in
    // index order: 0.0 first, then 2.5.
    EXPECT_EQ(U.getKind1Parameters(out, 0), 2);
    EXPECT_EQ(out[0], 0.0);
    EXPECT_EQ(out[1], 2.5);
}

TEST(RigidTransform, HomogeneousMatrix) {
    const double t[3] = {1, 2, 3};
    RigidTransform T(Rotation(90, 0, 0, Rotation::Deg), t);
    const strell::Matrix4x4 M = T.matrix();
    EXPECT_EQ(M(0, 3), 1.0);
    EXPECT_EQ(M(1, 3), 2.0);
    EXPECT_EQ(M(2, 3), 3.0);
    EXPECT_EQ(M(3, 3), 1.0);
    EXPECT_EQ(M(3, 0), 0.0);
    EXPECT_EQ(M(3, 1), 0.0);
    EXPECT_EQ(M(3, 2), 0.0);
    // For a quarter turn about x these are -sin, sin and cos, which would reveal a transposed
    // rotation block.
    expectVectorNear(Vector3(M(1, 2), M(2, 1), M(1, 1)), Vector3(-1, 1, 0));
}

}  // namespace
