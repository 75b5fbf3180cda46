/*
 * Builds an orthogonal frame around a surface normal, taking the first row perpendicular to both
 * the normal and Y and the second from a cross product.
 */
#include "analysis/surface_frame.h"

#include <cmath>

namespace strell {

void localFrame(double frame[9], const double n[3]) {
    double* a = frame;
    double* b = frame + 3;
    const double s = std::sqrt(n[0] * n[0] + n[2] * n[2]);
    if (s > 0.0) {
        a[0] = n[2] / s;
        a[1] = 0.0;
        a[2] = -n[0] / s;
    } else {
        // n parallel to Y: (n_z, 0, -n_x) vanishes.
        a[0] = 1.0;
        a[1] = 0.0;
        a[2] = 0.0;
    }
    cross3(b, a, n);
    const double length = std::sqrt(dot3(b, b));
    b[0] /= length;
    b[1] /= length;
    b[2] /= length;
    // n is copied unscaled, so the caller must pass a unit normal.
    frame[6] = n[0];
    frame[7] = n[1];
    frame[8] = n[2];
}

}  // namespace strell
