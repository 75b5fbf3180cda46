// A test matrix from its values in row order.
#pragma once

#include <initializer_list>

#include "geometry/array2.h"

namespace matrix_test {

inline strell::Matrix make(int rows, int columns, std::initializer_list<double> values) {
    strell::Matrix m(rows, columns);
    auto it = values.begin();
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < columns; ++j) m[i][j] = *it++;
    return m;
}

}  // namespace matrix_test
