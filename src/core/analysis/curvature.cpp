// Curvature of the deformed surface of the AOIs of a data set.
//
// Pass 1 estimates a normal at every grid point as the mean of the unit
// normals of the triangles around it. Pass 2 smooths the normal field with a
// weighted plane fit over the window, builds the local frame (a, b, n) of the
// smoothed normal and fits the height t ~ s0 u^2 + s1 v^2 + s2 u + s3 v +
// s4 uv + s5 to the deformed positions of the window's points in that frame.
// Pass 2 reads only pass 1's arrays and writes only the point it works on, so
// its rows are shared out over the analysis worker threads.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#if (defined(__SSE2__) || defined(_M_X64)) && !defined(STRELL_NO_SIMD)
#include <emmintrin.h>
#endif

#include "analysis/curvature.h"
#include "analysis/smoothing.h"
#include "analysis/surface_frame.h"
#include "analysis/window_sums.h"
#include "analysis/worker_threads.h"
#include "data/coordinate_fields.h"
#include "data/variable_type.h"
#include "data/zof_data.h"
#include "data/zof_data_set.h"
#include "geometry/array2.h"
#include "geometry/linalg.h"
#include "geometry/types.h"
#include "logging/log.h"

namespace strell {

namespace {

// Neighbour offsets (row, column): top, right, bottom, left.
constexpr int32_t kNeighbours[4][2] = {{-1, 0}, {0, 1}, {1, 0}, {0, -1}};

int32_t setUpVariable(ZofData& aoi, bool reuse, const std::string& name,
                      const std::string& description) {
    if (reuse) {
        const int32_t idx = aoi.findVariableOfType(variable_type::Curvature, name);
        if (idx >= 0) {
            aoi.setVariableInfo(idx, name, description, variable_type::Curvature);
            return idx;
        }
    }
    return aoi.addVariable(variable_type::Curvature, name, description);
}

double norm2(const Vector3& v) { return v.x * v.x + v.y * v.y + v.z * v.z; }

struct CurvatureOutputs {
    float* cxx;
    float* cyy;
    float* cxy;
    float* c1;  // null unless principal values are asked for
    float* c2;
    float* gamma;
};

// Weighted moments of the local coordinates (u, v) and heights t of the
// window's points, paired two by two so that they fit the vector registers:
// (u, v), (u^2, v^2), (u^3, v^3), (u^2 v, u v^2), (u^4, v^4), (u^3 v, u v^3),
// (u v, u^2 v^2), (1, t), (t u, t v), (t u^2, t v^2), (t u v, -).
class Moments {
public:
    // One point at offset d from the centre, weight w; (uv0, uv1, uv2) are the
    // components of the frame axes a and b, n the normal.
    void add(double w, double d0, double d1, double d2, const double uv0[2], const double uv1[2],
             const double uv2[2], const double n[3]) {
        const double t = d0 * n[0] + d1 * n[1] + d2 * n[2];
#if (defined(__SSE2__) || defined(_M_X64)) && !defined(STRELL_NO_SIMD)
        const __m128d p = _mm_add_pd(_mm_add_pd(_mm_mul_pd(_mm_set1_pd(d0), _mm_loadu_pd(uv0)),
                                                _mm_mul_pd(_mm_set1_pd(d1), _mm_loadu_pd(uv1))),
                                     _mm_mul_pd(_mm_set1_pd(d2), _mm_loadu_pd(uv2)));  // (u, v)
        const __m128d q = _mm_shuffle_pd(p, p, 1);                                         // (v, u)
        const __m128d x1 = _mm_mul_pd(_mm_set1_pd(w), p);  // (wu, wv)
        const __m128d x2 = _mm_mul_pd(x1, p);              // (wu^2, wv^2)
        const __m128d x4 = _mm_mul_pd(x2, p);              // (wu^3, wv^3)
        const __m128d x5 = _mm_mul_pd(x2, q);              // (wu^2 v, wv^2 u)
        acc_[0] = _mm_add_pd(acc_[0], x1);
        acc_[1] = _mm_add_pd(acc_[1], x2);
        acc_[2] = _mm_add_pd(acc_[2], x4);
        acc_[3] = _mm_add_pd(acc_[3], x5);
        acc_[4] = _mm_add_pd(acc_[4], _mm_mul_pd(x4, p));  // (wu^4, wv^4)
        acc_[5] = _mm_add_pd(acc_[5], _mm_mul_pd(x4, q));  // (wu^3 v, wv^3 u)
        acc_[6] = _mm_add_pd(acc_[6], _mm_mul_pd(_mm_unpacklo_pd(x1, x5), _mm_shuffle_pd(p, p, 3)));
        const double wt = w * t;
        acc_[7] = _mm_add_pd(acc_[7], _mm_set_pd(wt, w));
        const __m128d y1 = _mm_mul_pd(_mm_set1_pd(wt), p);  // (wtu, wtv)
        acc_[8] = _mm_add_pd(acc_[8], y1);
        acc_[9] = _mm_add_pd(acc_[9], _mm_mul_pd(y1, p));
        acc_[10] = _mm_add_pd(acc_[10], _mm_mul_pd(y1, _mm_shuffle_pd(p, p, 3)));  // (wtuv, -)
#else
        const double u = d0 * uv0[0] + d1 * uv1[0] + d2 * uv2[0];
        const double v = d0 * uv0[1] + d1 * uv1[1] + d2 * uv2[1];
        const double wu = w * u, wv = w * v;
        const double wuu = wu * u, wvv = wv * v;
        const double wuuu = wuu * u, wvvv = wvv * v, wuuv = wuu * v, wvvu = wvv * u;
        acc_[0][0] += wu;
        acc_[0][1] += wv;
        acc_[1][0] += wuu;
        acc_[1][1] += wvv;
        acc_[2][0] += wuuu;
        acc_[2][1] += wvvv;
        acc_[3][0] += wuuv;
        acc_[3][1] += wvvu;
        acc_[4][0] += wuuu * u;
        acc_[4][1] += wvvv * v;
        acc_[5][0] += wuuu * v;
        acc_[5][1] += wvvv * u;
        acc_[6][0] += wu * v;
        acc_[6][1] += wuuv * v;
        const double wt = w * t, wtu = wt * u, wtv = wt * v;
        acc_[7][0] += w;
        acc_[7][1] += wt;
        acc_[8][0] += wtu;
        acc_[8][1] += wtv;
        acc_[9][0] += wtu * u;
        acc_[9][1] += wtv * v;
        acc_[10][0] += wtu * v;
#endif
    }

