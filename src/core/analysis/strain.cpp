// Strain of the AOIs of a data set: for every valid grid point the
// displacement gradient of up to four triangles formed with its grid
// neighbours, turned into a strain tensor and averaged, then smoothed over a
// window and written into strain variables (see strain_outputs.cpp).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "analysis/strain.h"
#include "analysis/smoothing.h"
#include "analysis/surface_frame.h"
#include "analysis/worker_threads.h"
#include "data/coordinate_fields.h"
#include "data/zof_data.h"
#include "data/zof_data_set.h"
#include "geometry/array2.h"
#include "geometry/linalg.h"
#include "geometry/types.h"
#include "logging/log.h"

namespace strell {

namespace {

// A tensor function: strain components from g = (du/dx, du/dy, dv/dx, dv/dy).
// False when the tensor cannot be formed; the outputs are then unspecified.
using TensorFunction = bool (*)(const double g[4], double& exx, double& eyy, double& exy);

bool finite3(double a, double b, double c) {
    return std::isfinite(a) && std::isfinite(b) && std::isfinite(c);
}

// F = I + H as a 3 x 3 matrix with F22 = 1.
Matrix3x3 deformationGradient(const double g[4]) {
    Matrix3x3 F;
    F(0, 0) = 1.0 + g[0];
    F(0, 1) = g[1];
    F(1, 0) = g[2];
    F(1, 1) = 1.0 + g[3];
    F(2, 2) = 1.0;
    return F;
}

// a * b^T-style products of 3 x 3 matrices: out = a^T a (transposeFirst) or a a^T.
Matrix3x3 gram(const Matrix3x3& a, bool transposeFirst) {
    Matrix3x3 out;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double s = 0.0;
            for (int k = 0; k < 3; ++k) s += transposeFirst ? a(k, i) * a(k, j) : a(i, k) * a(j, k);
            out(i, j) = s;
        }
    return out;
}

bool tensor_lagrange(const double g[4], double& exx, double& eyy, double& exy) {
    exx = g[0] + (g[0] * g[0] + g[2] * g[2]) / 2.0;
    eyy = g[3] + (g[1] * g[1] + g[3] * g[3]) / 2.0;
    exy = (g[1] + g[2] + g[0] * g[1] + g[2] * g[3]) / 2.0;
    return finite3(exx, eyy, exy);
}

// The in-plane 2 x 2 block of A diag(f) B^T: a function f of the singular
// values w of A diag(w) B^T applied to the matrix.
void reassemble2x2(const Matrix3x3& A, const double f[3], const Matrix3x3& B, double out[2][2]) {
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j) {
            double s = 0.0;
            for (int k = 0; k < 3; ++k) s += A(i, k) * f[k] * B(j, k);
            out[i][j] = s;
        }
}

// Half the matrix logarithm of a symmetric positive definite matrix.
bool halfLog(const Matrix3x3& S, double& exx, double& eyy, double& exy) {
    Matrix3x3 U, V;
    Vector3 w;
    if (!svd3x3(U, w, V, S)) return false;
    const double l[3] = {std::log(w.x), std::log(w.y), std::log(w.z)};
    double L[2][2];
    reassemble2x2(U, l, V, L);
    exx = L[0][0] / 2.0;
    eyy = L[1][1] / 2.0;
    exy = L[0][1] / 2.0;
    return finite3(exx, eyy, exy);
}

bool tensor_hencky(const double g[4], double& exx, double& eyy, double& exy) {
    return halfLog(gram(deformationGradient(g), true), exx, eyy, exy);
}

bool tensor_log_euler(const double g[4], double& exx, double& eyy, double& exy) {
    return halfLog(gram(deformationGradient(g), false), exx, eyy, exy);
}

bool tensor_euler(const double g[4], double& exx, double& eyy, double& exy) {
    Matrix F(2, 2);
    F(0, 0) = 1.0 + g[0];
    F(0, 1) = g[1];
    F(1, 0) = g[2];
    F(1, 1) = 1.0 + g[3];
    Matrix B = matrixProduct(F, F.transpose());
    if (!inverse(B, B)) {
        STRELL_LOG_WARNING << "Can't get right Cauchy tensor.";
        return false;
    }
    exx = -(B(0, 0) - 1.0) / 2.0;
    eyy = -(B(1, 1) - 1.0) / 2.0;
    exy = -B(0, 1) / 2.0;
    return finite3(exx, eyy, exy);
}

