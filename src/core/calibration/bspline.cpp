// The uniform tensor-product B-spline basis: knot steps, weights and the
// weighted coefficient indices at a point.
#include <cmath>

#include "calibration/image_map.h"

namespace strell {

// Evaluates a uniform tensor-product B-spline basis of degree 0 to 5 over a rectangular domain,
// without holding the coefficients themselves. The constructors and setters keep the knot steps in
// line with the domain and the interval counts, and basis() depends on those steps being current.
// For a point, basis() finds the interval and the fraction within it on both axes, gets
// one-dimensional weights for each axis, and multiplies them into weighted coefficient indices.
// Interval counts of -1 mark a basis that has not been set up.
BSpline2::BSpline2(int degree)
    : degree_(degree), nx_(-1), ny_(-1), domain_(), stepX_(1.0), stepY_(1.0) {}

BSpline2::BSpline2(int degree, const Rect& domain, int nx, int ny)
    : degree_(degree), nx_(nx), ny_(ny), domain_(domain), stepX_(1.0), stepY_(1.0) {
    // A count below 1 borrows the count of the other axis, so (8, 0) gives 8 by 8 intervals; with
    // neither usable both become 0 and basis() returns false.
    if (nx_ < 1 && ny_ < 1) {
        nx_ = ny_ = 0;
    } else if (nx_ < 1) {
        nx_ = ny_;
    } else if (ny_ < 1) {
        ny_ = nx_;
    }
    updateSteps();
}

BSpline2& BSpline2::operator=(const BSpline2& other) {
    if (this != &other) {
        degree_ = other.degree_;
        nx_ = other.nx_;
        ny_ = other.ny_;
        domain_ = other.domain_;
        stepX_ = other.stepX_;
        stepY_ = other.stepY_;
    }
    return *this;
}

// Must run after a change of domain_, nx_ or ny_. For x from 0 to 10 and 5 intervals the step is
// 2; an unset domain or a zero count gives steps of 1, which also avoids a division by zero.
void BSpline2::updateSteps() {
    const int nx = nx_ > 0 ? nx_ : 0;
    const int ny = ny_ > 0 ? ny_ : 0;
    if (domain_.isFullySet() && nx != 0 && ny != 0) {
        stepX_ = (domain_.bottomRightX - domain_.topLeftX) / nx;
        stepY_ = (domain_.bottomRightY - domain_.topLeftY) / ny;
    } else {
        stepX_ = stepY_ = 1.0;
    }
}

void BSpline2::setDomain(const Rect& domain) {
    if (&domain != &domain_) domain_ = domain;
    updateSteps();
}

// Takes the counts as given, without the constructor's borrowing between axes, so a negative count
// makes the basis undefined.
void BSpline2::setIntervals(int nx, int ny) {
    nx_ = nx;
    ny_ = ny;
    updateSteps();
}

// Zero counts pass as defined here; basis() refuses them by its own check.
bool BSpline2::isUndefined() const {
    return degree_ < 0 || nx_ < 0 || ny_ < 0 || !domain_.isFullySet();
}

// Fills w[0] to w[n] with the n + 1 basis pieces that overlap one interval, at fraction t from 0
// to 1. The values sum to 1 and the derivatives to 0: for n = 2 and t = 0.5 they are 0.125, 0.75,
// 0.125 and -0.5, 0, 0.5. The derivative is taken with respect to t, not to the coordinate. A
// degree outside 0 to 5 leaves w untouched.
void BSpline2::weights(int n, double t, bool derivative, double* w) {
    const double s = 1.0 - t;
    const double t2 = t * t, t3 = t2 * t, t4 = t3 * t, t5 = t4 * t;
    if (!derivative) {
        switch (n) {
            case 0: w[0] = 1.0; break;
            case 1: w[0] = s; w[1] = t; break;
            case 2:
                w[0] = s * s / 2.0;
                w[1] = 0.5 + t - t2;
                w[2] = t2 / 2.0;
                break;
            case 3:
                w[0] = s * s * s / 6.0;
                w[1] = (4.0 - 6.0 * t2 + 3.0 * t3) / 6.0;
                w[2] = (1.0 + 3.0 * t + 3.0 * t2 - 3.0 * t3) / 6.0;
                w[3] = t3 / 6.0;
                break;
            case 4:
                w[0] = s * s * s * s / 24.0;
                w[1] = (11.0 - 12.0 * t - 6.0 * t2 + 12.0 * t3 - 4.0 * t4) / 24.0;
                w[2] = (11.0 + 12.0 * t - 6.0 * t2 - 12.0 * t3 + 6.0 * t4) / 24.0;
                w[3] = (1.0 + 4.0 * t + 6.0 * t2 + 4.0 * t3 - 4.0 * t4) / 24.0;
                w[4] = t4 / 24.0;
                break;
            case 5:
                w[0] = s * s * s * s * s / 120.0;
                w[1] = (26.0 - 50.0 * t + 20.0 * t2 + 20.0 * t3 - 20.0 * t4 + 5.0 * t5) / 120.0;
                w[2] = (66.0 - 60.0 * t2 + 30.0 * t4 - 10.0 * t5) / 120.0;
                w[3] = (26.0 + 50.0 * t + 20.0 * t2 - 20.0 * t3 - 20.0 * t4 + 10.0 * t5) / 120.0;
                w[4] = (1.0 + 5.0 * t + 10.0 * t2 + 10.0 * t3 + 5.0 * t4 - 5.0 * t5) / 120.0;
                w[5] = t5 / 120.0;
                break;
            default: break;
        }
        return;
    }
    switch (n) {
        case 0: w[0] = 0.0; break;
        case 1: w[0] = -1.0; w[1] = 1.0; break;
        case 2:
            w[0] = -s;
            w[1] = 1.0 - 2.0 * t;
            w[2] = t;
            break;
        case 3:
            w[0] = -s * s / 2.0;
            w[1] = (-12.0 * t + 9.0 * t2) / 6.0;
            w[2] = (3.0 + 6.0 * t - 9.0 * t2) / 6.0;
            w[3] = t2 / 2.0;
            break;
        case 4:
            w[0] = -s * s * s / 6.0;
            w[1] = (-12.0 - 12.0 * t + 36.0 * t2 - 16.0 * t3) / 24.0;
            w[2] = (12.0 - 12.0 * t - 36.0 * t2 + 24.0 * t3) / 24.0;
            w[3] = (4.0 + 12.0 * t + 12.0 * t2 - 16.0 * t3) / 24.0;
            w[4] = t3 / 6.0;
            break;
        case 5:
            w[0] = -s * s * s * s / 24.0;
            w[1] = (-50.0 + 40.0 * t + 60.0 * t2 - 80.0 * t3 + 25.0 * t4) / 120.0;
            w[2] = (-120.0 * t + 120.0 * t3 - 50.0 * t4) / 120.0;
            w[3] = (50.0 + 40.0 * t - 60.0 * t2 - 80.0 * t3 + 50.0 * t4) / 120.0;
            w[4] = (5.0 + 20.0 * t + 30.0 * t2 + 20.0 * t3 - 25.0 * t4) / 120.0;
            w[5] = t4 / 24.0;
            break;
        default: break;
    }
}

namespace {

// Interval index and fraction of coordinate c along one axis, or false when
// the position cannot be placed in one of the n intervals.
bool locate(double c, double origin, double step, int n, int& index, double& fraction) {
    // With origin 0, step 2 and n = 5, c = 7 gives f = 3.5, hence index 3 and fraction 0.5, while
    // c = 10 gives f = 5, which ends as index 4 and fraction 1. The limit of n + 1 below leaves
    // room for rounding at the far edge.
    const double f = (c - origin) * (1.0 / step);
    // Also refuses NaN, which a non-finite domain or step produces.
    if (!(f >= 0.0 && f < static_cast<double>(n) + 1.0)) return false;
    index = static_cast<int>(std::floor(f));
    fraction = f - index;
    if (index >= n) {  // the far edge belongs to the last interval
        index = n - 1;
        fraction = 1.0;
    }
    return true;
}

}  // namespace

// Mode 1 gives the derivative along x, mode 2 along y, and other values the basis itself. The
// checks all come before the first write to out, so a false return leaves it as it was.
bool BSpline2::basis(const Point2& p, int mode, BasisWeights& out) const {
    const Rect& d = domain_;
    if (!d.isFullySet()) return false;
    if (!std::isfinite(d.topLeftX) || !std::isfinite(d.topLeftY) ||
        !std::isfinite(d.bottomRightX) || !std::isfinite(d.bottomRightY))
        return false;
    // Written as a negated conjunction so that a NaN coordinate, which fails its comparisons, is
    // refused too.
    if (!(p.x >= d.topLeftX && p.x <= d.bottomRightX && p.y >= d.topLeftY &&
          p.y <= d.bottomRightY))
        return false;
    if (stepX_ == 0.0 || stepY_ == 0.0 || !std::isfinite(stepX_) || !std::isfinite(stepY_))
        return false;
    // A negative degree is evaluated as degree 0. The upper limit of 5 keeps n + 1 within the
    // six-element weight arrays below.
    const int n = degree_ > 0 ? degree_ : 0;
    if (n > 5 || nx_ < 1 || ny_ < 1) return false;

    int ix, iy;
    double tx, ty;
    if (!locate(p.x, d.topLeftX, stepX_, nx_, ix, tx)) return false;
    if (!locate(p.y, d.topLeftY, stepY_, ny_, iy, ty)) return false;

    double wx[6], wy[6];
    weights(n, tx, mode == 1, wx);
    weights(n, ty, mode == 2, wy);
    // Chain rule: t grows by 1 over one knot step, so a derivative in t becomes one in the
    // coordinate when divided by the step.
    if (mode == 1)
        for (int i = 0; i <= n; ++i) wx[i] /= stepX_;
    if (mode == 2)
        for (int j = 0; j <= n; ++j) wy[j] /= stepY_;

    // Coefficients are numbered with y running fastest, n + ny_ to each x position. For n = 3, ny_
    // = 5, ix = 2 and iy = 1 there are 8 per position, and the indices run from 2 * 8 + 1 = 17 to
    // 5 * 8 + 4 = 44. The loops write (n + 1) squared entries, 36 at degree 5.
    const int columns = n + ny_;
    int k = 0;
    for (int i = 0; i <= n; ++i) {
        for (int j = 0; j <= n; ++j, ++k) {
            out.weight[k] = wx[i] * wy[j];
            out.index[k] = (ix + i) * columns + (iy + j);
        }
    }
    out.ix = ix;
    out.iy = iy;
    out.count = k;
    return true;
}

}  // namespace strell
