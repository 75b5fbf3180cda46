/*
 * Pins down the behaviour of one AOI, a grid of points with named, typed variables, and of the
 * variable record that owns a sample buffer. Grids come from shapedAoi and are filled by addFilled
 * or addVariable, after which lookups by index, name, description or type are checked. The extreme
 * searches also depend on the type 5 variable, which decides which points are valid. Later tests
 * cover the lifetime of the attached tree and its index map, which belong to the current points
 * and so do not follow a copy. Refused calls are checked for their return value and, in many
 * cases, for leaving the output argument alone.
 */
#include "data/zof_data.h"

#include <gtest/gtest.h>

#include <ostream>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "out_image.h"

namespace {

using out_image::addFilled;
using out_image::shapedAoi;

// Comparisons with NaN are false, so a search written with plain less or greater tests treats it
// differently depending on which way round the test is put.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A stand-in tree: the AOI only stores and hands back the pointer.
std::shared_ptr<strell::KDTree> fakeTree() {
    // The static gives a non-null address that outlives the pointers, and the empty deleter keeps
    // shared_ptr from freeing it. No KDTree lives there, so the result may be compared but not
    // dereferenced.
    static int storage;
    return std::shared_ptr<strell::KDTree>(reinterpret_cast<strell::KDTree*>(&storage), [](strell::KDTree*) {});
}

TEST(ZofDataModel, NewAoiIsEmpty) {
    strell::ZofData aoi;
    EXPECT_EQ(aoi.numRows(), 0u);
    EXPECT_EQ(aoi.numColumns(), 0u);
    EXPECT_EQ(aoi.matrixSize(), 0);
    EXPECT_EQ(aoi.numVariables(), 0);
    EXPECT_EQ(aoi.layout(), 2);
    EXPECT_EQ(aoi.name(), "");
    // With no variables, index 0 is already out of range. The getters then answer with type 6,
    // empty strings and null.
    EXPECT_EQ(aoi.variableType(0), 6);
    EXPECT_EQ(aoi.variableName(0), "");
    EXPECT_EQ(aoi.variableDescription(0), "");
    EXPECT_EQ(aoi.variableData(0), nullptr);
    EXPECT_EQ(aoi.tree(), nullptr);
    EXPECT_TRUE(aoi.treeIndexMap().empty());
    float* data = nullptr;
    EXPECT_EQ(aoi.variableIndex(""), -1);
    EXPECT_EQ(aoi.findVariable(""), -1);
    EXPECT_EQ(aoi.findVariableOfType(6, ""), -1);
    EXPECT_FALSE(aoi.findVariableData("", data));
    EXPECT_FALSE(aoi.findVariableDataOfType(6, "", data));
    EXPECT_FALSE(aoi.correlationData(data));
    // The preset 7 shows that a search refused for its index does not write its output.
    float value = 7.0f;
    EXPECT_EQ(aoi.findMaximum(0, value), -1);
    EXPECT_EQ(value, 7.0f);
}

// addVariable returns the index of the new variable and sizes its buffer from the grid, here 3 x 4
// = 12 zeros. The shape therefore has to be set before variables are added.
TEST(ZofDataModel, AddVariableGivesZeroedBuffer) {
    strell::ZofData aoi = shapedAoi(3, 4);
    ASSERT_EQ(aoi.matrixSize(), 12);
    EXPECT_EQ(aoi.addVariable(1, "X", "x position"), 0);
    EXPECT_EQ(aoi.addVariable(5, "C", ""), 1);
    const strell::ZofDataVariable* v = aoi.variable(1);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->count(), 12);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(aoi.variableData(1)[i], 0.0f);
    EXPECT_EQ(aoi.variableName(0), "X");
    EXPECT_EQ(aoi.variableDescription(0), "x position");
    EXPECT_EQ(aoi.variableType(1), 5);
}