bool tensor_engineering(const double g[4], double& exx, double& eyy, double& exy) {
    double Lxx, Lyy, Lxy;
    tensor_lagrange(g, Lxx, Lyy, Lxy);
    const float Exx = static_cast<float>(Lxx);
    const float Eyy = static_cast<float>(Lyy);
    const float Exy = static_cast<float>(Lxy);
    const float a = 2.0f * Exx + 1.0f;
    const float b = 2.0f * Eyy + 1.0f;
    // |2 Exy| <= sqrt(a b) holds exactly; rounding must not push asin past 1.
    const float s = std::min(1.0f, std::max(-1.0f, 2.0f * Exy / std::sqrt(a * b)));
    exx = static_cast<double>(std::sqrt(a) - 1.0f);
    eyy = static_cast<double>(std::sqrt(b) - 1.0f);
    exy = static_cast<double>(std::asin(s));
    return finite3(exx, eyy, exy);
}

bool tensor_biot(const double g[4], double& exx, double& eyy, double& exy) {
    Matrix3x3 U, V;
    Vector3 w;
    if (!svd3x3(U, w, V, deformationGradient(g))) return false;
    const double s[3] = {w.x, w.y, w.z};
    double S[2][2];
    reassemble2x2(V, s, V, S);
    exx = S[0][0] - 1.0;
    eyy = S[1][1] - 1.0;
    exy = S[0][1];
    return finite3(exx, eyy, exy);
}

void tensorFor(TensorType type, std::string& name, TensorFunction& function) {
    switch (static_cast<int32_t>(type)) {
        case HenckyStrainTensor: name = "Hencky"; function = tensor_hencky; return;
        case EulerStrainTensor: name = "Euler"; function = tensor_euler; return;
        case LogarithmicEulerTensor: name = "Log. Euler"; function = tensor_log_euler; return;
        case EngineeringStrain: name = "engr."; function = tensor_engineering; return;
        case BiotStrainTensor: name = "Biot"; function = tensor_biot; return;
        default: name = "Lagrange"; function = tensor_lagrange; return;
    }
}

// Local coordinates of the triangle (P[0], P[1], P[2]) in the frame of its own
// normal; false when the normal is undefined (degenerate triangle).
bool localCoordinates(double x[3], double y[3], const double* const P[3]) {
    double e0[3], e1[3], n[3];
    sub3(e0, P[0], P[2]);
    sub3(e1, P[1], P[2]);
    cross3(n, e0, e1);
    const double length = std::sqrt(dot3(n, n));
    if (!(length > 0.0) || !std::isfinite(length)) return false;
    n[0] /= length;
    n[1] /= length;
    n[2] /= length;
    double frame[9];
    localFrame(frame, n);
    for (int v = 0; v < 3; ++v) {
        x[v] = dot3(frame, P[v]);
        y[v] = dot3(frame + 3, P[v]);
    }
    return true;
}

void centre(double v[3]) {
    const double mean = (v[0] + v[1] + v[2]) * 0.3333333333333333;
    v[0] -= mean;
    v[1] -= mean;
    v[2] -= mean;
}

// The displacement gradient of one triangle from its reference vertices
// (A, B, C) and deformed vertices (A', B', C'), each in the frame of its own
// normal. M is scratch space (3 x 3).
bool analyze_triang(double g[4], const double* A, const double* B, const double* C,
                    const double* Ad, const double* Bd, const double* Cd, Matrix& M) {
    const double* ref[3] = {A, B, C};
    const double* def[3] = {Ad, Bd, Cd};
    double x[3], y[3], xd[3], yd[3];
    if (!localCoordinates(x, y, ref) || !localCoordinates(xd, yd, def)) return false;
    centre(x);
    centre(y);
    centre(xd);
    centre(yd);

    double R[3][2] = {{0.0, 0.0}, {0.0, 0.0}, {0.0, 0.0}};
    M.fill(0.0);
    for (int v = 0; v < 3; ++v) {
        const double phi[3] = {1.0, x[v], y[v]};
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) M(i, j) += phi[i] * phi[j];
            R[i][0] += phi[i] * xd[v];
            R[i][1] += phi[i] * yd[v];
        }
    }
    if (!inverse(M, M)) {
        STRELL_LOG_WARNING << "Could not invert matrix!!! " << (C[0] - B[0]) << ' ' << (C[1] - B[1])
                           << ' ' << (C[2] - B[2]);
        return false;
    }
    double P[3][2];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 2; ++j) {
            double s = 0.0;
            for (int k = 0; k < 3; ++k) s += M(i, k) * R[k][j];
            P[i][j] = s;
        }
    g[0] = P[1][0] - 1.0;
    g[1] = P[2][0];
    g[2] = P[1][1];
    g[3] = P[2][1] - 1.0;
    return std::isfinite(g[0]) && std::isfinite(g[1]) && std::isfinite(g[2]) && std::isfinite(g[3]);
}

