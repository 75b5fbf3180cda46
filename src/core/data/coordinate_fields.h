// Finding the undeformed position and the displacement of an AOI's points by
// the names and types its writer gave them. Every name is looked up with
// ZofData::findVariableOfType, so a variable whose description is the name
// matches as well.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "data/variable_type.h"

namespace strell {

class ZofData;

// One naming scheme: the names of the position x, y, z and of the
// displacement u, v, w, and the type each group has. A flat scheme has no
// z and w (null names).
struct CoordinateScheme {
    const char* x;
    const char* y;
    const char* z;
    const char* u;
    const char* v;
    const char* w;
    int32_t positionType;
    int32_t displacementType;
};

// Measured in space.
constexpr CoordinateScheme kSpatialFields{"X", "Y", "Z", "U", "V", "W", variable_type::GlobalCoordinate,
                                          variable_type::GlobalDisplacement};
// Flat, in global units.
constexpr CoordinateScheme kCentreFields{"x_c", "y_c", nullptr, "u_c", "v_c", nullptr,
                                         variable_type::GlobalCoordinate,
                                         variable_type::GlobalDisplacement};
// The flat names, typed as pixel fields.
constexpr CoordinateScheme kPixelCentreFields{"x_c", "y_c", nullptr, "u_c", "v_c", nullptr,
                                              variable_type::PixelCoordinate,
                                              variable_type::PixelDisplacement};
// Flat, in pixels.
constexpr CoordinateScheme kPixelFields{"x", "y", nullptr, "u", "v", nullptr,
                                        variable_type::PixelCoordinate,
                                        variable_type::PixelDisplacement};

// Variable indices of the fields; -1 for a field not found, not looked up or
// not in the scheme (z and w of a flat one).
struct CoordinateFields {
    int32_t x = -1;
    int32_t y = -1;
    int32_t z = -1;
    int32_t u = -1;
    int32_t v = -1;
    int32_t w = -1;
};

// The values of those fields; null where the index is -1 (and for a
// variable without values).
struct CoordinateData {
    float* x = nullptr;
    float* y = nullptr;
    float* z = nullptr;
    float* u = nullptr;
    float* v = nullptr;
    float* w = nullptr;
};

// Sets x, y (and z when the scheme has one) of fields; true when all of them
// exist. Nothing else of fields changes.
bool findPositionFields(const ZofData& aoi, const CoordinateScheme& scheme, CoordinateFields& fields);
// The same for u, v (and w).
bool findDisplacementFields(const ZofData& aoi, const CoordinateScheme& scheme,
                            CoordinateFields& fields);
// Position and displacement of the first of schemes whose fields all exist;
// false, and every index -1, when none is complete.
bool findCoordinateFields(const ZofData& aoi, std::initializer_list<CoordinateScheme> schemes,
                          CoordinateFields& fields);

CoordinateData coordinateData(const ZofData& aoi, const CoordinateFields& fields);

// The position (x, y, z) of point q and its deformed position (x + u, y + v,
// z + w), each value widened to double before the addition.
inline void pointPositions(const float* x, const float* y, const float* z, const float* u,
                           const float* v, const float* w, std::size_t q, double position[3],
                           double deformed[3]) {
    position[0] = x[q];
    position[1] = y[q];
    position[2] = z[q];
    deformed[0] = position[0] + static_cast<double>(u[q]);
    deformed[1] = position[1] + static_cast<double>(v[q]);
    deformed[2] = position[2] + static_cast<double>(w[q]);
}

}  // namespace strell
