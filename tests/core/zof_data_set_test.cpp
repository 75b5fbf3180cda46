/*
 * Exercises the set container that holds the AOIs and the two image names, and its min/max queries
 * over them. Most tests start from a set that makeDataSet builds from Aoi literals, then check
 * counts, names, copying, moving and clearing. The range tests are table driven: a RangeCase is
 * turned into a set, one query runs on it, and the optional pair is compared. A point counts
 * towards a range depending on its value in the type 5 variable C, so nearly every literal carries
 * one.
 */
#include "data/zof_data_set.h"

#include <gtest/gtest.h>

#include <ostream>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "out_image.h"

namespace {

using out_image::Aoi;
using out_image::makeDataSet;
using out_image::Var;
using Range = std::optional<std::pair<double, double>>;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A set without AOIs has nothing to scan, so both range queries return an empty optional instead
// of a made-up pair such as 0 and 0.
TEST(ZofDataSetModel, NewDataSetIsEmpty) {
    strell::ZofDataSet set;
    EXPECT_EQ(set.numData(), 0);
    EXPECT_EQ(set.data(0), nullptr);
    EXPECT_EQ(set.matrixSize(), 0);
    EXPECT_EQ(set.referenceImage(), "");
    EXPECT_EQ(set.deformedImage(), "");
    EXPECT_FALSE(set.range("X").has_value());
    EXPECT_FALSE(set.sumRange("X", "Y").has_value());
}

// The grids differ in shape on purpose: 2 x 3 gives 6 points and 1 x 2 gives 2, so the total is 8
// and mixed-up AOIs show in the column count or the name.
std::unique_ptr<strell::ZofDataSet> twoAois() {
    return makeDataSet({Aoi{2, 3, {{1, u"X", u"", {1, 2, 3, 4, 5, 6}}, {5, u"C", u"", {0, 0, 0, 0, 0, 0}}}, u"a"},
                        Aoi{1, 2, {{1, u"X", u"", {7, 8}}, {5, u"C", u"", {0, 0}}}, u"b"}},
                       u"ref.tif", u"def.tif");
}

TEST(ZofDataSetModel, AccessAndCounts) {
    auto set = twoAois();
    ASSERT_TRUE(set);
    EXPECT_EQ(set->numData(), 2);
    EXPECT_EQ(set->matrixSize(), 8);
    // Valid indices here are 0 and 1; one step outside on either side gives null.
    EXPECT_EQ(set->data(-1), nullptr);
    EXPECT_EQ(set->data(2), nullptr);
    ASSERT_NE(set->data(1), nullptr);
    EXPECT_EQ(set->data(1)->name(), "b");
    EXPECT_EQ(set->referenceImage(), "ref.tif");
    set->setReferenceImage("r2");
    set->setDeformedImage("d2");
    EXPECT_EQ(set->referenceImage(), "r2");
    EXPECT_EQ(set->deformedImage(), "d2");
}

TEST(ZofDataSetModel, CopyIsDeep) {
    auto set = twoAois();
    strell::ZofDataSet copy(*set);
    ASSERT_EQ(copy.numData(), 2);
    EXPECT_EQ(copy.referenceImage(), "ref.tif");
    EXPECT_EQ(copy.deformedImage(), "def.tif");
    EXPECT_EQ(copy.data(0)->name(), "a");
    EXPECT_EQ(copy.data(0)->numColumns(), 3u);
    EXPECT_EQ(copy.data(1)->variableData(0)[1], 8.0f);
    // Writing through the copy shows that the sample buffers are separate: the source must still
    // read 8 afterwards.
    copy.data(1)->variableData(0)[1] = -1.0f;
    EXPECT_EQ(set->data(1)->variableData(0)[1], 8.0f);
    EXPECT_NE(copy.data(0), set->data(0));

    // Assigning a set to itself must keep its AOIs. An assignment that cleared the target before
    // copying would lose both of them and the -1 written above.
    strell::ZofDataSet& self = copy;
    copy = self;
    EXPECT_EQ(copy.numData(), 2);
    EXPECT_EQ(copy.data(1)->variableData(0)[1], -1.0f);
}

TEST(ZofDataSetModel, SwapAndMoveKeepAoiPointers) {
    auto set = twoAois();
    strell::ZofData* first = set->data(0);
    strell::ZofDataSet other;
    // Swapping hands over the AOI objects themselves, so a pointer taken before it stays usable,
    // now through the other set. The same holds for the moves below.
    other.swap(*set);
    EXPECT_EQ(set->numData(), 0);
    EXPECT_EQ(other.data(0), first);
    EXPECT_EQ(other.referenceImage(), "ref.tif");
    strell::ZofDataSet moved(std::move(other));
    EXPECT_EQ(moved.data(0), first);
    // A moved-from set is required to be empty, names included, which is stricter than the usual
    // valid but unspecified state.
    EXPECT_EQ(other.numData(), 0);
    EXPECT_EQ(other.referenceImage(), "");
    strell::ZofDataSet assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.data(0), first);
    EXPECT_EQ(moved.numData(), 0);
}

