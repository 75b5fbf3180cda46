/*
 * Exercises the Camera record, its QPT parameters, the distortion functions and projection in both
 * camera models. Most cameras start from the shared pinhole() helper and change the few fields a
 * test is about. The projection tests compare pixels with hand-worked formulas, or send a
 * projected pixel back through backProject and measure with rayOffset how far the ray misses the
 * point. Failure cases also check that the output pixel is zeroed.
 */
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "pinhole_camera.h"
#include "calibration/camera.h"

namespace {

using strell::Camera;
using strell::Point2;
using strell::Vector3;

using camera_test::pinhole;

// The pinhole() camera switched to model 1, with the given system type and whatever coefficients
// pinhole() leaves in place.
Camera qptCamera(std::uint32_t systemType) {
    Camera c = pinhole();
    c.model = 1;
    c.qpt.systemType = systemType;
    return c;
}

TEST(CameraRecord, ConstructionAndResetGiveUncalibratedCamera) {
    Camera c(1);
    EXPECT_TRUE(c.isUncalibrated());
    EXPECT_EQ(c.model, 1u);
    c = pinhole();
    c.model = 1;
    c.skew = 2;
    c.radialCount = 3;
    c.qpt.systemType = 4;
    c.qpt.offsetDisabled = true;
    c.qpt.direction[0] = 7;
    EXPECT_FALSE(c.isUncalibrated());
    c.reset();
    EXPECT_TRUE(c.isUncalibrated());
    // reset goes back to model 0, not to the model given to the constructor.
    EXPECT_EQ(c.model, 0u);
    EXPECT_EQ(c.skew, 0.0);
    EXPECT_EQ(c.radialCount, 0);
    EXPECT_EQ(c.qpt.systemType, 0u);
    EXPECT_FALSE(c.qpt.offsetDisabled);
    EXPECT_EQ(c.qpt.direction[0], 7.0);  // the QPT coefficients are kept
}

// Coefficient counts expected for a system type while neither disable flag is set.
struct CountCase {
    std::uint32_t systemType;
    int direction;
    int offset;
};

class QPTCounts : public testing::TestWithParam<CountCase> {};

// The setters must accept exactly the expected number of values and refuse one more. The flags are
// set last, because they force both counts to 0 whatever the type.
TEST_P(QPTCounts, FollowSystemTypeAndFlags) {
    strell::QPTParameters q;
    q.systemType = GetParam().systemType;
    EXPECT_EQ(q.numDirectionParameters(), GetParam().direction);
    EXPECT_EQ(q.numOffsetParameters(), GetParam().offset);
    EXPECT_TRUE(q.setDirectionParameters(std::vector<double>(GetParam().direction, 1.5)));
    EXPECT_TRUE(q.setOffsetParameters(std::vector<double>(GetParam().offset, 2.5)));
    EXPECT_FALSE(q.setDirectionParameters(std::vector<double>(GetParam().direction + 1, 9.0)));
    EXPECT_FALSE(q.setOffsetParameters(std::vector<double>(GetParam().offset + 1, 9.0)));
    // Checks every slot: type 3 takes 9 direction values, so slots 9 and 10 stay 0. No slot may
    // hold 9.0, which shows that a refused call writes nothing.
    for (int i = 0; i < 11; ++i) EXPECT_EQ(q.direction[i], i < GetParam().direction ? 1.5 : 0.0);
    for (int i = 0; i < 36; ++i) EXPECT_EQ(q.offset[i], i < GetParam().offset ? 2.5 : 0.0);
    q.directionDisabled = true;
    q.offsetDisabled = true;
    EXPECT_EQ(q.numDirectionParameters(), 0);
    EXPECT_EQ(q.numOffsetParameters(), 0);
}

INSTANTIATE_TEST_SUITE_P(SystemTypes, QPTCounts,
                         testing::Values(CountCase{0, 11, 36}, CountCase{1, 11, 11},
                                         CountCase{2, 11, 22}, CountCase{3, 9, 36},
                                         CountCase{4, 9, 9}, CountCase{5, 9, 22},
                                         CountCase{6, 0, 0}, CountCase{1000, 0, 0}));

// undistort works in place on p, so q keeps the starting point for the comparison.
TEST(Distortion, UndistortInvertsDistort) {
    const double k[3] = {0.1, -0.05, 0.01}, t[4] = {0.001, -0.002, 0, 0}, s[4] = {0.001, 0, 0, 0};
    const Point2 q{0.3, -0.2};
    Point2 p = strell::distort(q, k, t, s);
    ASSERT_TRUE(strell::undistort(p, k, t, s, 1e-9));
    EXPECT_NEAR(p.x, q.x, 1e-9);
    EXPECT_NEAR(p.y, q.y, 1e-9);
}

// Sets one offset coefficient to 1 and gives the ray origin expected for it. A slot of -1 leaves
// the coefficients as they are.
struct OriginCase {
    std::uint32_t systemType;
    int slot;
    double ox, oy;
};

class QPTOrigin : public testing::TestWithParam<OriginCase> {};

// With the centre at 0 and focal lengths of 1, pixel (2, 3) is itself the expected ray direction,
// so origins can be worked out by hand. The direction must stay (2, 3, 1) in all cases, as offset
// coefficients move the origin alone.
TEST_P(QPTOrigin, OffsetModelPlacesRayOrigin) {
    Camera c = qptCamera(GetParam().systemType);
    c.cx = c.cy = 0;
    c.fx = c.fy = 1;
    if (GetParam().slot >= 0) c.qpt.offset[GetParam().slot] = 1.0;
    const strell::Ray r = c.backProject(Point2{2, 3});
    EXPECT_DOUBLE_EQ(r.origin.x, GetParam().ox);
    EXPECT_DOUBLE_EQ(r.origin.y, GetParam().oy);
    EXPECT_EQ(r.origin.z, 0.0);
    EXPECT_DOUBLE_EQ(r.direction.x, 2.0);
    EXPECT_DOUBLE_EQ(r.direction.y, 3.0);
    EXPECT_EQ(r.direction.z, 1.0);
}

INSTANTIATE_TEST_SUITE_P(
    Models, QPTOrigin,
    testing::Values(OriginCase{0, 0, 4, 0}, OriginCase{0, 18, 0, 4}, OriginCase{3, 0, 4, 0},
                    OriginCase{2, 12, 0, 4}, OriginCase{5, 0, 4, 0},
                    // distortion model: k1 = 1 moves (2, 3) by r2 = 13 times itself
                    OriginCase{1, 0, 26, 39}, OriginCase{4, 0, 26, 39},
                    OriginCase{6, 0, 0, 0}, OriginCase{0, -1, 0, 0}));

// Covers both signs of zero, since a division by either gives infinities of opposite sign. The
// pixel starts at (5, 5), so the zeros show that a failed call overwrites it.
TEST(Projection, PlaneZZeroFailsInBothModels) {
    for (double z : {0.0, -0.0}) {
        for (std::uint32_t model : {0u, 1u}) {
            Camera c = pinhole();
            c.model = model;
            Point2 p{5, 5};
            EXPECT_FALSE(c.project(Vector3(1, 2, z), p));
            EXPECT_EQ(p.x, 0.0);
            EXPECT_EQ(p.y, 0.0);
        }
    }
}

TEST(Projection, UncalibratedCameraHasNoPixel) {
    Camera c(0);
    Point2 p;
    EXPECT_FALSE(c.project(Vector3(1, 2, 3), p));
    EXPECT_EQ(p.x, 0.0);
}

// Skew applies in both halves, while the radial and prism values have no effect as long as the
// counts are zero. The point (10, 20, 100) normalises to (0.1, 0.2), giving pixel (600.6, 602)
// without distortion.
TEST(Projection, PinholeCountsSwitchDistortionOnAndOff) {
    Camera c = pinhole();
    c.skew = 3;
    c.radial[0] = 0.5;
    c.prism[3] = 0.25;
    Point2 p;
    ASSERT_TRUE(c.project(Vector3(10, 20, 100), p));
    EXPECT_DOUBLE_EQ(p.x, 1000 * 0.1 + 500 + 3 * 0.2);
    EXPECT_DOUBLE_EQ(p.y, 1010 * 0.2 + 400);
    c.tangentialCount = 2;  // any count switches all eleven coefficients on
    ASSERT_TRUE(c.project(Vector3(10, 20, 100), p));
    const double r2 = 0.05;
    // r2 is 0.1 * 0.1 + 0.2 * 0.2 = 0.05, so the radial factor is 1.025. That gives x = 0.1025 and
    // y = 0.205 + 0.25 * 0.0025 = 0.205625; the skew term then uses this distorted y.
    const double x = 0.1 * (1 + 0.5 * r2), y = 0.2 * (1 + 0.5 * r2) + 0.25 * r2 * r2;
    EXPECT_DOUBLE_EQ(p.x, 1000 * x + 500 + 3 * y);
    EXPECT_DOUBLE_EQ(p.y, 1010 * y + 400);
}

// Expects 50 + 500 = 550 and -101 + 400 = 299. The tolerance allows for a pixel found by a search
// instead of a closed formula.
TEST(Projection, QPTWithoutCoefficientsIsPinhole) {
    const Camera c = qptCamera(0);
    Point2 p;
    ASSERT_TRUE(c.project(Vector3(10, -20, 200), p));
    EXPECT_NEAR(p.x, 1000 * 0.05 + 500, 1e-6);
    EXPECT_NEAR(p.y, 1010 * -0.1 + 400, 1e-6);
}

class QPTRoundTrip : public testing::TestWithParam<std::uint32_t> {};

// Checks projection against back projection without a known pixel: the ray through the projected
// pixel has to pass within 1e-4 of P.
TEST_P(QPTRoundTrip, RayOfProjectedPixelPassesThroughPoint) {
    Camera c = qptCamera(GetParam());
    c.qpt.direction[0] = 0.05;
    c.qpt.direction[3] = 0.001;
    c.qpt.direction[7] = -0.002;
    c.qpt.offset[0] = 0.3;
    c.qpt.offset[2] = -0.2;
    const Vector3 P(30, -25, 400);
    Point2 p;
    ASSERT_TRUE(c.project(P, p));
    const strell::Ray r = c.backProject(p);
    const Point2 off = strell::rayOffset(r.origin, r.direction, P);
    EXPECT_LT(std::hypot(off.x, off.y), 1e-4);
}

INSTANTIATE_TEST_SUITE_P(SystemTypes, QPTRoundTrip, testing::Values(0u, 1u, 2u, 3u, 4u, 5u, 9u));

// Strong ray-direction distortion: the search from the pinhole guess fails
// and the continuation over scaled guesses has to find the pixel, or fails.
Camera stronglyDistorted(double k1, double k2, double offset0) {
    // System type 1 with unit-free focal lengths of 1000 on both axes, so the two direction terms
    // act equally in x and y.
    Camera c = qptCamera(1);
    c.fx = c.fy = 1000;
    c.qpt.direction[0] = k1;
    c.qpt.direction[1] = k2;
    c.qpt.offset[0] = offset0;
    return c;
}

TEST(Projection, QPTContinuationFindsPixelWhereFirstSearchFails) {
    const Camera c = stronglyDistorted(-1.818617099396981, -1.4401355184020526, 29.240357934378302);
    const Vector3 P(613.00075485801506, -752.3178234902789, 1000);
    // The plain pinhole pixel, without skew or distortion, as the starting guess.
    Point2 first{c.fx * P.x / P.z + c.cx, c.fy * P.y / P.z + c.cy};
    // If the direct search already succeeds on this platform, the continuation would not be
    // exercised, so the test is skipped instead of passing for the wrong reason.
    if (strell::projectUW(first, P, c)) GTEST_SKIP() << "the first search succeeds here";
    Point2 p;
    ASSERT_TRUE(c.project(P, p));
    const strell::Ray r = c.backProject(p);
    const Point2 off = strell::rayOffset(r.origin, r.direction, P);
    // Compares the squared distance, so 1e-8 means a miss of less than 1e-4.
    EXPECT_LT(off.x * off.x + off.y * off.y, 1e-8);
}

TEST(Projection, QPTWithoutSolutionIsFailure) {
    const Camera c = stronglyDistorted(-0.41367709534956276, -0.4483570389577558, 16.974604044704712);
    // Starts away from zero to show that the failure writes (0, 0).
    Point2 p{7, 7};
    EXPECT_FALSE(c.project(Vector3(554.09746935174496, 696.86251632748827, 1000), p));
    EXPECT_EQ(p.x, 0.0);
    EXPECT_EQ(p.y, 0.0);
}

TEST(Projection, RayOffsetIsZeroOnTheLine) {
    const Vector3 O(1, 2, 0), d(0.3, -0.1, 1);
    // The point is O + 3 * d, so it lies on the line and both components vanish up to rounding.
    const Point2 on = strell::rayOffset(O, d, Vector3(1 + 3 * 0.3, 2 - 3 * 0.1, 3));
    EXPECT_NEAR(on.x, 0.0, 1e-15);
    EXPECT_NEAR(on.y, 0.0, 1e-15);
    // Along the z axis the height 7 drops out and the miss is (4 - 1, 6 - 2) = (3, 4), of length
    // 5. Testing the length leaves the orientation of the two components open.
    const Point2 off = strell::rayOffset(O, Vector3(0, 0, 1), Vector3(4, 6, 7));
    EXPECT_DOUBLE_EQ(std::hypot(off.x, off.y), 5.0);
}

}  // namespace
