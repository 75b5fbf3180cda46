// Projection of a point in camera coordinates to a pixel. The pinhole model
// has a closed form; the QPT model searches for the pixel whose ray passes
// through the point, with a continuation over scaled starting guesses when the
// direct search fails.
#include <cmath>

#include "calibration/camera.h"
#include "calibration/damped_search.h"
#include "geometry/linalg.h"
#include "logging/log.h"

namespace strell {

// Builds two unit axes perpendicular to the ray and measures P minus the origin along them, so the
// distance along the ray drops out. For d = (0, 0, 1) the axes are (-1, 0, 0) and (0, 1, 0), and P
// - O = (2, 3, 7) gives (-2, 3).
Point2 rayOffset(const Vector3& O, const Vector3& d, const Vector3& P) {
    // Cannot be zero for a ray from backProject, whose direction has Z = 1.
    const double n1 = std::sqrt(d.x * d.x + d.z * d.z);
    const double e1x = -d.z / n1, e1z = d.x / n1;  // e1 = (-dz, 0, dx) / |.|
    // e2 = e1 × d, normalized.
    double e2x = 0.0 * d.z - e1z * d.y;
    double e2y = e1z * d.x - e1x * d.z;
    double e2z = e1x * d.y - 0.0 * d.x;
    const double n2 = std::sqrt(e2x * e2x + e2y * e2y + e2z * e2z);
    e2x /= n2;
    e2y /= n2;
    e2z /= n2;
    const double px = P.x - O.x, py = P.y - O.y, pz = P.z - O.z;
    return Point2{e1x * px + e1z * pz, e2x * px + e2y * py + e2z * pz};
}

NormalEquations2 projectUWNormalEquations(const Point2& p, const Vector3& P, const Camera& camera) {
    // Step in pixels for the forward differences. The unshifted ray supplies both the residual and
    // the base of the differences, so one system costs three back-projections.
    constexpr double h = 1e-5;
    const Ray r0 = camera.backProject(p);
    const Ray r1 = camera.backProject(Point2{p.x + h, p.y});
    const Ray r2 = camera.backProject(Point2{p.x, p.y + h});
    const Point2 e0 = rayOffset(r0.origin, r0.direction, P);
    const Point2 e1 = rayOffset(r1.origin, r1.direction, P);
    const Point2 e2 = rayOffset(r2.origin, r2.direction, P);
    const double j00 = (e1.x - e0.x) / h, j10 = (e1.y - e0.y) / h;
    const double j01 = (e2.x - e0.x) / h, j11 = (e2.y - e0.y) / h;
    return normalEquations2(j00, j01, j10, j11, e0.x, e0.y);
}

// p is both the starting guess and the output, and it moves even when the result is false, so
// callers pass a scratch copy.
bool projectUW(Point2& p, const Vector3& P, const Camera& camera) {
    const DampedSearchResult r = dampedSearch2(
        p, 1e-24, [&](const Point2& q) { return projectUWNormalEquations(q, P, camera); });
    if (r.singular) {
        STRELL_LOG_WARNING << "Could not invert matrix in project()";
        return false;
    }
    // The error is squared, so this accepts an offset of up to 1e-4 in the units of P. That is far
    // looser than the stop value of 1e-24, so a search that stalled earlier can still count.
    return r.candidateError <= 1e-8;
}

namespace {

// Starting guess of the QPT search at ratio rho: the pinhole pixel of the
// point scaled towards the principal point.
Point2 guess(const Camera& c, const Vector3& P, double rho) {
    // Skew and distortion are left out, as this is only a start. With fx = 1000, cx = 500 and P.x
    // / P.z = 0.2, rho = 1 gives x = 700 and rho = 0.95 gives 690. P.z must not be 0.
    return Point2{rho * c.fx * P.x / P.z + c.cx, rho * c.fy * P.y / P.z + c.cy};
}

bool projectQPT(const Camera& camera, const Vector3& P, Point2& result) {
    Point2 s = guess(camera, P, 1.0);
    if (projectUW(s, P, camera)) {
        result = s;
        return true;
    }
    STRELL_LOG_WARNING << "First projection attempt failed for point: " << P.x << " " << P.y << " "
                       << P.z;
    // Only the start moves towards the principal point, by 0.1 per try (0.95, 0.85, ...); P itself
    // stays the same.
    double rho = 0.95;
    bool found = false;
    do {
        s = guess(camera, P, rho);
        if (projectUW(s, P, camera)) {
            found = true;
            break;
        }
        rho -= 0.1;
    } while (rho > 0.05);
    if (found) {
        Point2 g = guess(camera, P, rho);
        // What the search added to its guess. Carried over to the full guess it gives a new start:
        // a guess of 650 that ended at 662 turns a full guess of 700 into 712.
        Point2 delta{s.x - g.x, s.y - g.y};
        STRELL_LOG_INFO << "Success at ratio " << rho << " motion "
                        << std::sqrt(delta.x * delta.x + delta.y * delta.y);
        do {
            const Point2 g1 = guess(camera, P, 1.0);
            Point2 t{g1.x + delta.x, g1.y + delta.y};
            if (projectUW(t, P, camera)) {
                STRELL_LOG_WARNING << "Found final value";
                result = t;
                return true;
            }
            g = guess(camera, P, rho);
            t = g;
            if (!projectUW(t, P, camera)) {
                STRELL_LOG_WARNING << "!!!!!!!!!!!!!!!!!!!!!!! Stuck at ratio " << rho;
                return false;
            }
            delta = Point2{t.x - g.x, t.y - g.y};
            rho += 0.1;
        } while (rho < 1.0);
    }
    STRELL_LOG_WARNING << "!!!!!!!!!!!!!!!!!!!!!!!!!!! no solution to projection problem.";
    return false;
}

}  // namespace

// Camera::project has already set pixel to (0, 0) and ruled out Z = 0 and an uncalibrated camera.
// Writing pixel only on success keeps that (0, 0) for a failure.
bool Camera::projectRayModel(const Vector3& P, Point2& pixel) const {
    Point2 found;
    if (!projectQPT(*this, P, found)) return false;
    pixel = found;
    return true;
}

}  // namespace strell
