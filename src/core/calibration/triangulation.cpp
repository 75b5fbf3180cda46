// Linear least-squares triangulation: the point nearest to the two
// back-projected rays.
#include <cmath>

#include "calibration/stereo_rig.h"
#include "geometry/linalg.h"
#include "logging/log.h"

namespace strell {

// The rig keeps both camera models together with the transform that relates the frames of the two
// cameras.
StereoRig::StereoRig(const Camera& c0, const Camera& c1, const RigidTransform& rel)
    : camera0(c0), camera1(c1), relative(rel) {}

namespace {

Vector3 normalized(const Vector3& v) {
    const double n = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    return Vector3(v.x / n, v.y / n, v.z / n);
}

// Adds the normal equations of one line (origin O, unit direction d) to A and b.
void addRay(double A[9], double b[3], const Vector3& O, const Vector3& d) {
    // n2 is 1 for a unit direction, so the matrix of the terms m is I - d*d^T, which removes the
    // part of a vector along the line. For d = (0, 0, 1) it is diag(1, 1, 0): this ray fixes x and
    // y and says nothing about z.
    const double n2 = d.x * d.x + d.y * d.y + d.z * d.z;
    const double dv[3] = {d.x, d.y, d.z};
    const double o[3] = {O.x, O.y, O.z};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            const double m = (i == j ? n2 : 0.0) - dv[i] * dv[j];
            A[3 * i + j] += m;
            b[i] += m * o[j];
        }
    }
}

}  // namespace

bool StereoRig::triangulLinearLS(Vector3& P, const Point2& a, const Point2& b) const {
    const Ray r0 = camera0.backProject(a);
    const Ray r1 = camera1.backProject(b);
    // The second ray is brought into the frame of camera0 before both are added, so P comes out in
    // that frame. A direction is only rotated, while an origin is translated as well.
    RigidTransform inverse = relative;
    inverse.invert();
    const Vector3 d1 = normalized(rotateVector(inverse.rotation(), r1.direction));
    const Vector3 o1 = transformPoint(inverse, r1.origin);
    const Vector3 d0 = normalized(r0.direction);

    double A[9] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    double rhs[3] = {0.0, 0.0, 0.0};
    addRay(A, rhs, r0.origin, d0);
    addRay(A, rhs, o1, d1);
    // On success A holds its own inverse, and P below is that inverse times rhs. Parallel rays
    // leave the same direction undetermined in both terms, so their sum is singular.
    if (!invertSymmetric3x3(A)) {
        STRELL_LOG_WARNING << "Triangulation failed! Returning a null 3-D point...";
        P = Vector3(0.0, 0.0, 0.0);
        return false;
    }
    P = Vector3(A[0] * rhs[0] + A[1] * rhs[1] + A[2] * rhs[2],
                A[3] * rhs[0] + A[4] * rhs[1] + A[5] * rhs[2],
                A[6] * rhs[0] + A[7] * rhs[1] + A[8] * rhs[2]);
    return true;
}

bool StereoRig::triangulate(Vector3& P, const Point2& a, const Point2& b) const {
    // The linear solution is the starting point that polishPoint() refines; without one, P stays
    // at the zero vector set above.
    if (!triangulLinearLS(P, a, b)) return false;
    polishPoint(P, a, b);
    return true;
}

}  // namespace strell
