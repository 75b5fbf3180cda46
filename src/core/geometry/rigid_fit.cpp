// Rigid fit between point pairs: the Kabsch solution from the SVD of the
// cross-covariance as start, refined by Levenberg-Marquardt on the rotation
// vector and the translation. The normal equations are accumulated point by
// point, so the fit needs constant memory beyond the point lists; points are
// centred on the fly rather than copied.
#include <cmath>

#include "data/coordinate_fields.h"
#include "data/zof_data.h"
#include "data/zof_data_set.h"
#include "geometry/fit.h"
#include "geometry/linalg.h"
#include "logging/log.h"

namespace strell {

namespace {

// The six fit parameters in usable form: p[0..2] is the rotation vector, expanded to a matrix once
// per evaluation, and p[3..5] is the translation.
struct ParameterTransform {
    Matrix3x3 R;
    double t[3];
};

ParameterTransform fromParameters(const double p[6]) {
    ParameterTransform T;
    T.R = rotationVectorToMatrix(Vector3(p[0], p[1], p[2]));
    T.t[0] = p[3];
    T.t[1] = p[4];
    T.t[2] = p[5];
    return T;
}

inline void rotate(const Matrix3x3& R, const Vector3& s, double out[3]) {
    out[0] = R.m[0] * s.x + R.m[1] * s.y + R.m[2] * s.z;
    out[1] = R.m[3] * s.x + R.m[4] * s.y + R.m[5] * s.z;
    out[2] = R.m[6] * s.x + R.m[7] * s.y + R.m[8] * s.z;
}

// The two point lists of a fit, centred on the fly: point i is list[i] - c.
// Subtracting a zero centroid is exact, so uncentred lists are read as given.
struct PointPairs {
    // Both pointers are borrowed, so the lists must outlive this object, and each must hold at
    // least count points.
    const Vector3* target;
    Vector3 targetCentre;
    const Vector3* source;
    Vector3 sourceCentre;
    std::size_t count;

    Vector3 targetPoint(std::size_t i) const {
        const Vector3& p = target[i];
        return Vector3(p.x - targetCentre.x, p.y - targetCentre.y, p.z - targetCentre.z);
    }
    Vector3 sourcePoint(std::size_t i) const {
        const Vector3& p = source[i];
        return Vector3(p.x - sourceCentre.x, p.y - sourceCentre.y, p.z - sourceCentre.z);
    }
};

// Cost of a trial step without the derivatives. The residual is target - (R s + t), summed in the
// same order as in normalEquations, so the two results can be compared directly.
double sumOfSquares(const PointPairs& pairs, const double p[6]) {
    const ParameterTransform T = fromParameters(p);
    double E = 0.0;
    for (std::size_t i = 0; i < pairs.count; ++i) {
        const Vector3 r = pairs.targetPoint(i);
        double f[3];
        rotate(T.R, pairs.sourcePoint(i), f);
        const double r0 = r.x - (f[0] + T.t[0]);
        const double r1 = r.y - (f[1] + T.t[1]);
        const double r2 = r.z - (f[2] + T.t[2]);
        E += r0 * r0;
        E += r1 * r1;
        E += r2 * r2;
    }
    return E;
}

// Fills JtJ and Jtr at p and returns the sum of squared residuals there. J is the derivative of
// the transformed point, not of the residual, so the solution of JtJ delta = Jtr is added to p.
double normalEquations(Matrix& JtJ, std::vector<double>& Jtr, const PointPairs& pairs,
                       const double p[6]) {
    const ParameterTransform T0 = fromParameters(p);
    // Forward-difference steps and the perturbed rotations. Perturbing a
    // translation component leaves the rotation as it is.
    double invH[6];
    Matrix3x3 Rj[3];
    double tj[3];
    for (int j = 0; j < 6; ++j) {
        double step = p[j] * 1e-4;
        // The step is relative but at least 1e-4 in size, which keeps invH finite: p = 5 gives
        // 5e-4, p = 0.5 is raised from 5e-5 to 1e-4, and p = 0 takes the negative branch with
        // -1e-4.
        if (std::fabs(step) < 1e-4) step = step > 0.0 ? 1e-4 : -1e-4;
        invH[j] = 1.0 / step;
        double q[6];
        for (int k = 0; k < 6; ++k) q[k] = p[k];
        q[j] = p[j] + step;
        if (j < 3) Rj[j] = rotationVectorToMatrix(Vector3(q[0], q[1], q[2]));
        else tj[j - 3] = q[j];
    }

    JtJ.allocate(6, 6);
    JtJ.fill(0.0);
    Jtr.assign(6, 0.0);
    double E = 0.0;
    for (std::size_t i = 0; i < pairs.count; ++i) {
        const Vector3 s = pairs.sourcePoint(i);
        const Vector3 target = pairs.targetPoint(i);
        double rs[3];
        rotate(T0.R, s, rs);
        const double f0[3] = {rs[0] + T0.t[0], rs[1] + T0.t[1], rs[2] + T0.t[2]};
        const double r[3] = {target.x - f0[0], target.y - f0[1], target.z - f0[2]};
        E += r[0] * r[0];
        E += r[1] * r[1];
        E += r[2] * r[2];

        double J[6][3];
        for (int j = 0; j < 3; ++j) {
            double f[3];
            rotate(Rj[j], s, f);
            for (int k = 0; k < 3; ++k) J[j][k] = ((f[k] + T0.t[k]) - f0[k]) * invH[j];
        }
        for (int j = 3; j < 6; ++j) {
            for (int k = 0; k < 3; ++k) {
                // A translation component moves only its own coordinate; for the other two fk
                // equals f0[k] and the derivative is exactly zero.
                const double fk = k == j - 3 ? rs[k] + tj[k] : f0[k];
                J[j][k] = (fk - f0[k]) * invH[j];
            }
        }
        for (int j = 0; j < 6; ++j) {
            double* row = JtJ[j];
            // Only the upper triangle is summed per point; the lower one is mirrored after the
            // loop.
            for (int l = j; l < 6; ++l)
                row[l] += J[j][0] * J[l][0] + J[j][1] * J[l][1] + J[j][2] * J[l][2];
            Jtr[j] += J[j][0] * r[0];
            Jtr[j] += J[j][1] * r[1];
            Jtr[j] += J[j][2] * r[2];
        }
    }
    for (int j = 1; j < 6; ++j)
        for (int l = 0; l < j; ++l) JtJ[j][l] = JtJ[l][j];
    return E;
}

// n must be positive and no larger than the list; fitRigidTransform checks both before calling.
Vector3 centroid(const std::vector<Vector3>& points, std::size_t n) {
    double x = 0.0, y = 0.0, z = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        x += points[i].x;
        y += points[i].y;
        z += points[i].z;
    }
    const double c = static_cast<double>(n);
    return Vector3(x / c, y / c, z / c);
}

double det3(const Matrix3x3& M) {
    const double* m = M.m;
    return m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
           m[2] * (m[3] * m[7] - m[4] * m[6]);
}

Matrix3x3 transposed(const Matrix3x3& A) {
    Matrix3x3 T;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) T(i, j) = A(j, i);
    return T;
}

}  // namespace

