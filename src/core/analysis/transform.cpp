/*
 * Applies a rigid motion to the AOIs of a data set, in place. The set-level function hands the
 * AOIs one by one to the per-AOI function, which looks up the fields, drops the lookup trees and
 * then rewrites the valid points in a single loop. An AOI without positions or validity mask is
 * left as it is, and nothing is reported to the caller.
 */
#include "analysis/transform.h"

#include <cmath>

#include "data/coordinate_fields.h"
#include "data/variable_type.h"
#include "data/zof_data.h"
#include "data/zof_data_set.h"

namespace strell {

void transform(ZofDataSet& dataSet, RigidTransform& T, bool displacementOnly, int mode) {
    if (mode != 1) return;
    for (int32_t k = 0; k < dataSet.numData(); ++k) transform3D(*dataSet.data(k), T, displacementOnly);
}

void transform3D(ZofData& aoi, RigidTransform& T, bool displacementOnly) {
    // Positions alone are transformed too: the displacement is optional.
    CoordinateFields fields;
    float* corr;
    if (!findPositionFields(aoi, kSpatialFields, fields) || !aoi.correlationData(corr)) return;
    // Without displacements, a displacementOnly call changes no point values.
    const bool useDisplacement = findDisplacementFields(aoi, kSpatialFields, fields);
    const CoordinateData data = coordinateData(aoi, fields);
    float *X = data.x, *Y = data.y, *Z = data.z, *U = data.u, *V = data.v, *W = data.w;
    // The uncertainties of the position are typed as displacements.
    constexpr int32_t sigmaType = variable_type::GlobalDisplacement;
    float *SX = nullptr, *SY = nullptr, *SZ = nullptr;
    const bool useSigma = !displacementOnly && aoi.findVariableDataOfType(sigmaType, "SIGMA_X", SX) &&
                          aoi.findVariableDataOfType(sigmaType, "SIGMA_Y", SY) &&
                          aoi.findVariableDataOfType(sigmaType, "SIGMA_Z", SZ);
    aoi.resetTrees();

    const double* Rp = T.rotation().matrix();
    const double R[9] = {Rp[0], Rp[1], Rp[2], Rp[3], Rp[4], Rp[5], Rp[6], Rp[7], Rp[8]};
    const double* tp = T.translation();
    const double t[3] = {tp[0], tp[1], tp[2]};
    // Uncertainties follow the rotation as independent errors:
    // sigma_i'^2 = sum_j R_ij^2 sigma_j^2.
    double R2[9];
    // A quarter turn about Z swaps the X and Y uncertainties. Correlations between the axes are
    // not kept, so applying the inverse transform does not in general restore the old values.
    for (int k = 0; k < 9; ++k) R2[k] = R[k] * R[k];

    const int32_t size = aoi.matrixSize();
    for (int32_t i = 0; i < size; ++i) {
        if (!(corr[i] >= 0.0f)) continue;
        // The old position is kept because the rows for Y and Z still need it after X[i] has been
        // overwritten.
        const double px = X[i], py = Y[i], pz = Z[i];
        if (useDisplacement) {
            if (displacementOnly) {
                const double dx = static_cast<float>(X[i] + U[i]);
                const double dy = static_cast<float>(Y[i] + V[i]);
                const double dz = static_cast<float>(Z[i] + W[i]);
                // Rotates the deformed position and subtracts the unchanged reference. For a
                // quarter turn about Z without translation, P = (1, 0, 0) with displacement (1, 0,
                // 0) deforms to (2, 0, 0), which turns to (0, 2, 0), so the new displacement is
                // (-1, 2, 0).
                U[i] = static_cast<float>((R[0] * dx + R[1] * dy + R[2] * dz) + t[0] - px);
                V[i] = static_cast<float>((R[3] * dx + R[4] * dy + R[5] * dz) + t[1] - py);
                W[i] = static_cast<float>((R[6] * dx + R[7] * dy + R[8] * dz) + t[2] - pz);
            } else {
                const double u = U[i], v = V[i], w = W[i];
                // No translation here: a displacement is the difference of two positions, so t
                // cancels.
                U[i] = static_cast<float>(R[0] * u + R[1] * v + R[2] * w);
                V[i] = static_cast<float>(R[3] * u + R[4] * v + R[5] * w);
                W[i] = static_cast<float>(R[6] * u + R[7] * v + R[8] * w);
            }
        }
        if (!displacementOnly) {
            X[i] = static_cast<float>((R[0] * px + R[1] * py + R[2] * pz) + t[0]);
            Y[i] = static_cast<float>((R[3] * px + R[4] * py + R[5] * pz) + t[1]);
            Z[i] = static_cast<float>((R[6] * px + R[7] * py + R[8] * pz) + t[2]);
            if (useSigma) {
                const double sx = SX[i], sy = SY[i], sz = SZ[i];
                const double sx2 = sx * sx, sy2 = sy * sy, sz2 = sz * sz;
                SX[i] = static_cast<float>(std::sqrt(R2[0] * sx2 + R2[1] * sy2 + R2[2] * sz2));
                SY[i] = static_cast<float>(std::sqrt(R2[3] * sx2 + R2[4] * sy2 + R2[5] * sz2));
                SZ[i] = static_cast<float>(std::sqrt(R2[6] * sx2 + R2[7] * sy2 + R2[8] * sz2));
            }
        }
    }
}

}  // namespace strell
