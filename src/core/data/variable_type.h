// Kinds of AOI variables: the type code every variable carries, the one the
// ".out" format writes and the Python layer's ZofDataVariableType shows.
// The codes are fixed by the files already written: never renumber them.
#pragma once

#include <cstdint>

namespace strell {

// A namespace, not an enum class: the codes travel as plain int32_t through
// ZofData's interface and its callers.
namespace variable_type {

enum Code : int32_t {
    PixelCoordinate = 0,
    GlobalCoordinate = 1,
    PixelDisplacement = 2,
    GlobalDisplacement = 3,
    Strain = 4,
    Correlation = 5,
    Unknown = 6,
    Disparity = 7,
    CylinderCoordinate = 8,
    CylinderDisplacement = 9,
    PixelVelocity = 10,
    GlobalVelocity = 11,
    StrainRate = 12,
    Curvature = 13,
    Angle = 14,
    AngularVelocity = 15,
    GlobalAcceleration = 16,
    PixelAcceleration = 17,
    Stress = 18,
    AngularAcceleration = 19,
};

// The highest code; anything outside 0 ... kLastCode reads as Unknown.
constexpr int32_t kLastCode = AngularAcceleration;

}  // namespace variable_type
}  // namespace strell