TEST(ZofDataSetModel, ClearEmptiesNames) {
    auto set = twoAois();
    set->clear();
    EXPECT_EQ(set->numData(), 0);
    EXPECT_EQ(set->referenceImage(), "");
    EXPECT_EQ(set->deformedImage(), "");
}

struct RangeCase {
    const char* label;
    std::vector<Aoi> aois;
    const char* variable0;
    const char* variable1;  // null: range of variable0 alone
    Range expected;
};
// GoogleTest finds this by argument-dependent lookup and prints the label for a failing case
// instead of the raw bytes of the struct.
void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.label; }

class DataSetRange : public testing::TestWithParam<RangeCase> {};

TEST_P(DataSetRange, OverCountingPoints) {
    const RangeCase& c = GetParam();
    auto set = makeDataSet(c.aois);
    ASSERT_TRUE(set);
    const Range got = c.variable1 ? set->sumRange(c.variable0, c.variable1) : set->range(c.variable0);
    EXPECT_EQ(got, c.expected);
}

// An Aoi literal gives rows, columns and variables as type, name, description and values. A
// negative C drops its point: C of -1, 0, 2 over -100, 1, 5 leaves 1 to 5. A NaN C keeps it, so C
// of NaN, -1 over -9, 9 gives -9 to -9. Sums are taken point by point: 1 + 10 and 2 - 5 give -3 to
// 11. The labels become test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, DataSetRange,
    testing::Values(
        RangeCase{"negative_correlation_skipped",
                  {Aoi{1, 3, {{6, u"v", u"", {-100, 1, 5}}, {5, u"C", u"", {-1, 0, 2}}}}},
                  "v", nullptr, Range({1.0, 5.0})},
        RangeCase{"all_invalid",
                  {Aoi{1, 3, {{6, u"v", u"", {-100, 1, 5}}, {5, u"C", u"", {-1, -1, -3}}}}},
                  "v", nullptr, std::nullopt},
        RangeCase{"only_second_aoi_has_it",
                  {Aoi{1, 2, {{6, u"w", u"", {-50, 50}}, {5, u"C", u"", {0, 0}}}},
                   Aoi{1, 2, {{6, u"v", u"", {3, 4}}, {5, u"C", u"", {0, 0}}}}},
                  "v", nullptr, Range({3.0, 4.0})},
        RangeCase{"found_by_description",
                  {Aoi{1, 2, {{6, u"name", u"v", {3, -4}}, {5, u"C", u"", {0, 0}}}}},
                  "v", nullptr, Range({-4.0, 3.0})},
        RangeCase{"aoi_without_correlation_skipped",
                  {Aoi{1, 2, {{6, u"v", u"", {-9, 9}}}}, Aoi{1, 1, {{6, u"v", u"", {2}}, {5, u"C", u"", {0}}}}},
                  "v", nullptr, Range({2.0, 2.0})},
        RangeCase{"nan_correlation_counts",
                  {Aoi{1, 2, {{6, u"v", u"", {-9, 9}}, {5, u"C", u"", {kNaN, -1}}}}},
                  "v", nullptr, Range({-9.0, -9.0})},
        // A NaN value must not reset the running extremes.
        RangeCase{"nan_values_skipped",
                  {Aoi{1, 4, {{6, u"v", u"", {2, kNaN, 7, kNaN}}, {5, u"C", u"", {0, 0, 0, 0}}}}},
                  "v", nullptr, Range({2.0, 7.0})},
        RangeCase{"only_nan_values",
                  {Aoi{1, 1, {{6, u"v", u"", {kNaN}}, {5, u"C", u"", {0}}}}},
                  "v", nullptr, std::nullopt},
        RangeCase{"missing_variable", {Aoi{1, 1, {{5, u"C", u"", {0}}}}}, "v", nullptr, std::nullopt},
        RangeCase{"sum",
                  {Aoi{1, 2, {{6, u"a", u"", {1, 2}}, {6, u"b", u"", {10, -5}}, {5, u"C", u"", {0, 0}}}}},
                  "a", "b", Range({-3.0, 11.0})},
        RangeCase{"sum_needs_both",
                  {Aoi{1, 2, {{6, u"a", u"", {1, 2}}, {5, u"C", u"", {0, 0}}}}},
                  "a", "b", std::nullopt}),
    [](const testing::TestParamInfo<RangeCase>& info) { return info.param.label; });

}  // namespace
