// The camera parameter record and the QPT coefficient counts.
#include "calibration/camera.h"

#include <cmath>
#include <limits>

namespace strell {

namespace {
// Sets up and clears the camera record and says how many QPT coefficients each system type stores.
// The two setters accept a vector only when its length equals the count for the current systemType
// and disabled flag, so those fields must be set before the coefficients. A new or reset camera
// holds NaN in cx, cy, fx and fy, which is what isUncalibrated tests.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}

int QPTParameters::numDirectionParameters() const {
    if (directionDisabled) return 0;
    switch (systemType) {
        case 0: case 1: case 2: return 11;
        case 3: case 4: case 5: return 9;
        default: return 0;
    }
}

int QPTParameters::numOffsetParameters() const {
    if (offsetDisabled) return 0;
    switch (systemType) {
        case 0: case 3: return 36;
        case 1: return 11;
        case 4: return 9;
        case 2: case 5: return 22;
        default: return 0;
    }
}

bool QPTParameters::setDirectionParameters(const std::vector<double>& values) {
    if (values.size() != static_cast<std::size_t>(numDirectionParameters())) return false;
    // Slots past the count keep their old contents: with systemType 3, nine values are written and
    // direction[9] and direction[10] stay.
    for (std::size_t i = 0; i < values.size(); ++i) direction[i] = values[i];
    return true;
}

bool QPTParameters::setOffsetParameters(const std::vector<double>& values) {
    if (values.size() != static_cast<std::size_t>(numOffsetParameters())) return false;
    for (std::size_t i = 0; i < values.size(); ++i) offset[i] = values[i];
    return true;
}

Camera::Camera(std::uint32_t model_)
    : model(model_), cx(kNaN), cy(kNaN), fx(kNaN), fy(kNaN), skew(0.0),
      radialCount(0), tangentialCount(0), prismCount(0),
      radial{}, tangential{}, prism{}, qpt() {}

void Camera::reset() {
    model = 0;
    cx = cy = fx = fy = kNaN;
    skew = 0.0;
    // With all three counts at 0, Camera::project skips distort for a pinhole camera.
    radialCount = tangentialCount = prismCount = 0;
    for (double& k : radial) k = 0.0;
    for (double& t : tangential) t = 0.0;
    for (double& s : prism) s = 0.0;
    qpt.directionDisabled = false;
    qpt.offsetDisabled = false;
    qpt.systemType = 0;
}

}  // namespace strell
