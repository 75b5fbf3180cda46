/*
 * Keeps one rotation as a matrix, angles and a rotation vector, converting between them only when
 * asked. Every setter clears all three validity flags, stores its own representation, marks it
 * valid and records it as the source. The getters convert from that source, never from another
 * derived value, so the source's flag must stay true whenever a source is set. With no source, the
 * initial identity matrix and zero angles are returned unflagged.
 */
#include "geometry/rotation.h"

namespace strell {

namespace {

constexpr double kPi = 3.141592653589793;

void setIdentity(Matrix3x3& R) {
    R = Matrix3x3();
    R.m[0] = R.m[4] = R.m[8] = 1.0;
}

}  // namespace

Rotation::Rotation() { setIdentity(R_); }

Rotation::Rotation(const double R[9]) : Rotation() { setMatrix(R); }

Rotation::Rotation(double alpha, double beta, double gamma, AngleType type) : Rotation() {
    const double a[3] = {alpha, beta, gamma};
    setAngles(a, type);
}

// The product counts as set by matrix even if neither factor was ever set.
Rotation::Rotation(const Rotation& a, const Rotation& b) : Rotation() {
    R_ = multiply3x3(a.matrix(), b.matrix());
    matrixValid_ = true;
    source_ = FromMatrix;
}

Rotation::Rotation(const Rotation& other) : Model(other) { copyFrom(other); }

Rotation& Rotation::operator=(const Rotation& other) {
    if (this != &other) copyFrom(other);
    return *this;
}

Rotation::~Rotation() = default;

// Flags and values are copied together; a flag without its value would pass off stale data as
// current.
void Rotation::copyFrom(const Rotation& other) {
    matrixValid_ = other.matrixValid_;
    R_ = other.R_;
    anglesValid_ = other.anglesValid_;
    for (int i = 0; i < 3; ++i) angles_[i] = other.angles_[i];
    vectorValid_ = other.vectorValid_;
    vector_ = other.vector_;
    for (int i = 0; i < 3; ++i) kinds_[i] = other.kinds_[i];
    source_ = other.source_;
}

// Clears the flags only; the old values stay in place. A setter must mark its own representation
// valid afterwards.
void Rotation::invalidate() {
    matrixValid_ = false;
    anglesValid_ = false;
    vectorValid_ = false;
}

void Rotation::setMatrix(const double R[9]) {
    invalidate();
    for (int k = 0; k < 9; ++k) R_.m[k] = R[k];
    matrixValid_ = true;
    source_ = FromMatrix;
}

void Rotation::setAngles(const double angles[3], AngleType type) {
    invalidate();
    // Converts to radians once on entry: 90 with Deg is stored as about 1.5708.
    for (int i = 0; i < 3; ++i) angles_[i] = type == Deg ? angles[i] * kPi / 180.0 : angles[i];
    anglesValid_ = true;
    source_ = FromAngles;
}

void Rotation::setRotationVector(const Vector3& r) {
    invalidate();
    vector_ = r;
    vectorValid_ = true;
    source_ = FromRotationVector;
}

void Rotation::loadIdentity() {
    invalidate();
    setIdentity(R_);
    matrixValid_ = true;
    source_ = FromMatrix;
}

void Rotation::invert() {
    const double* R = matrix();
    // The transpose is built in a separate matrix because R points into R_, which setMatrix
    // overwrites.
    Matrix3x3 T;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) T.m[3 * i + j] = R[3 * j + i];
    setMatrix(T.m);
}

const double* Rotation::matrix() const {
    // FromMatrix needs no branch, since the functions that set that source also mark the matrix
    // valid.
    if (!matrixValid_) {
        if (source_ == FromAngles) {
            R_ = anglesToMatrix(angles_);
            matrixValid_ = true;
        } else if (source_ == FromRotationVector) {
            R_ = rotationVectorToMatrix(vector_);
            matrixValid_ = true;
        }
    }
    return R_.m;
}

Vector3 Rotation::angles(AngleType type) const {
    if (!anglesValid_) {
        Vector3 a;
        if (source_ == FromMatrix) {
            a = matrixToAngles(R_.m);
        } else if (source_ == FromRotationVector) {
            // The intermediate matrix is temporary; R_ and its flag are left alone.
            a = matrixToAngles(rotationVectorToMatrix(vector_).m);
        } else {
            a = Vector3(angles_[0], angles_[1], angles_[2]);
        }
        angles_[0] = a.x;
        angles_[1] = a.y;
        angles_[2] = a.z;
        // Without a source nothing was derived, so the flag stays false.
        if (source_ != None) anglesValid_ = true;
    }
    if (type == Deg)
        return Vector3(angles_[0] * 180.0 / kPi, angles_[1] * 180.0 / kPi, angles_[2] * 180.0 / kPi);
    return Vector3(angles_[0], angles_[1], angles_[2]);
}

// Derives the vector at most once per change of the rotation. Angles go through a temporary
// matrix, as there is no direct conversion.
Vector3 Rotation::rotationVector() const {
    if (!vectorValid_) {
        if (source_ == FromMatrix) {
            vector_ = matrixToRotationVector(R_.m);
            vectorValid_ = true;
        } else if (source_ == FromAngles) {
            vector_ = matrixToRotationVector(anglesToMatrix(angles_).m);
            vectorValid_ = true;
        }
    }
    return vector_;
}

Vector3 Rotation::apply(const double p[3]) const {
    const double* R = matrix();
    return Vector3(R[0] * p[0] + R[1] * p[1] + R[2] * p[2],
                   R[3] * p[0] + R[4] * p[1] + R[5] * p[2],
                   R[6] * p[0] + R[7] * p[1] + R[8] * p[2]);
}

Vector3 rotateVector(const Rotation& rotation, const Vector3& v) {
    const double p[3] = {v.x, v.y, v.z};
    return rotation.apply(p);
}

int Rotation::numParameters() const { return 3; }

int Rotation::parameterKind(int i) const { return kinds_[i]; }

void Rotation::setParameterKind(int i, int kind) { kinds_[i] = kind; }

double Rotation::parameter(int i) const { return rotationVector()[i]; }

// The whole vector is read first because setting it replaces all three components. For a quarter
// turn about z given as a matrix, setting component 0 to 0.1 gives about (0.1, 0, 1.5708), and the
// rotation vector becomes the source.
void Rotation::setParameter(int i, double value) {
    Vector3 r = rotationVector();
    r[i] = value;
    setRotationVector(r);
}

}  // namespace strell
