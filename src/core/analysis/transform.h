// Rigid-body transformation of the AOIs of a data set, in place.
#pragma once

#include "geometry/rigid_transform.h"

namespace strell {

class ZofData;
class ZofDataSet;

// Every AOI, whatever its layout, through transform3D. Mode 1 is the only
// mode; other values change nothing.
void transform(ZofDataSet& dataSet, RigidTransform& T, bool displacementOnly, int mode);

// Rewrites the valid points of an AOI that has "X", "Y", "Z" (type 1) and a
// Correlation variable: positions become T(P) and displacements are rotated;
// with displacementOnly the positions stay and the displacements are changed
// so that the deformed position is carried through T. "U", "V", "W" (type 3)
// are used when all three exist, "SIGMA_X", "SIGMA_Y", "SIGMA_Z" (type 3)
// likewise (not with displacementOnly). Drops the AOI's lookup tree.
void transform3D(ZofData& aoi, RigidTransform& T, bool displacementOnly);

}  // namespace strell