    // The upper triangle of the 6 x 6 normal matrix, row by row, and the
    // right-hand side.
    void finish(double M[21], double s[6]) const {
        double m[11][2];
        for (int i = 0; i < 11; ++i) {
#if (defined(__SSE2__) || defined(_M_X64)) && !defined(STRELL_NO_SIMD)
            _mm_storeu_pd(m[i], acc_[i]);
#else
            m[i][0] = acc_[i][0];
            m[i][1] = acc_[i][1];
#endif
        }
        const double Su = m[0][0], Sv = m[0][1], Suu = m[1][0], Svv = m[1][1];
        const double Suuu = m[2][0], Svvv = m[2][1], Suuv = m[3][0], Suvv = m[3][1];
        const double Suuuu = m[4][0], Svvvv = m[4][1], Suuuv = m[5][0], Suvvv = m[5][1];
        const double Suv = m[6][0], Suuvv = m[6][1], S1 = m[7][0];
        const double values[21] = {Suuuu, Suuvv, Suuu, Suuv, Suuuv, Suu,   // u^2 row
                                   Svvvv, Suvv, Svvv, Suvvv, Svv,          // v^2 row
                                   Suu, Suv, Suuv, Su,                     // u row
                                   Svv, Suvv, Sv,                          // v row
                                   Suuvv, Suv,                             // uv row
                                   S1};
        for (int i = 0; i < 21; ++i) M[i] = values[i];
        s[0] = m[9][0];   // t u^2
        s[1] = m[9][1];   // t v^2
        s[2] = m[8][0];   // t u
        s[3] = m[8][1];   // t v
        s[4] = m[10][0];  // t u v
        s[5] = m[7][1];   // t
    }

private:
#if (defined(__SSE2__) || defined(_M_X64)) && !defined(STRELL_NO_SIMD)
    __m128d acc_[11] = {_mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd(),
                        _mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd(),
                        _mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd()};
#else
    double acc_[11][2] = {};
#endif
};

// True when the quadratic fit over `points` points has no unique solution:
// fewer points than coefficients, or a normal matrix (upper triangle given)
// that is rank deficient. Rounding lets such systems through an elimination
// that only fails on an exactly zero pivot, and their solutions are
// arbitrary. The matrix is scaled to a unit diagonal first, so that the test
// depends neither on the length unit nor on the window; a Cholesky
// factorisation pivoting on the largest remaining diagonal then gives up at
// the first pivot that is not above points * eps, the rounding level of sums
// over that many terms relative to the (unit) largest diagonal.
bool quadraticFitDegenerate(const double upper[6][6], int32_t points) {
    constexpr int n = 6;
    if (points < n) return true;
    double scale[n];
    for (int i = 0; i < n; ++i) {
        const double d = upper[i][i];
        if (!(d > 0.0) || !std::isfinite(d)) return true;  // a zero (or NaN) column
        scale[i] = 1.0 / std::sqrt(d);
    }
    double a[n][n];
    for (int i = 0; i < n; ++i)
        for (int j = i; j < n; ++j) {
            a[i][j] = a[j][i] = upper[i][j] * scale[i] * scale[j];
            if (!std::isfinite(a[i][j])) return true;
        }
    const double tolerance = static_cast<double>(points) * DBL_EPSILON;
    bool eliminated[n] = {};
    for (int k = 0; k < n; ++k) {
        int pivot = -1;
        for (int i = 0; i < n; ++i)
            if (!eliminated[i] && (pivot < 0 || a[i][i] > a[pivot][pivot])) pivot = i;
        const double d = a[pivot][pivot];
        if (!(d > tolerance)) return true;
        eliminated[pivot] = true;
        for (int i = 0; i < n; ++i) {
            if (eliminated[i]) continue;
            const double f = a[i][pivot] / d;
            for (int j = 0; j < n; ++j)
                if (!eliminated[j]) a[i][j] -= f * a[pivot][j];
        }
    }
    return false;
}

// Pass 2 over a block of rows.
class QuadraticFitter {
public:
    // normalMask: 0.0 where a point's normal is long enough (|N|^2 > 0.1) to
    // take part in the fits of its neighbours, -1.0 elsewhere; normalFields:
    // the three components of the normals; factors: the one-dimensional
    // weights whose products form the weight table.
    // Rows firstRow .. endRow - 1 are the ones to fit.
    QuadraticFitter(const float* normalMask, const std::vector<const double*>& normalFields,
                    const std::vector<double>& factors, const Array2<Vector3>& positions,
                    const Array2<float>& weights, float* mask, const CurvatureOutputs& out,
                    int32_t rows, int32_t columns, int32_t h, int32_t firstRow, int32_t endRow)
        : normalMask_(normalMask),
          sums_(rows, columns, h, factors, normalMask, normalFields, firstRow, endRow),
          positions_(positions),
          weights_(weights),
          mask_(mask),
          out_(out),
          rows_(rows),
          columns_(columns),
          h_(h),
          A_(6, 6) {}

