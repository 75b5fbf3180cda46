// Rotations in three dimensions. A matrix acts on column vectors (p -> R p),
// stored row-major. Cardan angles (alpha, beta, gamma) about x, y and z give
// R = Rz(gamma) Ry(beta) Rx(alpha) and are held in radians. A rotation vector
// is theta * axis.
//
// A Rotation holds up to three representations at once, remembers which one
// was set last (its source) and derives the others from it on demand,
// caching each result. Reading therefore writes caches: one thread at a time.
#pragma once

#include "geometry/model.h"
#include "geometry/types.h"

namespace strell {

class Rotation : public Model {
public:
    // Every value other than Deg means radians.
    enum AngleType : int { Rad = 0, Deg = 1 };

    // Which representation was set last.
    enum Source : int { None = 0, FromMatrix = 1, FromAngles = 2, FromRotationVector = 3 };

    // The rotation that was never set: reads as the identity.
    Rotation();
    explicit Rotation(const double R[9]);
    Rotation(double alpha, double beta, double gamma, AngleType type);
    // The product a * b: applying it applies b first, then a.
    Rotation(const Rotation& a, const Rotation& b);
    Rotation(const Rotation& other);
    Rotation& operator=(const Rotation& other);
    ~Rotation() override;

    void setMatrix(const double R[9]);
    void setAngles(const double angles[3], AngleType type);
    void setRotationVector(const Vector3& r);
    void loadIdentity();
    // Replaces the rotation by its inverse (the transposed matrix).
    void invert();

    // The nine matrix elements, valid until the rotation changes.
    const double* matrix() const;
    // (alpha, beta, gamma) as x, y, z; in degrees when type is Deg.
    Vector3 angles(AngleType type) const;
    Vector3 rotationVector() const;

    // R * p.
    Vector3 apply(const double p[3]) const;

    int source() const { return source_; }

    int numParameters() const override;
    int parameterKind(int i) const override;
    void setParameterKind(int i, int kind) override;
    double parameter(int i) const override;
    void setParameter(int i, double value) override;

private:
    void copyFrom(const Rotation& other);
    void invalidate();

    mutable bool matrixValid_ = false;
    mutable Matrix3x3 R_;
    mutable bool anglesValid_ = false;
    mutable double angles_[3] = {0.0, 0.0, 0.0};
    mutable bool vectorValid_ = false;
    mutable Vector3 vector_;
    int kinds_[3] = {0, 0, 0};
    int source_ = None;
};

// R * v.
Vector3 rotateVector(const Rotation& rotation, const Vector3& v);

// A * B of two row-major 3 x 3 matrices.
Matrix3x3 multiply3x3(const double A[9], const double B[9]);

// The conversions between the representations.
Matrix3x3 anglesToMatrix(const double angles[3]);
Vector3 matrixToAngles(const double R[9]);
Matrix3x3 rotationVectorToMatrix(const Vector3& r);
Vector3 matrixToRotationVector(const double R[9]);

}  // namespace strell