// Adding a variable to a 0 x 0 grid still succeeds and yields index 0, but its data pointer is
// null. A valid index alone does not promise a buffer.
TEST(ZofDataModel, AddVariableOnEmptyGridHasNoBuffer) {
    strell::ZofData aoi;
    EXPECT_EQ(aoi.addVariable(1, "X", ""), 0);
    EXPECT_EQ(aoi.variable(0)->count(), 0);
    EXPECT_EQ(aoi.variableData(0), nullptr);
}

// Duplicate names are accepted, and a lookup by name gives the lowest index. Matching is case
// sensitive, so "x" does not find "X".
TEST(ZofDataModel, DuplicateNamesFindTheFirst) {
    strell::ZofData aoi = shapedAoi(1, 2);
    aoi.addVariable(1, "X", "first");
    aoi.addVariable(1, "X", "second");
    EXPECT_EQ(aoi.numVariables(), 2);
    EXPECT_EQ(aoi.variableIndex("X"), 0);
    EXPECT_EQ(aoi.variableIndex("x"), -1);
}

TEST(ZofDataModel, SetVariableInfoChecksIndex) {
    strell::ZofData aoi = shapedAoi(1, 2);
    addFilled(aoi, 1, "X", {3, 4});
    // One variable exists, so -1 and 1 are the nearest indices outside the valid range.
    for (int32_t bad : {-1, 1}) {
        EXPECT_FALSE(aoi.setVariableInfo(bad, "n", "d", 4)) << bad;
    }
    EXPECT_EQ(aoi.variableName(0), "X");
    EXPECT_TRUE(aoi.setVariableInfo(0, "n", "d", 4));
    EXPECT_EQ(aoi.variableName(0), "n");
    EXPECT_EQ(aoi.variableDescription(0), "d");
    EXPECT_EQ(aoi.variableType(0), 4);
    // Changing name, description and type leaves the samples as they were.
    EXPECT_EQ(aoi.variableData(0)[1], 4.0f);
}

TEST(ZofDataModel, GettersRefuseBadIndices) {
    strell::ZofData aoi = shapedAoi(1, 1);
    aoi.addVariable(3, "U", "u");
    for (int32_t bad : {-1, 1, std::numeric_limits<int32_t>::min()}) {
        EXPECT_EQ(aoi.variableName(bad), "");
        EXPECT_EQ(aoi.variableDescription(bad), "");
        EXPECT_EQ(aoi.variableType(bad), 6);
        EXPECT_EQ(aoi.variableData(bad), nullptr);
        EXPECT_EQ(aoi.variable(bad), nullptr);
    }
}

// The two lookups can disagree on the same key. For "x", findVariable tries the names of all
// variables first and gives index 1, while findVariableData stops at the first variable matching
// by name or description, index 0, and so yields 10. Code that needs index and data of the same
// variable should not mix them.
TEST(ZofDataModel, NamesBeforeDescriptionsOnlyInFindVariable) {
    strell::ZofData aoi = shapedAoi(1, 1);
    addFilled(aoi, 6, "a", {10}, "x");
    addFilled(aoi, 6, "x", {20}, "b");
    EXPECT_EQ(aoi.findVariable("x"), 1);
    float* data = nullptr;
    ASSERT_TRUE(aoi.findVariableData("x", data));
    EXPECT_EQ(data[0], 10.0f);
    EXPECT_EQ(aoi.findVariable("b"), 1);
    EXPECT_EQ(aoi.findVariable(""), -1);
}

