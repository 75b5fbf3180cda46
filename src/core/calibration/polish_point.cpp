// Refinement of a triangulated point by minimizing its reprojection error in
// both cameras (Levenberg-Marquardt over the three coordinates).
#include <algorithm>
#include <limits>

#include "calibration/stereo_rig.h"
#include "geometry/linalg.h"
#include "logging/log.h"

namespace strell {

namespace {

// Pixel p of P (in the camera's own coordinates) and the Jacobian columns
// J[0..1][i] by forward differences of the points Pi.
void projectWithJacobian(const Camera& camera, const Vector3& P, const Vector3 Pi[3], double h,
                         Point2& p, double J[2][3]) {
    camera.project(P, p);
    for (int i = 0; i < 3; ++i) {
        Point2 q;
        camera.project(Pi[i], q);
        J[0][i] = (q.x - p.x) / h;
        J[1][i] = (q.y - p.y) / h;
    }
}

// R p + t with the transform's matrix and translation read once per system.
Vector3 apply(const double* R, const double* t, const Vector3& p) {
    return Vector3(R[0] * p.x + R[1] * p.y + R[2] * p.z + t[0],
                   R[3] * p.x + R[4] * p.y + R[5] * p.z + t[1],
                   R[6] * p.x + R[7] * p.y + R[8] * p.z + t[2]);
}

void accumulate(double A[9], double g[3], const double J[2][3], double rx, double ry) {
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) A[3 * i + j] += J[0][i] * J[0][j] + J[1][i] * J[1][j];
        g[i] += J[0][i] * rx + J[1][i] * ry;
    }
}

}  // namespace

double polishPointNormalEquations(const Vector3& P, double A[9], double g[3], const Point2& a,
                                  const Point2& b, const Camera& camera0, const Camera& camera1,
                                  const RigidTransform& relative) {
    constexpr double h = 1e-3;
    const Vector3 shifted[3] = {Vector3(P.x + h, P.y, P.z), Vector3(P.x, P.y + h, P.z),
                                Vector3(P.x, P.y, P.z + h)};
    for (int k = 0; k < 9; ++k) A[k] = 0.0;
    g[0] = g[1] = g[2] = 0.0;

    Point2 p;
    double J[2][3];
    projectWithJacobian(camera0, P, shifted, h, p, J);
    const double r0x = a.x - p.x, r0y = a.y - p.y;
    accumulate(A, g, J, r0x, r0y);

    const double* R = relative.rotation().matrix();
    const double* t = relative.translation();
    const Vector3 shifted1[3] = {apply(R, t, shifted[0]), apply(R, t, shifted[1]),
                                 apply(R, t, shifted[2])};
    projectWithJacobian(camera1, apply(R, t, P), shifted1, h, p, J);
    const double r1x = b.x - p.x, r1y = b.y - p.y;
    accumulate(A, g, J, r1x, r1y);
    return r0x * r0x + r0y * r0y + r1x * r1x + r1y * r1y;
}

bool StereoRig::polishPoint(Vector3& P, const Point2& a, const Point2& b) const {
    double A[9], g[3];
    double e = polishPointNormalEquations(P, A, g, a, b, camera0, camera1, relative);
    double lambda = 1e-3;
    for (;;) {
        double damped[9];
        for (int k = 0; k < 9; ++k) damped[k] = A[k];
        damped[0] *= 1.0 + lambda;
        damped[4] *= 1.0 + lambda;
        damped[8] *= 1.0 + lambda;
        if (!invertSymmetric3x3(damped)) {
            STRELL_LOG_WARNING << "Could not invert matrix in polishPoint()";
            return false;
        }
        const Vector3 c(P.x + damped[0] * g[0] + damped[1] * g[1] + damped[2] * g[2],
                        P.y + damped[3] * g[0] + damped[4] * g[1] + damped[5] * g[2],
                        P.z + damped[6] * g[0] + damped[7] * g[1] + damped[8] * g[2]);
        double Ac[9], gc[3];
        const double ec = polishPointNormalEquations(c, Ac, gc, a, b, camera0, camera1, relative);
        if (ec < e) {
            // A long run of accepted steps must not let the damping underflow
            // to 0: the search ends only because rejected steps make it grow,
            // and 0 would stay 0, repeating one rejected candidate forever.
            lambda = std::max(lambda / 7.0, std::numeric_limits<double>::min());
            for (int k = 0; k < 9; ++k) A[k] = Ac[k];
            for (int k = 0; k < 3; ++k) g[k] = gc[k];
            P = c;
            if (ec > 0.999999 * e) return true;
            e = ec;
        } else {
            lambda *= 11.0;
        }
        if (lambda >= 1e8) return true;
    }
}

}  // namespace strell
