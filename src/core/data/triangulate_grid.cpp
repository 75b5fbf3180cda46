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

}  // namespace

std::vector<int32_t> ZofData::triangulateGrid(int32_t step) const {
    std::vector<int32_t> triangles;
    triangles.reserve(static_cast<std::size_t>(3 * spatial::triangleCapacity(*this, step)));
    appendTriangles(*this, step, 0, triangles);
    return triangles;
}

std::vector<int32_t> ZofDataSet::triangulation(int32_t step) const {
    std::vector<int32_t> triangles;
    int64_t capacity = 0;
    for (int32_t k = 0; k < numData(); ++k) capacity += spatial::triangleCapacity(*data(k), step);
    triangles.reserve(static_cast<std::size_t>(3 * capacity));
    int64_t offset = 0;
    for (int32_t k = 0; k < numData(); ++k) {
        const ZofData& aoi = *data(k);
        appendTriangles(aoi, step, offset, triangles);
        offset += static_cast<int64_t>(aoi.numRows()) * static_cast<int64_t>(aoi.numColumns());
    }
    return triangles;
}

}  // namespace strell
