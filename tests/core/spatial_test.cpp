#include "data/spatial.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <string>

#include "data/kd_tree.h"
#include "out_image.h"

namespace {

using out_image::addFilled;
using out_image::shapedAoi;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A rows x columns AOI at unit spacing: X = column, Y = row (type 1), Z, U, V,
// W, the correlation "sigma" (0, or -1 at the invalid grid indices), pixel
// positions x = 10 * column, y = 10 * row (type 0), and T = X + 4 Y (a linear
// function, so every interpolation of it is exact).
strell::ZofData makeGrid(uint32_t rows, uint32_t columns, const std::set<int>& invalid = {}) {
    strell::ZofData aoi = shapedAoi(rows, columns);
    const int n = static_cast<int>(rows * columns);
    std::vector<float> X(n), Y(n), zero(n, 0.f), sigma(n, 0.f), px(n), py(n), T(n);
    for (int g = 0; g < n; ++g) {
        X[g] = static_cast<float>(g % columns);
        Y[g] = static_cast<float>(g / columns);
        px[g] = 10.f * X[g];
        py[g] = 10.f * Y[g];
        T[g] = X[g] + 4.f * Y[g];
        if (invalid.count(g)) sigma[g] = -1.f;
    }
    addFilled(aoi, 1, "X", X);
    addFilled(aoi, 1, "Y", Y);
    addFilled(aoi, 1, "Z", zero);
    addFilled(aoi, 3, "U", zero);
    addFilled(aoi, 3, "V", zero);
    addFilled(aoi, 3, "W", zero);
    addFilled(aoi, 5, "sigma", sigma);
    addFilled(aoi, 0, "x", px);
    addFilled(aoi, 0, "y", py);
    addFilled(aoi, 6, "T", T);
    return aoi;
}

std::vector<float> column(strell::ZofData& aoi, const char* name) {
    const float* v = aoi.variableData(aoi.variableIndex(name));
    return std::vector<float>(v, v + aoi.matrixSize());
}

void setColumn(strell::ZofData& aoi, const char* name, const std::vector<float>& values) {
    float* v = aoi.variableData(aoi.variableIndex(name));
    std::copy(values.begin(), values.end(), v);
}

// --- barycentric weights ----------------------------------------------------

struct BaryCase {
    const char* name;
    float p[2], a[2], b[2], c[2];
    bool inside;
    float l[3];  // expected weights (NaN: outputs stay untouched)
};

void PrintTo(const BaryCase& c, std::ostream* os) { *os << c.name; }

class Barycentric : public testing::TestWithParam<BaryCase> {};

TEST_P(Barycentric, Weights) {
    const BaryCase& c = GetParam();
    float l1 = 7, l2 = 7, l3 = 7;
    EXPECT_EQ(strell::barycentricCoordinates(c.p[0], c.p[1], c.a[0], c.a[1], c.b[0], c.b[1], c.c[0],
                                             c.c[1], l1, l2, l3),
              c.inside);
    const float got[3] = {l1, l2, l3};
    for (int k = 0; k < 3; ++k) {
        if (std::isnan(c.l[k]))
            EXPECT_EQ(got[k], 7.f);
        else
            EXPECT_NEAR(got[k], c.l[k], 1e-6f) << k;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Barycentric,
    testing::Values(
        BaryCase{"Inside", {0.25f, 0.25f}, {0, 0}, {1, 0}, {0, 1}, true, {0.5f, 0.25f, 0.25f}},
        BaryCase{"OtherDiagonal", {0.9f, 0.8f}, {0, 0}, {1, 0}, {1, 1}, true, {0.1f, 0.1f, 0.8f}},
        BaryCase{"OnEdge", {0.5f, 0.f}, {0, 0}, {1, 0}, {0, 1}, true, {0.5f, 0.5f, 0.f}},
        BaryCase{"AtCorner", {1.f, 0.f}, {0, 0}, {1, 0}, {0, 1}, true, {0.f, 1.f, 0.f}},
        // Outside: false, but the weights are written.
        BaryCase{"Outside", {0.9f, 0.8f}, {0, 0}, {1, 0}, {0, 1}, false, {-0.7f, 0.9f, 0.8f}},
        // Collinear corners: false and nothing written.
        BaryCase{"Degenerate", {0.5f, 0.5f}, {0, 0}, {1, 1}, {2, 2}, false, {kNaN, kNaN, kNaN}}),
    [](const testing::TestParamInfo<BaryCase>& info) { return std::string(info.param.name); });

// --- global lookup ----------------------------------------------------------

struct GlobalCase {
    const char* name;
    uint32_t rows, columns;
    std::set<int> invalid;
    double x, y;
    bool useTree;
    int32_t index;  // expected; -1 for no answer
};

void PrintTo(const GlobalCase& c, std::ostream* os) { *os << c.name; }

class ExtractGlobalPoint : public testing::TestWithParam<GlobalCase> {};

TEST_P(ExtractGlobalPoint, FindsCellAndInterpolates) {
    const GlobalCase& c = GetParam();
    strell::ZofData aoi = makeGrid(c.rows, c.columns, c.invalid);
    const strell::GlobalPoint p = aoi.extractGlobalPoint(c.x, c.y, c.useTree);
    EXPECT_EQ(p.index, c.index);
    if (c.index < 0) {
        EXPECT_TRUE(p.values.empty());
        return;
    }
    ASSERT_EQ(p.values.size(), static_cast<size_t>(aoi.numVariables()));
    EXPECT_NEAR(p.values[0], c.x, 1e-5);  // X
    EXPECT_NEAR(p.values[1], c.y, 1e-5);  // Y
    EXPECT_NEAR(p.values[static_cast<size_t>(aoi.variableIndex("T"))], c.x + 4 * c.y, 1e-5);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExtractGlobalPoint,
    testing::Values(
        // 2 x 2: triangle (c0, c1, c2), nearest corner 0; triangle (c0, c1, c3), corner 3.
        GlobalCase{"LowerTriangle", 2, 2, {}, 0.25, 0.25, false, 0},
        GlobalCase{"UpperTriangle", 2, 2, {}, 0.9, 0.8, false, 3},
        // Fewer than 3 rows: the tree is not used.
        GlobalCase{"TreeNeedsThreeRows", 2, 2, {}, 0.9, 0.8, true, 3},
        GlobalCase{"ThreeValidCorners", 2, 2, {3}, 0.25, 0.25, false, 0},
        GlobalCase{"OutsideTheValidTriangle", 2, 2, {3}, 0.9, 0.8, false, -1},
        GlobalCase{"TwoValidCorners", 2, 2, {2, 3}, 0.25, 0.25, false, -1},
        GlobalCase{"OnTheOuterEdge", 4, 4, {}, 3.0, 1.5, false, 7},
        GlobalCase{"JustBeyondTheEdge", 4, 4, {}, 3.000001, 1.5, false, -1},
        GlobalCase{"JustBeyondTheEdgeTree", 4, 4, {}, 3.000001, 1.5, true, -1},
        GlobalCase{"FarOutside", 4, 4, {}, 50, 50, true, -1},
        // The tree gives the grid point it found; the scan the nearest corner.
        GlobalCase{"InteriorCellScan", 4, 4, {}, 1.4, 1.3, false, 5},
        GlobalCase{"InteriorCellTree", 4, 4, {}, 1.4, 1.3, true, 5},
        GlobalCase{"BorderCellScan", 4, 4, {}, 0.5, 0.5, false, 0},
        GlobalCase{"BorderCellTree", 4, 4, {}, 0.5, 0.5, true, 5},
        // No valid interior point: no tree, the scan answers.
        GlobalCase{"NoTreeScanAnswers", 3, 3, {4}, 0.5, 0.5, true, 0},
        GlobalCase{"NoTreeScanAnswersToo", 3, 3, {4}, 0.5, 0.5, false, 0}),
    [](const testing::TestParamInfo<GlobalCase>& info) { return std::string(info.param.name); });

TEST(ExtractGlobalPoint, NeedsDisplacementVariables) {
    strell::ZofData aoi = makeGrid(3, 3);
    ASSERT_TRUE(aoi.setVariableInfo(aoi.variableIndex("U"), "Q", "", 3));
    EXPECT_EQ(aoi.extractGlobalPoint(0.5, 0.5, false).index, -1);
    EXPECT_EQ(aoi.extractGlobalPoint(0.5, 0.5, true).index, -1);
}

// (The log line itself is checked from Python, where the logger is set up.)
TEST(ExtractGlobalPoint, FailedTreeBuildIsRememberedAndScanned) {
    strell::ZofData aoi = makeGrid(3, 3, {4});
    for (int i = 0; i < 3; ++i) EXPECT_EQ(aoi.extractGlobalPoint(1.5, 1.5, true).index, 5);
    // The failure is remembered as a tree without root, so it is neither
    // rebuilt nor reported again until the AOI's tree is reset.
    ASSERT_NE(aoi.tree(), nullptr);
    EXPECT_FALSE(aoi.tree()->valid());
    aoi.resetTrees();
    setColumn(aoi, "sigma", std::vector<float>(9, 0.f));
    EXPECT_EQ(aoi.extractGlobalPoint(1.5, 1.5, true).index, 4);
    ASSERT_NE(aoi.tree(), nullptr);
    EXPECT_TRUE(aoi.tree()->valid());
}

TEST(ExtractGlobalPoint, TreeIsCachedAndDroppedByReset) {
    strell::ZofData aoi = makeGrid(5, 5);
    EXPECT_EQ(aoi.tree(), nullptr);
    aoi.extractGlobalPoint(2.2, 2.1, true);
    const strell::KDTree* tree = aoi.tree();
    ASSERT_NE(tree, nullptr);
    std::vector<int32_t> map = aoi.treeIndexMap();  // in tree order
    std::sort(map.begin(), map.end());
    EXPECT_EQ(map, (std::vector<int32_t>{6, 7, 8, 11, 12, 13, 16, 17, 18}));
    aoi.extractGlobalPoint(1.2, 2.1, true);
    EXPECT_EQ(aoi.tree(), tree);
    // After the positions move (shift by 10) and the tree is dropped, the new
    // tree answers from the new positions.
    std::vector<float> X = column(aoi, "X");
    for (float& v : X) v += 10;
    setColumn(aoi, "X", X);
    aoi.resetTrees();
    EXPECT_EQ(aoi.extractGlobalPoint(2.2, 2.1, true).index, -1);
    EXPECT_EQ(aoi.extractGlobalPoint(12.2, 2.1, true).index, 12);
}

// The bounds kept with the tree take every valid point, the border ones the
// tree leaves out too, and go with the tree.
TEST(ExtractGlobalPoint, TreeBoundsCoverTheValidPoints) {
    strell::ZofData aoi = makeGrid(4, 5, {4, 9, 14, 19});  // last column invalid
    float b[4];
    EXPECT_FALSE(aoi.treeBounds(b));
    aoi.extractGlobalPoint(0.5, 0.5, false);
    EXPECT_FALSE(aoi.treeBounds(b));  // the scan builds no tree
    aoi.extractGlobalPoint(0.5, 0.5, true);
    ASSERT_TRUE(aoi.treeBounds(b));
    EXPECT_EQ(std::vector<float>(b, b + 4), (std::vector<float>{0.f, 0.f, 3.f, 3.f}));
    aoi.resetTrees();
    EXPECT_FALSE(aoi.treeBounds(b));
    aoi.extractGlobalPoint(0.5, 0.5, true);
    aoi.setTree(nullptr, {});
    EXPECT_FALSE(aoi.treeBounds(b));
}

// The tree and the scan agree on a distorted grid with holes, wherever the
// tree finds a cell (values are those of the same cell).
TEST(ExtractGlobalPoint, TreeAgreesWithScan) {
    const uint32_t rows = 30, columns = 40;
    strell::ZofData aoi = makeGrid(rows, columns);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> jitter(-0.2f, 0.2f);
    std::uniform_int_distribution<int> hole(0, 9);
    std::vector<float> X = column(aoi, "X"), Y = column(aoi, "Y"), sigma = column(aoi, "sigma");
    for (size_t g = 0; g < X.size(); ++g) {
        X[g] += jitter(rng);
        Y[g] += jitter(rng);
        if (hole(rng) == 0) sigma[g] = -1;
    }
    setColumn(aoi, "X", X);
    setColumn(aoi, "Y", Y);
    setColumn(aoi, "sigma", sigma);
    std::uniform_real_distribution<double> qx(1.0, columns - 2.0), qy(1.0, rows - 2.0);
    int answered = 0;
    for (int i = 0; i < 400; ++i) {
        const double x = qx(rng), y = qy(rng);
        const strell::GlobalPoint scan = aoi.extractGlobalPoint(x, y, false);
        const strell::GlobalPoint tree = aoi.extractGlobalPoint(x, y, true);
        if (tree.index < 0) continue;
        ++answered;
        ASSERT_GE(scan.index, 0);
        for (size_t k = 0; k < 2; ++k) EXPECT_NEAR(tree.values[k], scan.values[k], 1e-4);
    }
    EXPECT_GT(answered, 300);
}

// --- pixel lookup -----------------------------------------------------------

struct PixelCase {
    const char* name;
    std::set<int> invalid;
    float x, y;
    bool found;
    float w[4];  // weights of c0 ... c3
};

void PrintTo(const PixelCase& c, std::ostream* os) { *os << c.name; }

class LookupVariables : public testing::TestWithParam<PixelCase> {};

// A 2 x 2 pixel grid (x 0 and 10, y 0 and 10) with one indicator variable per
// corner: the lookup of e0 ... e3 gives the four weights.
TEST_P(LookupVariables, Weights) {
    const PixelCase& c = GetParam();
    strell::ZofData aoi = makeGrid(2, 2, c.invalid);
    for (int k = 0; k < 4; ++k) {
        std::vector<float> e(4, 0.f);
        e[k] = 1;
        addFilled(aoi, 6, "e" + std::to_string(k), e);
    }
    std::vector<float> values;
    ASSERT_EQ(aoi.lookupVariables(c.x, c.y, {"e0", "e1", "e2", "e3"}, values), c.found);
    if (!c.found) return;
    ASSERT_EQ(values.size(), 4u);
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(values[k], c.w[k], 1e-6f) << k;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LookupVariables,
    testing::Values(PixelCase{"Bilinear", {}, 2.5f, 5.f, true, {0.375f, 0.125f, 0.375f, 0.125f}},
                    PixelCase{"C3Invalid", {3}, 2.5f, 5.f, true, {0.25f, 0.25f, 0.5f, 0}},
                    PixelCase{"C3InvalidOutside", {3}, 8.f, 5.f, false, {}},
                    PixelCase{"C2Invalid", {2}, 5.f, 2.5f, true, {0.5f, 0.25f, 0, 0.25f}},
                    PixelCase{"C2InvalidOutside", {2}, 2.5f, 5.f, false, {}},
                    PixelCase{"C1Invalid", {1}, 2.5f, 5.f, true, {0.5f, 0, 0.25f, 0.25f}},
                    PixelCase{"C1InvalidOutside", {1}, 5.f, 2.5f, false, {}},
                    PixelCase{"C0Invalid", {0}, 8.f, 5.f, true, {0, 0.5f, 0.2f, 0.3f}},
                    PixelCase{"C0InvalidOutside", {0}, 2.5f, 5.f, false, {}},
                    PixelCase{"TwoValid", {0, 3}, 5.f, 5.f, false, {}},
                    PixelCase{"RightOfGrid", {}, 10.5f, 5.f, false, {}},
                    PixelCase{"Corner", {}, 10.f, 10.f, true, {0, 0, 0, 1}}),
    [](const testing::TestParamInfo<PixelCase>& info) { return std::string(info.param.name); });

TEST(LookupVariablesTest, SearchesRowAndColumnAndNames) {
    strell::ZofData aoi = makeGrid(3, 4);
    std::vector<float> values;
    ASSERT_TRUE(aoi.lookupVariables(25.f, 15.f, {"T", "X"}, values));
    EXPECT_EQ(values, (std::vector<float>{2.5f + 4 * 1.5f, 2.5f}));
    // A name that is neither a name nor a description.
    EXPECT_FALSE(aoi.lookupVariables(25.f, 15.f, {"T", "nope"}, values));
    EXPECT_EQ(values.size(), 1u);  // the earlier name stays filled
    // Found through a description.
    aoi.setVariableInfo(aoi.variableIndex("T"), "T", "temperature", 6);
    EXPECT_TRUE(aoi.lookupVariables(25.f, 15.f, {"temperature"}, values));
    // Another layout is not looked up.
    out_image::Aoi spec{2, 2, {{5, u"sigma", u"", {0, 0, 0, 0}}, {0, u"x", u"", {0, 10, 0, 10}},
                               {0, u"y", u"", {0, 0, 10, 10}}}};
    spec.layoutValue = 0xA0110000u;
    strell::ZofData zero = out_image::makeAoi(spec);
    ASSERT_EQ(zero.layout(), 0);
    EXPECT_FALSE(zero.lookupVariables(5.f, 5.f, {"x"}, values));
    spec.layoutValue = 0xA0110002u;
    EXPECT_TRUE(out_image::makeAoi(spec).lookupVariables(5.f, 5.f, {"x"}, values));
}

// --- triangulation ----------------------------------------------------------

struct TriangleCase {
    const char* name;
    uint32_t rows, columns;
    std::set<int> invalid;
    int32_t step;
    std::vector<int32_t> triangles;
};

void PrintTo(const TriangleCase& c, std::ostream* os) { *os << c.name; }

class TriangulateGrid : public testing::TestWithParam<TriangleCase> {};

TEST_P(TriangulateGrid, Triangles) {
    const TriangleCase& c = GetParam();
    EXPECT_EQ(makeGrid(c.rows, c.columns, c.invalid).triangulateGrid(c.step), c.triangles);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TriangulateGrid,
    testing::Values(
        TriangleCase{"AllValid", 2, 2, {}, 1, {0, 1, 2, 1, 3, 2}},
        TriangleCase{"BottomRightInvalid", 2, 2, {3}, 1, {0, 1, 2}},
        TriangleCase{"BottomLeftInvalid", 2, 2, {2}, 1, {0, 1, 3}},
        TriangleCase{"TopRightInvalid", 2, 2, {1}, 1, {3, 2, 0}},
        TriangleCase{"TopLeftInvalid", 2, 2, {0}, 1, {3, 2, 1}},
        TriangleCase{"TopRowInvalid", 2, 2, {0, 1}, 1, {}},
        TriangleCase{"DiagonalInvalid", 2, 2, {0, 3}, 1, {}},
        TriangleCase{"ThreeByThree", 3, 3, {}, 1,
                     {0, 1, 3, 1, 4, 3, 1, 2, 4, 2, 5, 4, 3, 4, 6, 4, 7, 6, 4, 5, 7, 5, 8, 7}},
        TriangleCase{"ThreeByThreeCentreInvalid", 3, 3, {4}, 1, {0, 1, 3, 1, 2, 5, 7, 6, 3, 8, 7, 5}},
        TriangleCase{"ThreeByThreeCornerInvalid", 3, 3, {0}, 1,
                     {4, 3, 1, 1, 2, 4, 2, 5, 4, 3, 4, 6, 4, 7, 6, 4, 5, 7, 5, 8, 7}},
        TriangleCase{"StepTwo", 4, 4, {}, 2, {0, 2, 8, 2, 10, 8}},
        TriangleCase{"StepTwoSkipsUnsampled", 4, 4, {1, 4, 5}, 2, {0, 2, 8, 2, 10, 8}},
        TriangleCase{"StepTwoOneSampledRow", 3, 3, {}, 2, {}},
        TriangleCase{"StepTwoNineColumns", 4, 9, {}, 2,
                     {0, 2, 18, 2, 20, 18, 2, 4, 20, 4, 22, 20, 4, 6, 22, 6, 24, 22}},
        TriangleCase{"StepThree", 7, 7, {}, 3, {0, 3, 21, 3, 24, 21}},
        TriangleCase{"StepFour", 8, 8, {}, 4, {0, 4, 32, 4, 36, 32}},
        TriangleCase{"SingleRow", 1, 5, {}, 1, {}},
        TriangleCase{"SingleColumn", 5, 1, {}, 1, {}}),
    [](const testing::TestParamInfo<TriangleCase>& info) { return std::string(info.param.name); });

TEST(TriangulateGridTest, NaNCorrelationIsInvalidAndNeedsPixelPositions) {
    strell::ZofData aoi = makeGrid(2, 2);
    setColumn(aoi, "sigma", {0, 0, 0, kNaN});
    EXPECT_EQ(aoi.triangulateGrid(1), (std::vector<int32_t>{0, 1, 2}));
    aoi.setVariableInfo(aoi.variableIndex("x"), "x", "", 1);  // no "x" of type 0 any more
    EXPECT_TRUE(aoi.triangulateGrid(1).empty());
}

std::vector<out_image::Var> gridVariables() {
    return {{5, u"sigma", u"", {0, 0, 0, 0}},
            {0, u"x", u"", {0, 1, 0, 1}},
            {0, u"y", u"", {0, 0, 1, 1}}};
}

// Over a data set the first AOI in order that finds the position answers;
// AOIs whose bounds exclude it are passed over with the same answers.
TEST(DataSetLookup, FirstAoiInOrderAnswers) {
    auto set = out_image::makeDataSet({out_image::Aoi{2, 2, gridVariables()},
                                       out_image::Aoi{2, 2, gridVariables()},
                                       out_image::Aoi{2, 2, gridVariables()}});
    ASSERT_TRUE(set);
    const float shifts[3] = {0.f, 2.f, 20.f};
    for (int k = 0; k < 3; ++k) {
        strell::ZofData grid = makeGrid(4, 5);
        std::vector<float> X = column(grid, "X");
        for (float& v : X) v += shifts[k];
        setColumn(grid, "X", X);
        *set->data(k) = grid;
    }
    for (bool useTree : {false, true}) {
        for (int pass = 0; pass < 2; ++pass) {
            strell::GlobalPoint found;
            EXPECT_EQ(set->extractGlobalPoint(3.5, 1.5, useTree, found), 0);  // in 0 and 1
            EXPECT_EQ(found.values.at(0), 3.5f);
            EXPECT_EQ(set->extractGlobalPoint(5.5, 1.5, useTree, found), 1);
            EXPECT_EQ(found.values.at(0), 5.5f);
            EXPECT_EQ(set->extractGlobalPoint(24.0, 3.0, useTree, found), 2);  // a corner
            found.index = 77;
            EXPECT_EQ(set->extractGlobalPoint(10.0, 1.5, useTree, found), -1);
            EXPECT_EQ(set->extractGlobalPoint(kNaN, 1.5, useTree, found), -1);
            EXPECT_EQ(found.index, 77);  // untouched
        }
    }
    std::vector<float> values;
    EXPECT_EQ(set->lookupVariables(5.f, 5.f, {"T"}, values, 0), 0);
    EXPECT_EQ(set->lookupVariables(5.f, 5.f, {"T"}, values, 1), 1);
    EXPECT_EQ(values, (std::vector<float>{2.5f}));  // T = column + 4 row
    EXPECT_EQ(set->lookupVariables(5.f, 5.f, {"missing"}, values, 0), -1);
    EXPECT_EQ(set->lookupVariables(5.f, 5.f, {"T"}, values, 3), -1);
}

TEST(DataSetTriangulation, OffsetsByPointsOfEarlierAois) {
    out_image::Aoi a{2, 2, gridVariables()}, b{2, 2, gridVariables()};
    auto set = out_image::makeDataSet({a, b});
    ASSERT_TRUE(set);
    EXPECT_EQ(set->triangulation(1), (std::vector<int32_t>{0, 1, 2, 1, 3, 2, 4, 5, 6, 5, 7, 6}));
    a.layoutValue = 0xA0110000u;  // layout 0: no triangles, but its points count
    set = out_image::makeDataSet({a, b});
    EXPECT_EQ(set->triangulation(1), (std::vector<int32_t>{4, 5, 6, 5, 7, 6}));
    EXPECT_TRUE(strell::ZofDataSet().triangulation(1).empty());
}

// A grid shape costs no memory: an AOI of almost 2^31 points without any
// variable (a few bytes of image) gives no triangle, allocates nothing for
// its grid and leaves the other AOIs' triangles, numbered past its points.
TEST(DataSetTriangulation, HugeGridWithoutVariablesAllocatesNothing) {
    const out_image::Aoi small{2, 2, gridVariables()}, huge{65536, 32767, {}};
    auto set = out_image::makeDataSet({small, huge, small});
    ASSERT_TRUE(set);
    EXPECT_TRUE(set->data(1)->triangulateGrid(1).empty());
    EXPECT_FALSE(strell::aoiArea(*set->data(1), {}));
    const int32_t o = 4 + 65536 * 32767;
    EXPECT_EQ(set->triangulation(1), (std::vector<int32_t>{0, 1, 2, 1, 3, 2, o, o + 1, o + 2, o + 1, o + 3, o + 2}));
}

// --- area -------------------------------------------------------------------

struct AreaCase {
    const char* name;
    std::function<void(strell::ZofData&)> change;
    std::set<int32_t> indices;
    std::optional<double> area;
};

void PrintTo(const AreaCase& c, std::ostream* os) { *os << c.name; }

class AoiArea : public testing::TestWithParam<AreaCase> {};

TEST_P(AoiArea, Area) {
    const AreaCase& c = GetParam();
    strell::ZofData aoi = makeGrid(2, 2);
    if (c.change) c.change(aoi);
    const std::optional<double> area = strell::aoiArea(aoi, c.indices);
    ASSERT_EQ(area.has_value(), c.area.has_value());
    if (area) {
        EXPECT_NEAR(*area, *c.area, 1e-12);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AoiArea,
    testing::Values(
        AreaCase{"Flat", nullptr, {}, 1.0},
        AreaCase{"Stretched", [](strell::ZofData& a) { setColumn(a, "U", column(a, "X")); }, {}, 2.0},
        // Z = X tilts the square by 45 degrees.
        AreaCase{"Tilted", [](strell::ZofData& a) { setColumn(a, "W", column(a, "X")); }, {}, std::sqrt(2.0)},
        AreaCase{"IndexSet", nullptr, {0, 1, 2}, 0.5},
        AreaCase{"IndexSetWithoutTriangle", nullptr, {0, 1}, 0.0},
        AreaCase{"AllInvalid", [](strell::ZofData& a) { setColumn(a, "sigma", {-1, -1, -1, -1}); }, {}, 0.0},
        AreaCase{"NoW", [](strell::ZofData& a) { a.setVariableInfo(a.variableIndex("W"), "Q", "", 3); }, {},
                 std::nullopt},
        // Found by description.
        AreaCase{"WByDescription",
                 [](strell::ZofData& a) { a.setVariableInfo(a.variableIndex("W"), "Q", "W", 3); }, {}, 1.0}),
    [](const testing::TestParamInfo<AreaCase>& info) { return std::string(info.param.name); });

// --- arc length ---------------------------------------------------------------

struct ArcCase {
    const char* name;
    uint32_t rows, columns;
    std::set<int> invalid;
    double a[2], b[2];
    int32_t steps;
    std::optional<double> length;
};

void PrintTo(const ArcCase& c, std::ostream* os) { *os << c.name; }

class Arclength : public testing::TestWithParam<ArcCase> {};

TEST_P(Arclength, Length) {
    const ArcCase& c = GetParam();
    strell::ZofData aoi = makeGrid(c.rows, c.columns, c.invalid);
    const std::optional<double> length = strell::arclength(aoi, c.a[0], c.a[1], c.b[0], c.b[1], c.steps);
    ASSERT_EQ(length.has_value(), c.length.has_value());
    if (length) {
        EXPECT_NEAR(*length, *c.length, 1e-5);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Arclength,
    testing::Values(
        ArcCase{"Flat", 5, 5, {}, {0.5, 0.5}, {3.5, 2.5}, 10, std::hypot(3.0, 2.0)},
        ArcCase{"FlatWithTree", 5, 5, {}, {0.5, 0.5}, {3.5, 2.5}, 100, std::hypot(3.0, 2.0)},
        // b outside: up to the last sample that hit (x = 4 at t = 0.4).
        ArcCase{"EndOutside", 5, 5, {}, {0, 1}, {10, 1}, 10, 4.0},
        ArcCase{"EndOutsideWithTree", 5, 5, {}, {0, 1}, {10, 1}, 1000, 4.0},
        // A hole is crossed in a straight line.
        ArcCase{"AcrossHole", 5, 5, {11, 12, 13}, {0, 2}, {4, 2}, 8, 4.0},
        ArcCase{"OneStep", 5, 5, {}, {0, 0}, {4, 3}, 1, 5.0},
        ArcCase{"SingleHit", 5, 5, {}, {4, 4}, {9, 9}, 1, 0.0},
        ArcCase{"NoHit", 5, 5, {}, {7, 7}, {9, 9}, 4, std::nullopt},
        ArcCase{"ZeroSteps", 5, 5, {}, {0, 0}, {1, 1}, 0, std::nullopt},
        ArcCase{"NegativeSteps", 5, 5, {}, {0, 0}, {1, 1}, -3, std::nullopt},
        // No valid interior point: 99 steps (scan) and 100 (tree wanted, none
        // can be built) agree.
        ArcCase{"NoTree99", 3, 3, {4}, {0, 0.2}, {2, 0.2}, 99, 2.0},
        ArcCase{"NoTree100", 3, 3, {4}, {0, 0.2}, {2, 0.2}, 100, 2.0}),
    [](const testing::TestParamInfo<ArcCase>& info) { return std::string(info.param.name); });

TEST(ArclengthTest, FollowsTheDeformedSurfaceAndNeedsItsVariables) {
    strell::ZofData aoi = makeGrid(5, 5);
    // W = X: the surface rises at 45 degrees along x.
    setColumn(aoi, "W", column(aoi, "X"));
    EXPECT_NEAR(*strell::arclength(aoi, 0, 1, 4, 1, 20), 4 * std::sqrt(2.0), 1e-5);
    // The variables are found by name first, then description, whatever their type.
    aoi.setVariableInfo(aoi.variableIndex("Z"), "Q", "Z", 6);
    EXPECT_TRUE(strell::arclength(aoi, 0, 1, 4, 1, 20).has_value());
    aoi.setVariableInfo(aoi.variableIndex("Q"), "Q", "", 6);
    EXPECT_FALSE(strell::arclength(aoi, 0, 1, 4, 1, 20).has_value());
}

}  // namespace
