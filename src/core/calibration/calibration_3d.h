// The stereo calibration of a project: cameras 0 and 1 with their poses in a
// common world frame, external cameras under other ids, per-id magnifications
// and residual errors, and a forward and a reverse image map per stereo
// camera. A pose maps world to camera coordinates: p_camera = R p_world + t.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "calibration/camera.h"
#include "calibration/image_map.h"
#include "calibration/stereo_rig.h"
#include "geometry/rigid_transform.h"

namespace strell {

// A camera with its pose and the inverse of that pose (camera to world).
struct CameraEntry {
    CameraEntry();
    CameraEntry(const Camera& camera, const RigidTransform& pose);

    Camera camera;
    RigidTransform pose;
    RigidTransform inverse;
};

struct Calibration3DImpl;

class Calibration3D {
public:
    Calibration3D();
    virtual ~Calibration3D();
    Calibration3D(const Calibration3D&) = delete;
    Calibration3D& operator=(const Calibration3D&) = delete;

    // T maps camera-0 to camera-1 coordinates. Camera 0 keeps its pose when
    // keepCamera0 is set and the pose is not empty; otherwise both cameras
    // are placed symmetrically about the world origin.
    virtual void setStereoTransform(const RigidTransform& T, bool keepCamera0);
    // Moves the world frame by T: every camera then sees T(p) where it saw p.
    virtual void transformWorld(const RigidTransform& T);
    virtual void setCamera0(const Camera& camera, const RigidTransform& pose);
    virtual void setCamera1(const Camera& camera, const RigidTransform& pose);
    // Id 0 and 1 set the stereo cameras; any other id an external camera.
    virtual void setCamera(std::int32_t id, const Camera& camera, const RigidTransform& pose);
    virtual void setMagnification(std::int32_t id, const double values[3]);
    // A negative id is stored as -1.
    virtual void setResidualError(std::int32_t id, float value);
    virtual void setImageMaps0(const ImageMap& forward, const ImageMap& reverse);
    virtual void setImageMaps1(const ImageMap& forward, const ImageMap& reverse);

    // Getters return copies; ids without an entry give an uncalibrated
    // camera, an empty pose, (-1, -1, -1) and -1.0.
    Camera camera(std::int32_t id) const;
    RigidTransform pose(std::int32_t id) const;
    // Ids in ascending order.
    std::vector<std::int32_t> externalCameraIds() const;
    void magnification(std::int32_t id, double values[3]) const;
    std::vector<std::int32_t> magnificationIds() const;
    float residualError(std::int32_t id) const;
    std::vector<std::int32_t> residualErrorIds() const;
    void imageMaps0(ImageMap& forward, ImageMap& reverse) const;
    void imageMaps1(ImageMap& forward, ImageMap& reverse) const;

    // The two stereo cameras with the transform from camera 0 to camera 1.
    StereoRig stereoRig() const;

    // The pixels of world point W in both cameras (through the reverse maps).
    // False when either camera is uncalibrated or has no pixel for the point,
    // or a reverse map rejects it; the pixels are then left as they were.
    bool project(const Vector3& W, Point2& pixel0, Point2& pixel1) const;

    // The world point of a pair of image points (through the forward maps).
    // False when a forward map rejects a point, either camera is uncalibrated
    // or the rays give a singular system; W is then left as it was. When both
    // error pointers are given they receive the squared reprojection errors.
    bool triangulate(Vector3& W, const Point2& a, const Point2& b, double* error0 = nullptr,
                     double* error1 = nullptr) const;

    // Reverse map 1 applied to pixel (copied unchanged when the map is null);
    // out is written only on success.
    bool applyReverseMap1(Point2& out, const Point2& pixel) const;

private:
    std::unique_ptr<Calibration3DImpl> impl_;
};

}  // namespace strell