    void fitRows(int32_t firstRow, int32_t endRow) {
        for (int32_t r = firstRow; r < endRow; ++r) {
            sums_.computeRow(r);
            for (int32_t c = 0; c < columns_; ++c) point(r, c);
        }
    }

private:
    void writeZero(size_t p) {
        out_.cxx[p] = out_.cyy[p] = out_.cxy[p] = 0.0f;
        if (out_.c1) out_.c1[p] = out_.c2[p] = out_.gamma[p] = 0.0f;
    }

    void point(int32_t r, int32_t c) {
        const size_t p = static_cast<size_t>(r) * columns_ + c;
        if (!(normalMask_[p] >= 0.0f) || mask_[p] < 0.0f) {
            mask_[p] = -1.0f;
            writeZero(p);
            return;
        }
        const int32_t di0 = -std::min(r, h_);
        const int32_t di1 = r + h_ >= rows_ ? rows_ - 1 - r : h_;
        const int32_t dj0 = -std::min(c, h_);
        const int32_t dj1 = c + h_ >= columns_ ? columns_ - 1 - c : h_;

        // Plane fit of the normal field (window sums of the taking-part points).
        double m[9];
        sums_.matrix(c, m);
        double n[3] = {0.0, 0.0, 0.0};
        bool fitted = invertSymmetric3x3(m);
        if (fitted) {
            for (int k = 0; k < 3; ++k)
                n[k] = m[0] * sums_.b(k, 0)[c] + m[1] * sums_.b(k, 1)[c] + m[2] * sums_.b(k, 2)[c];
            const double length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
            // A fitted normal of zero length has no frame: treated as a failed fit.
            fitted = length > 0.0 && std::isfinite(length);
            if (fitted) {
                n[0] /= length;
                n[1] /= length;
                n[2] /= length;
            }
        }
        if (!fitted) {
            STRELL_LOG_WARNING << "!!!!!!!!!!!!!!!!!! Could not invert matrix";
            return;
        }
        double frame[9];
        localFrame(frame, n);
        const double* a = frame;
        const double* bv = frame + 3;

        // Quadratic fit of the heights. With phi = (u^2, v^2, u, v, uv, 1) the
        // normal matrix sum(w phi phi^T) holds 15 distinct weighted moments of
        // u and v, the right-hand side sum(w t phi) six more.
        Moments q;
        const Vector3 P0 = positions_(r, c);
        const double uv0[2] = {a[0], bv[0]}, uv1[2] = {a[1], bv[1]}, uv2[2] = {a[2], bv[2]};
        int32_t points = 0;
        for (int32_t di = di0; di <= di1; ++di) {
            const float* trow = normalMask_ + static_cast<size_t>(r + di) * columns_;
            const Vector3* prow = positions_[r + di];
            const float* wrow = weights_[h_ + di];
            for (int32_t dj = dj0; dj <= dj1; ++dj) {
                if (!(trow[c + dj] >= 0.0f)) continue;
                const Vector3& Q = prow[c + dj];
                q.add(wrow[h_ + dj], Q.x - P0.x, Q.y - P0.y, Q.z - P0.z, uv0, uv1, uv2, n);
                ++points;
            }
        }
        double M[21], s[6];
        q.finish(M, s);
        const double upper[6][6] = {{M[0], M[1], M[2], M[3], M[4], M[5]},
                                    {0, M[6], M[7], M[8], M[9], M[10]},
                                    {0, 0, M[11], M[12], M[13], M[14]},
                                    {0, 0, 0, M[15], M[16], M[17]},
                                    {0, 0, 0, 0, M[18], M[19]},
                                    {0, 0, 0, 0, 0, M[20]}};
        for (int i = 0; i < 6; ++i)
            for (int j = i; j < 6; ++j) A_(i, j) = A_(j, i) = upper[i][j];
        double coeff[6] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
        if (!quadraticFitDegenerate(upper, points) && inverse(A_, A_)) {
            for (int i = 0; i < 6; ++i) {
                double sum = 0.0;
                for (int j = 0; j < 6; ++j) sum += A_(i, j) * s[j];
                coeff[i] = sum;
            }
            if (!(std::isfinite(coeff[0]) && std::isfinite(coeff[1]) && std::isfinite(coeff[4])))
                coeff[0] = coeff[1] = coeff[4] = 0.0;
        } else {
            STRELL_LOG_WARNING << "!!!!!!!!!!!!!!!!!!!!! could not invert symmetric matrix";
        }
        const double cxx = coeff[0], cyy = coeff[1], cxy = coeff[4];
        out_.cxx[p] = static_cast<float>(cxx);
        out_.cyy[p] = static_cast<float>(cyy);
        out_.cxy[p] = static_cast<float>(cxy);
        if (out_.c1) {
            const double mean = (cxx + cyy) * 0.5;
            const double diff = (cxx - cyy) * 0.5;
            const double R = std::sqrt(cxy * cxy + diff * diff);
            out_.c1[p] = static_cast<float>(mean + R);
            out_.c2[p] = static_cast<float>(mean - R);
            out_.gamma[p] = static_cast<float>(
                0.5 * std::atan2(static_cast<double>(static_cast<float>(cxy)), diff));
        }
    }

