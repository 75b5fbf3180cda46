// Shared pieces of the grid lookups: finding variables that hold one value per
// grid point, the cell test with its triangle weights, and the global locator
// (brute-force cell scan or the AOI's cached KD tree).
#pragma once

#include <cstdint>

#include "data/zof_data.h"

namespace strell {
namespace spatial {

// The grid size rows x columns in 64 bits, or -1 when a grid index would not
// fit the 32-bit indices of the results.
int64_t gridSize(const ZofData& aoi);

// The values of a variable when it holds at least `size` values, else null.
const float* valuesOf(const ZofData& aoi, int32_t index, int64_t size);
// The first variable of type `type` named or described `text`.
const float* typedValues(const ZofData& aoi, int32_t type, const char* text, int64_t size);
// The first variable of type 5 (Correlation).
const float* correlationValues(const ZofData& aoi, int64_t size);

// The triangle of a cell that holds a query, with the weights of its corners.
struct CellHit {
    int32_t corner[3];
    float weight[3];
};

// barycentricCoordinates, inlined into the cell test.
inline bool barycentric(float px, float py, float ax, float ay, float bx, float by, float cx,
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

// The test of interpolateInCell without the interpolation: at least three
// valid corners (Correlation >= 0, NaN invalid), inside their closed bounding
// box, inside the first triangle of valid corners among (c0, c1, c2),
// (c0, c1, c3), (c0, c3, c2), (c1, c3, c2).
inline bool locateInCell(float x, float y, int32_t c0, int32_t c1, int32_t c2, int32_t c3,
                         const float* correlation, const float* X, const float* Y, CellHit& hit) {
    const int32_t corner[4] = {c0, c1, c2, c3};
    bool valid[4];
    int count = 0;
    float minX = 1e32f, minY = 1e32f, maxX = -1e32f, maxY = -1e32f;
    for (int k = 0; k < 4; ++k) {
        valid[k] = correlation[corner[k]] >= 0.0f;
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
        if (barycentric(x, y, X[a], Y[a], X[b], Y[b], X[c], Y[c], l1, l2, l3)) {
            hit = {{a, b, c}, {l1, l2, l3}};
            return true;
        }
    }
    return false;
}

// Weighted sum of a variable's values at the hit's corners, in float and in
// corner order.
inline float interpolate(const CellHit& hit, const float* values) {
    return hit.weight[0] * values[hit.corner[0]] + hit.weight[1] * values[hit.corner[1]] +
           hit.weight[2] * values[hit.corner[2]];
}

// Calls f(i0, i1, i2) for every triangle of the AOI's grid sampled every
// `step` rows and columns, in order: by cell row by row, two triangles for a
// cell with four valid corners, one for three. False when the AOI cannot be
// triangulated (layout other than 2, no "x" or "y" of type 0, no Correlation,
// step < 1).
template <typename F>
bool forEachTriangle(const ZofData& aoi, int32_t step, F&& f) {
    const int64_t size = gridSize(aoi);
    if (step < 1 || aoi.layout() != 2 || size < 0) return false;
    if (!typedValues(aoi, 0, "x", size) || !typedValues(aoi, 0, "y", size)) return false;
    const float* valid = correlationValues(aoi, size);
    if (!valid) return false;
    const int64_t s = step, C = aoi.numColumns();
    const int64_t sampledRows = static_cast<int64_t>(aoi.numRows()) / s;
    const int64_t cellsPerRow = C / s - 1;
    for (int64_t k = 0; k + 1 < sampledRows; ++k) {
        for (int64_t j = 0; j < cellsPerRow; ++j) {
            const int32_t tl = static_cast<int32_t>(k * s * C + j * s);
            const int32_t tr = tl + step;
            const int32_t bl = static_cast<int32_t>(tl + s * C);
            const int32_t br = bl + step;
            const bool vtl = valid[tl] >= 0.0f, vtr = valid[tr] >= 0.0f;
            const bool vbl = valid[bl] >= 0.0f, vbr = valid[br] >= 0.0f;
            if (vtl && vtr && vbl && vbr) {
                f(tl, tr, bl);
                f(tr, br, bl);
            } else if (vtl && vtr && vbl) {
                f(tl, tr, bl);
            } else if (vtl && vtr && vbr) {
                f(tl, tr, br);
            } else if (vbl && vbr && vtl != vtr) {
                f(br, bl, vtl ? tl : tr);
            }
        }
    }
    return true;
}

// The global lookup's search over one AOI, bound to its variables once so that
// repeated lookups (an arc length's samples) repeat no variable search.
class GlobalLocator {
public:
    explicit GlobalLocator(ZofData& aoi);
    // False when the AOI lacks Correlation, X, Y (type 1) or U, V (type 3).
    bool usable() const noexcept { return usable_; }
    // The grid index for (x, y), or -1; on success `hit` holds the cell's
    // triangle and weights.
    int32_t locate(double x, double y, bool useTree, CellHit& hit);
    // Another array (one value per grid point) the caller reads at the hit's
    // corners: fetched early, together with the arrays of the cell test.
    void alsoPrefetch(const float* values);

private:
    static constexpr int kMaxPrefetch = 8;
    void prefetchAround(int64_t g) const;
    int32_t bruteForce(double x, double y, CellHit& hit) const;
    // The tree search; sets `answered` false when the AOI has no usable tree
    // (its build failed), so that the caller searches by brute force.
    int32_t treeSearch(float x, float y, CellHit& hit, bool& answered);
    // Builds the tree and sets the AOI's tree bounds.
    void buildTree();
    void buildTreeOnly();

    ZofData& aoi_;
    bool usable_ = false;
    int64_t rows_ = 0, columns_ = 0;
    const float* correlation_ = nullptr;
    const float* x_ = nullptr;
    const float* y_ = nullptr;
    const float* prefetch_[kMaxPrefetch] = {};
    int prefetchCount_ = 0;
};

}  // namespace spatial
}  // namespace strell
