// Area of an AOI's deformed surface over its triangle mesh.
#include <cmath>

#include "data/spatial.h"
#include "data/spatial_internal.h"

namespace strell {

std::optional<double> aoiArea(const ZofData& aoi, const std::set<int32_t>& indices) {
    const int64_t size = spatial::gridSize(aoi);
    if (size < 0) return std::nullopt;
    const float* X = spatial::typedValues(aoi, 1, "X", size);
    const float* Y = spatial::typedValues(aoi, 1, "Y", size);
    const float* Z = spatial::typedValues(aoi, 1, "Z", size);
    const float* U = spatial::typedValues(aoi, 3, "U", size);
    const float* V = spatial::typedValues(aoi, 3, "V", size);
    const float* W = spatial::typedValues(aoi, 3, "W", size);
    // The correlation values must exist for the AOI to be measured, but they are not read here.
    if (!X || !Y || !Z || !U || !V || !W || !spatial::correlationValues(aoi, size))
        return std::nullopt;
    double area = 0.0;
    const auto deformed = [&](int32_t i, double p[3]) {
        // The sum is formed in float and widened afterwards; widening the operands first would
        // change the low digits of the area.
        p[0] = static_cast<double>(X[i] + U[i]);
        p[1] = static_cast<double>(Y[i] + V[i]);
        p[2] = static_cast<double>(Z[i] + W[i]);
    };
    spatial::forEachTriangle(aoi, 1, [&](int32_t i0, int32_t i1, int32_t i2) {
        // A triangle counts only when all three of its corners are selected, so one that straddles
        // the edge of the selection is left out. An empty set selects the whole mesh.
        if (!indices.empty() && (!indices.count(i0) || !indices.count(i1) || !indices.count(i2)))
            return;
        double p0[3], p1[3], p2[3];
        deformed(i0, p0);
        deformed(i1, p1);
        deformed(i2, p2);
        // Two edges leave p0, and half the length of their cross product is the triangle's area:
        // perpendicular edges of 3 and 4 give a cross product of length 12 and an area of 6.
        const double a[3] = {p0[0] - p1[0], p0[1] - p1[1], p0[2] - p1[2]};
        const double b[3] = {p0[0] - p2[0], p0[1] - p2[1], p0[2] - p2[2]};
        const double cx = a[1] * b[2] - a[2] * b[1];
        const double cy = a[2] * b[0] - a[0] * b[2];
        const double cz = a[0] * b[1] - a[1] * b[0];
        area += 0.5 * std::sqrt(cx * cx + cy * cy + cz * cz);
    });
    // When no triangle qualifies the result is 0.0, which differs from the empty result for
    // missing data.
    return area;
}

}  // namespace strell