// The tensors of one point from the triangles it forms with its usable
// neighbours (in the grid and valid in `mask` as it is now).
class PointStrain {
public:
    PointStrain(Array2<float>& strain, Array2<float>& gradient, const float* X, const float* Y,
                const float* Z, const float* U, const float* V, const float* W, TensorFunction tensor,
                int32_t columns, int32_t rows)
        : strain_(strain), gradient_(gradient), X_(X), Y_(Y), Z_(Z), U_(U), V_(V), W_(W),
          tensor_(tensor), columns_(columns), rows_(rows), scratch_(3, 3) {}

    // Number of triangles counted; with at least one, the means are written
    // at the point. usedTopLeft receives bit 0 for a usable top neighbour and
    // bit 1 for a usable left one. A neighbour is usable when it is in the
    // grid, valid in mask and not marked in `dropped` (when given).
    int compute(int32_t r, int32_t c, const float* mask, unsigned& usedTopLeft,
                const uint8_t* dropped = nullptr) {
        // Neighbour order: top, left, right, bottom.
        static const int dr[4] = {-1, 0, 0, 1};
        static const int dc[4] = {0, -1, 1, 0};
        // Triangles tl, tr, rb, bl: (A, B) as neighbour numbers; C is the centre.
        static const int triA[4] = {1, 0, 2, 3};
        static const int triB[4] = {0, 2, 3, 1};
        static const char* const failed[4] = {"tl failed.", "tr failed.", "rb failed.", "bl failed."};

        const size_t p = static_cast<size_t>(r) * columns_ + c;
        double ref[5][3], def[5][3];
        bool usable[4];
        position(p, ref[4], def[4]);
        for (int k = 0; k < 4; ++k) {
            const int32_t nr = r + dr[k];
            const int32_t nc = c + dc[k];
            const size_t q = static_cast<size_t>(nr) * columns_ + nc;
            usable[k] = nr >= 0 && nr < rows_ && nc >= 0 && nc < columns_ && mask[q] >= 0.0f &&
                        !(dropped && dropped[q]);
            if (usable[k]) position(q, ref[k], def[k]);
        }
        usedTopLeft = (usable[0] ? 1u : 0u) | (usable[1] ? 2u : 0u);
        double gsum[4] = {0.0, 0.0, 0.0, 0.0};
        double esum[3] = {0.0, 0.0, 0.0};
        int count = 0;
        for (int t = 0; t < 4; ++t) {
            const int a = triA[t];
            const int b = triB[t];
            if (!usable[a] || !usable[b]) continue;
            double g[4];
            double exx = 0.0, eyy = 0.0, exy = 0.0;
            if (!analyze_triang(g, ref[a], ref[b], ref[4], def[a], def[b], def[4], scratch_) ||
                !tensor_(g, exx, eyy, exy)) {
                STRELL_LOG_WARNING << failed[t];
                continue;
            }
            for (int k = 0; k < 4; ++k) gsum[k] += g[k];
            esum[0] += exx;
            esum[1] += eyy;
            esum[2] += exy;
            ++count;
        }
        if (count >= 1) {
            const double f = 1.0 / count;
            for (int k = 0; k < 3; ++k) strain_[k][p] = static_cast<float>(f * esum[k]);
            for (int k = 0; k < 4; ++k) gradient_[k][p] = static_cast<float>(f * gsum[k]);
        }
        return count;
    }

private:
    void position(size_t q, double* ref, double* def) const {
        pointPositions(X_, Y_, Z_, U_, V_, W_, q, ref, def);
    }

    Array2<float>& strain_;
    Array2<float>& gradient_;
    const float *X_, *Y_, *Z_, *U_, *V_, *W_;
    TensorFunction tensor_;
    int32_t columns_;
    int32_t rows_;
    Matrix scratch_;
};

