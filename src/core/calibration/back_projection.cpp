// Back-projection of a pixel to its ray, for both camera models.
#include <cmath>

#include "calibration/camera.h"

namespace strell {

// Turns a pixel into a ray in camera coordinates: the intrinsics are inverted first, y before x
// because the skew term of x needs y, and then model 0 changes only the direction, while other
// models also shift the origin within the plane z = 0.
Ray Camera::backProject(const Point2& pixel) const {
    const double y = (pixel.y - cy) / fy;
    const double x = (pixel.x - cx - y * skew) / fx;
    Ray ray;
    if (model == 0) {
        ray.direction = Vector3{x, y, 1.0};
        if (radialCount != 0 || tangentialCount != 0 || prismCount != 0) {
            Point2 q{x, y};
            // The ideal direction set above stays in place when undistort() fails, so a ray is
            // returned either way.
            if (undistort(q, radial, tangential, prism, 1e-9)) ray.direction = Vector3{q.x, q.y, 1.0};
        }
        return ray;
    }
    const Point2 n{x, y};
    const Point2 d = distort(n, qpt.direction, qpt.direction + 3, qpt.direction + 7);
    ray.direction = Vector3{d.x, d.y, 1.0};
    Point2 o;
    switch (qpt.systemType) {
        case 0: case 3: {
            const Point2 m = distortPolynomial5(n, qpt.offset);
            o = Point2{m.x - x, m.y - y};
            break;
        }
        case 1: case 4: {
            const Point2 m = distort(n, qpt.offset, qpt.offset + 3, qpt.offset + 7);
            o = Point2{m.x - x, m.y - y};
            break;
        }
        case 2: case 5:
            o = offsetPolynomial4(n, qpt.offset);
            break;
        default:
            break;
    }
    ray.origin = Vector3{o.x, o.y, 0.0};
    return ray;
}

}  // namespace strell
