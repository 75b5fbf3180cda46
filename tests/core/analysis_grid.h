// Test grids for the field analyses: an AOI of rows x columns points built
// from named variables through the AOI record decoder (the only way to give
// an AOI its grid shape).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "data/zof_data.h"

namespace analysis_test {

// One grid variable as aoiRecord writes it. The values are in row-major point order, and their
// number is not checked against rows x columns.
struct Variable {
    int32_t type;
    std::string name;
    std::string description;
    std::vector<float> values;
};

// Appends v with the high byte first: 0xA0000101 becomes A0 00 01 01.
inline void putU32(std::vector<uint8_t>& out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

// Writes a byte count followed by two bytes per character, the high one zero, so "X" becomes 00 00
// 00 02 00 58. An empty string is just the all-ones count. Input has to be ASCII, as each char is
// widened on its own.
inline void putString(std::vector<uint8_t>& out, const std::string& ascii) {
    if (ascii.empty()) {
        putU32(out, 0xFFFFFFFFu);
        return;
    }
    putU32(out, static_cast<uint32_t>(2 * ascii.size()));
    for (char ch : ascii) {
        out.push_back(0);
        out.push_back(static_cast<uint8_t>(ch));
    }
}

// One AOI record holding the variables in this order.
inline std::vector<uint8_t> aoiRecord(uint32_t rows, uint32_t columns,
                                      const std::vector<Variable>& variables,
                                      uint32_t layout = 2) {
    std::vector<uint8_t> out;
    putU32(out, 0xA0000101u);
    putU32(out, 0xA0000110u);
    putU32(out, 0xA0110000u + layout);
    putU32(out, 0xA0000103u);
    putU32(out, static_cast<uint32_t>(variables.size()));
    putU32(out, 0xA0000104u);
    putU32(out, rows);
    putU32(out, 0xA0000105u);
    putU32(out, columns);
    for (const Variable& v : variables) {
        putU32(out, 0xA0000201u);
        putU32(out, 0xA0000202u);
        // The type is added to a base tag, so type 1 is written as 0xA0201002.
        putU32(out, 0xA0201001u + static_cast<uint32_t>(v.type));
        putU32(out, 0xA0000203u);
        putString(out, v.name);
        putU32(out, 0xA0000204u);
        putString(out, v.description);
        putU32(out, 0xA0201001u);
        putU32(out, static_cast<uint32_t>(v.values.size()));
        // Floats go out low byte first, the reverse of putU32: 1.0f, with bits 0x3F800000, becomes
        // 00 00 80 3F.
        for (float f : v.values) {
            uint32_t bits;
            static_assert(sizeof bits == sizeof f, "float32");
            // Copying the bytes reads the bit pattern without breaking the aliasing rules, as a
            // pointer cast would.
            std::memcpy(&bits, &f, sizeof f);
            for (int s = 0; s < 32; s += 8) out.push_back(static_cast<uint8_t>(bits >> s));
        }
    }
    return out;
}

// A whole data set image holding the given AOI records.
inline std::string dataSetImage(const std::vector<std::vector<uint8_t>>& records) {
    std::vector<uint8_t> out = {0xA2, 0x51, 0x57, 0x54, '1', '.', '0', '0'};
    putU32(out, 0xA0000002u);
    // This count has to agree with the records appended at the end, so both are taken from the
    // same vector.
    putU32(out, static_cast<uint32_t>(records.size()));
    putU32(out, 0xA0000003u);
    putString(out, "ref.tif");
    putU32(out, 0xA0000004u);
    putString(out, "def.tif");
    for (const auto& r : records) out.insert(out.end(), r.begin(), r.end());
    return std::string(out.begin(), out.end());
}

// Builds a single record in the default layout and reports success when decode returns a positive
// value.
inline bool decodeAoi(strell::ZofData& aoi, uint32_t rows, uint32_t columns,
                      const std::vector<Variable>& variables) {
    const std::vector<uint8_t> bytes = aoiRecord(rows, columns, variables);
    return aoi.decode(bytes.data(), bytes.size()) > 0;
}

// A flat grid: X = x0 + pitch * column, Y = y0 + pitch * row, Z = 0, with the
// displacement given per point by f(X, Y) -> (u, v, w) and Correlation 0.
template <typename F>
std::vector<Variable> flatGrid(uint32_t rows, uint32_t columns, double pitch, F displacement) {
    // Widening rows first makes the product a size_t one, so it does not wrap at 32 bits where
    // size_t is larger.
    const size_t n = static_cast<size_t>(rows) * columns;
    // The fill loop below addresses these entries by position: 0 and 1 are the coordinates, 3 to 5
    // the displacement. Entries 2 and 6 keep their zeros, so a reordering here must be carried
    // through to the loop.
    std::vector<Variable> v = {{1, "X", "X [mm]", std::vector<float>(n)},
                               {1, "Y", "Y [mm]", std::vector<float>(n)},
                               {1, "Z", "Z [mm]", std::vector<float>(n)},
                               {3, "U", "U [mm]", std::vector<float>(n)},
                               {3, "V", "V [mm]", std::vector<float>(n)},
                               {3, "W", "W [mm]", std::vector<float>(n)},
                               {5, "sigma", "sigma [pixel]", std::vector<float>(n, 0.0f)}};
    for (uint32_t r = 0; r < rows; ++r)
        for (uint32_t c = 0; c < columns; ++c) {
            // Row-major point index: with 3 columns, row 1 and column 2 give 1 * 3 + 2 = 5.
            const size_t p = static_cast<size_t>(r) * columns + c;
            const double x = pitch * c, y = pitch * r;
            // These start uninitialised, so the callable must take them by reference and set all
            // three.
            double u, vv, w;
            displacement(x, y, u, vv, w);
            v[0].values[p] = static_cast<float>(x);
            v[1].values[p] = static_cast<float>(y);
            v[3].values[p] = static_cast<float>(u);
            v[4].values[p] = static_cast<float>(vv);
            v[5].values[p] = static_cast<float>(w);
        }
    return v;
}

// The looked-up index is passed on unchecked, so callers should name a variable the AOI holds.
inline float* values(strell::ZofData& aoi, const std::string& name) {
    return aoi.variableData(aoi.variableIndex(name));
}

}  // namespace analysis_test
