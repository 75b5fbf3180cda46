/*
 * Applies rigid transforms to tiny AOIs of three points and checks positions, displacements,
 * uncertainties and the lookup tree. A transform either moves positions and displacements together
 * or, in displacement-only mode, leaves positions fixed and puts the whole motion into the
 * displacements. The middle point is invalid and must keep its values, and AOIs without a mask or
 * a full set of coordinates must be skipped.
 */
#include "analysis/transform.h"

#include <cmath>
#include <memory>

#include <gtest/gtest.h>

#include "data/kd_tree.h"
#include "data/zof_data.h"
#include "data/zof_data_set.h"
#include "out_image.h"

namespace {

using out_image::Aoi;
using out_image::Var;
using strell::RigidTransform;
using strell::Rotation;

// Three points, the middle one invalid.
Aoi smallAoi(bool withSigma = false) {
    // Tests remove variables by position, so the order matters: Z is at index 2, W at 5 and the
    // mask Correlation comes last unless the uncertainties are added. The invalid point holds 5
    // and 9, so any change to it is easy to see.
    Aoi a{1, 3, {}};
    a.variables = {Var{1, u"X", u"", {1, 5, 2}},   Var{1, u"Y", u"", {2, 5, -1}},
                   Var{1, u"Z", u"", {3, 5, 0.5}}, Var{3, u"U", u"", {0.5, 9, 0}},
                   Var{3, u"V", u"", {0.25, 9, 1}}, Var{3, u"W", u"", {0, 9, -1}},
                   Var{5, u"Correlation", u"", {0, -1, 0.1f}}};
    if (withSigma)
        for (const char16_t* n : {u"SIGMA_X", u"SIGMA_Y", u"SIGMA_Z"})
            a.variables.push_back(Var{3, n, u"", {0.1f, 0.2f, 0.3f}});
    return a;
}

std::vector<float> values(const strell::ZofData& aoi, const std::string& name) {
    float* data = nullptr;
    EXPECT_TRUE(aoi.findVariableData(name, data)) << name;
    return std::vector<float>(data, data + aoi.matrixSize());
}

// Each inner list of expected holds two numbers, for points 0 and 2, because point 1 is checked
// separately.
struct TransformCase {
    const char* name;
    double gamma;  // degrees about z
    double tx;
    bool displacementOnly;
    // expected X, Y, Z, U, V, W of the valid points 0 and 2
    std::vector<std::vector<float>> expected;
};

class Transform : public testing::TestWithParam<TransformCase> {};

TEST_P(Transform, ValidPointsOnly) {
    const TransformCase& c = GetParam();
    auto set = out_image::makeDataSet({smallAoi()});
    ASSERT_TRUE(set);
    const double t[3] = {c.tx, 0, 0};
    RigidTransform T(Rotation(0, 0, c.gamma, Rotation::Deg), t);
    strell::transform(*set, T, c.displacementOnly, 1);
    const strell::ZofData& aoi = *set->data(0);
    const char* names[6] = {"X", "Y", "Z", "U", "V", "W"};
    // These are the values of the invalid point as built by smallAoi, compared exactly because
    // nothing may be computed for them.
    const float untouched[6] = {5, 5, 5, 9, 9, 9};
    for (int v = 0; v < 6; ++v) {
        const std::vector<float> got = values(aoi, names[v]);
        EXPECT_NEAR(got[0], c.expected[v][0], 1e-6) << names[v];
        EXPECT_EQ(got[1], untouched[v]) << names[v];
        // Index 1 of the expected pair belongs to point 2.
        EXPECT_NEAR(got[2], c.expected[v][1], 1e-6) << names[v];
    }
}

// A shift moves the start and the end of a displacement alike, so U stays 0.5. In
// displacement-only mode the start stays put and U grows to 0.5 + 1 = 1.5.
INSTANTIATE_TEST_SUITE_P(
    Cases, Transform,
    testing::Values(
        TransformCase{"shift", 0, 1, false, {{2, 3}, {2, -1}, {3, 0.5}, {0.5, 0}, {0.25, 1}, {0, -1}}},
        TransformCase{"shiftDisplacementOnly", 0, 1, true,
                      {{1, 2}, {2, -1}, {3, 0.5}, {1.5, 1}, {0.25, 1}, {0, -1}}},
        // (X, Y) -> (-Y, X), (U, V) -> (-V, U)
        TransformCase{"quarterTurn", 90, 0, false,
                      {{-2, 1}, {1, 2}, {3, 0.5}, {-0.25, -1}, {0.5, 0}, {0, -1}}},
        // displacement becomes R (P + D) - P: point 0: P + D = (1.5, 2.25, 3)
        // -> (-2.25, 1.5, 3), minus (1, 2, 3); point 2: (2, 0, -0.5) -> (0, 2, -0.5)
        TransformCase{"quarterTurnDisplacementOnly", 90, 0, true,
                      {{1, 2}, {2, -1}, {3, 0.5}, {-3.25, -2}, {-0.5, 3}, {0, -1}}}),
    [](const testing::TestParamInfo<TransformCase>& info) { return info.param.name; });

TEST(Transform3D, UncertaintiesFollowQuarterTurnsAndStayForDisplacementOnly) {
    auto set = out_image::makeDataSet({smallAoi(true)});
    const double t[3] = {0, 0, 0};
    RigidTransform T(Rotation(0, 0, 90, Rotation::Deg), t);
    RigidTransform identity(Rotation(0, 0, 0, Rotation::Deg), t);
    strell::ZofData& aoi = *set->data(0);
    // Displacement-only mode leaves the uncertainties alone.
    strell::transform3D(aoi, T, true);
    EXPECT_FLOAT_EQ(values(aoi, "SIGMA_X")[0], 0.1f);
    // The calls act on the same AOI one after another, so this step and the next start from the
    // previous result.
    strell::transform3D(aoi, identity, false);
    EXPECT_FLOAT_EQ(values(aoi, "SIGMA_X")[0], 0.1f);
    EXPECT_FLOAT_EQ(values(aoi, "SIGMA_Y")[0], 0.1f);
    strell::transform3D(aoi, T, false);
    // x and y exchange their uncertainties, z keeps its own.
    EXPECT_NEAR(values(aoi, "SIGMA_X")[0], 0.1f, 1e-7);
    // The three axes share the same values here, so a quarter turn must keep their size; the next
    // test uses distinct values to show the exchange.
    EXPECT_NEAR(values(aoi, "SIGMA_Y")[0], 0.1f, 1e-7);
    EXPECT_NEAR(values(aoi, "SIGMA_Z")[0], 0.1f, 1e-7);
    EXPECT_EQ(values(aoi, "SIGMA_X")[1], 0.2f);  // invalid point untouched
}

TEST(Transform3D, UncertaintiesExchangeLikeTheAxes) {
    Aoi a = smallAoi();
    // Distinct values reveal which axis each result came from.
    a.variables.push_back(Var{3, u"SIGMA_X", u"", {0.1f, 0, 0}});
    a.variables.push_back(Var{3, u"SIGMA_Y", u"", {0.2f, 0, 0}});
    a.variables.push_back(Var{3, u"SIGMA_Z", u"", {0.3f, 0, 0}});
    auto set = out_image::makeDataSet({a});
    const double t[3] = {0, 0, 0};
    RigidTransform T(Rotation(90, 0, 0, Rotation::Deg), t);  // y -> z, z -> -y
    strell::transform3D(*set->data(0), T, false);
    EXPECT_NEAR(values(*set->data(0), "SIGMA_X")[0], 0.1f, 1e-7);
    // The new y axis takes its value from z and the new z from y. The sign of the rotated axis has
    // no effect on an uncertainty.
    EXPECT_NEAR(values(*set->data(0), "SIGMA_Y")[0], 0.3f, 1e-7);
    EXPECT_NEAR(values(*set->data(0), "SIGMA_Z")[0], 0.2f, 1e-7);
}

TEST(Transform3D, AoiWithoutMaskOrCoordinatesIsUntouched) {
    Aoi noMask = smallAoi();
    // Drops Correlation, the last variable, and so the mask.
    noMask.variables.pop_back();
    Aoi noZ = smallAoi();
    // Drops Z, leaving the coordinates incomplete.
    noZ.variables.erase(noZ.variables.begin() + 2);
    auto set = out_image::makeDataSet({noMask, noZ});
    ASSERT_TRUE(set);
    const double t[3] = {1, 1, 1};
    // Rotation and shift are both non-zero, so a transform applied by mistake would change X.
    RigidTransform T(Rotation(0, 0, 90, Rotation::Deg), t);
    strell::transform(*set, T, false, 1);
    EXPECT_EQ(values(*set->data(0), "X"), (std::vector<float>{1, 5, 2}));
    EXPECT_EQ(values(*set->data(1), "X"), (std::vector<float>{1, 5, 2}));
    // The displacements must stay as well; a partly transformed AOI would be inconsistent.
    EXPECT_EQ(values(*set->data(1), "U"), (std::vector<float>{0.5, 9, 0}));
}

// A transformed AOI drops its lookup tree (its positions moved); one that is
// skipped keeps it.
TEST(Transform3D, DropsTheLookupTreeOfTransformedAoisOnly) {
    Aoi noMask = smallAoi();
    noMask.variables.pop_back();
    auto set = out_image::makeDataSet({smallAoi(), noMask});
    ASSERT_TRUE(set);
    const std::vector<float> coords = {0, 0, 1, 1, 2, 2};
    // Both AOIs get a tree, so the difference afterwards comes from the transform. The tree's
    // content is not examined, just its presence.
    for (int k = 0; k < 2; ++k) {
        auto tree = std::make_shared<strell::KDTree>(
            std::make_unique<strell::KDPointStorage<float>>(coords.data(), 3, 2));
        set->data(k)->setTree(tree, {0, 1, 2});
    }
    const double t[3] = {1, 0, 0};
    RigidTransform T(Rotation(0, 0, 0, Rotation::Deg), t);
    strell::transform(*set, T, false, 1);
    EXPECT_EQ(set->data(0)->tree(), nullptr);
    EXPECT_NE(set->data(1)->tree(), nullptr);
}

TEST(Transform3D, WithoutDisplacementsOnlyPositionsMove) {
    Aoi a = smallAoi();
    // Index 5 is W.
    a.variables.erase(a.variables.begin() + 5);  // no W: U, V are not used
    auto set = out_image::makeDataSet({a});
    const double t[3] = {0, 0, 0};
    RigidTransform T(Rotation(0, 0, 90, Rotation::Deg), t);
    strell::transform(*set, T, false, 1);
    // Point 0 turns from (1, 2) to (-2, 1). U keeps its 0.5, where a complete displacement vector
    // would have given -0.25.
    EXPECT_NEAR(values(*set->data(0), "X")[0], -2.0f, 1e-6);
    EXPECT_EQ(values(*set->data(0), "U")[0], 0.5f);
}

}  // namespace