// Type and text must match on the same variable, where the text may be its name or its
// description. "U" with type 1 therefore skips variable 0, which is named U but has type 3, and
// finds variable 1 by its description.
TEST(ZofDataModel, TypedLookups) {
    strell::ZofData aoi = shapedAoi(1, 1);
    addFilled(aoi, 3, "U", {1}, "disp");
    addFilled(aoi, 1, "Y", {2}, "U");
    addFilled(aoi, 5, "C", {3});
    addFilled(aoi, 5, "C2", {4});
    EXPECT_EQ(aoi.findVariableOfType(1, "U"), 1);
    EXPECT_EQ(aoi.findVariableOfType(3, "disp"), 0);
    EXPECT_EQ(aoi.findVariableOfType(4, "U"), -1);
    float* data = nullptr;
    ASSERT_TRUE(aoi.findVariableDataOfType(1, "U", data));
    EXPECT_EQ(data[0], 2.0f);
    // The address of a local serves only as a recognisable non-null value; it is compared and not
    // read through. A failed lookup must leave the caller's pointer as it was.
    float* untouched = reinterpret_cast<float*>(&data);
    float* out = untouched;
    EXPECT_FALSE(aoi.findVariableDataOfType(0, "U", out));
    EXPECT_EQ(out, untouched);
    // Two variables have type 5, and the first one, holding 3, is the one returned.
    ASSERT_TRUE(aoi.correlationData(data));
    EXPECT_EQ(data[0], 3.0f);
}

struct CoordinateCase {
    const char* label;
    std::vector<std::pair<int32_t, const char*>> variables;  // type, name
    bool found;
    std::vector<int32_t> expected;  // x, y, z, u, v, w
};
void PrintTo(const CoordinateCase& c, std::ostream* os) { *os << c.label; }

class FindCoordinateVariables : public testing::TestWithParam<CoordinateCase> {};

TEST_P(FindCoordinateVariables, PicksFirstCompleteScheme) {
    const CoordinateCase& c = GetParam();
    strell::ZofData aoi = shapedAoi(1, 1);
    for (const auto& [type, name] : c.variables) aoi.addVariable(type, name, "");
    // The 99s are neither an index used here nor -1, so an output that the call forgot to write
    // shows up, also when it returns false.
    std::vector<int32_t> got(6, 99);
    EXPECT_EQ(aoi.findCoordinateVariables(got[0], got[1], got[2], got[3], got[4], got[5]), c.found);
    EXPECT_EQ(got, c.expected);
}

// A scheme is taken whole or not at all. In no_z_falls_to_pixel the missing Z rules out X, Y, U, V
// and W, so the lower-case names at 5 to 8 are used and z and w become -1. In wrong_type, x_c has
// type 0 where camera_scheme has 1, which is enough to reject the scheme and set all six outputs
// to -1.
INSTANTIATE_TEST_SUITE_P(
    Schemes, FindCoordinateVariables,
    testing::Values(
        CoordinateCase{"three_d",
                       {{3, "W"}, {1, "X"}, {1, "Y"}, {1, "Z"}, {3, "U"}, {3, "V"}},
                       true,
                       {1, 2, 3, 4, 5, 0}},
        CoordinateCase{"no_z_falls_to_pixel",
                       {{1, "X"}, {1, "Y"}, {3, "U"}, {3, "V"}, {3, "W"}, {0, "x"}, {0, "y"}, {2, "u"}, {2, "v"}},
                       true,
                       {5, 6, -1, 7, 8, -1}},
        CoordinateCase{"camera_scheme",
                       {{1, "x_c"}, {1, "y_c"}, {3, "u_c"}, {3, "v_c"}},
                       true,
                       {0, 1, -1, 2, 3, -1}},
        CoordinateCase{"wrong_type", {{0, "x_c"}, {1, "y_c"}, {3, "u_c"}, {3, "v_c"}}, false, {-1, -1, -1, -1, -1, -1}},
        CoordinateCase{"none", {}, false, {-1, -1, -1, -1, -1, -1}}),
    [](const testing::TestParamInfo<CoordinateCase>& info) { return info.param.label; });

// The names px to pv match no scheme; the AOI is recognised through the descriptions alone.
TEST(ZofDataModel, CoordinateNamesMayBeDescriptions) {
    strell::ZofData aoi = shapedAoi(1, 1);
    aoi.addVariable(0, "px", "x");
    aoi.addVariable(0, "py", "y");
    aoi.addVariable(2, "pu", "u");
    aoi.addVariable(2, "pv", "v");
    int32_t x, y, z, u, v, w;
    ASSERT_TRUE(aoi.findCoordinateVariables(x, y, z, u, v, w));
    EXPECT_EQ(std::vector<int32_t>({x, y, z, u, v, w}), std::vector<int32_t>({0, 1, -1, 2, 3, -1}));
}

