// Splines with their coefficient grids.
#include <climits>
#include <stdexcept>

#include "calibration/image_map.h"

namespace strell {

namespace {

// Grid sizes for a degree and counts, refused when they would not fit the
// array's 32-bit sizes and indices (computed in 64 bits).
void gridSize(int degree, int nx, int ny, int& rows, int& columns) {
    const long long n = degree > 0 ? degree : 0;
    const long long r = n + (nx > 0 ? nx : 0);
    const long long c = n + (ny > 0 ? ny : 0);
    // Testing r and c first keeps their product below 2⁶², so it cannot overflow 64 bits. Degree 3
    // with 10 by 8 intervals gives 13 × 11 = 143 coefficients.
    if (r > INT_MAX || c > INT_MAX || r * c > INT_MAX)
        throw std::length_error("spline coefficient grid too large");
    rows = static_cast<int>(r);
    columns = static_cast<int>(c);
}

}  // namespace

Spline2::Spline2(int degree) : BSpline2(degree), grid_() {}

Spline2::Spline2(int degree, const Rect& domain, int nx, int ny)
    : BSpline2(degree, domain, nx, ny), grid_() {
    // Sized here because a base constructor cannot reach an override in Spline2, and because nx_
    // and ny_ are normalized only once the base is built.
    resizeCoefficients();
}

Spline2::Spline2(const Spline2& other) : BSpline2(other), grid_() { grid_ = other.grid_; }

Spline2& Spline2::operator=(const Spline2& other) {
    if (this != &other) {
        // The grid goes first: should its assignment throw, the basis still has its old degree and
        // counts.
        grid_ = other.grid_;
        BSpline2::operator=(other);
    }
    return *this;
}

void Spline2::setIntervals(int nx, int ny) {
    // The base must store the counts first, since resizeCoefficients reads them. Existing
    // coefficients are lost even when the counts stay the same.
    BSpline2::setIntervals(nx, ny);
    resizeCoefficients();
}

void Spline2::resizeCoefficients() {
    int r, c;
    gridSize(degree_, nx_, ny_, r, c);
    // A new array is allocated only when the shape changes; the zeroing below happens either way.
    if (r != rows() || c != columns()) {
        Array2<double> fresh;
        fresh.allocate(r, c);
        grid_ = fresh;
    }
    grid_.fill(0.0);
}

int Spline2::rows() const { return grid_.rows(); }
int Spline2::columns() const { return grid_.columns(); }
long long Spline2::coefficientCount() const {
    return static_cast<long long>(rows()) * columns();
}

double Spline2::coefficient(int row, int column) const { return grid_[row][column]; }
void Spline2::setCoefficient(int row, int column, double value) { grid_[row][column] = value; }

void Spline2::getCoefficients(std::vector<double>& values, std::size_t start) const {
    const int r = rows(), c = columns();
    for (int i = 0; i < r; ++i)
        for (int j = 0; j < c; ++j) values[start++] = grid_[i][j];
}

void Spline2::setCoefficients(const std::vector<double>& values, std::size_t start) {
    const int r = rows(), c = columns();
    for (int i = 0; i < r; ++i)
        for (int j = 0; j < c; ++j) grid_[i][j] = values[start++];
}

double Spline2::evaluate(const Point2& p, int mode, bool* ok, int* cellX, int* cellY) const {
    BasisWeights b;
    // The row test keeps an empty grid from being indexed when the basis itself succeeds.
    if (!basis(p, mode, b) || rows() == 0) {
        if (ok) *ok = false;
        return 0.0;
    }
    const int n = degree_ > 0 ? degree_ : 0;
    // Basis indices are flat and row-major, so this must equal the grid's column count. With 11
    // columns, index 25 is row 2, column 3.
    const int columnsOfBasis = n + (ny_ > 0 ? ny_ : 0);
    double value = 0.0;
    for (int k = 0; k < b.count; ++k)
        value += b.weight[k] * grid_[b.index[k] / columnsOfBasis][b.index[k] % columnsOfBasis];
    // The cell indices are written only on success; after a failure the caller's variables are
    // unchanged.
    if (cellX) *cellX = b.ix;
    if (cellY) *cellY = b.iy;
    if (ok) *ok = true;
    return value;
}

}  // namespace strell