    const float* normalMask_;
    PlaneWindowSums<double> sums_;
    const Array2<Vector3>& positions_;
    const Array2<float>& weights_;
    float* mask_;
    CurvatureOutputs out_;
    int32_t rows_;
    int32_t columns_;
    int32_t h_;
    Matrix A_;
};

}  // namespace

// ---------------------------------------------------------------------------
// GridTriangleFan

GridTriangleFan::GridTriangleFan(int32_t rows, int32_t columns, const float* mask, const float* X,
                                 const float* Y, const float* Z, const float* U, const float* V,
                                 const float* W)
    : rows_(rows), columns_(columns), mask_(mask), X_(X), Y_(Y), Z_(Z), U_(U), V_(V), W_(W) {}

const GridTriangleFan::Record& GridTriangleFan::trianglesAt(GridPoint point) {
    if (point == cache_.point) return cache_;
    cache_.point = point;
    cache_.count = 0;
    auto usable = [this](int32_t r, int32_t c) {
        return r >= 0 && r < rows_ && c >= 0 && c < columns_ &&
               mask_[static_cast<size_t>(r) * columns_ + c] >= 0.0f;
    };
    if (!usable(point.row, point.column)) return cache_;
    bool ok[4];
    GridPoint neighbour[4];
    for (int k = 0; k < 4; ++k) {
        neighbour[k] = {point.row + kNeighbours[k][0], point.column + kNeighbours[k][1]};
        ok[k] = usable(neighbour[k].row, neighbour[k].column);
    }
    for (int k = 0; k < 4; ++k) {
        const int next = (k + 1) & 3;
        if (!ok[k] || !ok[next]) continue;
        GridPoint* t = cache_.triangles[cache_.count++];
        t[0] = point;
        t[1] = neighbour[k];
        t[2] = neighbour[next];
    }
    return cache_;
}

void GridTriangleFan::triangleVertices(double ref[9], double def[9], int32_t k, GridPoint point) {
    const Record& record = trianglesAt(point);
    for (int v = 0; v < 3; ++v) {
        const GridPoint g = record.triangles[k][v];
        double* rp = ref + 3 * v;
        double* dp = def + 3 * v;
        if (g.row < 0 || g.row >= rows_ || g.column < 0 || g.column >= columns_) {
            rp[0] = rp[1] = rp[2] = dp[0] = dp[1] = dp[2] = 0.0;
            continue;
        }
        pointPositions(X_, Y_, Z_, U_, V_, W_, static_cast<size_t>(g.row) * columns_ + g.column,
                       rp, dp);
    }
}

// ---------------------------------------------------------------------------
// computeCurvature

namespace {

// One AOI of a curvature call: its inputs and output variables (set-up),
// the normals and deformed positions of pass 1, the weights and the fits of
// pass 2.
struct CurvatureJob {
    float* mask = nullptr;
    const float *X = nullptr, *Y = nullptr, *Z = nullptr, *U = nullptr, *V = nullptr, *W = nullptr;
    CurvatureOutputs out{};
    int32_t rows = 0;
    int32_t columns = 0;
    int32_t L = 0;  // the window, odd
    // Pass 1: unit-mean normals, which of them take part in the fits, and
    // the deformed positions.
    std::vector<double> nx, ny, nz;
    std::vector<float> normalMask;
    std::unique_ptr<Array2<Vector3>> positions;
    // Pass 2: the half width used, the one-dimensional weight factors and
    // the table of their products.
    int32_t hu = 0;
    std::vector<double> factors;
    std::unique_ptr<Array2<float>> weights;