// out is not resized: it must already hold 3 * points.size() values, and p at least six.
void transformByParameters(std::vector<double>& out, const std::vector<double>& p,
                           const std::vector<Vector3>& points) {
    const ParameterTransform T = fromParameters(p.data());
    for (std::size_t i = 0; i < points.size(); ++i) {
        double f[3];
        rotate(T.R, points[i], f);
        out[3 * i] = f[0] + T.t[0];
        out[3 * i + 1] = f[1] + T.t[1];
        out[3 * i + 2] = f[2] + T.t[2];
    }
}

// Zero centres make the lists count as given. The number of pairs comes from target, so source
// must be at least as long.
double rigidFitNormalEquations(Matrix& JtJ, std::vector<double>& Jtr, const std::vector<double>& p,
                               const std::vector<Vector3>& target,
                               const std::vector<Vector3>& source) {
    const PointPairs pairs{target.data(), Vector3(), source.data(), Vector3(), target.size()};
    return normalEquations(JtJ, Jtr, pairs, p.data());
}

// Finds the transform that takes def onto ref: ref is the target, def the source. A numPoints
// below 1 means all of ref. On failure neither out nor residual is written.
bool fitRigidTransform(RigidTransform& out, double* residual, const std::vector<Vector3>& ref,
                       const std::vector<Vector3>& def, int numPoints) {
    const long long n = numPoints < 1 ? static_cast<long long>(ref.size()) : numPoints;
    if (n < 3) {
        STRELL_LOG_ERROR << "Not enough points for fit: " << n;
        return false;
    }
    if (static_cast<std::size_t>(n) > ref.size() || static_cast<std::size_t>(n) > def.size()) {
        STRELL_LOG_ERROR << "Number of elements in ref or def arrays is less than numPts: " << n;
        return false;
    }
    const std::size_t count = static_cast<std::size_t>(n);
    const PointPairs pairs{ref.data(), centroid(ref, count), def.data(), centroid(def, count), count};

    // Kabsch start: H = sum d r^T = U S V^T, M = V U^T.
    Matrix3x3 H;
    for (std::size_t i = 0; i < count; ++i) {
        const Vector3 d = pairs.sourcePoint(i);
        const Vector3 r = pairs.targetPoint(i);
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b) H.m[3 * a + b] += d[a] * r[b];
    }
    Matrix3x3 U, V;
    Vector3 w;
    if (!svd3x3(U, w, V, H)) return false;
    Matrix3x3 M = multiply3x3(V.m, transposed(U).m);
    // A negative determinant means M is a reflection. Flipping the V column of the smallest
    // singular value turns it into a proper rotation at the least cost in fit.
    if (det3(M) < 0.0) {
        for (int i = 0; i < 3; ++i) V(i, 2) = -V(i, 2);
        M = multiply3x3(V.m, transposed(U).m);
    }
    const Vector3 r0 = Rotation(M.m).rotationVector();
    // With both lists centred the best translation is zero, so only the rotation needs a computed
    // start.
    std::vector<double> p = {r0.x, r0.y, r0.z, 0.0, 0.0, 0.0};

    // Levenberg-Marquardt. A trial's normal equations are only needed when
    // the trial is taken and the iteration goes on.
    double lambda = 0.001;
    Matrix A;
    std::vector<double> g;
    double E = normalEquations(A, g, pairs, p.data());
    Matrix B;
    std::vector<double> trial(6);
    for (;;) {
        // A stays undamped, so a rejected step can be retried with a larger lambda without summing
        // over the points again.
        B = A;
        for (int j = 0; j < 6; ++j) B[j][j] *= 1.0 + lambda;
        // Damping scales the diagonal, so a zero entry stays zero. A parameter without influence,
        // as when the source points all lie exactly on their centroid, leaves no pivot and ends
        // the fit here.
        if (!sweepInverse(B)) return false;
        const std::vector<double> delta = matrixVectorProduct(B, g);
        for (int j = 0; j < 6; ++j) trial[j] = p[j] + delta[j];
        const double trialE = sumOfSquares(pairs, trial.data());
        // A NaN cost also fails this test and counts as a rejected step.
        if (trialE < E) {
            p = trial;
            if (lambda > 1e-8) lambda /= 11.0;
            // Stops once a step gains less than one part in ten million: from E = 2, any trial
            // above 1.9999998 is the last. p already holds that trial, so E must follow it for the
            // residual.
            if (trialE > 0.9999999 * E) {
                E = trialE;
                break;
            }
            E = normalEquations(A, g, pairs, p.data());
        } else {
            lambda *= 13.0;
        }
        // Ends the search when no step helps. With E = 0 nothing can be smaller, and lambda passes
        // 1e10 after 12 rejections from 0.001.
        if (lambda >= 1e10) break;
    }

    Rotation R;
    R.setRotationVector(Vector3(p[0], p[1], p[2]));
    const Vector3 rc = rotateVector(R, pairs.sourceCentre);
    const Vector3& cr = pairs.targetCentre;
    // Undoes the centring: ref - cr = R (def - cd) + p_t gives t = cr + p_t - R cd.
    const double t[3] = {cr.x + p[3] - rc.x, cr.y + p[4] - rc.y, cr.z + p[5] - rc.z};
    out = RigidTransform(R, t);
    // Root mean square per coordinate, not per point: four points each off by 1 in x alone give
    // sqrt(4 / 12), about 0.577.
    if (residual != nullptr) *residual = std::sqrt(E / (3.0 * static_cast<double>(count)));
    return true;
}

