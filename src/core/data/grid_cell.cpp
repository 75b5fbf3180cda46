// The cell test of the global lookup: is a position inside a grid cell, and
// with which weights of which corners.
#include <algorithm>
#include <limits>

#include "data/spatial.h"
#include "data/spatial_internal.h"

namespace strell {

bool barycentricCoordinates(float px, float py, float ax, float ay, float bx, float by, float cx,
                            float cy, float& l1, float& l2, float& l3) {
    return spatial::barycentric(px, py, ax, ay, bx, by, cx, cy, l1, l2, l3);
}


bool interpolateInCell(std::vector<float>& values, float x, float y, int32_t c0, int32_t c1,
                       int32_t c2, int32_t c3, const float* correlation, const float* X,
                       const float* Y, const ZofData& aoi) {
    spatial::CellHit hit;
    if (!spatial::locateInCell(x, y, c0, c1, c2, c3, correlation, X, Y, hit)) return false;
    const int64_t needed = static_cast<int64_t>(std::max({c0, c1, c2, c3})) + 1;
    const int32_t n = aoi.numVariables();
    values.assign(static_cast<std::size_t>(n), 0.0f);
    for (int32_t i = 0; i < n; ++i) {
        const float* v = spatial::valuesOf(aoi, i, needed);
        // A variable without values for these corners has no value here.
        values[static_cast<std::size_t>(i)] =
            v ? spatial::interpolate(hit, v) : std::numeric_limits<float>::quiet_NaN();
    }
    return true;
}

}  // namespace strell
