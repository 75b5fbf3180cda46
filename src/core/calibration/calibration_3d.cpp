// The stereo calibration's record: cameras, poses, id tables and image maps.
#include "calibration/calibration_3d.h"
#include "calibration/calibration_3d_impl.h"

namespace strell {

// Stores and returns the parts of the stereo calibration, with the two stereo cameras in fixed
// slots and external ones in a map by id. A camera is replaced as a whole CameraEntry, whose
// constructor derives the inverse from the pose, so that the two stay in step. Setters copy into
// the record behind impl_ and getters copy out of it, with fallback values for ids that have no
// entry.
CameraEntry::CameraEntry() : camera(0), pose(), inverse() {}

CameraEntry::CameraEntry(const Camera& camera_, const RigidTransform& pose_)
    : camera(camera_), pose(pose_), inverse(pose_) {
    inverse.invert();
    // Fill the rotation caches now, so that projecting and triangulating
    // only read the entry.
    pose.rotation().matrix();
    inverse.rotation().matrix();
}

Calibration3D::Calibration3D() : impl_(new Calibration3DImpl()) {}

// Defined here, where Calibration3DImpl is a complete type, because unique_ptr needs that to
// delete it.
Calibration3D::~Calibration3D() = default;

void Calibration3D::setCamera0(const Camera& camera, const RigidTransform& pose) {
    impl_->camera0 = CameraEntry(camera, pose);
}

void Calibration3D::setCamera1(const Camera& camera, const RigidTransform& pose) {
    impl_->camera1 = CameraEntry(camera, pose);
}

void Calibration3D::setCamera(std::int32_t id, const Camera& camera, const RigidTransform& pose) {
    // Ids 0 and 1 go through the virtual setters, so an override of those is reached from here
    // too, and no entry for them is made in the external map.
    if (id == 0)
        setCamera0(camera, pose);
    else if (id == 1)
        setCamera1(camera, pose);
    else
        impl_->external[id] = CameraEntry(camera, pose);
}

void Calibration3D::setMagnification(std::int32_t id, const double values[3]) {
    impl_->magnifications[id] = Vector3(values[0], values[1], values[2]);
}

void Calibration3D::setResidualError(std::int32_t id, float value) {
    // Negative ids share one slot: a value set for -7 is stored under -1 and found again by
    // residualError(-3), which folds ids the same way.
    impl_->residualErrors[id < 0 ? -1 : id] = value;
}

void Calibration3D::setImageMaps0(const ImageMap& forward, const ImageMap& reverse) {
    if (&forward != &impl_->forward0) impl_->forward0 = forward;
    if (&reverse != &impl_->reverse0) impl_->reverse0 = reverse;
}

void Calibration3D::setImageMaps1(const ImageMap& forward, const ImageMap& reverse) {
    if (&forward != &impl_->forward1) impl_->forward1 = forward;
    if (&reverse != &impl_->reverse1) impl_->reverse1 = reverse;
}

Camera Calibration3D::camera(std::int32_t id) const {
    if (id == 0) return impl_->camera0.camera;
    if (id == 1) return impl_->camera1.camera;
    // Uses find() because operator[] would insert an entry for an unknown id, which would then
    // show up in externalCameraIds().
    auto it = impl_->external.find(id);
    return it == impl_->external.end() ? Camera(0) : it->second.camera;
}

RigidTransform Calibration3D::pose(std::int32_t id) const {
    if (id == 0) return impl_->camera0.pose;
    if (id == 1) return impl_->camera1.pose;
    auto it = impl_->external.find(id);
    return it == impl_->external.end() ? RigidTransform() : it->second.pose;
}

namespace {

// Relies on the ordered iteration of std::map for the ascending order of the ids; an unordered map
// would break it.
template <typename Map>
std::vector<std::int32_t> keys(const Map& map) {
    std::vector<std::int32_t> ids;
    ids.reserve(map.size());
    for (const auto& entry : map) ids.push_back(entry.first);
    return ids;
}

}  // namespace

std::vector<std::int32_t> Calibration3D::externalCameraIds() const {
    return keys(impl_->external);
}

void Calibration3D::magnification(std::int32_t id, double values[3]) const {
    auto it = impl_->magnifications.find(id);
    // A stored triple of -1 looks the same to the caller as a missing entry; magnificationIds()
    // tells them apart.
    if (it == impl_->magnifications.end()) {
        values[0] = values[1] = values[2] = -1.0;
        return;
    }
    values[0] = it->second.x;
    values[1] = it->second.y;
    values[2] = it->second.z;
}

std::vector<std::int32_t> Calibration3D::magnificationIds() const {
    return keys(impl_->magnifications);
}

float Calibration3D::residualError(std::int32_t id) const {
    auto it = impl_->residualErrors.find(id < 0 ? -1 : id);
    return it == impl_->residualErrors.end() ? -1.0f : it->second;
}

std::vector<std::int32_t> Calibration3D::residualErrorIds() const {
    return keys(impl_->residualErrors);
}

void Calibration3D::imageMaps0(ImageMap& forward, ImageMap& reverse) const {
    forward = impl_->forward0;
    reverse = impl_->reverse0;
}

void Calibration3D::imageMaps1(ImageMap& forward, ImageMap& reverse) const {
    forward = impl_->forward1;
    reverse = impl_->reverse1;
}

}  // namespace strell
