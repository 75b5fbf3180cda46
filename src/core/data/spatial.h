// Geometry over an AOI's point grid: values at a global position (cell
// search and interpolation), the cell and triangle tests behind it, the AOI's
// deformed surface area and the length of a path along that surface.
//
// The member functions ZofData::extractGlobalPoint, ZofData::lookupVariables,
// ZofData::triangulateGrid and ZofDataSet::triangulation are declared with
// their classes; their implementations sit next to these.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "data/zof_data.h"

namespace strell {

// Result of a global lookup: the grid index found (-1 when the position lies
// on no valid cell of the AOI) and one interpolated value per variable of the
// AOI, in variable order (empty with index -1).
struct GlobalPoint {
    int32_t index = -1;
    std::vector<float> values;
};

// Barycentric weights of p in the triangle (a, b, c), all in float. False
// (outputs untouched) for a degenerate triangle; otherwise the weights are
// written and the result tells whether each lies in [-1e-8, 1.00000001].
bool barycentricCoordinates(float px, float py, float ax, float ay, float bx, float by, float cx,
                            float cy, float& l1, float& l2, float& l3);

// Whether (x, y) lies in the cell with corners c0 = (r, c), c1 = (r, c + 1),
// c2 = (r + 1, c), c3 = (r + 1, c + 1): at least three valid corners
// (Correlation >= 0), inside their closed bounding box, and inside the first
// of the triangles (c0, c1, c2), (c0, c1, c3), (c0, c3, c2), (c1, c3, c2)
// whose corners are all valid. On success values gets one interpolated value
// per variable of aoi; on failure it is not touched.
bool interpolateInCell(std::vector<float>& values, float x, float y, int32_t c0, int32_t c1,
                       int32_t c2, int32_t c3, const float* correlation, const float* X,
                       const float* Y, const ZofData& aoi);

// Area of the AOI's deformed surface (X + U, Y + V, Z + W) over its step-1
// triangulation; with a non-empty index set only triangles whose three
// corners are all in the set count. None without X, Y, Z (type 1), U, V, W
// (type 3) or a Correlation variable; 0.0 when the grid gives no triangle.
std::optional<double> aoiArea(const ZofData& aoi, const std::set<int32_t>& indices);

// Length along the deformed surface of the straight path from a to b (global
// reference positions), sampled at steps + 1 evenly spaced positions; samples
// that hit no cell are skipped (a gap is crossed in a straight line). None
// without the variables X, Y, Z, U, V, W, for steps < 1, or when no sample
// hits. More than 99 steps use the AOI's lookup tree.
std::optional<double> arclength(ZofData& aoi, double ax, double ay, double bx, double by,
                                int32_t steps);

}  // namespace strell