// Per-point tensors: the mean over the point's triangles, written into
// strain (3 x N) and gradient (4 x N) at valid points. The points are taken
// in row-major order, and a valid point without any triangle becomes invalid
// (mask -1.0) at once, so later points no longer use it as a neighbour.
//
// The fits (compute_strain, rows firstRow .. endRow - 1) run on the worker
// threads against the mask as it was at the start; a point's result can only
// change through its top or left neighbour (the ones visited before it), so a
// sequential sweep afterwards (sweepMask) makes the mask updates and redoes,
// in order, the few points whose top or left neighbour was invalidated
// earlier in the sweep. The result is the one of a single sequential pass,
// whatever the number of workers. `outcome` holds per point the triangle
// count (bits 2..4) and whether the top / left neighbour was usable (bits 0, 1).
void compute_strain(Array2<float>& strain, Array2<float>& gradient, const float* X, const float* Y,
                    const float* Z, const float* U, const float* V, const float* W,
                    const float* mask, TensorFunction tensor, int32_t columns, int32_t rows,
                    uint8_t* outcome, int32_t firstRow, int32_t endRow) {
    PointStrain point(strain, gradient, X, Y, Z, U, V, W, tensor, columns, rows);
    for (int32_t r = firstRow; r < endRow; ++r)
        for (int32_t c = 0; c < columns; ++c) {
            const size_t p = static_cast<size_t>(r) * columns + c;
            if (mask[p] < 0.0f) continue;
            unsigned used = 0;
            const int count = point.compute(r, c, mask, used);
            outcome[p] = static_cast<uint8_t>(used | (static_cast<unsigned>(count) << 2));
        }
}

// The points invalidated during the sweep are kept aside and written into
// the mask only at its end, where nothing can fail any more: a sweep that
// throws half way (a failed allocation) leaves the mask as it was, so that
// running it again gives the result of one uninterrupted sweep.
void sweepMask(Array2<float>& strain, Array2<float>& gradient, const float* X, const float* Y,
               const float* Z, const float* U, const float* V, const float* W, float* mask,
               TensorFunction tensor, int32_t columns, int32_t rows, const uint8_t* outcome) {
    const size_t N = static_cast<size_t>(rows) * static_cast<size_t>(columns);
    PointStrain point(strain, gradient, X, Y, Z, U, V, W, tensor, columns, rows);
    std::vector<uint8_t> invalidated(N, 0);
    for (int32_t r = 0; r < rows; ++r)
        for (int32_t c = 0; c < columns; ++c) {
            const size_t p = static_cast<size_t>(r) * columns + c;
            if (mask[p] < 0.0f) continue;
            const unsigned used = outcome[p] & 3u;
            int count = outcome[p] >> 2;
            const bool topLost = (used & 1u) && invalidated[p - columns];
            const bool leftLost = (used & 2u) && invalidated[p - 1];
            if (topLost || leftLost) {
                unsigned ignored = 0;
                count = point.compute(r, c, mask, ignored, invalidated.data());
            }
            if (count == 0) invalidated[p] = 1;
        }
    for (size_t p = 0; p < N; ++p)
        if (invalidated[p]) mask[p] = -1.0f;
}

// One AOI of a strain call from its checks to its outputs.
struct StrainJob {
    ZofData* aoi = nullptr;
    StrainVariableIndices* record = nullptr;
    float* mask = nullptr;
    float *X = nullptr, *Y = nullptr, *Z = nullptr, *U = nullptr, *V = nullptr, *W = nullptr;
    std::vector<float> zeros;
    std::string tensorName;
    TensorFunction tensor = nullptr;
    int32_t columns = 0;
    int32_t rows = 0;
    // Working arrays, from the per-point pass to the smoothing.
    std::unique_ptr<Array2<float>> strain;
    std::unique_ptr<Array2<float>> gradient;
    std::vector<uint8_t> outcome;
    StrainVariableIndices indices;
    strain_outputs::DerivedOutputs derived;

    size_t points() const { return static_cast<size_t>(rows) * static_cast<size_t>(columns); }
    bool computed() const { return points() > 0 && mask && X && Y && Z && U && V && W; }
};

// The parameters of one strain call.
struct StrainParameters {
    int32_t window;
    bool principal, reuse, weighted;
    TensorType tensorType;
    bool tresca, vonMises, gradient, negateShear, filterSuffix;
};

