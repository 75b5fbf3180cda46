/*
 * Checks the recovery of a 3D point from its images in two cameras, first on a bare rig and then
 * on a calibration that adds poses, image maps and tables keyed by id. The typical case is a round
 * trip: project a known point into both cameras, triangulate, compare. The rig works in camera 0's
 * coordinates and its relative transform leads to camera 1, while a calibration pose leads from
 * the world to its camera. On failure the calibration must leave its point outputs as they were,
 * whereas the rig's linear solver zeroes its result.
 */
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "pinhole_camera.h"
#include "calibration/calibration_3d.h"
#include "calibration/stereo_rig.h"

namespace {

using strell::Calibration3D;
using strell::Camera;
using strell::ImageMap;
using strell::Point2;
using strell::Rect;
using strell::RigidTransform;
using strell::Rotation;
using strell::Spline2;
using strell::StereoRig;
using strell::Vector3;

using camera_test::pinhole;

RigidTransform transform(double a, double b, double g, double tx, double ty, double tz) {
    const double t[3] = {tx, ty, tz};
    return RigidTransform(Rotation(a, b, g, Rotation::Deg), t);
}

// pinhole takes the principal point first and then the focal lengths. The cameras differ in all
// four values, so a mix-up between them would show in the results.
StereoRig exampleRig() {
    return StereoRig(pinhole(500, 400, 1000, 1010), pinhole(510, 390, 990, 1000),
                     transform(0, 10, 0, -100, 5, 2));
}

void expectNear(const Vector3& a, const Vector3& b, double tolerance) {
    EXPECT_NEAR(a.x, b.x, tolerance);
    EXPECT_NEAR(a.y, b.y, tolerance);
    EXPECT_NEAR(a.z, b.z, tolerance);
}

// polishPointNormalEquations also fills the 3 by 3 system A and the vector g; only its return
// value, the error at P, is used here.
double reprojectionError(const StereoRig& rig, const Vector3& P, const Point2& a, const Point2& b) {
    double A[9], g[3];
    return strell::polishPointNormalEquations(P, A, g, a, b, rig.camera0, rig.camera1,
                                              rig.relative);
}

TEST(StereoRig, TriangulatesExactProjections) {
    const StereoRig rig = exampleRig();
    const Vector3 P(10, 20, 1000);
    Point2 a, b;
    ASSERT_TRUE(rig.camera0.project(P, a));
    ASSERT_TRUE(rig.camera1.project(strell::transformPoint(rig.relative, P), b));
    // 500 + 1000 * 10 / 1000 = 510 and 400 + 1010 * 20 / 1000 = 420.2, with no distortion in
    // camera 0.
    EXPECT_NEAR(a.x, 510.0, 1e-12);
    EXPECT_NEAR(a.y, 420.2, 1e-12);
    Vector3 Q;
    ASSERT_TRUE(rig.triangulate(Q, a, b));
    expectNear(Q, P, 1e-9);
    Vector3 R = P;
    EXPECT_TRUE(rig.polishPoint(R, a, b));
    expectNear(R, P, 1e-9);
}

TEST(StereoRig, PolishingNeverIncreasesTheError) {
    const StereoRig rig = exampleRig();
    const Vector3 P(10, 20, 1000);
    Point2 a, b;
    rig.camera0.project(P, a);
    rig.camera1.project(strell::transformPoint(rig.relative, P), b);
    // The shifts, all below a pixel, keep the two rays from meeting, so the linear result is only
    // a compromise that polishing may improve. It may also stop where it started, hence the
    // comparison allows equality.
    a.x += 0.5;
    a.y -= 0.3;
    b.x -= 0.2;
    b.y += 0.4;
    Vector3 linear;
    ASSERT_TRUE(rig.triangulLinearLS(linear, a, b));
    Vector3 polished = linear;
    rig.polishPoint(polished, a, b);
    EXPECT_LE(reprojectionError(rig, polished, a, b), reprojectionError(rig, linear, a, b));
}

TEST(StereoRig, ParallelRaysAreReportedAsFailure) {
    // Camera 1 is camera 0 moved sideways: the principal rays are parallel.
    const StereoRig rig(pinhole(500, 400, 1000, 1000), pinhole(500, 400, 1000, 1000),
                        transform(0, 0, 0, -100, 0, 0));
    // The start value isn't zero, so the check below shows that a failed linear solve overwrites
    // its output with zeros.
    Vector3 P(7, 7, 7);
    EXPECT_FALSE(rig.triangulLinearLS(P, Point2{500, 400}, Point2{500, 400}));
    expectNear(P, Vector3(0, 0, 0), 0.0);
    EXPECT_FALSE(rig.triangulate(P, Point2{500, 400}, Point2{500, 400}));
}

// A distorted camera from its intrinsics (cx, cy, fx, fy, skew) followed by
// the eleven coefficients k1..k3, t1..t4, s1..s4, all of them in use.
Camera distorted(const double p[16]) {
    // p holds the radial terms at 5 to 7, the tangential ones at 8 to 11 and the prism terms at 12
    // to 15; the counts match those lengths.
    Camera c = pinhole(p[0], p[1], p[2], p[3]);
    c.skew = p[4];
    c.radialCount = 3;
    c.tangentialCount = 4;
    c.prismCount = 4;
    for (int i = 0; i < 3; ++i) c.radial[i] = p[5 + i];
    for (int i = 0; i < 4; ++i) c.tangential[i] = p[8 + i];
    for (int i = 0; i < 4; ++i) c.prism[i] = p[12 + i];
    return c;
}

TEST(StereoRig, LongRunOfAcceptedStepsStillEnds) {
    // Two mismatched points seen by moderately distorted cameras: the search
    // zigzags through some 400 accepted steps, each shrinking the damping,
    // before its first rejected one. Once the damping had underflowed to 0 a
    // rejection left it 0 and the same candidate was tried again forever.
    const double left[16] = {408.22808439061464, 400.95093104297808, 684.26162856377528,
                             654.89437293538094, -0.62215671079172152, 0.053705514834816143,
                             0.37415979319805853, 0.35520736812130937, -0.035246986577327742,
                             0.018170705681304525, 0.034370791684639738, 0.024236991904086978,
                             -0.010012201210645499, -0.019622396892836527, -0.014686365812098146,
                             0.0032643478238464719};
    const double right[16] = {423.98117520266669, 370.18565569045995, 675.67872869175369,
                              682.47192524576997, 0.66382025931576027, 0.032009439467792083,
                              -0.0622633982421281, 0.026416778610228356, -0.0039530637838921263,
                              -0.011584424803663835, -0.0085003740350428937, 0.0018413684332561082,
                              -0.0012584199170201657, 0.00084681103082686249, 0.0051743335451649893,
                              -0.0013115018998933186};
    const double m[9] = {0.8696228710024545,   -0.13022320858467895, 0.4762331132705489,
                         0.050594080243011375, 0.98301513906072202,  0.17641279835032639,
                         -0.4911174007035507,  -0.12931802783579863, 0.86144097093349781};
    const double t[3] = {-6.8569182029797009, -4.9074864616791478, -27.775132930797465};
    const StereoRig rig(distorted(left), distorted(right), RigidTransform(Rotation(m), t));
    const Point2 a{525.29519814944695, 185.298278851589};
    const Point2 b{408.3027682421976, 182.88572358810541};
    // The linear result is both start and yardstick: a strictly smaller error proves that
    // polishing accepted at least one step, and returning at all proves that the search ends.
    Vector3 linear;
    ASSERT_TRUE(rig.triangulLinearLS(linear, a, b));
    Vector3 P = linear;
    EXPECT_TRUE(rig.polishPoint(P, a, b));
    EXPECT_LT(reprojectionError(rig, P, a, b), reprojectionError(rig, linear, a, b));
    Vector3 Q;
    EXPECT_TRUE(rig.triangulate(Q, a, b));
}

class NonFiniteImagePoint : public testing::TestWithParam<double> {};

TEST_P(NonFiniteImagePoint, RefinementEnds) {
    // Nothing can be accepted against a NaN or infinite error, so every
    // step is rejected and the growing damping ends the search.
    const StereoRig rig = exampleRig();
    const double bad = GetParam();
    const Point2 good{510.0, 420.2};
    const Point2 cases[3][2] = {{Point2{bad, 420.2}, good}, {good, Point2{500.0, bad}},
                                {Point2{bad, bad}, Point2{bad, bad}}};
    for (const auto& c : cases) {
        Vector3 P(10, 20, 1000);
        EXPECT_TRUE(rig.polishPoint(P, c[0], c[1]));
        // A tolerance of 0 demands the starting point itself: no rejected candidate may leak into
        // P, and ending without progress still counts as success.
        expectNear(P, Vector3(10, 20, 1000), 0.0);
        Vector3 Q;
        rig.triangulate(Q, c[0], c[1]);
    }
}

INSTANTIATE_TEST_SUITE_P(Values, NonFiniteImagePoint,
                         testing::Values(std::numeric_limits<double>::quiet_NaN(),
                                         std::numeric_limits<double>::infinity(),
                                         -std::numeric_limits<double>::infinity()));

// Fills the caller's object and returns its address. The world origin lies about 900 units in
// front of both cameras, so small test points stay in view depth, and the radial term in camera 1
// makes triangulation undo a distortion too.
Calibration3D* stereoCalibration(Calibration3D& c) {
    c.setCamera(0, pinhole(500, 400, 1000, 1010), transform(1, -2, 3, 10, 20, 900));
    Camera right = pinhole(510, 390, 990, 1000);
    right.radialCount = 2;
    right.radial[0] = -0.1;
    right.tangential[1] = 0.001;
    c.setCamera(1, right, transform(-1, 12, 2, -120, 10, 910));
    return &c;
}

TEST(Calibration3D, NewCalibrationHasDefaults) {
    Calibration3D c;
    EXPECT_TRUE(c.camera(0).isUncalibrated());
    EXPECT_EQ(c.camera(0).model, 0u);
    EXPECT_TRUE(c.pose(0).isEmpty());
    double m[3];
    // Looking up an id that was never set gives -1 and creates no entry, which the empty id lists
    // below confirm.
    c.magnification(7, m);
    EXPECT_EQ(m[0], -1.0);
    EXPECT_EQ(m[2], -1.0);
    EXPECT_EQ(c.residualError(3), -1.0f);
    EXPECT_TRUE(c.externalCameraIds().empty());
    EXPECT_TRUE(c.magnificationIds().empty());
    EXPECT_TRUE(c.residualErrorIds().empty());
    ImageMap f, r;
    c.imageMaps0(f, r);
    EXPECT_TRUE(f.isNull() && r.isNull());
    c.imageMaps1(f, r);
    EXPECT_TRUE(f.isNull() && r.isNull());
}

TEST(Calibration3D, TablesKeyedByIdInAscendingOrder) {
    Calibration3D c;
    // Negative ids share a single residual entry, kept under -1: what is stored for -3 is read
    // back for -9.
    c.setResidualError(-3, 0.5f);
    EXPECT_EQ(c.residualError(-9), 0.5f);
    c.setResidualError(4, 0.25f);
    EXPECT_EQ(c.residualErrorIds(), (std::vector<std::int32_t>{-1, 4}));
    // Ids 0 and 1 are the stereo pair and are left out of the external list. Here, and in the
    // magnification table, a negative id keeps its own value, unlike with the residual errors.
    for (int id : {9, 5, -2, 0, 1}) c.setCamera(id, pinhole(1, 2, 3, 4), RigidTransform());
    EXPECT_EQ(c.externalCameraIds(), (std::vector<std::int32_t>{-2, 5, 9}));
    const double m[3] = {1, 2, 3};
    c.setMagnification(8, m);
    c.setMagnification(-8, m);
    EXPECT_EQ(c.magnificationIds(), (std::vector<std::int32_t>{-8, 8}));
}

TEST(Calibration3D, TriangulateInvertsProject) {
    Calibration3D c;
    stereoCalibration(c);
    for (const Vector3& W : {Vector3(10, 20, 30), Vector3(-50, 40, -10), Vector3(0, 0, 0)}) {
        Point2 a, b;
        ASSERT_TRUE(c.project(W, a, b));
        Vector3 Q;
        // Starting at -1 lets the later check that e0 isn't negative show that it was written.
        double e0 = -1, e1 = -1;
        ASSERT_TRUE(c.triangulate(Q, a, b, &e0, &e1));
        expectNear(Q, W, 1e-9);
        EXPECT_LT(e0, 1e-12);
        EXPECT_LT(e1, 1e-12);
        EXPECT_GE(e0, 0.0);
    }
}

TEST(Calibration3D, OneErrorOutputIsLeftUntouched) {
    Calibration3D c;
    stereoCalibration(c);
    Point2 a, b;
    ASSERT_TRUE(c.project(Vector3(1, 2, 3), a, b));
    Vector3 Q;
    double e0 = 42;
    // The errors are delivered as a pair: with the second pointer null the first isn't written
    // either, so 42 survives.
    ASSERT_TRUE(c.triangulate(Q, a, b, &e0, nullptr));
    EXPECT_EQ(e0, 42.0);
}

TEST(Calibration3D, UncalibratedCameraGivesFailureNotNaN) {
    Calibration3D c;
    // Only camera 0 is set, so camera 1 is still uncalibrated. Both calls must then fail without
    // touching their outputs, even the image point of camera 0.
    c.setCamera(0, pinhole(500, 400, 1000, 1010), transform(0, 0, 0, 0, 0, 900));
    Point2 a{1, 1}, b{2, 2};
    EXPECT_FALSE(c.project(Vector3(1, 2, 3), a, b));
    EXPECT_EQ(a.x, 1.0);
    EXPECT_EQ(b.x, 2.0);
    Vector3 W(5, 5, 5);
    EXPECT_FALSE(c.triangulate(W, Point2{500, 400}, Point2{500, 400}));
    EXPECT_EQ(W.x, 5.0);
}

TEST(Calibration3D, FailedCameraProjectionIsFailure) {
    Calibration3D c;
    stereoCalibration(c);
    // A world point in camera 0's plane Z = 0: camera coordinates (x, y, 0).
    RigidTransform inverse = c.pose(0);
    // The inverse pose carries the camera point (3, 4, 0) out to the world. Projecting it brings
    // it back to depth 0, where the perspective division has no finite result.
    inverse.invert();
    const Vector3 W = strell::transformPoint(inverse, Vector3(3, 4, 0));
    Point2 a{1, 1}, b{2, 2};
    EXPECT_FALSE(c.project(W, a, b));
    EXPECT_EQ(a.x, 1.0);
}

TEST(Calibration3D, ForwardMapRejectionFailsTriangulation) {
    Calibration3D c;
    stereoCalibration(c);
    const Spline2 s(3, Rect(0, 0, 10, 10), 2, 2);
    // The first argument is the forward map. Its domain ends at 10 in both directions, so it
    // rejects the image point (500, 400).
    c.setImageMaps0(ImageMap(s, s), ImageMap());
    Vector3 W(5, 6, 7);
    EXPECT_FALSE(c.triangulate(W, Point2{500, 400}, Point2{500, 400}));
    EXPECT_EQ(W.x, 5.0);
    EXPECT_EQ(W.z, 7.0);
}

TEST(Calibration3D, ReverseMapRejectionFailsProjection) {
    Calibration3D c;
    stereoCalibration(c);
    const Spline2 s(3, Rect(0, 0, 10, 10), 2, 2);
    // Camera 1's projection lands hundreds of pixels outside this 10 by 10 domain. Camera 0 could
    // still be projected, but a must stay unchanged because outputs are written only when both
    // cameras succeed.
    c.setImageMaps1(ImageMap(), ImageMap(s, s));
    Point2 a{1, 1}, b{2, 2};
    EXPECT_FALSE(c.project(Vector3(1, 2, 3), a, b));
    EXPECT_EQ(a.x, 1.0);
    Point2 out{3, 3};
    EXPECT_FALSE(c.applyReverseMap1(out, Point2{500, 400}));
    EXPECT_EQ(out.x, 3.0);
    EXPECT_TRUE(c.applyReverseMap1(out, Point2{5, 4}));
}

TEST(Calibration3D, StereoTransformPlacesThePair) {
    Calibration3D c;
    stereoCalibration(c);
    const RigidTransform T = transform(5, -20, 3, -150, 4, 12);
    c.setStereoTransform(T, false);
    const StereoRig rig = c.stereoRig();
    for (const Vector3& p : {Vector3(1000, -500, 300), Vector3(0, 0, 0), Vector3(-1000, 0, 1000)})
        expectNear(strell::transformPoint(rig.relative, p), strell::transformPoint(T, p), 1e-9);
    // The inverse pose takes the camera's origin to its centre in the world. With false, camera 0
    // is placed at half the translation of T: (-150, 4, 12) / 2 = (-75, 2, 6).
    RigidTransform inverse0 = c.pose(0);
    inverse0.invert();
    expectNear(strell::transformPoint(inverse0, Vector3(0, 0, 0)), Vector3(-75, 2, 6), 1e-12);

    // With true, camera 0 must keep its pose exactly, so camera 1's pose has to become camera 0's
    // followed by T for the rig to yield T again.
    const RigidTransform kept = transform(1, 2, 3, 4, 5, 6);
    c.setCamera0(c.camera(0), kept);
    c.setStereoTransform(T, true);
    expectNear(strell::transformPoint(c.pose(0), Vector3(1, 2, 3)),
               strell::transformPoint(kept, Vector3(1, 2, 3)), 0.0);
    const StereoRig rig2 = c.stereoRig();
    expectNear(strell::transformPoint(rig2.relative, Vector3(100, 200, 300)),
               strell::transformPoint(T, Vector3(100, 200, 300)), 1e-9);
}

TEST(Calibration3D, TransformWorldMovesEveryCamera) {
    Calibration3D c;
    stereoCalibration(c);
    const RigidTransform external = transform(3, 4, 5, 6, 7, 8);
    c.setCamera(5, pinhole(1, 2, 3, 4), external);
    const RigidTransform T = transform(10, -5, 30, 100, -50, 25);
    const Vector3 W(12, -7, 40);
    Point2 a, b;
    ASSERT_TRUE(c.project(W, a, b));
    // World points move by T, so each pose must first undo T. Camera coordinates, and hence
    // pixels, then stay as they were.
    c.transformWorld(T);
    Point2 a2, b2;
    ASSERT_TRUE(c.project(strell::transformPoint(T, W), a2, b2));
    EXPECT_NEAR(a2.x, a.x, 1e-9);
    EXPECT_NEAR(a2.y, a.y, 1e-9);
    EXPECT_NEAR(b2.x, b.x, 1e-9);
    EXPECT_NEAR(b2.y, b.y, 1e-9);
    RigidTransform inverse = T;
    inverse.invert();
    // compose applies its second argument first: back by the inverse of T, then through the old
    // pose. Camera 5 is checked this way because project covers just cameras 0 and 1.
    const RigidTransform expected = strell::compose(external, inverse);
    expectNear(strell::transformPoint(c.pose(5), Vector3(1, 1, 1)),
               strell::transformPoint(expected, Vector3(1, 1, 1)), 1e-12);
}

}  // namespace
