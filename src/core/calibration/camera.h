// The single-camera model: the parameter record of a camera, its lens
// distortion, the back-projection of a pixel to a ray and the projection of a
// point in camera coordinates to a pixel.
//
// Model 0 is a pinhole camera with radial, tangential and thin-prism
// distortion; every other model value is the QPT ray model, in which each pixel
// has its own ray (a distorted direction and an offset origin in the plane
// Z = 0) and projection is a search for the pixel whose ray meets the point.
//
// Everything here works on fixed-size values and allocates nothing.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "geometry/types.h"

namespace strell {

// A 2-D point: normalized coordinates (x, y) or a pixel (u, v), v down the image.
struct Point2 {
    double x = 0.0;
    double y = 0.0;
};

// A ray in camera coordinates; the direction is not normalized and its Z
// component is always 1.
struct Ray {
    Vector3 origin;
    Vector3 direction;
};

// Selects the coefficient counts and the ray-offset model of a QPT camera.
enum QPTSystemType : std::uint32_t {
    QPTPolynomial5 = 0,
    QPTDistortion = 1,
    QPTPolynomial4 = 2,
    QPTPolynomial5Short = 3,
    QPTDistortionShort = 4,
    QPTPolynomial4Short = 5,
};

// Parameters of the QPT ray model.
struct QPTParameters {
    static constexpr int maxDirectionParameters = 11;
    static constexpr int maxOffsetParameters = 36;

    bool directionDisabled = false;
    bool offsetDisabled = false;
    std::uint32_t systemType = 0;
    // Same layout as the pinhole distortion: k1..k3, t1..t4, s1..s4.
    double direction[maxDirectionParameters] = {};
    // Layout depends on systemType.
    double offset[maxOffsetParameters] = {};

    // Number of stored ray-direction coefficients (0 when disabled).
    int numDirectionParameters() const;
    // Number of stored ray-offset coefficients (0 when disabled).
    int numOffsetParameters() const;
    // Copies the coefficients into the first slots when their number equals
    // the count; otherwise returns false and changes nothing.
    bool setDirectionParameters(const std::vector<double>& values);
    bool setOffsetParameters(const std::vector<double>& values);
};

// The parameter record of one camera, a plain copyable value.
class Camera {
public:
    explicit Camera(std::uint32_t model = 0);

    // Back to an uncalibrated pinhole camera without distortion. The QPT
    // coefficient arrays keep their contents.
    void reset();

    // True when any of cx, cy, fx, fy is NaN.
    bool isUncalibrated() const;

    const Camera& data() const { return *this; }

    // The ray of a pixel, in camera coordinates.
    Ray backProject(const Point2& pixel) const;

    // The pixel of point P (camera coordinates). False when there is none: P
    // lies in the plane Z = 0, the QPT search finds no pixel, or the camera is
    // uncalibrated; the pixel is then (0, 0).
    bool project(const Vector3& P, Point2& pixel) const;
    // The QPT part of project: P with Z != 0, a calibrated camera.
    bool projectRayModel(const Vector3& P, Point2& pixel) const;

    std::uint32_t model;
    double cx, cy, fx, fy;
    double skew;
    std::int32_t radialCount, tangentialCount, prismCount;
    double radial[3];
    double tangential[4];
    double prism[4];
    QPTParameters qpt;
};

// Lens distortion of a normalized point; all eleven coefficients take part.
Point2 distort(const Point2& p, const double radial[3], const double tangential[4],
               const double prism[4]);

// Fifth-order polynomial map over the 18 monomials of degrees 2 to 5: the x
// coefficients in c[0..17], the y coefficients in c[18..35].
Point2 distortPolynomial5(const Point2& p, const double c[36]);

// Fourth-order offset polynomial over the 12 monomials of degrees 2 to 4: x
// offset from c[0..11], y offset from c[12..23].
Point2 offsetPolynomial4(const Point2& p, const double c[24]);

// Linear system of undistort at estimate q for the observed point o:
// A = JᵀJ (row-major 2 × 2), g = Jᵀr, and the squared residual e.
struct NormalEquations2 {
    double A[4];
    double g[2];
    double e;
};
NormalEquations2 undistortNormalEquations(const Point2& q, const Point2& o, const double radial[3],
                                          const double tangential[4], const double prism[4]);

// Inverse distortion: on entry the observed (distorted) point, on exit the
// estimate of the undistorted one. False when the search did not converge.
bool undistort(Point2& point, const double radial[3], const double tangential[4],
               const double prism[4], double tolerance);

// 2-D offset of P from the line of a ray; (0, 0) exactly when P lies on it.
Point2 rayOffset(const Vector3& origin, const Vector3& direction, const Vector3& P);

// Linear system of projectUW at pixel p for point P.
NormalEquations2 projectUWNormalEquations(const Point2& p, const Vector3& P, const Camera& camera);

// Refines the pixel whose QPT ray passes through P; true when the remaining
// offset is small enough.
bool projectUW(Point2& pixel, const Vector3& P, const Camera& camera);

// The pinhole case is inline: the triangulation's refinement projects eight
// points per step.
inline bool Camera::project(const Vector3& P, Point2& pixel) const {
    pixel = Point2{0.0, 0.0};
    if (P.z == 0.0 || isUncalibrated()) return false;
    if (model != 0) return projectRayModel(P, pixel);
    Point2 n{P.x / P.z, P.y / P.z};
    if (radialCount != 0 || tangentialCount != 0 || prismCount != 0)
        n = distort(n, radial, tangential, prism);
    pixel = Point2{fx * n.x + cx + skew * n.y, fy * n.y + cy};
    return true;
}

inline bool Camera::isUncalibrated() const {
    return std::isnan(cx) || std::isnan(cy) || std::isnan(fx) || std::isnan(fy);
}

}  // namespace strell