// The checks of one AOI, in their order, with their log records; false (the
// AOI untouched) when it cannot be computed.
bool prepareStrain(ZofData& aoi, const StrainParameters& k, StrainJob& job) {
    if (k.window < 3) {
        STRELL_LOG_ERROR << "Smoothing window too small in computeStrain()";
        return false;
    }
    if ((k.window & 1) == 0) {
        STRELL_LOG_ERROR << "Even smoothing window in computeStrain(). Proceeding with next valid size.";
    }
    const int32_t L = k.window | 1;
    if (aoi.layout() != 2) return false;
    if (!aoi.correlationData(job.mask)) return false;
    if (!findStrainCoordinates(aoi, job.X, job.Y, job.Z, job.U, job.V, job.W, job.zeros)) {
        STRELL_LOG_ERROR << "Could not find coordinates for strain computation.";
        return false;
    }
    tensorFor(k.tensorType, job.tensorName, job.tensor);
    if (k.filterSuffix) job.tensorName += " (" + std::to_string(L) + " filter)";
    job.aoi = &aoi;
    job.columns = static_cast<int32_t>(aoi.numColumns());
    job.rows = static_cast<int32_t>(aoi.numRows());
    return true;
}

// The prepared AOIs of a batch, in AOI order: the per-point passes of all of
// them on the workers, the mask sweeps (one task per AOI), the output
// variables set up on this thread in AOI order (the order of appended
// variables within an AOI as for a lone AOI), then the smoothing and the
// derived fields of all of them on the workers, in row blocks.
void strainJobs(std::vector<StrainJob>& jobs, const StrainParameters& k) {
    std::vector<GridShape> shapes;
    shapes.reserve(jobs.size());
    int64_t points = 0;
    for (StrainJob& job : jobs) {
        const int32_t N = job.columns * job.rows;
        job.strain = std::make_unique<Array2<float>>(3, N);
        job.gradient = std::make_unique<Array2<float>>(4, N);
        if (job.computed()) job.outcome.assign(job.points(), 0);
        shapes.push_back(job.computed() ? GridShape{job.rows, job.columns} : GridShape{0, 0});
        points += static_cast<int64_t>(job.points());
    }
    runGridRowBlocks(shapes, [&](int32_t i, int32_t firstRow, int32_t endRow) {
        StrainJob& job = jobs[static_cast<size_t>(i)];
        compute_strain(*job.strain, *job.gradient, job.X, job.Y, job.Z, job.U, job.V, job.W,
                       job.mask, job.tensor, job.columns, job.rows, job.outcome.data(), firstRow,
                       endRow);
    });
    runTasks(static_cast<int64_t>(jobs.size()), [&](int64_t i) {
        StrainJob& job = jobs[static_cast<size_t>(i)];
        if (!job.computed()) return;
        sweepMask(*job.strain, *job.gradient, job.X, job.Y, job.Z, job.U, job.V, job.W, job.mask,
                  job.tensor, job.columns, job.rows, job.outcome.data());
    }, points);
    for (StrainJob& job : jobs) {
        job.outcome = std::vector<uint8_t>();
        ZofData& aoi = *job.aoi;
        strain_outputs::setUpTensorVariables(aoi, k.reuse, job.tensorName, job.indices);
        if (k.gradient) strain_outputs::setUpGradientVariables(aoi, k.reuse, job.indices);
        strain_outputs::setUpDerived(aoi, job.indices, job.mask, static_cast<int32_t>(k.tensorType),
                                     job.tensorName, k.reuse, k.negateShear, k.principal, k.tresca,
                                     k.vonMises, job.derived);
        if (job.record) *job.record = job.indices;
    }
    for (size_t i = 0; i < jobs.size(); ++i)
        shapes[i] = jobs[i].points() > 0 ? GridShape{jobs[i].rows, jobs[i].columns} : GridShape{0, 0};
    runGridRowBlocks(shapes, [&](int32_t i, int32_t firstRow, int32_t endRow) {
        StrainJob& job = jobs[static_cast<size_t>(i)];
        ZofData& aoi = *job.aoi;
        const StrainVariableIndices& ix = job.indices;
        int32_t h = 0;
        const std::vector<double> weights =
            smoothFieldsWeights(k.window | 1, job.rows, job.columns, k.weighted, h);
        if (k.gradient)
            smoothFieldRows({aoi.variableData(ix.fxx), aoi.variableData(ix.fxy),
                             aoi.variableData(ix.fyx), aoi.variableData(ix.fyy)},
                            {(*job.gradient)[0], (*job.gradient)[1], (*job.gradient)[2], (*job.gradient)[3]},
                            job.mask, weights, job.columns, job.rows, h, firstRow, endRow, 1);
        smoothFieldRows({aoi.variableData(ix.exx), aoi.variableData(ix.eyy), aoi.variableData(ix.exy)},
                        {(*job.strain)[0], (*job.strain)[1], (*job.strain)[2]}, job.mask, weights,
                        job.columns, job.rows, h, firstRow, endRow, 1);
        const size_t C = static_cast<size_t>(job.columns);
        strain_outputs::writeDerivedPoints(job.derived, static_cast<size_t>(firstRow) * C,
                                           static_cast<size_t>(endRow) * C);
    });
}

