#include "analysis/window_sums.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

// On x86-64 Linux with GCC the loops are also built for AVX2 and the variant
// is chosen when the library is loaded. Only plain multiplications and
// additions are used (no fused multiply-add), so both variants give the same
// bits.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__)
#define STRELL_WINDOW_LOOP __attribute__((target_clones("avx2", "default")))
#else
#define STRELL_WINDOW_LOOP
#endif

namespace strell {
namespace window_loops {

namespace {

// valid != 0.0 ? x : 0.0, as a bit mask rather than a select: a select on a
// converted float is not if-converted under the default trapping floating
// point (the conversion could trap), which kept the masked loops scalar. The
// value of an invalid point is converted but never reaches a sum (it may be
// NaN); the result is +0.0 there, as with the select, so the sums keep
// their bits.
inline double masked(double valid, double x) {
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    bits &= valid != 0.0 ? ~uint64_t{0} : uint64_t{0};
    double out;
    std::memcpy(&out, &bits, sizeof out);
    return out;
}

}  // namespace

STRELL_WINDOW_LOOP
void validity(double* __restrict valid, const float* __restrict mask, size_t n) {
    for (size_t c = 0; c < n; ++c) valid[c] = mask[c] >= 0.0f ? 1.0 : 0.0;
}

STRELL_WINDOW_LOOP
void accumulateMasked(double* __restrict a0, double* __restrict a1, const double* __restrict valid,
                      const float* __restrict values, double k0, double k1, size_t n) {
    for (size_t c = 0; c < n; ++c) {
        const double v = masked(valid[c], static_cast<double>(values[c]));
        a0[c] += k0 * v;
        a1[c] += k1 * v;
    }
}

STRELL_WINDOW_LOOP
void accumulateMasked(double* __restrict a0, double* __restrict a1, const double* __restrict valid,
                      const double* __restrict values, double k0, double k1, size_t n) {
    for (size_t c = 0; c < n; ++c) {
        const double v = masked(valid[c], values[c]);
        a0[c] += k0 * v;
        a1[c] += k1 * v;
    }
}

STRELL_WINDOW_LOOP
void accumulate3(double* __restrict a0, double* __restrict a1, double* __restrict a2,
                 const double* __restrict x, double k0, double k1, double k2, size_t n) {
    for (size_t c = 0; c < n; ++c) {
        a0[c] += k0 * x[c];
        a1[c] += k1 * x[c];
        a2[c] += k2 * x[c];
    }
}

STRELL_WINDOW_LOOP
void accumulate3Pair(double* __restrict a0, double* __restrict a1, double* __restrict a2,
                     const double* __restrict validPlus, const double* __restrict validMinus,
                     double k0, double k1, double k2, size_t n) {
    for (size_t c = 0; c < n; ++c) {
        const double s = validPlus[c] + validMinus[c];
        const double t = validPlus[c] - validMinus[c];
        a0[c] += k0 * s;
        a1[c] += k1 * t;
        a2[c] += k2 * s;
    }
}

template <typename T>
inline void maskedPair(double* __restrict a0, double* __restrict a1,
                       const double* __restrict validPlus, const T* __restrict plus,
                       const double* __restrict validMinus, const T* __restrict minus, double k0,
                       double k1, size_t n) {
    for (size_t c = 0; c < n; ++c) {
        const double p = masked(validPlus[c], static_cast<double>(plus[c]));
        const double m = masked(validMinus[c], static_cast<double>(minus[c]));
        a0[c] += k0 * (p + m);
        a1[c] += k1 * (p - m);
    }
}

STRELL_WINDOW_LOOP
void accumulateMaskedPair(double* a0, double* a1, const double* validPlus, const float* plus,
                          const double* validMinus, const float* minus, double k0, double k1,
                          size_t n) {
    maskedPair(a0, a1, validPlus, plus, validMinus, minus, k0, k1, n);
}

STRELL_WINDOW_LOOP
void accumulateMaskedPair(double* a0, double* a1, const double* validPlus, const double* plus,
                          const double* validMinus, const double* minus, double k0, double k1,
                          size_t n) {
    maskedPair(a0, a1, validPlus, plus, validMinus, minus, k0, k1, n);
}

STRELL_WINDOW_LOOP
void correlateSymmetric(double* __restrict out, const double* __restrict in,
                        const double* __restrict half, size_t h, bool odd, size_t n) {
    if (odd) {
        std::fill_n(out, n, 0.0);
    } else {
        const double k = half[0];
        for (size_t c = 0; c < n; ++c) out[c] = k * in[c];
    }
    for (size_t d = 1; d <= h; ++d) {
        const double k = half[d];
        const double* __restrict right = in + d;
        const double* __restrict left = in - d;
        if (odd)
            for (size_t c = 0; c < n; ++c) out[c] += k * (right[c] - left[c]);
        else
            for (size_t c = 0; c < n; ++c) out[c] += k * (right[c] + left[c]);
    }
}

}  // namespace window_loops
}  // namespace strell
