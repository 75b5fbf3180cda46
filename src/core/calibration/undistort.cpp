// Inverse lens distortion: a Levenberg-Marquardt search for the point that
// distorts onto the observed one.
#include "calibration/camera.h"
#include "calibration/damped_search.h"
#include "geometry/linalg.h"

namespace strell {

NormalEquations2 undistortNormalEquations(const Point2& q, const Point2& o, const double k[3],
                                          const double t[4], const double s[4]) {
    constexpr double h = 1e-4;
    const Point2 d = distort(q, k, t, s);
    const Point2 dx = distort(Point2{q.x + h, q.y}, k, t, s);
    const Point2 dy = distort(Point2{q.x, q.y + h}, k, t, s);
    // Distorted minus observed: dampedSearch2 subtracts its step, so the opposite sign would drive
    // the search away from the solution.
    const double rx = d.x - o.x, ry = d.y - o.y;
    // Jacobian columns by forward differences.
    const double j00 = (dx.x - d.x) / h, j10 = (dx.y - d.y) / h;
    const double j01 = (dy.x - d.x) / h, j11 = (dy.y - d.y) / h;
    return normalEquations2(j00, j01, j10, j11, rx, ry);
}

bool undistort(Point2& point, const double k[3], const double t[4], const double s[4],
               double tolerance) {
    // Kept apart because point is overwritten below, while each residual is measured against the
    // observed position. It also serves as the starting estimate.
    const Point2 observed = point;
    // The search compares squared residuals, so a tolerance of 1e-6 becomes 1e-12.
    const double tolerance2 = tolerance * tolerance;
    Point2 q = observed;
    const DampedSearchResult r = dampedSearch2(q, tolerance2, [&](const Point2& c) {
        return undistortNormalEquations(c, observed, k, t, s);
    });
    // Stored before the checks, so the caller gets the last kept estimate even when false is
    // returned.
    point = q;
    if (r.singular) return false;
    // An end before the 100th pass counts as success whatever the residual; only longer searches
    // are tested against the tolerance.
    if (r.passes < 100) return true;
    return r.candidateError <= tolerance2;
}

}  // namespace strell
