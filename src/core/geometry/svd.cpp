// Singular value decomposition after Golub and Reinsch: Householder reduction
// to bidiagonal form, accumulation of both transformations, then implicit-shift
// QR on the bidiagonal form. Everything in double precision.
#include <cmath>
#include <utility>

#include "geometry/linalg.h"
#include "logging/log.h"

namespace strell {

namespace {

// Returns sqrt(a*a + b*b) with the larger magnitude factored out, so that squaring large inputs
// does not overflow. For (3, 4) the ratio r is 0.75 and the result 4 * sqrt(1.5625) = 5.
double pythag(double a, double b) {
    const double absa = std::fabs(a);
    const double absb = std::fabs(b);
    if (absa > absb) {
        const double r = absb / absa;
        return absa * std::sqrt(1.0 + r * r);
    }
    // For ordinary numbers absa <= absb holds here, so a zero absb means both are zero and the
    // division below would be 0/0.
    if (absb == 0.0) return 0.0;
    const double r = absa / absb;
    return absb * std::sqrt(1.0 + r * r);
}

// Magnitude of a with the sign of b. A zero b, also -0.0, counts as positive.
double withSign(double a, double b) { return b >= 0.0 ? std::fabs(a) : -std::fabs(a); }

// Each singular value gets at most this many iterations (the last one only
// tests for convergence).
constexpr int kMaxIterations = 100;

}  // namespace

// Factors a (m x n, m >= n) into U * diag(w) * V^T, writing U over a. The caller must size w to n
// and v to n x n beforehand, since nothing here resizes them. The singular values come out
// non-negative but unsorted. A false return after the size check leaves all three partly
// overwritten.
bool svdcmp(Matrix& a, std::vector<double>& w, Matrix& v) {
    const int m = a.rows();
    const int n = a.columns();
    if (m < n) {
        STRELL_LOG_WARNING << "Pre-condition failed";
        return false;
    }
    // Superdiagonal; small matrices keep it on the stack.
    constexpr int kSmall = 8;
    double rv1Small[kSmall] = {};
    std::vector<double> rv1Large;
    double* rv1 = rv1Small;
    // The vector is sized once and not touched again, so the raw pointer rv1 stays valid for the
    // whole decomposition.
    if (n > kSmall) {
        rv1Large.resize(static_cast<std::size_t>(n));
        rv1 = rv1Large.data();
    }
    double g = 0.0, scale = 0.0, anorm = 0.0;
    double c, f, h, s, x, y, z;
    int l = 0, nm;

    // Householder reduction to bidiagonal form.
    for (int i = 0; i < n; ++i) {
        l = i + 1;
        // Stores the superdiagonal element left by the previous pass's row reflection. On the
        // first pass both factors are 0, so rv1[0] is 0, and the split search further down relies
        // on that to stop at l = 0.
        rv1[i] = scale * g;
        g = s = scale = 0.0;
        if (i < m) {
            // Dividing by the sum of magnitudes keeps the squares below within range. A zero sum
            // means there is nothing to eliminate, and g stays 0.
            for (int k = i; k < m; ++k) scale += std::fabs(a[k][i]);
            if (scale != 0.0) {
                for (int k = i; k < m; ++k) {
                    a[k][i] /= scale;
                    s += a[k][i] * a[k][i];
                }
                f = a[i][i];
                // g takes the sign opposite to f, so f - g adds magnitudes instead of cancelling
                // digits. Column (3, 4) has scale 7, f = 3/7, s = 25/49 and g = -5/7, which makes
                // w[i] = 7 * -5/7 = -5.
                g = -withSign(std::sqrt(s), f);
                // h is minus half the squared length of the reflection vector, whose first element
                // becomes f - g next. In the example it is -15/49 - 25/49 = -40/49, so the
                // division by h below does not hit zero.
                h = f * g - s;
                a[i][i] = f - g;
                for (int j = l; j < n; ++j) {
                    s = 0.0;
                    for (int k = i; k < m; ++k) s += a[k][i] * a[k][j];
                    f = s / h;
                    for (int k = i; k < m; ++k) a[k][j] += f * a[k][i];
                }
                // Undoes the scaling but keeps the reflection vector in the column, where the
                // left-hand accumulation picks it up later.
                for (int k = i; k < m; ++k) a[k][i] *= scale;
            }
        }
        w[i] = scale * g;
        g = s = scale = 0.0;
        // The last column has nothing to its right, so there is no row to reflect.
        if (i < m && i != n - 1) {
            for (int k = l; k < n; ++k) scale += std::fabs(a[i][k]);
            if (scale != 0.0) {
                for (int k = l; k < n; ++k) {
                    a[i][k] /= scale;
                    s += a[i][k] * a[i][k];
                }
                f = a[i][l];
                g = -withSign(std::sqrt(s), f);
                h = f * g - s;
                a[i][l] = f - g;
                // Slots l to n - 1 of rv1 serve as scratch space for the row divided by h. The
                // next pass puts the real superdiagonal element into rv1[l] before reusing the
                // slots after it.
                for (int k = l; k < n; ++k) rv1[k] = a[i][k] / h;
                for (int j = l; j < m; ++j) {
                    s = 0.0;
                    for (int k = l; k < n; ++k) s += a[j][k] * a[i][k];
                    for (int k = l; k < n; ++k) a[j][k] += s * rv1[k];
                }
                for (int k = l; k < n; ++k) a[i][k] *= scale;
            }
        }
        // anorm is the yardstick for all later tests: x + anorm == anorm means x is lost in
        // rounding beside the largest entry.
        anorm = std::fmax(anorm, std::fabs(w[i]) + std::fabs(rv1[i]));
    }

    // Accumulation of the right-hand transformations.
    for (int i = n - 1; i >= 0; --i) {
        // l and g still hold i + 1 and rv1[i + 1] from the previous turn of this loop, so they
        // must be updated at its end and not before this block.
        if (i < n - 1) {
            if (g != 0.0) {
                // Dividing twice avoids forming the product a[i][l] * g, which could underflow.
                for (int j = l; j < n; ++j) v[j][i] = (a[i][j] / a[i][l]) / g;
                for (int j = l; j < n; ++j) {
                    s = 0.0;
                    for (int k = l; k < n; ++k) s += a[i][k] * v[k][j];
                    for (int k = l; k < n; ++k) v[k][j] += s * v[k][i];
                }
            }
            // Row and column i are cleared last, because column i has just served as the
            // multiplier in the update above.
            for (int j = l; j < n; ++j) v[i][j] = v[j][i] = 0.0;
        }
        v[i][i] = 1.0;
        g = rv1[i];
        l = i;
    }

    // Accumulation of the left-hand transformations.
    for (int i = (m < n ? m : n) - 1; i >= 0; --i) {
        l = i + 1;
        g = w[i];
        for (int j = l; j < n; ++j) a[i][j] = 0.0;
        if (g != 0.0) {
            g = 1.0 / g;
            for (int j = l; j < n; ++j) {
                s = 0.0;
                // The sum can start at l instead of i because row i right of the diagonal was
                // cleared above.
                for (int k = l; k < m; ++k) s += a[k][i] * a[k][j];
                f = (s / a[i][i]) * g;
                for (int k = i; k < m; ++k) a[k][j] += f * a[k][i];
            }
            for (int j = i; j < m; ++j) a[j][i] *= g;
        } else {
            // With a zero diagonal element the column is cleared, and the increment below turns it
            // into a unit vector.
            for (int j = i; j < m; ++j) a[j][i] = 0.0;
        }
        ++a[i][i];
    }

    // Diagonalisation of the bidiagonal form.
    for (int k = n - 1; k >= 0; --k) {
        for (int its = 1; its <= kMaxIterations; ++its) {
            bool flag = true;
            // Looks upwards from k for the start l of a block that can be treated alone. A
            // negligible rv1[l] already separates it; a negligible w[l - 1] also stops the search,
            // but then flag stays true and rv1[l] has to be removed first.
            for (l = k;; --l) {
                if (l < 0) return false;  // no split point: only NaN gets here
                nm = l - 1;
                if (std::fabs(rv1[l]) + anorm == anorm) {
                    flag = false;
                    break;
                }
                if (nm < 0) return false;
                if (std::fabs(w[nm]) + anorm == anorm) break;
            }
            // Rotates column nm of U against columns l to k to push rv1[l] out of the matrix,
            // stopping early once the element being pushed is negligible.
            if (flag) {
                c = 0.0;
                s = 1.0;
                for (int i = l; i <= k; ++i) {
                    f = s * rv1[i];
                    rv1[i] = c * rv1[i];
                    if (std::fabs(f) + anorm == anorm) break;
                    g = w[i];
                    h = pythag(f, g);
                    w[i] = h;
                    // f was not negligible, hence not zero, so h is positive here.
                    h = 1.0 / h;
                    c = g * h;
                    s = -f * h;
                    for (int j = 0; j < m; ++j) {
                        y = a[j][nm];
                        z = a[j][i];
                        a[j][nm] = y * c + z * s;
                        a[j][i] = z * c - y * s;
                    }
                }
            }
            z = w[k];
            // The block has shrunk to one element, so w[k] has converged. Flipping column k of V
            // together with a negative value leaves the product unchanged.
            if (l == k) {
                if (z < 0.0) {
                    w[k] = -z;
                    for (int j = 0; j < n; ++j) v[j][k] = -v[j][k];
                }
                break;
            }
            if (its == kMaxIterations) return false;
            x = w[l];
            nm = k - 1;
            y = w[nm];
            g = rv1[nm];
            h = rv1[k];
            // Derives the shift from the trailing 2 x 2 block. The search passed over rv1[k] and
            // w[nm] without finding them negligible, so h and y are not zero; the same holds for x
            // = w[l], the divisor two lines down.
            f = ((y - z) * (y + z) + (g - h) * (g + h)) / (2.0 * h * y);
            g = pythag(f, 1.0);
            f = ((x - z) * (x + z) + h * ((y / (f + withSign(g, f))) - h)) / x;
            c = s = 1.0;
            for (int j = l; j <= nm; ++j) {
                const int i = j + 1;
                g = rv1[i];
                y = w[i];
                h = s * g;
                g = c * g;
                z = pythag(f, h);
                rv1[j] = z;
                c = f / z;
                s = h / z;
                f = x * c + g * s;
                g = g * c - x * s;
                h = y * s;
                y *= c;
                for (int jj = 0; jj < n; ++jj) {
                    x = v[jj][j];
                    z = v[jj][i];
                    v[jj][j] = x * c + z * s;
                    v[jj][i] = z * c - x * s;
                }
                z = pythag(f, h);
                w[j] = z;
                // If z is zero any rotation will do, so c and s keep their previous values.
                if (z != 0.0) {
                    z = 1.0 / z;
                    c = f * z;
                    s = h * z;
                }
                f = c * g + s * y;
                x = c * y - s * g;
                for (int jj = 0; jj < m; ++jj) {
                    y = a[jj][j];
                    z = a[jj][i];
                    a[jj][j] = y * c + z * s;
                    a[jj][i] = z * c - y * s;
                }
            }
            // The sweep's first step stored a shift quantity in rv1[l], which is no matrix
            // element. Zeroing it restores the split above the block.
            rv1[l] = 0.0;
            rv1[k] = f;
            w[k] = x;
        }
    }
    return true;
}

// Decomposes A into U * diag(w) * V^T with w in descending order and the columns of U and V
// ordered to match. A with fewer rows than columns gives false.
bool svd(Matrix& U, std::vector<double>& w, Matrix& V, const Matrix& A) {
    const int n = A.columns();
    U = A;
    w.assign(static_cast<std::size_t>(n), 0.0);
    V.allocate(n, n);
    if (!svdcmp(U, w, V)) return false;

    // Exchange sort into descending order. It is not stable: equal values
    // may change places when a larger one is swapped past them.
    std::vector<int> index(static_cast<std::size_t>(n));
    // index[c] names the original column that belongs at position c. Values {1, 3, 2} sort to {3,
    // 2, 1} with index {1, 2, 0}.
    for (int i = 0; i < n; ++i) index[i] = i;
    bool swapped = false;
    for (int i = 0; i + 1 < n; ++i) {
        for (int j = i + 1; j < n; ++j) {
            if (w[j] > w[i]) {
                std::swap(w[i], w[j]);
                std::swap(index[i], index[j]);
                swapped = true;
            }
        }
    }
    // The columns are gathered into new matrices, as permuting in place would overwrite columns
    // still to be read.
    if (swapped) {
        Matrix U2(U.rows(), U.columns());
        Matrix V2(V.rows(), V.columns());
        for (int r = 0; r < U.rows(); ++r)
            for (int c = 0; c < n; ++c) U2[r][c] = U[r][index[c]];
        for (int r = 0; r < V.rows(); ++r)
            for (int c = 0; c < n; ++c) V2[r][c] = V[r][index[c]];
        U = std::move(U2);
        V = std::move(V2);
    }
    return true;
}

// All outputs are written after svdcmp has succeeded, so a false return leaves them unchanged, and
// U or V may be the same object as A.
bool svd3x3(Matrix3x3& U, Vector3& w, Matrix3x3& V, const Matrix3x3& A) {
    // svd on a 3 x 3 matrix, without the intermediate copies: decompose,
    // then sort and permute straight into the outputs.
    Matrix u(3, 3), v(3, 3);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) u[i][j] = A(i, j);
    std::vector<double> values(3, 0.0);
    if (!svdcmp(u, values, v)) return false;
    int index[3] = {0, 1, 2};
    for (int i = 0; i < 2; ++i)
        for (int j = i + 1; j < 3; ++j)
            if (values[j] > values[i]) {
                std::swap(values[i], values[j]);
                std::swap(index[i], index[j]);
            }
    for (int i = 0; i < 3; ++i)
        for (int c = 0; c < 3; ++c) {
            U(i, c) = u[i][index[c]];
            V(i, c) = v[i][index[c]];
        }
    w = Vector3(values[0], values[1], values[2]);
    return true;
}

}  // namespace strell
