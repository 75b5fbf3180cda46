// Window sums of the weighted least-squares plane fits of the grid
// analyses, one grid row at a time.
//
// A plane v ~ a + b*dj + c*di fitted at a point over the valid points of a
// (2h+1) x (2h+1) window of grid offsets (di rows, dj columns), clipped at the
// grid border, needs the six sums of w*{1, dj, di, dj^2, dj*di, di^2} and,
// per field, the three sums of w*v*{1, dj, di}. The weights factor as
// w = w(di) * w(dj), so every sum is a vertical pass over the window's rows
// (for each column) followed by a horizontal pass over those column sums:
// 2 * (2h+1) terms per point instead of (2h+1)^2.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace strell {

// The half width a window of half width h can use on a rows x columns grid:
// offsets beyond the grid never take part in a fit, so a larger window gives
// the same sums (its weights still come from the full window size) without
// tables and buffers the size of the window.
inline int32_t usedHalfWindow(int32_t h, int32_t rows, int32_t columns) {
    const int32_t reach = std::max(std::max(rows, columns) - 1, 0);
    return std::max(0, std::min(h, reach));
}

// The streaming loops of the sums, over n entries.
namespace window_loops {
// valid[c] = 1.0 where mask[c] >= 0, else 0.0 (NaN included).
void validity(double* valid, const float* mask, size_t n);
// a_i[c] += k_i * x[c].
void accumulate3(double* a0, double* a1, double* a2, const double* x, double k0, double k1,
                 double k2, size_t n);
// a_i[c] += k_i * values[c] where valid[c] != 0: values of invalid points are
// never read into the sums (they may be NaN).
void accumulateMasked(double* a0, double* a1, const double* valid, const float* values, double k0,
                      double k1, size_t n);
void accumulateMasked(double* a0, double* a1, const double* valid, const double* values,
                      double k0, double k1, size_t n);
// With s = x+ + x- and t = x+ - x- (x the valid values of two rows):
// a0 += k0 * s, a1 += k1 * t, a2 += k2 * s.
void accumulate3Pair(double* a0, double* a1, double* a2, const double* validPlus,
                     const double* validMinus, double k0, double k1, double k2, size_t n);
void accumulateMaskedPair(double* a0, double* a1, const double* validPlus, const float* plus,
                          const double* validMinus, const float* minus, double k0, double k1,
                          size_t n);
void accumulateMaskedPair(double* a0, double* a1, const double* validPlus, const double* plus,
                          const double* validMinus, const double* minus, double k0, double k1,
                          size_t n);
// out[c] = sum over d = -h .. h of k(d) * in[c + d] for a kernel with
// k(-d) = k(d) (odd false) or k(-d) = -k(d) (odd true) given by its half
// k(0) .. k(h); in must be readable from -h to n - 1 + h.
void correlateSymmetric(double* out, const double* in, const double* half, size_t h, bool odd,
                        size_t n);
}  // namespace window_loops

// Normal-equation sums of the plane fits of one grid row at a time.
template <typename T>
class PlaneWindowSums {
public:
    // Rows firstRow .. endRow - 1 (endRow < 0: all rows) are the ones
    // computeRow may be asked for; only the mask rows their windows reach are
    // scanned here.
    PlaneWindowSums(int32_t rows, int32_t columns, int32_t halfWindow,
                    const std::vector<double>& weights, const float* mask,
                    const std::vector<const T*>& sources, int32_t firstRow = 0,
                    int32_t endRow = -1)
        : rows_(rows),
          columns_(columns),
          h_(halfWindow),
          weights_(weights),
          mask_(mask),
          sources_(sources),
          fields_(static_cast<int32_t>(sources.size())),
          padded_(static_cast<size_t>(columns) + 2 * static_cast<size_t>(halfWindow)),
          vertical_(static_cast<size_t>(3 + 2 * fields_) * padded_, 0.0),
          sums_(static_cast<size_t>(6 + 3 * fields_) * static_cast<size_t>(columns), 0.0),
          kernel_(3 * kernelLength()),
          rowValid_(2 * static_cast<size_t>(columns)),
          allValid_(static_cast<size_t>(columns), 1.0),
          firstCounted_(std::max(0, std::min(firstRow, rows) - std::max(halfWindow, 0))),
          invalidRows_(countedRows(rows, firstRow, endRow, halfWindow) + 1, 0) {
        // invalidRows_[r - firstCounted_]: number of rows from firstCounted_
        // to r - 1 holding an invalid point.
        const int32_t counted = static_cast<int32_t>(invalidRows_.size()) - 1;
        for (int32_t i = 0; i < counted; ++i) {
            const float* row = mask + static_cast<size_t>(firstCounted_ + i) * columns;
            bool any = false;
            for (int32_t c = 0; c < columns && !any; ++c) any = !(row[c] >= 0.0f);
            invalidRows_[static_cast<size_t>(i) + 1] = invalidRows_[static_cast<size_t>(i)] + (any ? 1 : 0);
        }
        // Column kernels w(dj), w(dj)*dj, w(dj)*dj^2 over dj = -h .. h.
        const size_t L = kernelLength();
        for (size_t j = 0; j < L; ++j) {
            const double dj = static_cast<double>(static_cast<int32_t>(j) - h_);
            kernel_[j] = weights_[j];
            kernel_[L + j] = weights_[j] * dj;
            kernel_[2 * L + j] = weights_[j] * dj * dj;
        }
    }

