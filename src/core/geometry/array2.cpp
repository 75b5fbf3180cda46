/*
 * Allocates, copies and frees the row-pointer arrays and builds the matrix operations on them. The
 * float and Vector3 arrays keep table and elements in two allocations made by the constructor,
 * while the double array keeps both in one block and can be resized. Both get their element count
 * from checkedCount first and set their members only after allocation has succeeded, so an
 * exception leaves no half-built array.
 */
#include "geometry/array2.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

namespace strell {

namespace {

// Element count rows x columns, or std::bad_alloc when rows x columns elements
// plus perRow bytes per row do not fit into size_t.
std::size_t checkedCount(int rows, int columns, std::size_t elementSize, std::size_t perRow) {
    // Both sizes must be at least 1: zero rows would divide by zero below, and a negative size
    // would become a huge size_t.
    const std::size_t r = static_cast<std::size_t>(rows);
    const std::size_t c = static_cast<std::size_t>(columns);
    const std::size_t limit = SIZE_MAX / 2;
    if (c > limit / r) throw std::bad_alloc();
    const std::size_t count = r * c;
    if (r > limit / perRow) throw std::bad_alloc();
    // The row table is charged first, and the elements must fit into what is left of the limit.
    if (count > (limit - r * perRow) / elementSize) throw std::bad_alloc();
    return count;
}

// Bytes of a double block's row table, rounded up so the elements are aligned.
std::size_t tableBytes(std::size_t rows) {
    const std::size_t bytes = rows * sizeof(double*);
    const std::size_t align = alignof(double);
    // With 4-byte pointers and 8-byte alignment, 3 rows take 12 bytes and (12 + 7) / 8 * 8 gives
    // 16.
    return (bytes + align - 1) / align * align;
}

}  // namespace

// ---- float and Vector3 ----------------------------------------------------

template <typename T>
Array2<T>::Array2(int rows, int columns) {
    if (rows >= 1 && columns >= 1) byteSize_ = allocate(rows, columns);
}

template <typename T>
Array2<T>::~Array2() {
    release();
}

template <typename T>
std::size_t Array2<T>::allocate(int rows, int columns) {
    const std::size_t count = checkedCount(rows, columns, sizeof(T), sizeof(T*));
    T** table = new T*[static_cast<std::size_t>(rows)];
    T* storage;
    // The table must be freed here, because no member points to it yet and a throwing constructor
    // does not run the destructor.
    try {
        storage = new T[count];
    } catch (...) {
        delete[] table;
        throw;
    }
    for (int i = 0; i < rows; ++i)
        table[i] = storage + static_cast<std::size_t>(i) * static_cast<std::size_t>(columns);
    rowTable_ = table;
    storage_ = storage;
    rows_ = rows;
    columns_ = columns;
    return count * sizeof(T);
}

template <typename T>
void Array2<T>::release() {
    delete[] storage_;
    delete[] rowTable_;
    storage_ = nullptr;
    rowTable_ = nullptr;
    byteSize_ = 0;
    rows_ = 0;
    columns_ = 0;
}

// The header declares these instantiations extern and the member definitions are here, so another
// element type needs its own line in both places.
template class Array2<float>;
template class Array2<Vector3>;

// ---- double ----------------------------------------------------------------

Array2<double>::Array2(Array2&& other) noexcept
    : rowTable_(other.rowTable_),
      block_(other.block_),
      byteSize_(other.byteSize_),
      rows_(other.rows_),
      columns_(other.columns_) {
    // Emptying the source leaves one owner of the block; otherwise both destructors would free it.
    other.rowTable_ = nullptr;
    other.block_ = nullptr;
    other.byteSize_ = 0;
    other.rows_ = 0;
    other.columns_ = 0;
}

Array2<double>::~Array2() { release(); }

// The row table lies at the start of block_, so this one delete frees it together with the
// elements; on an empty array it does nothing.
void Array2<double>::release() {
    ::operator delete(block_);
    block_ = nullptr;
    rowTable_ = nullptr;
    byteSize_ = 0;
    rows_ = 0;
    columns_ = 0;
}

void Array2<double>::allocate(int rows, int columns) {
    // One size below 1 zeroes both, so a request for 0 x 5 matches an already empty array.
    if (rows < 1 || columns < 1) {
        rows = 0;
        columns = 0;
    }
    if (rows == rows_ && columns == columns_) return;
    // The old block goes before the new one is requested, so a bad_alloc leaves the array empty
    // with its former elements gone.
    release();
    if (rows == 0) return;
    const std::size_t count = checkedCount(rows, columns, sizeof(double), sizeof(double*));
    const std::size_t table = tableBytes(static_cast<std::size_t>(rows));
    void* block = ::operator new(table + count * sizeof(double));
    double** rowTable = static_cast<double**>(block);
    double* elements = reinterpret_cast<double*>(static_cast<unsigned char*>(block) + table);
    for (int i = 0; i < rows; ++i)
        rowTable[i] = elements + static_cast<std::size_t>(i) * static_cast<std::size_t>(columns);
    block_ = block;
    rowTable_ = rowTable;
    byteSize_ = count * sizeof(double);
    rows_ = rows;
    columns_ = columns;
}

void Array2<double>::fill(double value) {
    if (rows_ < 1) return;
    if (value == 0.0) {
        // The elements of all rows are contiguous from row 0 on, so one call clears them.
        std::memset(rowTable_[0], 0, byteSize_);
        return;
    }
    for (int i = 0; i < rows_; ++i) {
        double* row = rowTable_[i];
        for (int j = 0; j < columns_; ++j) row[j] = value;
    }
}

Array2<double>& Array2<double>::operator=(const Array2& other) {
    if (this == &other) return *this;
    // With equal sizes the existing block is reused, and row pointers taken from the target stay
    // valid.
    if (rows_ != other.rows_ || columns_ != other.columns_) {
        release();
        if (other.rows_ >= 1 && other.columns_ >= 1) allocate(other.rows_, other.columns_);
    }
    if (other.block_ != nullptr && other.rows_ >= 1) {
        for (int i = 0; i < other.rows_; ++i)
            std::memcpy(rowTable_[i], other.rowTable_[i],
                        static_cast<std::size_t>(other.columns_) * sizeof(double));
    }
    return *this;
}

Array2<double>& Array2<double>::operator=(Array2&& other) noexcept {
    if (this == &other) return *this;
    // After the release this array is empty, so the swaps hand over the block and leave other
    // empty.
    release();
    std::swap(rowTable_, other.rowTable_);
    std::swap(block_, other.block_);
    std::swap(byteSize_, other.byteSize_);
    std::swap(rows_, other.rows_);
    std::swap(columns_, other.columns_);
    return *this;
}

// ---- Matrix ----------------------------------------------------------------

Matrix Matrix::transpose() const {
    Matrix t(columns(), rows());
    for (int i = 0; i < rows(); ++i) {
        const double* row = (*this)[i];
        for (int j = 0; j < columns(); ++j) t[j][i] = row[j];
    }
    return t;
}

Matrix matrixProduct(const Matrix& a, const Matrix& b) {
    Matrix result(a.rows(), b.columns());
    // The products are accumulated into the result, whose elements start uninitialised.
    result.fill(0.0);
    const int n = b.columns();
    for (int i = 0; i < a.rows(); ++i) {
        double* out = result[i];
        const double* arow = a[i];
        // Going through k before j walks b and the result along their rows, which are contiguous
        // in memory.
        for (int k = 0; k < a.columns(); ++k) {
            const double aik = arow[k];
            if (aik == 0.0) continue;
            const double* brow = b[k];
            for (int j = 0; j < n; ++j) out[j] += aik * brow[j];
        }
    }
    return result;
}

std::vector<double> matrixVectorProduct(const Matrix& a, const std::vector<double>& x) {
    std::vector<double> y(static_cast<std::size_t>(a.rows()));
    for (int i = 0; i < a.rows(); ++i) {
        const double* row = a[i];
        double s = 0.0;
        for (int j = 0; j < a.columns(); ++j) s += row[j] * x[static_cast<std::size_t>(j)];
        y[static_cast<std::size_t>(i)] = s;
    }
    return y;
}

}  // namespace strell