// The strain of the layout-2 AOIs among `aois`, in order, in batches of about
// kAnalysisBatchPoints points; records[i], when given, receives AOI i's
// indices. An AOI that fails its checks ends the call after the AOIs before
// it are computed, and no later AOI is touched: the result is its position in
// `aois`, or -1 when none failed.
int64_t computeStrainOf(const std::vector<ZofData*>& aois,
                     const std::vector<StrainVariableIndices*>& records,
                     const StrainParameters& k, bool skipOtherLayouts) {
    return computeInBatches<StrainJob>(
        aois.size(),
        [&](size_t i, StrainJob& job) {
            if (skipOtherLayouts && aois[i]->layout() != 2) return AoiSetUp::Skipped;
            if (!prepareStrain(*aois[i], k, job)) return AoiSetUp::Failed;
            job.record = records[i];
            return AoiSetUp::Ready;
        },
        [&](std::vector<StrainJob>& jobs) { strainJobs(jobs, k); });
}

}  // namespace

void resizeFloatVector(std::vector<float>& v, int32_t n, bool keep) {
    if (!keep) v.clear();
    v.resize(n > 0 ? static_cast<size_t>(n) : 0, 0.0f);
}

// One scheme more than ZofData::findCoordinateVariables, on purpose: the flat
// names typed as pixel fields, so that a flat result in pixel units still has
// a strain.
bool findStrainCoordinates(ZofData& aoi, float*& X, float*& Y, float*& Z, float*& U, float*& V,
                           float*& W, std::vector<float>& zeros) {
    CoordinateFields fields;
    if (!findCoordinateFields(aoi, {kSpatialFields, kCentreFields, kPixelCentreFields, kPixelFields},
                              fields))
        return false;
    const CoordinateData data = coordinateData(aoi, fields);
    X = data.x;
    Y = data.y;
    U = data.u;
    V = data.v;
    if (fields.z >= 0) {
        Z = data.z;
        W = data.w;
        return true;
    }
    resizeFloatVector(zeros, static_cast<int32_t>(aoi.numRows() * aoi.numColumns()), false);
    Z = zeros.data();
    W = zeros.data();
    return true;
}

bool computeStrain(ZofData& aoi, int32_t window, bool principal, bool reuse, bool weighted,
                   TensorType tensorType, bool tresca, bool vonMises, bool gradient,
                   bool negateShear, StrainVariableIndices* outIndices, bool filterSuffix) {
    const StrainParameters k{window,   principal, reuse,       weighted,    tensorType,
                             tresca,   vonMises,  gradient,    negateShear, filterSuffix};
    return computeStrainOf({&aoi}, {outIndices}, k, false) < 0;
}

bool computeStrain(ZofDataSet* dataSet, int32_t window, bool principal, bool reuse, bool weighted,
                   TensorType tensorType, bool tresca, bool vonMises, bool gradient,
                   bool negateShear, std::vector<StrainVariableIndices>* outIndices,
                   bool filterSuffix) {
    if (dataSet == nullptr) return false;
    if (outIndices) outIndices->clear();
    const int32_t count = std::max(dataSet->numData(), 0);
    // One record per AOI whatever its layout (all -1 until it is computed).
    if (outIndices) outIndices->resize(static_cast<size_t>(count));
    std::vector<ZofData*> aois(static_cast<size_t>(count));
    std::vector<StrainVariableIndices*> records(static_cast<size_t>(count), nullptr);
    for (int32_t i = 0; i < count; ++i) {
        aois[static_cast<size_t>(i)] = dataSet->data(i);
        if (outIndices) records[static_cast<size_t>(i)] = &(*outIndices)[static_cast<size_t>(i)];
    }
    const StrainParameters k{window,   principal, reuse,       weighted,    tensorType,
                             tresca,   vonMises,  gradient,    negateShear, filterSuffix};
    const int64_t failed = computeStrainOf(aois, records, k, true);
    // The records reach up to the failing AOI, as if the loop over the AOIs
    // had stopped there.
    if (failed >= 0 && outIndices) outIndices->resize(static_cast<size_t>(failed) + 1);
    return failed < 0;
}

}  // namespace strell