    // Entry e of the normal matrix for every column: 0 M00, 1 M01, 2 M02,
    // 3 M11, 4 M12, 5 M22.
    const double* m(int e) const {
        return &(sharedMatrix_ && !matrixCache_.empty() ? matrixCache_ : sums_)[static_cast<size_t>(e) * columns_];
    }
    // The full symmetric normal matrix of column c, row by row.
    void matrix(int32_t c, double out[9]) const {
        out[0] = m(0)[c];
        out[1] = out[3] = m(1)[c];
        out[2] = out[6] = m(2)[c];
        out[4] = m(3)[c];
        out[5] = out[7] = m(4)[c];
        out[8] = m(5)[c];
    }
    // True when the normal matrices of the current row are those of every
    // interior row whose window holds only valid points (the same values, so
    // callers may reuse what they derived from them).
    bool sharedMatrix() const { return sharedMatrix_; }
    // Entry e (0, 1, 2: the sums of w*v, w*v*dj, w*v*di) of field k.
    const double* b(int32_t k, int e) const {
        return &sums_[static_cast<size_t>(6 + 3 * k + e) * columns_];
    }

    void computeRow(int32_t r) {
        const size_t C = static_cast<size_t>(columns_);
        // An interior row whose window rows are all valid has the same normal
        // matrices as every other such row: they are formed once and kept.
        sharedMatrix_ = r >= h_ && r + h_ < rows_ &&
                        invalidRows_[static_cast<size_t>(r + h_ - firstCounted_) + 1] ==
                            invalidRows_[static_cast<size_t>(r - h_ - firstCounted_)];
        const bool formMatrix = !sharedMatrix_ || matrixCache_.empty();
        // Vertical pass: per column, sums over the window's rows.
        for (int32_t e = formMatrix ? 0 : 3; e < 3 + 2 * fields_; ++e) std::fill_n(vertical(e), C, 0.0);
        // Rows r - d and r + d share their weights (the di and di^2 terms differ
        // only in sign), so they are taken together where both exist.
        for (int32_t d = 0; d <= h_; ++d) {
            const bool up = r - d >= 0;
            const bool down = r + d < rows_;
            const double w = weights_[static_cast<size_t>(h_ + d)];
            if (d > 0 && up && down) {
                addRowPair(static_cast<size_t>(r + d) * C, static_cast<size_t>(r - d) * C, w, d, C, formMatrix);
            } else if (down) {
                addRow(static_cast<size_t>(r + d) * C, w, d, C, formMatrix);
            } else if (up) {
                addRow(static_cast<size_t>(r - d) * C, w, -d, C, formMatrix);
            }
        }
        // Horizontal pass over the vertical sums; the zero padding on both
        // sides stands for the columns outside the grid.
        if (formMatrix) {
            correlate(sum(0), vertical(0), 0, C);  // M00
            correlate(sum(1), vertical(0), 1, C);  // M01
            correlate(sum(3), vertical(0), 2, C);  // M11
            correlate(sum(2), vertical(1), 0, C);  // M02
            correlate(sum(4), vertical(1), 1, C);  // M12
            correlate(sum(5), vertical(2), 0, C);  // M22
            if (sharedMatrix_) matrixCache_.assign(sums_.begin(), sums_.begin() + 6 * C);
        }
        for (int32_t k = 0; k < fields_; ++k) {
            correlate(sum(6 + 3 * k), vertical(3 + 2 * k), 0, C);
            correlate(sum(7 + 3 * k), vertical(3 + 2 * k), 1, C);
            correlate(sum(8 + 3 * k), vertical(4 + 2 * k), 0, C);
        }
    }

private:
    // The number of mask rows the windows of rows firstRow .. endRow - 1 reach.
    static size_t countedRows(int32_t rows, int32_t firstRow, int32_t endRow, int32_t h) {
        h = std::max(h, 0);
        const int32_t end = endRow < 0 ? rows : std::min(endRow, rows);
        const int32_t lo = std::max(0, std::min(firstRow, rows) - h);
        const int64_t hi = std::min<int64_t>(rows, static_cast<int64_t>(end) + h);
        return hi > lo ? static_cast<size_t>(hi - lo) : 0;
    }

