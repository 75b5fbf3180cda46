// Closed-form inverses of small matrices.
#include <cmath>

#include "geometry/linalg.h"

namespace strell {

bool invert2x2(double m[4]) {
    const double a = m[0], b = m[1], c = m[2], d = m[3];
    const double det = d * a - c * b;
    // Only an exact zero is rejected, so a tiny determinant still yields very large elements.
    if (det == 0.0) {
        m[0] = 1.0;
        m[1] = 0.0;
        m[2] = 0.0;
        m[3] = 1.0;
        return false;
    }
    const double inv = 1.0 / det;
    m[0] = d * inv;
    m[1] = -b * inv;
    m[2] = -c * inv;
    m[3] = a * inv;
    return true;
}

bool invertSymmetric3x3(double m[9]) {
    const double m00 = m[0], m01 = m[1], m02 = m[2];
    const double m11 = m[4], m12 = m[5], m22 = m[8];
    // These first-row cofactors serve both the determinant and the result: for diagonal 2, 4, 5,
    // c00 is 20, the determinant 40 and i00 0.5.
    const double c00 = m22 * m11 - m12 * m12;
    const double c01 = m12 * m02 - m22 * m01;
    const double c02 = m12 * m01 - m11 * m02;
    const double det = c01 * m01 + c00 * m00 + c02 * m02;
    // The bound is absolute, so a diagonal of three 1e-5 values fails with determinant 1e-15. On
    // failure m is unchanged.
    if (std::fabs(det) < 1e-12) return false;
    const double i00 = c00 / det;
    const double i01 = c01 / det;
    const double i02 = c02 / det;
    const double i11 = (m22 * m00 - m02 * m02) / det;
    const double i12 = (m02 * m01 - m12 * m00) / det;
    const double i22 = (m11 * m00 - m01 * m01) / det;
    m[0] = i00;
    m[1] = m[3] = i01;
    m[2] = m[6] = i02;
    m[4] = i11;
    m[5] = m[7] = i12;
    m[8] = i22;
    return true;
}

}  // namespace strell
