// Rigid transforms p -> R p + t. The six model parameters are the rotation
// vector (r0, r1, r2) followed by the translation (t0, t1, t2). compose(a, b)
// applies b first, then a; the inverse of (R, t) is (R^T, -R^T t).
#pragma once

#include "geometry/model.h"
#include "geometry/rotation.h"
#include "geometry/types.h"

namespace strell {

class RigidTransform : public Model {
public:
    // Identity rotation (never set) and zero translation (not set): empty.
    RigidTransform();
    RigidTransform(const Rotation& rotation, const double t[3]);
    RigidTransform(const RigidTransform& other);
    RigidTransform& operator=(const RigidTransform& other);
    ~RigidTransform() override;

    // This transform after other.
    RigidTransform compose(const RigidTransform& other) const;
    // R p + t.
    Vector3 apply(const double p[3]) const;
    // In place; returns the new rotation matrix.
    const double* invert();
    // True while the rotation or the translation was never set.
    bool isEmpty() const;
    // Homogeneous 4 x 4 matrix (the translation whether set or not).
    Matrix4x4 matrix() const;

    const Rotation& rotation() const { return rotation_; }
    const double* translation() const { return t_; }
    bool translationSet() const { return translationSet_; }
    void setRotation(const Rotation& r);
    void setTranslation(const double t[3]);

    int numParameters() const override;
    int parameterKind(int i) const override;
    void setParameterKind(int i, int kind) override;
    double parameter(int i) const override;
    void setParameter(int i, double value) override;

private:
    Rotation rotation_;
    double t_[3] = {0.0, 0.0, 0.0};
    bool translationSet_ = false;
    int kinds_[3] = {0, 0, 0};
};

// a after b: rotation Ra Rb, translation Ra tb + ta.
RigidTransform compose(const RigidTransform& a, const RigidTransform& b);

// R p + t.
Vector3 transformPoint(const RigidTransform& T, const Vector3& p);

}  // namespace strell
