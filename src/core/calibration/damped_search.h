// The damped Gauss-Newton search in two unknowns shared by the inverse lens
// distortion and the ray-model projection: both look for the point whose
// residual vanishes, from the normal equations of a residual they evaluate.
#pragma once

#include "calibration/camera.h"
#include "geometry/linalg.h"

namespace strell {

// The normal equations of the residual (r0, r1) with Jacobian
// [j00 j01; j10 j11]: A = JᵀJ, g = Jᵀr and the squared residual e.
inline NormalEquations2 normalEquations2(double j00, double j01, double j10, double j11, double r0,
                                         double r1) {
    NormalEquations2 ne;
    ne.A[0] = j00 * j00 + j10 * j10;
    ne.A[1] = j00 * j01 + j10 * j11;
    ne.A[2] = ne.A[1];
    ne.A[3] = j01 * j01 + j11 * j11;
    ne.g[0] = j00 * r0 + j10 * r1;
    ne.g[1] = j01 * r0 + j11 * r1;
    ne.e = r0 * r0 + r1 * r1;
    return ne;
}

struct DampedSearchResult {
    bool singular;          // a damped matrix could not be inverted
    int passes;             // passes that did not end the search by converging
    double candidateError;  // squared residual of the last candidate tried
};

// Refines p, given normalEquations(p) -> NormalEquations2. Each pass solves
// (A + lambda diag(A)) s = g and tries p - s: a lower squared residual keeps
// the candidate and divides lambda by 11, otherwise lambda grows sevenfold.
// The search ends after a kept candidate whose error is below stopError or
// not 0.01 % lower than before, after the 101st pass, once lambda reaches
// 1e10, or at a singular matrix. p holds the last candidate kept.
template <typename NormalEquations>
DampedSearchResult dampedSearch2(Point2& p, double stopError, NormalEquations normalEquations) {
    NormalEquations2 current = normalEquations(p);
    double e = current.e;
    double lambda = 0.01;
    double candidateError = e;
    int passes = 0;
    for (;;) {
        double damped[4] = {current.A[0] * (1.0 + lambda), current.A[1], current.A[2],
                            current.A[3] * (1.0 + lambda)};
        if (!invert2x2(damped)) return DampedSearchResult{true, passes, candidateError};
        const Point2 c{p.x - (damped[0] * current.g[0] + damped[1] * current.g[1]),
                       p.y - (damped[2] * current.g[0] + damped[3] * current.g[1])};
        const NormalEquations2 next = normalEquations(c);
        candidateError = next.e;
        if (candidateError < e) {
            p = c;
            current = next;
            lambda /= 11.0;
            if (candidateError < stopError || candidateError > 0.9999 * e) break;
            e = candidateError;
        } else {
            lambda *= 7.0;
        }
        ++passes;
        if (passes > 100 || lambda >= 1e10) break;
    }
    return DampedSearchResult{false, passes, candidateError};
}

}  // namespace strell