// One row of the table holds the expected results of both searches. An index of -1 means no point
// was found, and the value then tells whether the search was refused or ran without a hit.
struct ExtremeCase {
    const char* label;
    std::vector<float> values;
    std::vector<float> correlation;  // empty: no Correlation variable
    int32_t variable;
    int32_t maxIndex;
    float maxValue;
    int32_t minIndex;
    float minValue;
};
void PrintTo(const ExtremeCase& c, std::ostream* os) { *os << c.label; }

class FindExtremes : public testing::TestWithParam<ExtremeCase> {};

TEST_P(FindExtremes, OverValidPoints) {
    const ExtremeCase& c = GetParam();
    strell::ZofData aoi = shapedAoi(1, static_cast<uint32_t>(c.values.size()));
    addFilled(aoi, 6, "v", c.values);
    if (!c.correlation.empty()) addFilled(aoi, 5, "C", c.correlation);
    // 42 is the marker for an untouched output and is set again before the second search.
    float value = 42.0f;
    EXPECT_EQ(aoi.findMaximum(c.variable, value), c.maxIndex);
    EXPECT_EQ(value, c.maxValue);
    value = 42.0f;
    EXPECT_EQ(aoi.findMinimum(c.variable, value), c.minIndex);
    EXPECT_EQ(value, c.minValue);
}

// Refused searches leave 42: no type 5 variable, or an index outside 0 and 1. A search that runs
// without a valid point returns -1 but writes its start value, -1e32 for the maximum and 1e32 for
// the minimum. Ties keep the lowest index, so 5, 7, 7 has its maximum at 1. A NaN correlation
// makes a point invalid here, whereas the range queries of the data set count it.
INSTANTIATE_TEST_SUITE_P(
    Cases, FindExtremes,
    testing::Values(
        ExtremeCase{"ties_keep_first", {5, 7, 7}, {0, 0, 0}, 0, 1, 7, 0, 5},
        ExtremeCase{"invalid_skipped", {5, 7, 7}, {0, -1, -1}, 0, 0, 5, 0, 5},
        ExtremeCase{"no_correlation", {5, 7, 7}, {}, 0, -1, 42, -1, 42},
        ExtremeCase{"bad_index", {5, 7, 7}, {0, 0, 0}, 2, -1, 42, -1, 42},
        ExtremeCase{"negative_index", {5, 7, 7}, {0, 0, 0}, -1, -1, 42, -1, 42},
        ExtremeCase{"nan_never_wins", {kNaN, 3, kNaN}, {0, 0, 0}, 0, 1, 3, 1, 3},
        ExtremeCase{"nan_correlation_invalid", {9, 3, 1}, {kNaN, 0, kNaN}, 0, 1, 3, 1, 3},
        ExtremeCase{"all_invalid", {9, 3}, {-1, -2}, 0, -1, -1e32f, -1, 1e32f},
        ExtremeCase{"beyond_start_value", {-1e33f, 1e33f}, {0, 0}, 0, 1, 1e33f, 0, -1e33f}),
    [](const testing::TestParamInfo<ExtremeCase>& info) { return info.param.label; });

// Variable 0 exists and is itself the type 5 one, so the search is accepted and runs over zero
// points. That is why the start values are written rather than the 42 being kept.
TEST(ZofDataModel, ExtremesOfEmptyGrid) {
    strell::ZofData aoi;
    aoi.addVariable(5, "C", "");
    float value = 42.0f;
    EXPECT_EQ(aoi.findMaximum(0, value), -1);
    EXPECT_EQ(value, -1e32f);
    EXPECT_EQ(aoi.findMinimum(0, value), -1);
    EXPECT_EQ(value, 1e32f);
}

