// The record behind strell::Calibration3D, shared by the files that
// implement it; not part of the calibration's interface.
#pragma once

#include <cstdint>
#include <map>

#include "calibration/calibration_3d.h"

namespace strell {

// Ordered maps, so that the id lists come out in ascending order.
struct Calibration3DImpl {
    CameraEntry camera0;
    CameraEntry camera1;
    std::map<std::int32_t, CameraEntry> external;
    std::map<std::int32_t, Vector3> magnifications;
    std::map<std::int32_t, float> residualErrors;
    ImageMap forward0;
    ImageMap reverse0;
    ImageMap forward1;
    ImageMap reverse1;
};

}  // namespace strell
