// Geometry of the stereo calibration: placing the stereo pair, moving the
// world frame, and projecting and triangulating through the image maps.
#include "calibration/calibration_3d.h"
#include "calibration/calibration_3d_impl.h"

namespace strell {

// Places the cameras in the world and takes points between world space and measured pixels. Poses
// map world to camera and compose(A, B) applies B first, which fixes the order of the factors.
// Setting the stereo transform or moving the world rebuilds the entries, so that each stored
// inverse fits its new pose. stereoRig() derives the transform between the cameras from these
// entries, and both project() and triangulate() work through it, with reverse maps applied after
// projection and forward maps before triangulation.
void Calibration3D::setStereoTransform(const RigidTransform& T, bool keepCamera0) {
    // Midway transform: half of T's rotation, turned 180 degrees about x.
    const Vector3 r = T.rotation().rotationVector();
    Rotation half;
    // Scaling the rotation vector keeps the axis and halves the angle, so 20 degrees become 10.
    half.setRotationVector(Vector3(0.5 * r.x, 0.5 * r.y, 0.5 * r.z));
    const Rotation flip(180.0, 0.0, 0.0, Rotation::Deg);
    const Matrix3x3 m = multiply3x3(flip.matrix(), half.matrix());
    const double* t = T.translation();
    const double halfT[3] = {0.5 * t[0], 0.5 * t[1], 0.5 * t[2]};
    // For T without rotation and with t = (100, 0, 0), the inverse of this puts camera 0 at world
    // x = 50, and composing T with it puts camera 1 at x = -50.
    const RigidTransform midway(Rotation(m.m), halfT);

    CameraEntry& c0 = impl_->camera0;
    CameraEntry& c1 = impl_->camera1;
    RigidTransform pose0 = c0.pose;
    if (!keepCamera0 || pose0.isEmpty()) {
        pose0 = midway;
        pose0.invert();
    }
    c1 = CameraEntry(c1.camera, compose(T, pose0));
    c0 = CameraEntry(c0.camera, pose0);
}

void Calibration3D::transformWorld(const RigidTransform& T) {
    // The old pose applied after the inverse of T gives for T(p) what it gave for p before. With T
    // a shift of 10 along x, a point moved from x = 3 to 13 is taken back to 3 first.
    RigidTransform inverse = T;
    inverse.invert();
    auto move = [&inverse](CameraEntry& e) { e = CameraEntry(e.camera, compose(e.pose, inverse)); };
    move(impl_->camera0);
    move(impl_->camera1);
    for (auto& entry : impl_->external) move(entry.second);
}

StereoRig Calibration3D::stereoRig() const {
    const CameraEntry& c0 = impl_->camera0;
    const CameraEntry& c1 = impl_->camera1;
    if (c0.pose.isEmpty() || c1.pose.isEmpty())
        return StereoRig(c0.camera, c1.camera, RigidTransform());
    // Goes from camera 0 to the world and on to camera 1; after setStereoTransform() this is T
    // again, up to rounding.
    return StereoRig(c0.camera, c1.camera, compose(c1.pose, c0.inverse));
}

bool Calibration3D::applyReverseMap1(Point2& out, const Point2& pixel) const {
    if (impl_->reverse1.isNull()) {
        out = pixel;
        return true;
    }
    bool ok = false;
    const Point2 mapped = impl_->reverse1.map(pixel, &ok);
    // out may be the same object as pixel, as in project(), so the result waits in mapped until it
    // is known to be valid.
    if (ok) out = mapped;
    return ok;
}

bool Calibration3D::project(const Vector3& W, Point2& pixel0, Point2& pixel1) const {
    const Calibration3DImpl& c = *impl_;
    if (c.camera0.camera.isUncalibrated() || c.camera1.camera.isUncalibrated()) return false;
    const StereoRig rig = stereoRig();

    const Vector3 P0 = transformPoint(c.camera0.pose, W);
    Point2 p0;
    if (!rig.camera0.project(P0, p0)) return false;
    if (!c.reverse0.isNull()) {
        bool ok = false;
        p0 = c.reverse0.map(p0, &ok);
        if (!ok) return false;
    }

    const Vector3 P1 = transformPoint(rig.relative, P0);
    Point2 p1;
    if (!rig.camera1.project(P1, p1)) return false;
    if (!applyReverseMap1(p1, p1)) return false;
    pixel0 = p0;
    pixel1 = p1;
    return true;
}

namespace {

// The forward map applied to a measured point (unchanged through a null map).
bool forward(const ImageMap& map, const Point2& in, Point2& out) {
    if (map.isNull()) {
        out = in;
        return true;
    }
    bool ok = false;
    // out is overwritten even when the map rejects the point; triangulate() then returns false
    // without using it.
    out = map.map(in, &ok);
    return ok;
}

// Squared distance of the reprojection of P (camera coordinates) through the
// reverse map from the measured point; 0 when the reverse map rejects it.
double reprojectionError(const Camera& camera, const ImageMap& reverse, const Vector3& P,
                         const Point2& measured) {
    Point2 p;
    camera.project(P, p);
    if (!reverse.isNull()) {
        bool ok = false;
        p = reverse.map(p, &ok);
        if (!ok) return 0.0;
    }
    const double dx = p.x - measured.x, dy = p.y - measured.y;
    return dx * dx + dy * dy;
}

}  // namespace

bool Calibration3D::triangulate(Vector3& W, const Point2& a, const Point2& b, double* error0,
                                double* error1) const {
    const Calibration3DImpl& c = *impl_;
    Point2 a1, b1;
    if (!forward(c.forward0, a, a1) || !forward(c.forward1, b, b1)) return false;
    if (c.camera0.camera.isUncalibrated() || c.camera1.camera.isUncalibrated()) return false;

    const StereoRig rig = stereoRig();
    Vector3 P;
    if (!rig.triangulate(P, a1, b1)) return false;

    // With only one pointer given, neither error is computed. The errors compare with a and b as
    // measured, not with a1 and b1, because the reverse maps lead back to the measured image.
    if (error0 && error1) {
        *error0 = reprojectionError(rig.camera0, c.reverse0, P, a);
        *error1 = reprojectionError(rig.camera1, c.reverse1, transformPoint(rig.relative, P), b);
    }
    // P is in camera-0 coordinates, so the stored inverse of that camera's pose takes it to the
    // world.
    W = transformPoint(c.camera0.inverse, P);
    return true;
}

}  // namespace strell
