// Length of a straight path between two global positions, measured along the
// AOI's deformed surface by sampling it with the global lookup.
#include <cmath>

#include "data/spatial.h"
#include "data/spatial_internal.h"

namespace strell {

std::optional<double> arclength(ZofData& aoi, double ax, double ay, double bx, double by,
                                int32_t steps) {
    const char* names[6] = {"X", "Y", "Z", "U", "V", "W"};
    const float* values[6];
    const int64_t size = spatial::gridSize(aoi);
    for (int k = 0; k < 6; ++k) {
        const int32_t index = aoi.findVariable(names[k]);
        if (index < 0) return std::nullopt;
        values[k] = spatial::valuesOf(aoi, index, size);
        if (values[k] == nullptr) return std::nullopt;
    }
    if (steps < 1) return std::nullopt;
    const bool useTree = steps > 99;

    // One locator for all samples: the variables are found once and nothing
    // is allocated per sample (only the interpolated coordinates are formed).
    spatial::GlobalLocator locator(aoi);
    for (const float* v : values) locator.alsoPrefetch(v);
    spatial::CellHit hit;
    bool anyHit = false;
    float previous[3] = {0, 0, 0};
    double length = 0.0;
    // 64-bit counter: with steps at the int32 maximum, i <= steps never fails
    // for a 32-bit i.
    for (int64_t i = 0; i <= steps; ++i) {
        const double t = static_cast<double>(i) / static_cast<double>(steps);
        const double x = ax + t * (bx - ax), y = ay + t * (by - ay);
        if (locator.locate(x, y, useTree, hit) < 0) continue;
        float p[3];
        for (int k = 0; k < 3; ++k)
            p[k] = spatial::interpolate(hit, values[k]) + spatial::interpolate(hit, values[k + 3]);
        if (anyHit) {
            double sum = 0.0;
            for (int k = 0; k < 3; ++k) {
                const double d = static_cast<double>(p[k] - previous[k]);
                sum += d * d;
            }
            length += std::sqrt(sum);
        }
        for (int k = 0; k < 3; ++k) previous[k] = p[k];
        anyHit = true;
    }
    if (!anyHit) return std::nullopt;
    return length;
}

}  // namespace strell
