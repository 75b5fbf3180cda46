// Triangulation with a stereo pair: two cameras and the rigid transform from
// camera-0 to camera-1 coordinates. Points are in camera-0 coordinates.
#pragma once

#include "calibration/camera.h"
#include "geometry/rigid_transform.h"

namespace strell {

class StereoRig {
public:
    StereoRig(const Camera& camera0, const Camera& camera1, const RigidTransform& relative);

    // The point nearest to both back-projected rays. False when the rays give
    // a singular system (parallel rays, for instance); P is then (0, 0, 0).
    bool triangulLinearLS(Vector3& P, const Point2& a, const Point2& b) const;

    // Refines P by minimizing the reprojection error in both images. False
    // when a damped system cannot be inverted; P keeps its last accepted value.
    bool polishPoint(Vector3& P, const Point2& a, const Point2& b) const;

    // triangulLinearLS, then polishPoint. False when the linear step fails
    // (nothing is refined then).
    bool triangulate(Vector3& P, const Point2& a, const Point2& b) const;

    Camera camera0;
    Camera camera1;
    // p1 = R p0 + t.
    RigidTransform relative;
};

// The linear system of polishPoint at P: A (row-major 3 × 3, symmetric),
// g = J0ᵀr0 + J1ᵀr1; returns the summed squared reprojection error.
double polishPointNormalEquations(const Vector3& P, double A[9], double g[3], const Point2& a,
                                  const Point2& b, const Camera& camera0, const Camera& camera1,
                                  const RigidTransform& relative);

}  // namespace strell
