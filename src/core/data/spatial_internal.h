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

// The test of interpolateInCell without the interpolation.
bool locateInCell(float x, float y, int32_t c0, int32_t c1, int32_t c2, int32_t c3,
                  const float* correlation, const float* X, const float* Y, CellHit& hit);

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

// Room for two triangles per sampled cell of the step's triangulation.
inline int64_t triangleCapacity(const ZofData& aoi, int32_t step) {
    if (step < 1) return 0;
    const int64_t rows = static_cast<int64_t>(aoi.numRows()) / step - 1;
    const int64_t cells = static_cast<int64_t>(aoi.numColumns()) / step - 1;
    return rows > 0 && cells > 0 ? 2 * rows * cells : 0;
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

private:
    int32_t bruteForce(double x, double y, CellHit& hit) const;
    // The tree search; sets `answered` false when the AOI has no usable tree
    // (its build failed), so that the caller searches by brute force.
    int32_t treeSearch(float x, float y, CellHit& hit, bool& answered);
    void buildTree();

    ZofData& aoi_;
    bool usable_ = false;
    int64_t rows_ = 0, columns_ = 0;
    const float* correlation_ = nullptr;
    const float* x_ = nullptr;
    const float* y_ = nullptr;
};

}  // namespace spatial
}  // namespace strell
