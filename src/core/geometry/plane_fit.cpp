/*
 * Fits a plane to points by finding the direction of least scatter about their centroid, then
 * builds the rigid transform that carries this plane to z = 0. planeFit gathers the usable points
 * of a data set and hands them to planeTransform, which calls fitPlane and turns its normal and
 * centroid into axes and an origin. A failed fit travels up as an empty optional, and planeFit
 * then returns false with out untouched.
 */
#include <cmath>

#include "data/coordinate_fields.h"
#include "data/zof_data.h"
#include "data/zof_data_set.h"
#include "geometry/fit.h"
#include "geometry/linalg.h"

namespace strell {

std::optional<FittedPlane> fitPlane(const std::vector<Vector3>& points) {
    if (points.size() < 3) return std::nullopt;
    double cx = 0.0, cy = 0.0, cz = 0.0;
    for (const Vector3& p : points) {
        cx += p.x;
        cy += p.y;
        cz += p.z;
    }
    const double count = static_cast<double>(points.size());
    cx /= count;
    cy /= count;
    cz /= count;

    Matrix3x3 S;
    for (const Vector3& p : points) {
        const double dx = p.x - cx, dy = p.y - cy, dz = p.z - cz;
        S.m[0] += dx * dx;
        S.m[1] += dx * dy;
        S.m[2] += dx * dz;
        S.m[4] += dy * dy;
        S.m[5] += dy * dz;
        S.m[8] += dz * dz;
    }
    // The loop fills only the upper triangle, while svd3x3 gets the full matrix. The sums are not
    // divided by the point count, which scales the singular values but not the vectors.
    S.m[3] = S.m[1];
    S.m[6] = S.m[2];
    S.m[7] = S.m[5];

    Matrix3x3 U, V;
    Vector3 w;
    if (!svd3x3(U, w, V, S)) return std::nullopt;
    // Singular values come in descending order, so column 2 of V is the direction in which the
    // points spread least.
    Vector3 n(V(0, 2), V(1, 2), V(2, 2));
    const double len = std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
    if (len == 0.0) return std::nullopt;
    n = Vector3(n.x / len, n.y / len, n.z / len);
    // A singular vector has an arbitrary sign; this keeps the normal from pointing towards
    // negative z.
    if (n.z < 0.0) n = Vector3(-n.x, -n.y, -n.z);
    FittedPlane plane;
    plane.normal = n;
    plane.centroid = Vector3(cx, cy, cz);
    return plane;
}

std::optional<RigidTransform> planeTransform(const std::vector<Vector3>& points) {
    const std::optional<FittedPlane> plane = fitPlane(points);
    if (!plane) return std::nullopt;
    const Vector3 n = plane->normal;
    const Vector3 c = plane->centroid;

    // First axis: the direction in the x-z plane perpendicular to n. For a
    // normal along y that direction is undefined; x is then perpendicular to n.
    Vector3 a(1.0, 0.0, 0.0);
    const double d = std::sqrt(n.x * n.x + n.z * n.z);
    if (d != 0.0) a = Vector3(n.z / d, 0.0, -n.x / d);
    // b = n x a makes a, b, n right-handed. For n = (0, 0, 1), a is (1, 0, 0) and b is (0, 1, 0),
    // so R is the identity.
    Vector3 b(n.y * a.z - n.z * a.y, n.z * a.x - n.x * a.z, n.x * a.y - n.y * a.x);
    const double bl = std::sqrt(b.x * b.x + b.y * b.y + b.z * b.z);
    b = Vector3(b.x / bl, b.y / bl, b.z / bl);

    const double R[9] = {a.x, a.y, a.z, b.x, b.y, b.z, n.x, n.y, n.z};
    double t[3];
    // t = -R c sends the centroid to the origin.
    for (int i = 0; i < 3; ++i) t[i] = -(R[3 * i] * c.x + R[3 * i + 1] * c.y + R[3 * i + 2] * c.z);
    for (double v : R)
        if (!std::isfinite(v)) return std::nullopt;
    for (double v : t)
        if (!std::isfinite(v)) return std::nullopt;
    return RigidTransform(Rotation(R), t);
}

bool planeFit(RigidTransform& out, ZofDataSet& dataSet, bool ignoreDisplacement) {
    std::vector<Vector3> points;
    for (int32_t k = 0; k < dataSet.numData(); ++k) {
        const ZofData* aoi = dataSet.data(k);
        // Without a displacement the plane goes through the undeformed points.
        CoordinateFields fields;
        float* corr;
        if (!findPositionFields(*aoi, kSpatialFields, fields) || !aoi->correlationData(corr)) continue;
        const bool useDisplacement =
            !ignoreDisplacement && findDisplacementFields(*aoi, kSpatialFields, fields);
        const CoordinateData data = coordinateData(*aoi, fields);
        const float *X = data.x, *Y = data.y, *Z = data.z, *U = data.u, *V = data.v, *W = data.w;
        const int32_t size = aoi->matrixSize();
        for (int32_t i = 0; i < size; ++i) {
            // Written as a negated >= so that NaN is skipped along with negative values.
            if (!(corr[i] >= 0.0f)) continue;
            if (useDisplacement) {
                const float x = X[i] + U[i], y = Y[i] + V[i], z = Z[i] + W[i];
                points.emplace_back(x, y, z);
            } else {
                points.emplace_back(X[i], Y[i], Z[i]);
            }
        }
    }
    std::optional<RigidTransform> T = planeTransform(points);
    if (!T) return false;
    out = *T;
    return true;
}

}  // namespace strell
