// Projection and triangulation allocate nothing per call: every global
// allocation of this test binary is counted.
#include <atomic>
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "calibration/calibration_3d.h"

// The replacements below pair malloc with free, which GCC cannot see through.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {
// Atomic, because allocations may come from any thread of the test binary.
std::atomic<long> allocations{0};
}

// Replaces the global operator for the whole binary; the standard array form forwards here too
// unless it is replaced. malloc(0) may return null, which would look like a failure, so at least
// one byte is requested.
void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
// The sized form needs replacing as well, since the memory comes from malloc and has to go back
// through free.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace strell;

// Sets both radial and QPT coefficients, so one helper serves either value of model.
Camera makeCamera(std::uint32_t model, double cx) {
    Camera c(model);
    c.cx = cx;
    c.cy = 400;
    c.fx = 1000;
    c.fy = 1010;
    c.radialCount = 2;
    c.radial[0] = -0.1;
    c.qpt.systemType = 2;
    c.qpt.direction[0] = 0.02;
    c.qpt.offset[0] = 0.1;
    return c;
}

// Places a camera turned by beta degrees, with no shift along y.
RigidTransform pose(double beta, double tx, double tz) {
    const double t[3] = {tx, 0.0, tz};
    return RigidTransform(Rotation(0.0, beta, 0.0, Rotation::Deg), t);
}

class NoAllocation : public testing::TestWithParam<std::uint32_t> {};

TEST_P(NoAllocation, ProjectAndTriangulate) {
    Calibration3D calibration;
    calibration.setCamera(0, makeCamera(GetParam(), 500), pose(0, 0, 1000));
    calibration.setCamera(1, makeCamera(GetParam(), 510), pose(10, -150, 1010));
    Spline2 u(3, Rect(-1e4, -1e4, 1e4, 1e4), 2, 2), v(3, Rect(-1e4, -1e4, 1e4, 1e4), 2, 2);
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 5; ++j) {
            // The coefficients rise linearly from -2e4 at index 0 to 2e4 at index 4, u along i and
            // v along j.
            u.setCoefficient(i, j, -1e4 + (i - 1) * 1e4);
            v.setCoefficient(i, j, -1e4 + (j - 1) * 1e4);
        }
    calibration.setImageMaps0(ImageMap(u, v), ImageMap(u, v));
    calibration.setImageMaps1(ImageMap(u, v), ImageMap(u, v));

    // Taken after the set-up, whose own allocations must not count.
    const long before = allocations.load();
    int succeeded = 0;
    for (int k = 0; k < 100; ++k) {
        const Vector3 W(k - 50.0, 30.0 - k, 2.0 * k);
        Point2 a, b;
        Vector3 Q;
        double e0, e1;
        // Successes are tallied and compared afterwards. Calls that gave up early might allocate
        // nothing, so the zero difference means little unless all 100 went through.
        if (calibration.project(W, a, b) && calibration.triangulate(Q, a, b, &e0, &e1)) ++succeeded;
    }
    EXPECT_EQ(allocations.load(), before);
    EXPECT_EQ(succeeded, 100);
    // The counter does see the core's allocations.
    calibration.setCamera(5, makeCamera(0, 1), pose(0, 0, 1));
    EXPECT_EQ(calibration.externalCameraIds().size(), 1u);
    // Without this, a counter that stood still would pass the test above.
    EXPECT_GT(allocations.load(), before);
}

INSTANTIATE_TEST_SUITE_P(Models, NoAllocation, testing::Values(0u, 1u));

}  // namespace
