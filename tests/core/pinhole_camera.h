// A calibrated pinhole test camera (no distortion) of camera id 0.
#pragma once

#include "calibration/camera.h"

namespace camera_test {

inline strell::Camera pinhole(double cx = 500, double cy = 400, double fx = 1000,
                              double fy = 1010) {
    strell::Camera c(0);
    c.cx = cx;
    c.cy = cy;
    c.fx = fx;
    c.fy = fy;
    return c;
}

}  // namespace camera_test