    size_t points() const { return static_cast<size_t>(rows) * static_cast<size_t>(columns); }
    // False when there is nothing to compute (no points, no outputs).
    bool computed() const { return points() > 0 && out.cxx && out.cyy && out.cxy; }
};

// Set-up of one AOI: the checks in their order (false, the AOI untouched,
// when one fails), then the output variables and the working arrays.
bool setUpCurvature(ZofData& aoi, int32_t window, bool principal, bool reuse, CurvatureJob& job) {
    if (aoi.layout() != 2) return false;
    float* mask = nullptr;
    if (!aoi.correlationData(mask)) return false;
    // A surface needs Z: the flat schemes do not serve; nor do fields
    // without values (an AOI without points).
    CoordinateFields fields;
    if (!findCoordinateFields(aoi, {kSpatialFields}, fields)) return false;
    const CoordinateData data = coordinateData(aoi, fields);
    float *X = data.x, *Y = data.y, *Z = data.z, *U = data.u, *V = data.v, *W = data.w;
    if (!X || !Y || !Z || !U || !V || !W) return false;
    // Windows below 1 have no weights; an even window would reach an offset
    // outside its table: it is raised to the next odd size (same half width).
    if (window < 1) return false;
    job.L = window | 1;
    job.mask = mask;
    job.X = X;
    job.Y = Y;
    job.Z = Z;
    job.U = U;
    job.V = V;
    job.W = W;

    const std::string suffix = " - " + std::to_string(window) + " filter";
    const int32_t ixx = setUpVariable(aoi, reuse, "cxx", "cxx [1/mm]" + suffix);
    const int32_t iyy = setUpVariable(aoi, reuse, "cyy", "cyy [1/mm]" + suffix);
    const int32_t ixy = setUpVariable(aoi, reuse, "cxy", "cxy [1/mm]" + suffix);
    int32_t i1 = -1, i2 = -1, ig = -1;
    if (principal) {
        i1 = setUpVariable(aoi, reuse, "c1", "c1 [1/mm]" + suffix);
        i2 = setUpVariable(aoi, reuse, "c2", "c2 [1/mm]" + suffix);
        ig = setUpVariable(aoi, reuse, "gamma_c", "gamma_c [1]" + suffix);
    }
    job.out.cxx = aoi.variableData(ixx);
    job.out.cyy = aoi.variableData(iyy);
    job.out.cxy = aoi.variableData(ixy);
    if (principal) {
        job.out.c1 = aoi.variableData(i1);
        job.out.c2 = aoi.variableData(i2);
        job.out.gamma = aoi.variableData(ig);
    }
    STRELL_LOG_INFO << "Using curvature window half size " << job.L / 2;

    job.rows = static_cast<int32_t>(aoi.numRows());
    job.columns = static_cast<int32_t>(aoi.numColumns());
    if (!job.computed()) return true;
    const size_t N = job.points();
    job.positions = std::make_unique<Array2<Vector3>>(job.rows, job.columns);  // (0, 0, 0)
    job.nx.assign(N, 0.0);
    job.ny.assign(N, 0.0);
    job.nz.assign(N, 0.0);
    job.normalMask.assign(N, -1.0f);
    return true;
}

// Pass 1 over rows firstRow .. endRow - 1: the normal of every point as the
// mean of the unit normals of its triangles (oriented to +Z), and its
// deformed position; every point on its own.
void estimateNormals(CurvatureJob& job, int32_t firstRow, int32_t endRow) {
    const int32_t columns = job.columns;
    const float *X = job.X, *Y = job.Y, *Z = job.Z, *U = job.U, *V = job.V, *W = job.W;
    GridTriangleFan fan(job.rows, columns, job.mask, X, Y, Z, U, V, W);
    for (int32_t r = firstRow; r < endRow; ++r)
        for (int32_t c = 0; c < columns; ++c) {
            const size_t p = static_cast<size_t>(r) * columns + c;
            const GridTriangleFan::GridPoint point{r, c};
            const int32_t count = fan.trianglesAt(point).count;
            Vector3 sum;
            int32_t used = 0;
            for (int32_t k = 0; k < count; ++k) {
                double ref[9], def[9];
                fan.triangleVertices(ref, def, k, point);
                const double e1[3] = {def[6] - def[0], def[7] - def[1], def[8] - def[2]};
                const double e2[3] = {def[3] - def[0], def[4] - def[1], def[5] - def[2]};
                Vector3 n(e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                          e1[0] * e2[1] - e1[1] * e2[0]);
                const double length = std::sqrt(norm2(n));
                // A degenerate triangle has no normal and does not count.
                if (!(length > 0.0) || !std::isfinite(length)) continue;
                const double f = n.z < 0.0 ? -1.0 / length : 1.0 / length;
                sum.x += n.x * f;
                sum.y += n.y * f;
                sum.z += n.z * f;
                ++used;
            }
            if (used > 0) {
                job.nx[p] = sum.x / used;
                job.ny[p] = sum.y / used;
                job.nz[p] = sum.z / used;
                if (job.nx[p] * job.nx[p] + job.ny[p] * job.ny[p] + job.nz[p] * job.nz[p] > 0.1)
                    job.normalMask[p] = 0.0f;
            } else {
                STRELL_LOG_WARNING << "############# not enough triangle neighbors";
            }
            (*job.positions)(r, c) = Vector3(static_cast<double>(X[p] + U[p]),
                                             static_cast<double>(Y[p] + V[p]),
                                             static_cast<double>(Z[p] + W[p]));
        }
}

// The weights of pass 2: the table of the quadratic fit and its
// one-dimensional factors, over the offsets the grid can reach.
void curvatureWeights(CurvatureJob& job, bool weighted) {
    job.hu = usedHalfWindow(job.L / 2, job.rows, job.columns);
    const int32_t hu = job.hu;
    const int32_t n = 2 * hu + 1;
    const double k = 1.0 / job.L;
    job.factors.assign(static_cast<size_t>(n), 1.0);
    if (weighted)
        for (int32_t i = 0; i < n; ++i)
            job.factors[static_cast<size_t>(i)] = std::exp(-k * (i - hu) * (i - hu));
    job.weights = std::make_unique<Array2<float>>(n, n);
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j < n; ++j)
            (*job.weights)(i, j) = static_cast<float>(job.factors[static_cast<size_t>(j)] *
                                                      job.factors[static_cast<size_t>(i)]);
}

// Pass 2 over rows firstRow .. endRow - 1: one fit per point; reads only
// pass 1's arrays and writes only the point it works on.
void fitCurvature(CurvatureJob& job, int32_t firstRow, int32_t endRow) {
    const std::vector<const double*> normalFields{job.nx.data(), job.ny.data(), job.nz.data()};
    QuadraticFitter fitter(job.normalMask.data(), normalFields, job.factors, *job.positions,
                           *job.weights, job.mask, job.out, job.rows, job.columns, job.hu,
                           firstRow, endRow);
    fitter.fitRows(firstRow, endRow);
}

// Both passes over the AOIs of a batch, each pass over all their rows on the
// workers together; the progress grows as it would AOI by AOI.
void curvatureJobs(std::vector<CurvatureJob>& jobs, bool weighted, uint32_t* progress) {
    std::vector<GridShape> shapes;
    shapes.reserve(jobs.size());
    for (const CurvatureJob& job : jobs)
        shapes.push_back(job.computed() ? GridShape{job.rows, job.columns} : GridShape{0, 0});
    runGridRowBlocks(shapes, [&](int32_t i, int32_t firstRow, int32_t endRow) {
        estimateNormals(jobs[static_cast<size_t>(i)], firstRow, endRow);
    });
    for (CurvatureJob& job : jobs) {
        if (!job.computed()) continue;
        if (progress) *progress += static_cast<uint32_t>((job.points() + 15) / 16);
        curvatureWeights(job, weighted);
    }
    runGridRowBlocks(shapes, [&](int32_t i, int32_t firstRow, int32_t endRow) {
        fitCurvature(jobs[static_cast<size_t>(i)], firstRow, endRow);
    });
    for (const CurvatureJob& job : jobs)
        if (job.computed() && progress)
            *progress += static_cast<uint32_t>(job.points() - (job.points() + 15) / 16);
}

}  // namespace

bool computeCurvature(ZofData& aoi, int32_t window, bool principal, bool reuse, bool weighted,
                      uint32_t* progress) {
    std::vector<CurvatureJob> jobs(1);
    if (!setUpCurvature(aoi, window, principal, reuse, jobs[0])) return false;
    curvatureJobs(jobs, weighted, progress);
    return true;
}

bool computeCurvature(ZofDataSet* dataSet, int32_t window, bool principal, bool reuse,
                      bool weighted, uint32_t* progress) {
    if (dataSet == nullptr || window < 1) return false;
    const int64_t failed = computeInBatches<CurvatureJob>(
        static_cast<size_t>(dataSet->numData()),
        [&](size_t i, CurvatureJob& job) {
            ZofData& aoi = *dataSet->data(static_cast<int32_t>(i));
            if (aoi.layout() != 2) return AoiSetUp::Skipped;
            return setUpCurvature(aoi, window, principal, reuse, job) ? AoiSetUp::Ready
                                                                       : AoiSetUp::Failed;
        },
        [&](std::vector<CurvatureJob>& jobs) { curvatureJobs(jobs, weighted, progress); });
    return failed < 0;
}

}  // namespace strell
