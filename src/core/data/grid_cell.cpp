// The cell test of the global lookup: is a position inside a grid cell, and
// with which weights of which corners.
#include <algorithm>
#include <limits>

#include "data/spatial.h"
#include "data/spatial_internal.h"

namespace strell {

bool barycentricCoordinates(float px, float py, float ax, float ay, float bx, float by, float cx,
                            float cy, float& l1, float& l2, float& l3) {
    const float det = (by - cy) * (ax - cx) + (cx - bx) * (ay - cy);
    if (det == 0.0f) return false;
    l1 = ((by - cy) * (px - cx) + (cx - bx) * (py - cy)) / det;
    l2 = ((cy - ay) * (px - cx) + (ax - cx) * (py - cy)) / det;
    l3 = 1.0f - l1 - l2;
    const auto inside = [](float l) {
        const double d = l;
        return d >= -1e-8 && d <= 1.00000001;
    };
    return inside(l1) && inside(l2) && inside(l3);
}

namespace spatial {

bool locateInCell(float x, float y, int32_t c0, int32_t c1, int32_t c2, int32_t c3,
                  const float* correlation, const float* X, const float* Y, CellHit& hit) {
    const int32_t corner[4] = {c0, c1, c2, c3};
    bool valid[4];
    int count = 0;
    float minX = 1e32f, minY = 1e32f, maxX = -1e32f, maxY = -1e32f;
    for (int k = 0; k < 4; ++k) {
        valid[k] = correlation[corner[k]] >= 0.0f;  // NaN is invalid
        if (!valid[k]) continue;
        ++count;
        const float px = X[corner[k]], py = Y[corner[k]];
        if (px < minX) minX = px;
        if (px > maxX) maxX = px;
        if (py < minY) minY = py;
        if (py > maxY) maxY = py;
    }
    if (count < 3) return false;
    if (x < minX || x > maxX || y < minY || y > maxY) return false;
    static constexpr int kTriangles[4][3] = {{0, 1, 2}, {0, 1, 3}, {0, 3, 2}, {1, 3, 2}};
    for (const auto& t : kTriangles) {
        if (!valid[t[0]] || !valid[t[1]] || !valid[t[2]]) continue;
        const int32_t a = corner[t[0]], b = corner[t[1]], c = corner[t[2]];
        float l1, l2, l3;
        if (barycentricCoordinates(x, y, X[a], Y[a], X[b], Y[b], X[c], Y[c], l1, l2, l3)) {
            hit = {{a, b, c}, {l1, l2, l3}};
            return true;
        }
    }
    return false;
}

}  // namespace spatial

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