    // Adds grid row `row` (its first index) at row offset di.
    void addRow(size_t row, double w, int32_t di, size_t C, bool formMatrix) {
        const double wdi = w * di;
        // Validity and masked values of the row as doubles: values of
        // invalid points are never read into the sums (they may be NaN).
        const double* valid = allValid_.data();
        if (formMatrix) {
            window_loops::validity(rowValid_.data(), mask_ + row, C);
            valid = rowValid_.data();
            window_loops::accumulate3(vertical(0), vertical(1), vertical(2), valid, w, wdi, wdi * di, C);
        }
        for (int32_t k = 0; k < fields_; ++k)
            window_loops::accumulateMasked(vertical(3 + 2 * k), vertical(4 + 2 * k), valid,
                                           sources_[static_cast<size_t>(k)] + row, w, wdi, C);
    }

    // Adds the rows at offsets +d (`down`) and -d (`up`).
    void addRowPair(size_t down, size_t up, double w, int32_t d, size_t C, bool formMatrix) {
        const double wd = w * d;
        const double* validDown = allValid_.data();
        const double* validUp = allValid_.data();
        if (formMatrix) {
            window_loops::validity(rowValid_.data(), mask_ + down, C);
            window_loops::validity(rowValid_.data() + C, mask_ + up, C);
            validDown = rowValid_.data();
            validUp = validDown + C;
            window_loops::accumulate3Pair(vertical(0), vertical(1), vertical(2), validDown, validUp,
                                          w, wd, wd * d, C);
        }
        for (int32_t k = 0; k < fields_; ++k) {
            const T* values = sources_[static_cast<size_t>(k)];
            window_loops::accumulateMaskedPair(vertical(3 + 2 * k), vertical(4 + 2 * k), validDown,
                                               values + down, validUp, values + up, w, wd, C);
        }
    }

    size_t kernelLength() const { return 2 * static_cast<size_t>(h_) + 1; }

    // out[c] = sum over dj of k_power(dj) * in[c + dj] with the column kernel
    // w(dj) * dj^power; in is padded with h zeros on both sides.
    void correlate(double* out, const double* in, int power, size_t n) const {
        const double* centre = kernel_.data() + static_cast<size_t>(power) * kernelLength() + h_;
        window_loops::correlateSymmetric(out, in, centre, static_cast<size_t>(h_), power == 1, n);
    }

    // Interior of padded vertical buffer e (its first column).
    double* vertical(int32_t e) { return &vertical_[static_cast<size_t>(e) * padded_ + h_]; }
    double* sum(int32_t e) { return &sums_[static_cast<size_t>(e) * columns_]; }

    int32_t rows_;
    int32_t columns_;
    int32_t h_;
    const std::vector<double>& weights_;
    const float* mask_;
    const std::vector<const T*>& sources_;
    int32_t fields_;
    size_t padded_;
    std::vector<double> vertical_;
    std::vector<double> sums_;
    std::vector<double> kernel_;
    std::vector<double> rowValid_;
    std::vector<double> allValid_;
    int32_t firstCounted_;
    std::vector<int32_t> invalidRows_;
    std::vector<double> matrixCache_;
    bool sharedMatrix_ = false;
};

}  // namespace strell
