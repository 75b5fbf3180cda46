// Small fixed-size value types of the geometry code: a 3-vector and row-major
// 3 x 3 and 4 x 4 matrices of doubles. Matrices act on column vectors.
#pragma once

namespace strell {

struct Vector3 {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;

    Vector3() = default;
    Vector3(double x_, double y_, double z_) : x(x_), y(y_), z(z_) {}

    double& operator[](int i) { return i == 0 ? x : (i == 1 ? y : z); }
    double operator[](int i) const { return i == 0 ? x : (i == 1 ? y : z); }
};

// Nine doubles, element (i, j) at index 3i + j; all zero by default.
struct Matrix3x3 {
    double m[9] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};

    double& operator()(int i, int j) { return m[3 * i + j]; }
    double operator()(int i, int j) const { return m[3 * i + j]; }
    double& operator[](int k) { return m[k]; }
    double operator[](int k) const { return m[k]; }
    double* data() { return m; }
    const double* data() const { return m; }
};

// Sixteen doubles, element (i, j) at index 4i + j; all zero by default.
struct Matrix4x4 {
    double m[16] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0,
                    0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};

    double& operator()(int i, int j) { return m[4 * i + j]; }
    double operator()(int i, int j) const { return m[4 * i + j]; }
    double& operator[](int k) { return m[k]; }
    double operator[](int k) const { return m[k]; }
    double* data() { return m; }
    const double* data() const { return m; }
};

}  // namespace strell
