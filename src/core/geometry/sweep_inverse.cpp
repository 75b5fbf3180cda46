// In-place inverse of a symmetric matrix by sweeping its diagonal pivots,
// largest remaining pivot first. Only the upper triangle is read and updated;
// the lower one is filled from it at the end.
#include <cmath>
#include <vector>

#include "geometry/linalg.h"

namespace strell {

bool sweepInverse(Matrix& a, AnalysisContext* context) {
    AnalysisContext& ctx = context != nullptr ? *context : defaultAnalysisContext;
    const int n = a.rows();
    if (a.columns() != n) return false;

    std::vector<char> pending(static_cast<std::size_t>(n), 1);
    std::vector<double> P(static_cast<std::size_t>(n), 0.0), Q(static_cast<std::size_t>(n), 0.0);
    for (int step = 0; step < n; ++step) {
        if (ctx.isCancelled()) return false;
        int k = -1;
        double best = 0.0;
        for (int j = 0; j < n; ++j) {
            if (!pending[j]) continue;
            const double d = std::fabs(a[j][j]);
            if (d > best) {
                best = d;
                k = j;
            }
        }
        if (k < 0) return false;
        pending[k] = 0;
        P[k] = 1.0 / a[k][k];
        Q[k] = 1.0;
        a[k][k] = 0.0;
        for (int j = 0; j < k; ++j) {
            Q[j] = a[j][k];
            P[j] = pending[j] ? -(a[j][k] * P[k]) : a[j][k] * P[k];
            a[j][k] = 0.0;
        }
        for (int j = k + 1; j < n; ++j) {
            Q[j] = pending[j] ? a[k][j] : -a[k][j];
            P[j] = -a[k][j] * P[k];
            a[k][j] = 0.0;
        }
        for (int j = 0; j < n; ++j) {
            if (ctx.isCancelled()) return false;
            double* row = a[j];
            const double qj = Q[j];
            for (int l = j; l < n; ++l) row[l] += qj * P[l];
        }
    }
    for (int k = 1; k < n; ++k)
        for (int l = 0; l < k; ++l) a[k][l] = a[l][k];
    return true;
}

}  // namespace strell
