// Dense two-dimensional arrays: a table of row pointers over row-major,
// contiguous elements. Element (i, j) is entry i * columns + j of the element
// storage and is reached as row i, entry j of the row table.
//
// An array either has rows >= 1, columns >= 1 and storage, or is empty (sizes
// 0, no storage). Sizes below 1 give the empty array. Allocation sizes are
// computed in size_t and checked; an impossible size throws std::bad_alloc.
#pragma once

#include <cstddef>
#include <vector>

#include "geometry/types.h"

namespace strell {

// The float and Vector3 arrays: sized once at construction, never copied.
template <typename T>
class Array2 {
public:
    Array2() = default;
    // Float elements are left uninitialised, Vector3 elements are (0, 0, 0).
    Array2(int rows, int columns);
    virtual ~Array2();
    Array2(const Array2&) = delete;
    Array2& operator=(const Array2&) = delete;

    int rows() const { return rows_; }
    int columns() const { return columns_; }
    bool empty() const { return rows_ == 0; }
    // Size of the element storage in bytes.
    std::size_t byteSize() const { return byteSize_; }

    T* operator[](int i) { return rowTable_[i]; }
    const T* operator[](int i) const { return rowTable_[i]; }
    T& operator()(int i, int j) { return rowTable_[i][j]; }
    const T& operator()(int i, int j) const { return rowTable_[i][j]; }
    T* data() { return storage_; }
    const T* data() const { return storage_; }

private:
    std::size_t allocate(int rows, int columns);
    void release();

    T** rowTable_ = nullptr;
    T* storage_ = nullptr;
    std::size_t byteSize_ = 0;
    int rows_ = 0;
    int columns_ = 0;
};

extern template class Array2<float>;
extern template class Array2<Vector3>;

// The double array keeps its row table and its elements in one block, the
// elements right behind the table.
template <>
class Array2<double> {
public:
    Array2() = default;
    Array2(const Array2& other) { *this = other; }
    Array2(Array2&& other) noexcept;
    virtual ~Array2();

    // Copy assignment: the target gets other's sizes and a copy of its
    // elements; copying the empty array gives the empty array.
    Array2& operator=(const Array2& other);
    Array2& operator=(Array2&& other) noexcept;

    // Gives the array the sizes rows x columns (a size below 1: the empty
    // array). Same sizes as now: nothing changes, elements included.
    // Otherwise the old block is released and a new one with uninitialised
    // elements takes its place.
    void allocate(int rows, int columns);
    // Sets every element to value (0.0 and -0.0 both clear to +0.0).
    void fill(double value);
    // Releases the block and makes the array empty.
    void release();

    int rows() const { return rows_; }
    int columns() const { return columns_; }
    bool empty() const { return rows_ == 0; }
    std::size_t byteSize() const { return byteSize_; }

    double* operator[](int i) { return rowTable_[i]; }
    const double* operator[](int i) const { return rowTable_[i]; }
    double& operator()(int i, int j) { return rowTable_[i][j]; }
    double operator()(int i, int j) const { return rowTable_[i][j]; }
    double* data() { return rows_ > 0 ? rowTable_[0] : nullptr; }
    const double* data() const { return rows_ > 0 ? rowTable_[0] : nullptr; }

private:
    double** rowTable_ = nullptr;
    void* block_ = nullptr;  // the block holding the table and the elements
    std::size_t byteSize_ = 0;
    int rows_ = 0;
    int columns_ = 0;
};

// General matrix of doubles. Construction with sizes leaves the elements
// uninitialised; call fill(0.0) for zeros.
class Matrix : public Array2<double> {
public:
    Matrix() = default;
    Matrix(int rows, int columns) { allocate(rows, columns); }
    Matrix(const Matrix&) = default;
    Matrix(Matrix&&) noexcept = default;
    Matrix& operator=(const Matrix&) = default;
    Matrix& operator=(Matrix&&) noexcept = default;
    ~Matrix() override = default;

    // New matrix of columns x rows with t(j, i) = a(i, j).
    Matrix transpose() const;
};

// a.rows x b.columns product; zero elements of a are skipped, so they add
// nothing even against infinite or NaN elements of b. Needs a.columns == b.rows.
Matrix matrixProduct(const Matrix& a, const Matrix& b);

// a.rows values a * x; x holds at least a.columns values.
std::vector<double> matrixVectorProduct(const Matrix& a, const std::vector<double>& x);

}  // namespace strell
