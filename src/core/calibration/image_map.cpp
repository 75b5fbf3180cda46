// Image maps: a u spline and a v spline over one domain.
#include <cmath>

#include "calibration/image_map.h"

namespace strell {

// Evaluates a pair of splines at one point and checks that the two fit together. A lookup takes u
// first and asks for v only when u succeeded, so the reported flag covers both. The check compares
// degree, domain and interval counts, but not the coefficients.
ImageMap::ImageMap() : u_(3), v_(3) {}

ImageMap::ImageMap(const Spline2& u, const Spline2& v) : u_(u), v_(v) {}

Point2 ImageMap::map(const Point2& p, bool* ok) const {
    Point2 result{0.0, 0.0};
    bool good = false;
    result.x = u_.evaluate(p, 0, &good);
    if (good) result.y = v_.evaluate(p, 0, &good);
    if (ok) *ok = good;
    return result;
}

namespace {

// Equal coordinates; a NaN differs from everything, itself included.
bool same(double a, double b) { return a == b; }

}  // namespace

bool ImageMap::isNull() const {
    if (u_.isUndefined() || v_.isUndefined()) return true;
    const int du = u_.degree() > 0 ? u_.degree() : 0;
    const int dv = v_.degree() > 0 ? v_.degree() : 0;
    if (du != dv) return true;
    const Rect& a = u_.domain();
    const Rect& b = v_.domain();
    // Only disagreement counts here: two domains that are both empty pass.
    if (a.isEmpty() != b.isEmpty()) return true;
    // Corners must match exactly, without a tolerance, and a NaN corner makes the map null.
    if (!same(a.topLeftX, b.topLeftX) || !same(a.topLeftY, b.topLeftY) ||
        !same(a.bottomRightX, b.bottomRightX) || !same(a.bottomRightY, b.bottomRightY))
        return true;
    if ((u_.nx() > 0 ? u_.nx() : 0) != (v_.nx() > 0 ? v_.nx() : 0)) return true;
    if ((u_.ny() > 0 ? u_.ny() : 0) != (v_.ny() > 0 ? v_.ny() : 0)) return true;
    return false;
}

}  // namespace strell
