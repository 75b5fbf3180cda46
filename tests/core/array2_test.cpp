/*
 * Checks the cancellation and progress state of AnalysisContext, then the storage rules of Array2
 * and the products built on Matrix. The array tests pin down what other code can rely on:
 * contiguous rows, a null data pointer for an empty array, no reallocation when the size is
 * unchanged, and copies that own their elements. Expected values are small enough to work out by
 * hand, and each test builds its own objects, so their order does not matter.
 */
#include "geometry/analysis_context.h"
#include "geometry/array2.h"

#include <cmath>
#include <limits>
#include <new>

#include <gtest/gtest.h>

#include "matrix_util.h"

namespace {

using strell::Matrix;

using matrix_test::make;

// Cancellation and progress are separate state: resetProgress clears the count and leaves the
// cancellation standing, while reset clears both.
TEST(AnalysisContext, CancelProgressAndReset) {
    strell::AnalysisContext ctx;
    EXPECT_FALSE(ctx.isCancelled());
    EXPECT_EQ(ctx.progress(), 0u);
    ctx.cancel();
    EXPECT_TRUE(ctx.isCancelled());
    for (int i = 0; i < 3; ++i) ctx.incrementProgress();
    EXPECT_EQ(ctx.progress(), 3u);
    ctx.resetProgress();
    EXPECT_EQ(ctx.progress(), 0u);
    EXPECT_TRUE(ctx.isCancelled());
    ctx.incrementProgress();
    ctx.reset();
    EXPECT_FALSE(ctx.isCancelled());
    EXPECT_EQ(ctx.progress(), 0u);
    // Cancelling the local context must not have reached the shared default one.
    EXPECT_FALSE(strell::defaultAnalysisContext.isCancelled());
}

// Requested sizes and the sizes expected after allocate.
struct SizeCase {
    int rows, columns, expectRows, expectColumns;
};

class Allocate : public testing::TestWithParam<SizeCase> {};

// One size below 1 collapses both, so a request for 0 x 5 reports 0 x 0 and not 0 x 5.
TEST_P(Allocate, SizesBelowOneGiveTheEmptyArray) {
    const SizeCase c = GetParam();
    Matrix m(2, 2);  // resizing a non-empty matrix must not keep the old sizes
    m.allocate(c.rows, c.columns);
    EXPECT_EQ(m.rows(), c.expectRows);
    EXPECT_EQ(m.columns(), c.expectColumns);
    // Eight bytes per double: 3 x 4 gives 96, the empty array 0.
    EXPECT_EQ(m.byteSize(), static_cast<std::size_t>(c.expectRows * c.expectColumns * 8));
    EXPECT_EQ(m.data() == nullptr, c.expectRows == 0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, Allocate,
                         testing::Values(SizeCase{0, 5, 0, 0}, SizeCase{-1, 3, 0, 0},
                                         SizeCase{3, 0, 0, 0}, SizeCase{3, 4, 3, 4},
                                         SizeCase{1, 1, 1, 1}));

TEST(Array2Double, RowsAreContiguousRowMajor) {
    Matrix m(3, 4);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 4; ++j) m[i][j] = 10 * i + j;
    // Element k must come from row k / 4 and column k % 4: k = 6 is row 1, column 2, with value
    // 12.
    for (int k = 0; k < 12; ++k) EXPECT_EQ(m.data()[k], 10 * (k / 4) + k % 4);
}

// The unchanged data pointer shows that the buffer was kept, not refilled with equal values.
TEST(Array2Double, AllocateWithCurrentSizesKeepsElements) {
    Matrix m = make(2, 2, {1, 2, 3, 4});
    const double* before = m.data();
    m.allocate(2, 2);
    EXPECT_EQ(m.data(), before);
    EXPECT_EQ(m(1, 1), 4.0);
}

// The size in bytes, about 3.7e19, does not even fit into 64 bits. The failed request must leave
// the matrix empty.
TEST(Array2Double, ImpossibleSizeThrowsBadAlloc) {
    Matrix m;
    const int big = std::numeric_limits<int>::max();
    EXPECT_THROW(m.allocate(big, big), std::bad_alloc);
    EXPECT_TRUE(m.empty());
}

TEST(Array2Double, Fill) {
    Matrix empty;
    empty.fill(0.0);
    EXPECT_TRUE(empty.empty());
    Matrix m(2, 2);
    m.fill(-0.0);
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(m.data()[k], 0.0);
        // -0.0 == 0.0 is true, so the comparison above cannot tell them apart; signbit shows that
        // fill(-0.0) stores a positive zero.
        EXPECT_FALSE(std::signbit(m.data()[k]));
    }
    m.fill(2.5);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(m.data()[k], 2.5);
}

