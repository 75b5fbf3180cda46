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
#include <cmath>
#include <string>

#include "analysis/strain.h"
#include "analysis/worker_threads.h"
#include "data/zof_data.h"
#include "data/zof_data_set.h"
#include "geometry/array2.h"
#include "geometry/linalg.h"
#include "geometry/types.h"
#include "logging/log.h"

namespace strell {

namespace {

constexpr int32_t kCurvature = 13;
constexpr int32_t kGlobalCoordinate = 1;
constexpr int32_t kGlobalDisplacement = 3;

// Neighbour offsets (row, column): top, right, bottom, left.
constexpr int32_t kNeighbours[4][2] = {{-1, 0}, {0, 1}, {1, 0}, {0, -1}};

int32_t setUpVariable(ZofData& aoi, bool reuse, const std::string& name,
                      const std::string& description) {
    if (reuse) {
        const int32_t idx = aoi.findVariableOfType(kCurvature, name);
        if (idx >= 0) {
            aoi.setVariableInfo(idx, name, description, kCurvature);
            return idx;
        }
    }
    return aoi.addVariable(kCurvature, name, description);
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

// Pass 2 over the rows firstRow, firstRow + rowStep, ...
class QuadraticFitter {
public:
    QuadraticFitter(const Array2<Vector3>& normals, const Array2<Vector3>& positions,
                    const Array2<float>& weights, float* mask, const CurvatureOutputs& out,
                    int32_t rows, int32_t columns, int32_t h)
        : normals_(normals),
          positions_(positions),
          weights_(weights),
          mask_(mask),
          out_(out),
          rows_(rows),
          columns_(columns),
          h_(h),
          A_(6, 6) {}

    void rowsFrom(int32_t firstRow, int32_t rowStep) {
        for (int32_t r = firstRow; r < rows_; r += rowStep)
            for (int32_t c = 0; c < columns_; ++c) point(r, c);
    }

private:
    void writeZero(size_t p) {
        out_.cxx[p] = out_.cyy[p] = out_.cxy[p] = 0.0f;
        if (out_.c1) out_.c1[p] = out_.c2[p] = out_.gamma[p] = 0.0f;
    }

    void point(int32_t r, int32_t c) {
        const size_t p = static_cast<size_t>(r) * columns_ + c;
        if (!(norm2(normals_(r, c)) > 0.1) || mask_[p] < 0.0f) {
            mask_[p] = -1.0f;
            writeZero(p);
            return;
        }
        const int32_t di0 = -std::min(r, h_);
        const int32_t di1 = r + h_ >= rows_ ? rows_ - 1 - r : h_;
        const int32_t dj0 = -std::min(c, h_);
        const int32_t dj1 = c + h_ >= columns_ ? columns_ - 1 - c : h_;

        // Plane fit of the normal field.
        double m[9] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
        Vector3 b0, b1, b2;
        for (int32_t di = di0; di <= di1; ++di) {
            const Vector3* nrow = normals_[r + di];
            const float* wrow = weights_[h_ + di];
            for (int32_t dj = dj0; dj <= dj1; ++dj) {
                const Vector3& N = nrow[c + dj];
                if (!(norm2(N) > 0.1)) continue;
                const float w = wrow[h_ + dj];
                const float wdj = w * static_cast<float>(dj);
                const float wdj2 = wdj * static_cast<float>(dj);
                const double wd = w;
                m[0] += wd;
                m[1] += wdj;
                m[2] += wd * di;
                m[4] += wdj2;
                m[5] += static_cast<double>(wdj) * di;
                m[8] += wd * di * di;
                b0.x += wd * N.x;
                b0.y += wd * N.y;
                b0.z += wd * N.z;
                b1.x += static_cast<double>(wdj) * N.x;
                b1.y += static_cast<double>(wdj) * N.y;
                b1.z += static_cast<double>(wdj) * N.z;
                b2.x += wd * di * N.x;
                b2.y += wd * di * N.y;
                b2.z += wd * di * N.z;
            }
        }
        m[3] = m[1];
        m[6] = m[2];
        m[7] = m[5];
        double n[3] = {m[0] * b0.x, m[0] * b0.y, m[0] * b0.z};
        bool fitted = invertSymmetric3x3(m);
        if (fitted) {
            n[0] = m[0] * b0.x + m[1] * b1.x + m[2] * b2.x;
            n[1] = m[0] * b0.y + m[1] * b1.y + m[2] * b2.y;
            n[2] = m[0] * b0.z + m[1] * b1.z + m[2] * b2.z;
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

        // Quadratic fit of the heights: upper triangle of A and the right-hand side.
        double A[21] = {};
        double s[6] = {};
        const Vector3 P0 = positions_(r, c);
        for (int32_t di = di0; di <= di1; ++di) {
            const Vector3* nrow = normals_[r + di];
            const Vector3* prow = positions_[r + di];
            const float* wrow = weights_[h_ + di];
            for (int32_t dj = dj0; dj <= dj1; ++dj) {
                if (!(norm2(nrow[c + dj]) > 0.1)) continue;
                const double w = wrow[h_ + dj];
                const Vector3& Q = prow[c + dj];
                const double d0 = Q.x - P0.x, d1 = Q.y - P0.y, d2 = Q.z - P0.z;
                const double u = d0 * a[0] + d1 * a[1] + d2 * a[2];
                const double v = d0 * bv[0] + d1 * bv[1] + d2 * bv[2];
                const double t = d0 * n[0] + d1 * n[1] + d2 * n[2];
                const double phi[6] = {u * u, v * v, u, v, u * v, 1.0};
                int e = 0;
                for (int i = 0; i < 6; ++i) {
                    const double wphi = w * phi[i];
                    for (int j = i; j < 6; ++j) A[e++] += wphi * phi[j];
                    s[i] += wphi * t;
                }
            }
        }
        int e = 0;
        for (int i = 0; i < 6; ++i)
            for (int j = i; j < 6; ++j) {
                A_(i, j) = A[e];
                A_(j, i) = A[e];
                ++e;
            }
        double coeff[6] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
        if (inverse(A_, A_)) {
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

    const Array2<Vector3>& normals_;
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
        const size_t q = static_cast<size_t>(g.row) * columns_ + g.column;
        rp[0] = X_[q];
        rp[1] = Y_[q];
        rp[2] = Z_[q];
        dp[0] = rp[0] + static_cast<double>(U_[q]);
        dp[1] = rp[1] + static_cast<double>(V_[q]);
        dp[2] = rp[2] + static_cast<double>(W_[q]);
    }
}

// ---------------------------------------------------------------------------
// computeCurvature

bool computeCurvature(ZofData& aoi, int32_t window, bool principal, bool reuse, bool weighted,
                      uint32_t* progress) {
    if (aoi.layout() != 2) return false;
    float* mask = nullptr;
    if (!aoi.correlationData(mask)) return false;
    float *X = nullptr, *Y = nullptr, *Z = nullptr, *U = nullptr, *V = nullptr, *W = nullptr;
    if (!aoi.findVariableDataOfType(kGlobalCoordinate, "Z", Z) || !Z ||
        !aoi.findVariableDataOfType(kGlobalCoordinate, "X", X) || !X ||
        !aoi.findVariableDataOfType(kGlobalCoordinate, "Y", Y) || !Y ||
        !aoi.findVariableDataOfType(kGlobalDisplacement, "U", U) || !U ||
        !aoi.findVariableDataOfType(kGlobalDisplacement, "V", V) || !V ||
        !aoi.findVariableDataOfType(kGlobalDisplacement, "W", W) || !W)
        return false;
    // Windows below 1 have no weights; an even window would reach an offset
    // outside its table: it is raised to the next odd size (same half width).
    if (window < 1) return false;
    const int32_t L = window | 1;

    const std::string suffix = " - " + std::to_string(window) + " filter";
    CurvatureOutputs out{};
    const int32_t ixx = setUpVariable(aoi, reuse, "cxx", "cxx [1/mm]" + suffix);
    const int32_t iyy = setUpVariable(aoi, reuse, "cyy", "cyy [1/mm]" + suffix);
    const int32_t ixy = setUpVariable(aoi, reuse, "cxy", "cxy [1/mm]" + suffix);
    int32_t i1 = -1, i2 = -1, ig = -1;
    if (principal) {
        i1 = setUpVariable(aoi, reuse, "c1", "c1 [1/mm]" + suffix);
        i2 = setUpVariable(aoi, reuse, "c2", "c2 [1/mm]" + suffix);
        ig = setUpVariable(aoi, reuse, "gamma_c", "gamma_c [1]" + suffix);
    }
    out.cxx = aoi.variableData(ixx);
    out.cyy = aoi.variableData(iyy);
    out.cxy = aoi.variableData(ixy);
    if (principal) {
        out.c1 = aoi.variableData(i1);
        out.c2 = aoi.variableData(i2);
        out.gamma = aoi.variableData(ig);
    }

    const int32_t h = L / 2;
    STRELL_LOG_INFO << "Using curvature window half size " << h;

    const int32_t rows = static_cast<int32_t>(aoi.numRows());
    const int32_t columns = static_cast<int32_t>(aoi.numColumns());
    const size_t N = static_cast<size_t>(rows) * static_cast<size_t>(columns);
    if (N == 0 || !out.cxx || !out.cyy || !out.cxy) return true;

    GridTriangleFan fan(rows, columns, mask, X, Y, Z, U, V, W);
    Array2<Vector3> normals(rows, columns);
    Array2<Vector3> positions(rows, columns);  // both start as (0, 0, 0)

    // Pass 1: normals and deformed positions.
    for (int32_t r = 0; r < rows; ++r) {
        for (int32_t c = 0; c < columns; ++c) {
            const size_t p = static_cast<size_t>(r) * columns + c;
            if (progress && (p & 15u) == 0) ++*progress;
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
                n.x /= length;
                n.y /= length;
                n.z /= length;
                if (n.z < 0.0) {
                    n.x = -n.x;
                    n.y = -n.y;
                    n.z = -n.z;
                }
                sum.x += n.x;
                sum.y += n.y;
                sum.z += n.z;
                ++used;
            }
            if (used > 0) {
                normals(r, c) = Vector3(sum.x / used, sum.y / used, sum.z / used);
            } else {
                normals(r, c) = Vector3();
                STRELL_LOG_WARNING << "############# not enough triangle neighbors";
            }
            positions(r, c) = Vector3(static_cast<double>(X[p] + U[p]), static_cast<double>(Y[p] + V[p]),
                                      static_cast<double>(Z[p] + W[p]));
        }
    }

    Array2<float> weights(L, L);
    const double k = 1.0 / L;
    for (int32_t i = 0; i < L; ++i)
        for (int32_t j = 0; j < L; ++j)
            weights(i, j) = weighted ? static_cast<float>(std::exp(-k * (j - h) * (j - h)) *
                                                          std::exp(-k * (i - h) * (i - h)))
                                     : 1.0f;

    // Pass 2: one fit per point, rows shared out over the workers.
    runInterleavedRows([&](int32_t firstRow, int32_t rowStep) {
        QuadraticFitter fitter(normals, positions, weights, mask, out, rows, columns, h);
        fitter.rowsFrom(firstRow, rowStep);
    });
    if (progress) *progress += static_cast<uint32_t>(N - (N + 15) / 16);
    return true;
}

bool computeCurvature(ZofDataSet* dataSet, int32_t window, bool principal, bool reuse,
                      bool weighted, uint32_t* progress) {
    if (dataSet == nullptr || window < 1) return false;
    for (int32_t i = 0; i < dataSet->numData(); ++i) {
        ZofData* aoi = dataSet->data(i);
        if (aoi->layout() != 2) continue;
        if (!computeCurvature(*aoi, window, principal, reuse, weighted, progress)) return false;
    }
    return true;
}

}  // namespace strell
