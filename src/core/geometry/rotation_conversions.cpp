// Conversions between rotation matrices, Cardan angles and rotation vectors.
#include <algorithm>
#include <cmath>

#include "geometry/rotation.h"

namespace strell {

Matrix3x3 multiply3x3(const double A[9], const double B[9]) {
    Matrix3x3 C;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            C.m[3 * i + j] = A[3 * i] * B[j] + A[3 * i + 1] * B[3 + j] + A[3 * i + 2] * B[6 + j];
    return C;
}

Matrix3x3 anglesToMatrix(const double angles[3]) {
    const double ca = std::cos(angles[0]), sa = std::sin(angles[0]);
    const double cb = std::cos(angles[1]), sb = std::sin(angles[1]);
    const double cg = std::cos(angles[2]), sg = std::sin(angles[2]);
    Matrix3x3 R;
    R.m[0] = cg * cb;
    R.m[1] = sb * sa * cg - sg * ca;
    R.m[2] = sb * ca * cg + sg * sa;
    R.m[3] = sg * cb;
    R.m[4] = sb * sa * sg + cg * ca;
    R.m[5] = sb * ca * sg - cg * sa;
    R.m[6] = -sb;
    R.m[7] = cb * sa;
    R.m[8] = cb * ca;
    return R;
}

Vector3 matrixToAngles(const double R[9]) {
    const double c = std::sqrt(R[0] * R[0] + R[3] * R[3]);
    const double beta = std::atan2(-R[6], c);
    double alpha, gamma;
    if (std::fabs(c) <= 1e-12) {
        // Gimbal lock: only alpha - gamma (or alpha + gamma) is determined; put
        // it all into alpha, taking the sign of sin(beta) into account.
        const double s = -R[6];
        gamma = 0.0;
        alpha = std::atan2(s * R[1], s * R[2]);
    } else {
        gamma = std::atan2(R[3], R[0]);
        alpha = std::atan2(R[7], R[8]);
    }
    return Vector3(alpha, beta, gamma);
}

Matrix3x3 rotationVectorToMatrix(const Vector3& r) {
    Matrix3x3 R;
    const double theta2 = r.x * r.x + r.y * r.y + r.z * r.z;
    if (theta2 <= 1e-12) {
        R.m[0] = R.m[4] = R.m[8] = 1.0;
        return R;
    }
    const double theta = std::sqrt(theta2);
    const double c = std::cos(theta);
    const double k = (1.0 - c) / theta2;
    const double s = std::sin(theta) / theta;
    const double x = r.x, y = r.y, z = r.z;
    R.m[0] = k * x * x + c;
    R.m[4] = k * y * y + c;
    R.m[8] = k * z * z + c;
    R.m[1] = k * x * y - s * z;
    R.m[3] = k * x * y + s * z;
    R.m[2] = k * x * z + s * y;
    R.m[6] = k * x * z - s * y;
    R.m[5] = k * y * z - s * x;
    R.m[7] = k * y * z + s * x;
    return R;
}

Vector3 matrixToRotationVector(const double R[9]) {
    // 2 cos(theta), kept inside acos's domain against rounding.
    const double t = std::min(2.0, std::max(-2.0, R[0] + R[4] + R[8] - 1.0));
    if (std::fabs(t * t - 4.0) > 1e-12) {
        // The antisymmetric part is 2 sin(theta) times the axis. Its length
        // stands in for sqrt(4 - t^2), and theta comes from atan2 rather than
        // acos: both lose all precision near a half turn, where 4 - t^2 and
        // acos's argument are dominated by the rounding of the trace.
        const Vector3 a(R[7] - R[5], R[2] - R[6], R[3] - R[1]);
        const double s = std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z);
        if (s == 0.0) return Vector3(0.0, 0.0, 0.0);
        const double f = std::atan2(s, t) / s;
        return Vector3(a.x * f, a.y * f, a.z * f);
    }
    if (std::fabs(t + 2.0) > 1e-12) return Vector3(0.0, 0.0, 0.0);

    // theta = pi: R = 2 n n^T - I, so the diagonal gives the magnitudes of the
    // axis components and the off-diagonal elements their relative signs.
    // The signs are taken relative to the largest component (small ones carry
    // no sign information); r and -r are the same rotation, so the vector is
    // then turned to a non-positive x.
    const double q = 4.934802200544679;  // pi^2 / 2
    double mag[3];
    for (int i = 0; i < 3; ++i) mag[i] = std::sqrt(std::max(0.0, (R[4 * i] + 1.0) * q));
    int k = 0;
    if (mag[1] > mag[k]) k = 1;
    if (mag[2] > mag[k]) k = 2;
    double r[3];
    for (int i = 0; i < 3; ++i) r[i] = (i == k || R[3 * k + i] >= 0.0) ? mag[i] : -mag[i];
    if (r[0] > 0.0) {
        for (double& v : r) v = -v;
    }
    r[0] = -std::fabs(r[0]);
    return Vector3(r[0], r[1], r[2]);
}

}  // namespace strell
