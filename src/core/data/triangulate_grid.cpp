// Triangle meshes over the valid points of AOI grids, optionally sub-sampled.
#include <limits>
#include <stdexcept>

#include "data/spatial.h"
#include "data/spatial_internal.h"
#include "data/zof_data_set.h"

namespace strell {

namespace {

// Appends the AOI's triangles with every index raised by offset. Indices are
// formed in 64 bits and refused before narrowing when they leave the int32
// range of the result.
void appendTriangles(const ZofData& aoi, int32_t step, int64_t offset, std::vector<int32_t>& out) {
    const int64_t size = spatial::gridSize(aoi);
    if (size < 0 || offset + size - 1 > std::numeric_limits<int32_t>::max()) {
        // Only a problem if the AOI gives a triangle at all.
        bool any = false;
        spatial::forEachTriangle(aoi, step, [&](int32_t, int32_t, int32_t) { any = true; });
        if (any) throw std::overflow_error("triangle indices exceed the 32-bit range");
        return;
    }
    const int32_t o = static_cast<int32_t>(offset);
    spatial::forEachTriangle(aoi, step, [&](int32_t a, int32_t b, int32_t c) {
        out.push_back(a + o);
        out.push_back(b + o);
        out.push_back(c + o);
    });
}

// Triangles the AOI gives with the step (0 when it cannot be triangulated).
// The lists are sized by this count, not by the grid: a grid's shape costs
// no memory of its own (a small image can declare billions of points), and
// most of a large grid may be invalid.
int64_t countTriangles(const ZofData& aoi, int32_t step) {
    int64_t count = 0;
    spatial::forEachTriangle(aoi, step, [&count](int32_t, int32_t, int32_t) { ++count; });
    return count;
}

}  // namespace

std::vector<int32_t> ZofData::triangulateGrid(int32_t step) const {
    std::vector<int32_t> triangles;
    triangles.reserve(static_cast<std::size_t>(3 * countTriangles(*this, step)));
    appendTriangles(*this, step, 0, triangles);
    return triangles;
}

std::vector<int32_t> ZofDataSet::triangulation(int32_t step) const {
    std::vector<int32_t> triangles;
    int64_t count = 0;
    for (int32_t k = 0; k < numData(); ++k) count += countTriangles(*data(k), step);
    triangles.reserve(static_cast<std::size_t>(3 * count));
    int64_t offset = 0;
    for (int32_t k = 0; k < numData(); ++k) {
        const ZofData& aoi = *data(k);
        appendTriangles(aoi, step, offset, triangles);
        offset += static_cast<int64_t>(aoi.numRows()) * static_cast<int64_t>(aoi.numColumns());
    }
    return triangles;
}

}  // namespace strell
