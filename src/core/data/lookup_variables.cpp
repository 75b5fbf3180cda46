// The pixel lookup: values of named variables at a pixel position of the
// reference image, interpolated in the grid cell found along the first
// column and the first row.
#include <limits>

#include "data/spatial.h"
#include "data/spatial_internal.h"
#include "data/zof_data_set.h"

namespace strell {

bool ZofData::lookupVariables(float x, float y, const std::vector<std::string>& names,
                              std::vector<float>& values) const {
    const int64_t size = spatial::gridSize(*this);
    if (layout() != 2 || size < 0) return false;
    const float* px = spatial::typedValues(*this, 0, "x", size);
    const float* py = spatial::typedValues(*this, 0, "y", size);
    const float* correlation = spatial::correlationValues(*this, size);
    if (!px || !py || !correlation) return false;
    const int64_t rows = numRows(), C = numColumns();

    // Pixel positions grow along rows and columns: the row from the first
    // column, the column from the first row.
    int64_t r = 0;
    while (r + 1 < rows && !(py[r * C] <= y && y <= py[(r + 1) * C])) ++r;
    if (r + 1 >= rows) return false;
    int64_t c = 0;
    while (c + 1 < C && !(px[c] <= x && x <= px[c + 1])) ++c;
    if (c + 1 >= C) return false;

    const int64_t c0 = r * C + c;
    const int64_t corner[4] = {c0, c0 + 1, c0 + C, c0 + C + 1};
    const float u = (x - px[corner[0]]) / (px[corner[1]] - px[corner[0]]);
    const float v = (y - py[corner[0]]) / (py[corner[2]] - py[corner[0]]);
    bool valid[4];
    int count = 0;
    for (int k = 0; k < 4; ++k) count += valid[k] = correlation[corner[k]] >= 0.0f;
    float w[4];
    if (count == 4) {
        w[0] = (1 - u) * (1 - v);
        w[1] = u * (1 - v);
        w[2] = (1 - u) * v;
        w[3] = u * v;
    } else if (count == 3 && !valid[3]) {
        if (!(u + v <= 1)) return false;
        w[0] = 1 - u - v, w[1] = u, w[2] = v, w[3] = 0;
    } else if (count == 3 && !valid[2]) {
        if (!(u >= v)) return false;
        w[0] = 1 - u, w[1] = u - v, w[2] = 0, w[3] = v;
    } else if (count == 3 && !valid[1]) {
        if (!(u <= v)) return false;
        w[0] = 1 - v, w[1] = 0, w[2] = v - u, w[3] = u;
    } else if (count == 3 && !valid[0]) {
        if (!(u + v >= 1)) return false;
        w[0] = 0, w[1] = 1 - v, w[2] = 1 - u, w[3] = u + v - 1;
    } else {
        return false;
    }

    values.clear();
    const int32_t n = numVariables();
    for (const std::string& name : names) {
        // The first variable named or described so (findVariableData's rule).
        int32_t index = 0;
        while (index < n && variable(index)->name != name && variable(index)->description != name)
            ++index;
        if (index == n) return false;
        const float* data = spatial::valuesOf(*this, index, size);
        float sum = 0;
        if (data == nullptr) {
            sum = std::numeric_limits<float>::quiet_NaN();  // too few values for the grid
        } else {
            for (int k = 0; k < 4; ++k)
                if (valid[k]) sum += w[k] * data[corner[k]];
        }
        values.push_back(sum);
    }
    return true;
}

int32_t ZofDataSet::lookupVariables(float x, float y, const std::vector<std::string>& names,
                                    std::vector<float>& values, int32_t first) const {
    const int32_t count = numData();
    for (int32_t k = first < 0 ? 0 : first; k < count; ++k)
        if (data(k)->lookupVariables(x, y, names, values)) return k;
    return -1;
}

}  // namespace strell
