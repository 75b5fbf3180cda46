// Finding the variables the grid lookups read, with enough values for the
// grid (an AOI whose variables are shorter than its grid is treated as
// lacking them rather than read past their end).
#include <limits>

#include "data/spatial_internal.h"
#include "data/variable_type.h"

namespace strell {
namespace spatial {

int64_t gridSize(const ZofData& aoi) {
    const int64_t size = static_cast<int64_t>(aoi.numRows()) * static_cast<int64_t>(aoi.numColumns());
    return size > std::numeric_limits<int32_t>::max() ? -1 : size;
}

const float* valuesOf(const ZofData& aoi, int32_t index, int64_t size) {
    const ZofDataVariable* v = aoi.variable(index);
    if (v == nullptr || size < 0) return nullptr;
    if (size == 0) return v->data();
    return v->count() >= size ? v->data() : nullptr;
}

const float* typedValues(const ZofData& aoi, int32_t type, const char* text, int64_t size) {
    const int32_t index = aoi.findVariableOfType(type, text);
    return index < 0 ? nullptr : valuesOf(aoi, index, size);
}

const float* correlationValues(const ZofData& aoi, int64_t size) {
    const int32_t n = aoi.numVariables();
    for (int32_t i = 0; i < n; ++i)
        if (aoi.variableType(i) == variable_type::Correlation) return valuesOf(aoi, i, size);
    return nullptr;
}

}  // namespace spatial
}  // namespace strell