TEST(ZofDataModel, CopyIsDeepAndHasNoTree) {
    strell::ZofData aoi = shapedAoi(2, 2, u"plate");
    addFilled(aoi, 1, "X", {1, 2, 3, 4}, "desc");
    // The tree and its index map are set together, and copying must leave both behind.
    aoi.setTree(fakeTree(), {3, 1});
    ASSERT_NE(aoi.tree(), nullptr);

    strell::ZofData copy(aoi);
    EXPECT_EQ(copy.tree(), nullptr);
    EXPECT_TRUE(copy.treeIndexMap().empty());
    EXPECT_EQ(copy.numRows(), 2u);
    EXPECT_EQ(copy.numColumns(), 2u);
    EXPECT_EQ(copy.name(), "plate");
    EXPECT_EQ(copy.variableName(0), "X");
    EXPECT_EQ(copy.variableDescription(0), "desc");
    copy.variableData(0)[0] = 100.0f;
    EXPECT_EQ(aoi.variableData(0)[0], 1.0f);

    // Assignment replaces content and drops the target's tree, which was
    // built over its old points; self-assignment changes nothing.
    strell::ZofData target;
    target.setTree(fakeTree(), {0});
    target = aoi;
    EXPECT_EQ(target.tree(), nullptr);
    EXPECT_TRUE(target.treeIndexMap().empty());
    EXPECT_EQ(target.variableData(0)[3], 4.0f);
    // The assignment above dropped the tree, so a new one is attached; otherwise the
    // self-assignment would have no tree to lose.
    target.setTree(fakeTree(), {0});
    target = target;
    EXPECT_NE(target.tree(), nullptr);
    EXPECT_EQ(target.variableData(0)[3], 4.0f);
}

TEST(ZofDataModel, ClearDropsTreeAndResetsLayout) {
    // This record decodes to layout 0, which differs from the 2 of a new AOI, so the reset by
    // clear() can be observed.
    const out_image::Bytes record = out_image::aoiRecord(
        out_image::Aoi{1, 1, {{5, u"C", u"", {0}}}, u"name", 0xA0110000u});
    strell::ZofData aoi;
    ASSERT_GT(aoi.decode(record.data(), record.size()), 0);
    ASSERT_EQ(aoi.layout(), 0);
    aoi.setTree(fakeTree(), {0});
    aoi.clear();
    EXPECT_EQ(aoi.layout(), 2);
    EXPECT_EQ(aoi.numRows(), 0u);
    EXPECT_EQ(aoi.numColumns(), 0u);
    EXPECT_EQ(aoi.numVariables(), 0);
    EXPECT_EQ(aoi.name(), "");
    EXPECT_EQ(aoi.tree(), nullptr);
    EXPECT_TRUE(aoi.treeIndexMap().empty());
    aoi.setTree(fakeTree(), {0});
    // resetTrees empties the index map along with the tree, as a map without its tree would refer
    // to nothing.
    aoi.resetTrees();
    EXPECT_EQ(aoi.tree(), nullptr);
    EXPECT_TRUE(aoi.treeIndexMap().empty());
}

// Resizing to the same count keeps the samples, while another count gives a zeroed buffer even
// when shrinking: element 1 exists in both sizes, yet goes from 5 to 0. A moved-from variable has
// count 0 and a null buffer, so count and pointer stay consistent.
TEST(ZofDataVariableRecord, ResizeAndMove) {
    strell::ZofDataVariable v;
    v.resize(3);
    ASSERT_EQ(v.count(), 3);
    v.data()[1] = 5.0f;
    v.resize(3);
    EXPECT_EQ(v.data()[1], 5.0f);
    v.resize(2);
    EXPECT_EQ(v.data()[1], 0.0f);
    v.name = "n";
    strell::ZofDataVariable moved(std::move(v));
    EXPECT_EQ(moved.count(), 2);
    EXPECT_EQ(moved.name, "n");
    EXPECT_EQ(v.count(), 0);
    EXPECT_EQ(v.data(), nullptr);
    v.resize(0);
    EXPECT_EQ(v.data(), nullptr);
}

}  // namespace