// Pairs each undeformed point with its displaced position, so the result maps the deformed shape
// back onto the undeformed one.
bool fromDisplacement(RigidTransform& out, double* residual, ZofDataSet& dataSet) {
    if (dataSet.numData() == 0 || dataSet.matrixSize() < 3) return false;
    std::vector<Vector3> ref, def;
    const std::size_t capacity = static_cast<std::size_t>(dataSet.matrixSize());
    ref.reserve(capacity);
    def.reserve(capacity);
    for (int32_t k = 0; k < dataSet.numData(); ++k) {
        const ZofData* aoi = dataSet.data(k);
        CoordinateFields fields;
        float* corr;
        if (!aoi->correlationData(corr) || !findCoordinateFields(*aoi, {kSpatialFields}, fields))
            continue;
        const CoordinateData data = coordinateData(*aoi, fields);
        const float *X = data.x, *Y = data.y, *Z = data.z, *U = data.u, *V = data.v, *W = data.w;
        const int32_t size = aoi->matrixSize();
        for (int32_t i = 0; i < size; ++i) {
            if (!(corr[i] >= 0.0f)) continue;
            // Widened before adding, because float would lose small displacements: at X = 1000
            // neighbouring floats are about 6e-5 apart, and a U of 1e-5 would vanish.
            const double x = X[i], y = Y[i], z = Z[i];
            ref.emplace_back(x, y, z);
            def.emplace_back(x + static_cast<double>(U[i]), y + static_cast<double>(V[i]),
                             z + static_cast<double>(W[i]));
        }
    }
    // The size check at the top counts matrix elements, not usable points; if fewer than three
    // pass the filter, this call logs an error and returns false.
    return fitRigidTransform(out, residual, ref, def, -1);
}

}  // namespace strell
