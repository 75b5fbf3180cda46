// Small vector operations on three doubles and the local frame of a surface
// normal, shared by strain and curvature.
#pragma once

namespace strell {

inline void sub3(double out[3], const double a[3], const double b[3]) {
    out[0] = a[0] - b[0];
    out[1] = a[1] - b[1];
    out[2] = a[2] - b[2];
}

inline void cross3(double out[3], const double a[3], const double b[3]) {
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

inline double dot3(const double a[3], const double b[3]) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// Local frame of a surface normal n, row-major rows a, b, n: a = (n_z, 0, -n_x)
// normalised, b = a x n normalised (a left-handed frame). For a normal parallel
// to the Y axis, where that a is undefined, a = (1, 0, 0).
void localFrame(double frame[9], const double n[3]);

}  // namespace strell
