// Lens distortion and the polynomial ray-offset maps of the camera model.
#include "calibration/camera.h"

namespace strell {

// Evaluates the lens distortion and two polynomial maps at one normalized point, each in closed
// form and without shared state. The lens model scales the point by a radial factor in r², then
// adds tangential terms, whose strength may itself grow with r², and prism terms in r² and r⁴. The
// polynomial maps multiply a fixed list of monomials by one coefficient block for x and a second
// for y.
Point2 distort(const Point2& p, const double k[3], const double t[4], const double s[4]) {
    const double x = p.x, y = p.y;
    const double r2 = x * x + y * y;
    const double radialFactor = k[0] * r2 + k[1] * r2 * r2 + k[2] * r2 * r2 * r2;
    const double a = t[0] + t[2] * r2;
    const double b = t[1] + t[3] * r2;
    Point2 out;
    out.x = x * (1.0 + radialFactor) + 2.0 * a * x * y + b * (r2 + 2.0 * x * x) + s[0] * r2 +
            s[2] * r2 * r2;
    out.y = y * (1.0 + radialFactor) + a * (r2 + 2.0 * y * y) + 2.0 * b * x * y + s[1] * r2 +
            s[3] * r2 * r2;
    return out;
}

Point2 distortPolynomial5(const Point2& p, const double c[36]) {
    const double x = p.x, y = p.y;
    const double x2 = x * x, y2 = y * y, xy = x * y;
    // The order here fixes what each coefficient index means: c[1] and c[19] both weight xy, so
    // reordering would reinterpret stored coefficients.
    const double m[18] = {
        x2, xy, y2,                                                  // degree 2
        x2 * x, x2 * y, x * y2, y2 * y,                              // degree 3
        x2 * x2, x2 * xy, x2 * y2, xy * y2, y2 * y2,                 // degree 4
        x2 * x2 * x, x2 * x2 * y, x2 * x * y2, x2 * y2 * y, x * y2 * y2, y2 * y2 * y,  // 5
    };
    double dx = 0.0, dy = 0.0;
    for (int i = 0; i < 18; ++i) {
        dx += c[i] * m[i];
        dy += c[18 + i] * m[i];
    }
    return Point2{x + dx, y + dy};
}

Point2 offsetPolynomial4(const Point2& p, const double c[24]) {
    const double x = p.x, y = p.y;
    const double x2 = x * x, y2 = y * y, xy = x * y;
    const double m[12] = {
        x2, xy, y2,
        x2 * x, x2 * y, x * y2, y2 * y,
        x2 * x2, x2 * xy, x2 * y2, xy * y2, y2 * y2,
    };
    double ox = 0.0, oy = 0.0;
    for (int i = 0; i < 12; ++i) {
        ox += c[i] * m[i];
        oy += c[12 + i] * m[i];
    }
    // Only the offset is returned, without adding p as distortPolynomial5 does.
    return Point2{ox, oy};
}

}  // namespace strell
