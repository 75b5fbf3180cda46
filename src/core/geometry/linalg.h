// Dense linear algebra of the core: singular value decomposition and the
// matrix inversions. Failures are results (false); only the SVD's size
// pre-condition writes a (warning) log record.
#pragma once

#include <vector>

#include "geometry/analysis_context.h"
#include "geometry/array2.h"
#include "geometry/types.h"

namespace strell {

// In-place Golub-Reinsch decomposition a = U diag(w) v^T of an m x n matrix
// with m >= n: a is replaced by U, w (n values) and v (n x n) are sized by the
// caller. Singular values are non-negative and unsorted.
bool svdcmp(Matrix& a, std::vector<double>& w, Matrix& v);

// A = U diag(w) V^T with the singular values in descending order; column c of
// U and V belongs to w[c].
bool svd(Matrix& U, std::vector<double>& w, Matrix& V, const Matrix& A);

// svd for a 3 x 3 matrix; the outputs are written only on success.
bool svd3x3(Matrix3x3& U, Vector3& w, Matrix3x3& V, const Matrix3x3& A);

// General inverse (closed form up to 2 x 2, Gauss-Jordan with full pivoting
// above); in and out may be the same object. A null context means
// defaultAnalysisContext.
bool inverse(Matrix& out, const Matrix& in, AnalysisContext* context = nullptr);

// In-place inverse of the row-major 2 x 2 matrix m; a zero determinant leaves
// the identity and returns false.
bool invert2x2(double m[4]);

// In-place inverse of a symmetric 3 x 3 matrix, reading the upper triangle only.
bool invertSymmetric3x3(double m[9]);

// In-place inverse of a symmetric matrix by sweeping its diagonal pivots,
// reading the upper triangle only.
bool sweepInverse(Matrix& a, AnalysisContext* context = nullptr);

}  // namespace strell