// The target starts out larger than the source, so keeping its old sizes would show. Different
// data pointers prove that the elements were copied.
TEST(Array2Double, CopyAssignmentTakesTheOthersSizes) {
    Matrix small = make(2, 3, {1, 2, 3, 4, 5, 6});
    Matrix target(3, 3);
    target.fill(9.0);
    target = small;
    ASSERT_EQ(target.rows(), 2);
    ASSERT_EQ(target.columns(), 3);
    for (int k = 0; k < 6; ++k) EXPECT_EQ(target.data()[k], k + 1);
    EXPECT_NE(target.data(), small.data());

    Matrix& alias = target;
    target = alias;  // self-assignment keeps everything
    EXPECT_EQ(target(1, 2), 6.0);

    Matrix empty;
    Matrix square(2, 2);
    square = empty;
    EXPECT_TRUE(square.empty());
    EXPECT_EQ(square.data(), nullptr);
}

// Row 0 of a is (1, 0, 2), and its zero meets the NaN row of b. Skipping that term gives 1 * 1 + 2
// * 1 = 3, whereas 0 * NaN would spoil the sum. Row 1 has the factor 1 there, so its NaN must come
// through.
TEST(Matrix, ProductSkipsZeroFactorsAgainstNaN) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Matrix a = make(2, 3, {1, 0, 2, 0, 1, 0});
    Matrix b = make(3, 4, {1, 2, 3, 4, nan, nan, nan, nan, 1, 1, 1, 1});
    Matrix p = strell::matrixProduct(a, b);
    ASSERT_EQ(p.rows(), 2);
    ASSERT_EQ(p.columns(), 4);
    EXPECT_EQ(p(0, 0), 3.0);
    EXPECT_EQ(p(0, 3), 6.0);
    EXPECT_TRUE(std::isnan(p(1, 0)));
}

TEST(Matrix, TransposeAndVectorProduct) {
    Matrix a = make(2, 3, {1, 2, 3, 4, 5, 6});
    Matrix t = a.transpose();
    ASSERT_EQ(t.rows(), 3);
    ASSERT_EQ(t.columns(), 2);
    EXPECT_EQ(t(2, 0), 3.0);
    EXPECT_EQ(t(0, 1), 4.0);
    // Multiplying by ones gives the row sums, 1 + 2 + 3 = 6 and 4 + 5 + 6 = 15.
    std::vector<double> y = strell::matrixVectorProduct(a, {1, 1, 1});
    EXPECT_EQ(y, (std::vector<double>{6, 15}));
    EXPECT_TRUE(strell::matrixVectorProduct(Matrix(), {}).empty());
}

TEST(Array2Other, FloatAndVector3Construction) {
    strell::Array2<strell::Vector3> v(2, 3);
    ASSERT_EQ(v.rows(), 2);
    ASSERT_EQ(v.columns(), 3);
    // Three doubles make 24 bytes per element, so no padding or extra member is allowed for.
    EXPECT_EQ(v.byteSize(), 6u * 24u);
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 3; ++j) {
            EXPECT_EQ(v(i, j).x, 0.0);
            EXPECT_EQ(v(i, j).y, 0.0);
            EXPECT_EQ(v(i, j).z, 0.0);
        }
    // Row 1 starts 3 elements in, directly after row 0.
    EXPECT_EQ(&v(1, 0), v.data() + 3);
    strell::Array2<float> f(0, 3);
    EXPECT_TRUE(f.empty());
    EXPECT_EQ(f.data(), nullptr);
    strell::Array2<float> g(4, 5);
    EXPECT_EQ(g.byteSize(), 80u);
}

}  // namespace
