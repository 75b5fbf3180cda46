// Least-squares fits over point lists and data sets: the plane through the
// valid 3-D points, expressed as the rigid transform that lays it onto z = 0,
// and the rigid motion between the two states of a data set.
//
// Positions are the variables "X", "Y", "Z" (type 1), displacements "U", "V",
// "W" (type 3); a point is valid when its Correlation value is >= 0. Output
// transforms and residuals are written only on success.
#pragma once

#include <optional>
#include <vector>

#include "geometry/array2.h"
#include "geometry/rigid_transform.h"
#include "geometry/types.h"

namespace strell {

class ZofDataSet;

struct FittedPlane {
    Vector3 normal;    // unit length, normal.z >= 0
    Vector3 centroid;
};

// Plane through the valid points of all AOIs: by default through the
// deformed positions (X + U, ...), through X, Y, Z when ignoreDisplacement is
// set or the displacements are missing.
bool planeFit(RigidTransform& out, ZofDataSet& dataSet, bool ignoreDisplacement);

// Least-squares plane; none for fewer than 3 points or a degenerate spread.
std::optional<FittedPlane> fitPlane(const std::vector<Vector3>& points);

// The right-handed transform taking the fitted plane's centroid to the origin
// and its normal to +z (rows a, b, n of the rotation with a in the x-z plane).
std::optional<RigidTransform> planeTransform(const std::vector<Vector3>& points);

// The rigid transform that maps the deformed positions (X + U, ...) of the
// valid points of all AOIs onto their reference positions; *residual is the
// root-mean-square residual per coordinate.
bool fromDisplacement(RigidTransform& out, double* residual, ZofDataSet& dataSet);

// T with T(def[i]) ~ ref[i] over the first numPoints pairs (all reference
// points when numPoints < 1): SVD start, then Levenberg-Marquardt on the six
// parameters (rotation vector, translation).
bool fitRigidTransform(RigidTransform& out, double* residual, const std::vector<Vector3>& ref,
                       const std::vector<Vector3>& def, int numPoints);

// Gauss-Newton normal equations of target ~ T(p)(source) with a forward
// difference Jacobian, accumulated point by point: JtJ (6 x 6) and Jtr (6).
// Returns the sum of squared residuals.
double rigidFitNormalEquations(Matrix& JtJ, std::vector<double>& Jtr, const std::vector<double>& p,
                               const std::vector<Vector3>& target,
                               const std::vector<Vector3>& source);

// out[3i .. 3i + 2] = T(p)(points[i]); out is sized by the caller.
void transformByParameters(std::vector<double>& out, const std::vector<double>& p,
                           const std::vector<Vector3>& points);

}  // namespace strell
