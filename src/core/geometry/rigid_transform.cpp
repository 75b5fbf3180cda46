/*
 * Stores a rotation and a translation and keeps them consistent through composition, inversion and
 * parameter access. The rotation part is delegated to the Rotation member, including its caching,
 * while the translation, its set flag and its parameter kinds are held here. Generic code sees six
 * parameters, with indices 0 to 2 forwarded to the rotation and 3 to 5 mapped onto the
 * translation.
 */
#include "geometry/rigid_transform.h"

namespace strell {

RigidTransform::RigidTransform() = default;

RigidTransform::RigidTransform(const Rotation& rotation, const double t[3])
    : rotation_(rotation), translationSet_(true) {
    for (int i = 0; i < 3; ++i) t_[i] = t[i];
}

RigidTransform::RigidTransform(const RigidTransform& other) : Model(other) { *this = other; }

RigidTransform& RigidTransform::operator=(const RigidTransform& other) {
    if (this == &other) return *this;
    rotation_ = other.rotation_;
    for (int i = 0; i < 3; ++i) {
        t_[i] = other.t_[i];
        kinds_[i] = other.kinds_[i];
    }
    translationSet_ = other.translationSet_;
    return *this;
}

RigidTransform::~RigidTransform() = default;

RigidTransform compose(const RigidTransform& a, const RigidTransform& b) {
    // Works on copies, so matrices derived here are cached in the copies and not in a and b.
    const Rotation ra(a.rotation());
    const Rotation rb(b.rotation());
    const Rotation r(ra, rb);
    const Vector3 rt = ra.apply(b.translation());
    const double* ta = a.translation();
    // If Ra is a quarter turn about z and both translations are (1, 0, 0), Ra tb is (0, 1, 0) and
    // the sum is (1, 1, 0).
    const double t[3] = {rt.x + ta[0], rt.y + ta[1], rt.z + ta[2]};
    return RigidTransform(r, t);
}

RigidTransform RigidTransform::compose(const RigidTransform& other) const {
    // The qualifier is needed because the member's name hides the free function.
    return strell::compose(*this, other);
}

Vector3 RigidTransform::apply(const double p[3]) const {
    const Vector3 r = rotation_.apply(p);
    return Vector3(r.x + t_[0], r.y + t_[1], r.z + t_[2]);
}

Vector3 transformPoint(const RigidTransform& T, const Vector3& p) {
    const double q[3] = {p.x, p.y, p.z};
    return T.apply(q);
}

const double* RigidTransform::invert() {
    // The order matters: the translation must be turned by the already inverted rotation, giving
    // -R^T t.
    rotation_.invert();
    const Vector3 r = rotation_.apply(t_);
    t_[0] = -r.x;
    t_[1] = -r.y;
    t_[2] = -r.z;
    return rotation_.matrix();
}

bool RigidTransform::isEmpty() const { return rotation_.source() == Rotation::None || !translationSet_; }

Matrix4x4 RigidTransform::matrix() const {
    const double* R = rotation_.matrix();
    Matrix4x4 M;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) M(i, j) = R[3 * i + j];
        M(i, 3) = t_[i];
    }
    // The rest of the bottom row is not written, so it relies on Matrix4x4 starting as zeros.
    M(3, 3) = 1.0;
    return M;
}

void RigidTransform::setRotation(const Rotation& r) { rotation_ = r; }

void RigidTransform::setTranslation(const double t[3]) {
    for (int i = 0; i < 3; ++i) t_[i] = t[i];
    translationSet_ = true;
}

int RigidTransform::numParameters() const { return 6; }

int RigidTransform::parameterKind(int i) const {
    return i < 3 ? rotation_.parameterKind(i) : kinds_[i - 3];
}

void RigidTransform::setParameterKind(int i, int kind) {
    if (i < 3)
        rotation_.setParameterKind(i, kind);
    else
        kinds_[i - 3] = kind;
}

// Index 4, for example, reads t_[1]. Reading a rotation component may derive and cache the
// rotation vector.
double RigidTransform::parameter(int i) const {
    return i < 3 ? rotation_.rotationVector()[i] : t_[i - 3];
}

void RigidTransform::setParameter(int i, double value) {
    if (i < 3)
        rotation_.setParameter(i, value);
    else
        t_[i - 3] = value;
}

}  // namespace strell
