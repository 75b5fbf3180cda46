// General matrix inverse: closed forms for 1 x 1 and 2 x 2, Gauss-Jordan
// elimination with full pivoting above.
#include <cmath>
#include <utility>
#include <vector>

#include "geometry/linalg.h"

namespace strell {

// A failure can leave out resized or partly eliminated, so when it is the same object as in, the
// input is lost.
bool inverse(Matrix& out, const Matrix& in, AnalysisContext* context) {
    AnalysisContext& ctx = context != nullptr ? *context : defaultAnalysisContext;
    const int n = in.rows();
    if (in.columns() != n) return false;

    if (n == 1) {
        const double a = in(0, 0);
        out.allocate(1, 1);
        if (std::fabs(a) < 1e-12) return false;
        out(0, 0) = 1.0 / a;
        return true;
    }
    if (n == 2) {
        // All four elements are read before out is written, since both may be one matrix. For rows
        // (4, 7) and (2, 6) the determinant is 10 and the inverse has rows (0.6, -0.7) and (-0.2,
        // 0.4).
        const double a = in(0, 0), b = in(0, 1), c = in(1, 0), d = in(1, 1);
        out.allocate(2, 2);
        const double det = d * a - c * b;
        if (std::fabs(det) < 1e-12) return false;
        out(0, 0) = d / det;
        out(0, 1) = -b / det;
        out(1, 0) = -c / det;
        out(1, 1) = a / det;
        return true;
    }

    if (&out != &in) out = in;  // same sizes: allocate and copy in one step
    if (n == 0) return true;

    // Column index, row index and pivot count of each step; small matrices
    // (the common 3 x 3 case) keep them on the stack.
    constexpr int kSmall = 8;
    int small[3 * kSmall];
    std::vector<int> large;
    int* indxc = small;
    if (n > kSmall) {
        large.resize(3 * static_cast<std::size_t>(n));
        indxc = large.data();
    }
    int* indxr = indxc + n;
    int* ipiv = indxr + n;
    // The count is -1 for an unused column and 0 once it has held a pivot; a higher value means it
    // was chosen twice, which ends in failure.
    for (int j = 0; j < n; ++j) ipiv[j] = -1;
    Matrix& a = out;
    for (int i = 0; i < n; ++i) {
        if (ctx.isCancelled()) return false;
        double big = 0.0;
        int irow = 0, icol = 0;
        for (int j = 0; j < n; ++j) {
            if (ipiv[j] == 0) continue;
            const double* row = a[j];
            for (int k = 0; k < n; ++k) {
                if (ipiv[k] == -1) {
                    const double v = std::fabs(row[k]);
                    // Accepting equality lets a remainder of zeros still yield an unused position,
                    // whose zero pivot is then rejected below.
                    if (v >= big) {
                        big = v;
                        irow = j;
                        icol = k;
                    }
                } else if (ipiv[k] > 0) {
                    return false;
                }
            }
        }
        ++ipiv[icol];
        // Swapping rows brings the pivot onto the diagonal; both indices are recorded so the swap
        // can be undone at the end.
        if (irow != icol) {
            double* r1 = a[irow];
            double* r2 = a[icol];
            for (int l = 0; l < n; ++l) std::swap(r1[l], r2[l]);
        }
        indxr[i] = irow;
        indxc[i] = icol;
        double* prow = a[icol];
        if (prow[icol] == 0.0) return false;
        const double pivinv = 1.0 / prow[icol];
        // Storing 1 before scaling leaves the reciprocal in the pivot's place, so a pivot of 4
        // becomes 0.25 and the inverse grows inside the same matrix.
        prow[icol] = 1.0;
        for (int l = 0; l < n; ++l) prow[l] *= pivinv;
        for (int ll = 0; ll < n; ++ll) {
            if (ll == icol) continue;
            double* row = a[ll];
            const double dum = row[icol];
            row[icol] = 0.0;
            for (int l = 0; l < n; ++l) row[l] -= prow[l] * dum;
        }
    }
    // Row swaps of the input show up as column swaps of the inverse, and they must be undone last
    // to first.
    for (int l = n - 1; l >= 0; --l) {
        if (indxr[l] != indxc[l]) {
            for (int k = 0; k < n; ++k) std::swap(a[k][indxr[l]], a[k][indxc[l]]);
        }
    }
    return true;
}

}  // namespace strell
