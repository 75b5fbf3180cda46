/*
 * Checks a k-d tree over float points: the exceptions it raises, its nearest-point answers, its
 * memory and depth, and its multi-threaded build. Points go into a storage object whose ownership
 * passes to the tree, and a search returns a coordinate pointer plus, through a reference
 * argument, the number the point had on input. Small hand-worked cases come first, then random and
 * grid data compared with a linear scan over the same points. The last tests build large trees in
 * different ways and require matching results. They set worker-count and failure hooks that live
 * outside the test object, so those must be put back afterwards.
 */
#include "data/kd_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <new>
#include <string>

#include "analysis/worker_threads.h"

namespace {

using strell::KDPointStorage;
using strell::KDTree;
using Points = std::vector<std::vector<float>>;

// The storage is moved into the tree, so a test reaches it afterwards only through
// tree->storage(). An exception from the storage constructor surfaces here before a tree exists.
std::unique_ptr<KDTree> makeTree(const Points& points, std::uint64_t dimension = 2) {
    return std::make_unique<KDTree>(std::make_unique<KDPointStorage<float>>(points, dimension));
}

// Runs f and returns "<kind>: <what()>" of the std exception it throws.
std::string thrown(const std::function<void()>& f) {
    // The three specific types are siblings under std::logic_error, so their relative order is
    // free, but std::exception has to stay last or it would catch them first and every text would
    // start with "other". Something thrown that is not a std::exception passes through.
    try {
        f();
    } catch (const std::domain_error& e) {
        return std::string("domain_error: ") + e.what();
    } catch (const std::out_of_range& e) {
        return std::string("out_of_range: ") + e.what();
    } catch (const std::length_error& e) {
        return std::string("length_error: ") + e.what();
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
    // No case expects this text, so a call that returns normally fails its test.
    return "nothing";
}

struct ErrorCase {
    // Becomes the suffix of the generated test name, so it has to be unique within the suite and
    // made of letters, digits or underscores.
    const char* name;
    std::function<void()> call;
    // The full text from thrown(), kind prefix included, so a changed exception type fails as well
    // as a changed message.
    const char* expected;
};

// GoogleTest finds this overload through the argument's namespace. Without it, a parameter would
// be printed as raw bytes in test listings and failure messages.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class KDTreeErrors : public testing::TestWithParam<ErrorCase> {};

TEST_P(KDTreeErrors, ThrowsTheDocumentedException) {
    EXPECT_EQ(thrown(GetParam().call), GetParam().expected);
}

// Five points, numbered 0 to 4, which makes 5 the first invalid number in the PointNumberTooLarge
// case. Being at namespace scope, it can be used by the lambdas below without a capture.
const Points kSquare{{0, 0}, {1, 0}, {0, 1}, {1, 1}, {0.5f, 0.5f}};

// The first case breaks two rules at once, no points and dimension 0, and so fixes which check
// comes first: the dimension message has to win.
INSTANTIATE_TEST_SUITE_P(
    Texts, KDTreeErrors,
    testing::Values(
        ErrorCase{"DimensionZeroBeforeEmpty", [] { KDPointStorage<float>(Points{}, 0); },
                  "domain_error: points dimension should be > 0"},
        ErrorCase{"DimensionZero", [] { KDPointStorage<float>(Points{{1, 2}}, 0); },
                  "domain_error: points dimension should be > 0"},
        ErrorCase{"NoPoints", [] { KDPointStorage<float>(Points{}, 2); },
                  "domain_error: point storage must have at least one point"},
        ErrorCase{"WrongPointSize", [] { KDPointStorage<float>(Points{{1, 2}, {1, 2, 3}}, 2); },
                  "domain_error: point storage has different dimesion than some points"},
        ErrorCase{"FlatDimensionZero",
                  [] { float c[2] = {0, 0}; KDPointStorage<float>(c, 1, 0); },
                  "domain_error: points dimension should be > 0"},
        ErrorCase{"FlatNoPoints", [] { KDPointStorage<float>(nullptr, 0, 2); },
                  "domain_error: point storage must have at least one point"},
        ErrorCase{"PointNumberTooLarge", [] { KDPointStorage<float>(kSquare, 2).point(5); },
                  "out_of_range: invalid vector subscript"},
        ErrorCase{"NoStorage",
                  [] {
                      std::uint64_t n = 0;
                      KDTree(nullptr).nearestPoint(std::vector<float>{0, 0}, n);
                  },
                  "domain_error: tree or points storage is invalid"},
        // The root splits on x, its children on y: a one-coordinate query
        // cannot be read there.
        ErrorCase{"QueryTooShort",
                  [] {
                      std::uint64_t n = 0;
                      makeTree(kSquare)->nearestPoint(std::vector<float>{0}, n);
                  },
                  "out_of_range: invalid vector subscript"},
        ErrorCase{"QueryTooLong",
                  [] {
                      // Both coordinates that the splits read are present here, so the descent
                      // gets through and the error comes from the size comparison in the distance
                      // computation, unlike the short query above.
                      std::uint64_t n = 0;
                      makeTree(kSquare)->nearestPoint(std::vector<float>{0, 0, 0}, n);
                  },
                  "length_error: size of points are not the same"},
        // A tree that is one leaf reads no coordinate before the scan.
        ErrorCase{"QueryTooShortAtLeaf",
                  [] {
                      std::uint64_t n = 0;
                      makeTree(Points{{1, 1}})->nearestPoint(std::vector<float>{0}, n);
                  },
                  "length_error: size of points are not the same"},
        ErrorCase{"NaNQueryFindsNothing",
                  [] {
                      std::uint64_t n = 0;
                      // Ordered comparisons with NaN are false, so no stored point can count as
                      // nearer than another. The search has to report this by throwing rather than
                      // by returning an arbitrary point.
                      const float nan = std::numeric_limits<float>::quiet_NaN();
                      makeTree(kSquare)->nearestPoint(std::vector<float>{nan, nan}, n);
                  },
                  "out_of_range: invalid vector subscript"},
        ErrorCase{"DistanceOfDifferentSizes",
                  [] {
                      strell::squaredDistance(std::vector<float>{1, 2},
                                              std::vector<float>{1, 2, 3});
                  },
                  "length_error: size of points are not the same"}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

struct NearestCase {
    const char* name;
    Points points;
    std::vector<float> query;
    // Index into points as listed, not a position in the order the tree gives them.
    std::uint64_t expected;
    float distance;      // squared
    // With one point per leaf, n points need n - 1 inner nodes: 1 for two points, 3 for four.
    // AllEqual has 0 because its three points share a leaf.
    std::size_t inner;   // inner nodes of the tree
};

void PrintTo(const NearestCase& c, std::ostream* os) { *os << c.name; }

class KDTreeNearest : public testing::TestWithParam<NearestCase> {};

TEST_P(KDTreeNearest, FindsPoint) {
    const NearestCase& c = GetParam();
    auto tree = makeTree(c.points);
    EXPECT_EQ(tree->numInnerNodes(), c.inner);
    // 99 is outside the index range of the cases below, so a search that leaves the number unset
    // cannot pass by accident.
    std::uint64_t number = 99;
    const float* p = tree->nearestPoint(c.query, number);
    EXPECT_EQ(number, c.expected);
    // Indexed with the expected number rather than the returned one, so a wrong answer gives a
    // failed check and not a read past the end of points.
    EXPECT_EQ(p[0], c.points[c.expected][0]);
    EXPECT_EQ(p[1], c.points[c.expected][1]);
    // A tolerance is needed because 5.2f and 4.9f are not exact: their squared difference only
    // comes close to 0.09.
    EXPECT_NEAR(strell::squaredDistance(p, 2, c.query.data(), 2), c.distance, 1e-5f);
}

// Distances worked by hand: in SplitOnX the query (6, 0) is 36 from point 0 and 16 from point 1.
// In AcrossSplit, (5.2, 1) is 0.09 from point 1 but about 81 from point 2, which is closer in x.
// In FirstGuessWithoutCoordinates, (5, 5) gives 1 + 25 = 26 against 36 for the origin.
INSTANTIATE_TEST_SUITE_P(
    Examples, KDTreeNearest,
    testing::Values(NearestCase{"OnePoint", {{3, 4}}, {0, 0}, 0, 25, 0},
                    NearestCase{"SplitOnX", {{0, 0}, {10, 0}}, {6, 0}, 1, 16, 1},
                    NearestCase{"SplitOnXLeftSide", {{0, 0}, {10, 0}}, {4, 0}, 0, 16, 1},
                    // All equal: the first split is degenerate, one leaf holds all
                    // three and the first in permutation order wins.
                    NearestCase{"AllEqual", {{1, 1}, {1, 1}, {1, 1}}, {5, 5}, 0, 32, 0},
                    // The nearest point lies across the root split from the query.
                    NearestCase{"AcrossSplit", {{0, 0}, {4.9f, 1}, {5.1f, 10}, {10, 11}},
                                {5.2f, 1}, 1, 0.09f, 3},
                    // The query's own leaf holds only a point without coordinates;
                    // the search goes on from there.
                    NearestCase{"FirstGuessWithoutCoordinates",
                                {{0, 0}, {5, 5}, {std::numeric_limits<float>::quiet_NaN(), 1}},
                                {6, 0}, 1, 26, 2}),
    [](const testing::TestParamInfo<NearestCase>& info) { return std::string(info.param.name); });

TEST(KDPointStorage, SplitValueSelectsTheMedian) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> value(0, 20);  // many equal values
    Points pts(101);
    for (auto& p : pts) p = {static_cast<float>(value(rng)), static_cast<float>(value(rng))};
    KDPointStorage<float> s(pts, 2);
    // The range is half-open, [3, 90), and the midpoint rounds down: 93 / 2 = 46. Its 87 points
    // share 21 possible values, so at least one value occurs five times or more.
    const std::uint64_t left = 3, right = 90, m = (left + right) / 2;
    // Reorders the positions in the range as well as returning a value; the checks below look at
    // the storage after that reordering.
    const float split = s.splitValue(left, right, 1);
    EXPECT_EQ(s.positionPoint(m)[1], split);
    for (std::uint64_t p = left; p < right; ++p) {
        // Values equal to the split may lie on either side of m, so these bounds cannot be strict.
        if (p < m) {
            EXPECT_LE(s.positionPoint(p)[1], split);
        } else if (p > m) {
            EXPECT_GE(s.positionPoint(p)[1], split);
        }
        // Coordinates moved with their point numbers.
        EXPECT_EQ(s.positionPoint(p)[0], pts[s.permutation(p)][0]);
    }
    // Passing only [left, m) is enough, since positions from m on already hold values of at least
    // split. The loop still checks up to right: values below split sit before mid, and equal ones
    // go to the upper side.
    const std::uint64_t mid = s.partition(left, m, 1, split);
    for (std::uint64_t p = left; p < right; ++p)
        EXPECT_EQ(s.positionPoint(p)[1] < split, p < mid) << p;
}

// A brute-force nearest distance to compare with.
float bruteForce(const Points& pts, const std::vector<float>& q) {
    // Starting from infinity lets the first real distance win. A point with a NaN coordinate has a
    // NaN distance, fails the comparison and is skipped; if no point has a usable distance, the
    // result stays infinity.
    float best = std::numeric_limits<float>::infinity();
    for (const auto& p : pts) {
        const float d = strell::squaredDistance(p, q);
        if (d < best) best = d;
    }
    return best;
}

struct RandomCase {
    const char* name;
    // Makes point number i. Random distributions draw from the generator and may ignore i; the
    // grids do the reverse.
    std::function<std::vector<float>(std::mt19937&, int)> point;
    int count;
};

void PrintTo(const RandomCase& c, std::ostream* os) { *os << c.name; }

class KDTreeRandom : public testing::TestWithParam<RandomCase> {};

TEST_P(KDTreeRandom, AgreesWithBruteForce) {
    const RandomCase& c = GetParam();
    // A fixed seed gives the same points and queries in each run with the same standard library,
    // so a failure can be repeated.
    std::mt19937 rng(12345);
    Points pts;
    for (int i = 0; i < c.count; ++i) pts.push_back(c.point(rng, i));
    auto tree = makeTree(pts);
    // Wider than the 0 to 20 span the points roughly cover, so some queries fall outside the point
    // set.
    std::uniform_real_distribution<float> q(-2.f, 22.f);
    for (int i = 0; i < 2000; ++i) {
        const std::vector<float> query{q(rng), q(rng)};
        std::uint64_t number = 0;
        const float* p = tree->nearestPoint(query, number);
        // Stops the test here, because number is used as an index into pts just below.
        ASSERT_LT(number, pts.size());
        // Compares addresses: the returned pointer has to be the storage's own entry for that
        // input number, not merely equal coordinates.
        EXPECT_EQ(p, tree->storage()->point(number));
        // Distances are compared, not numbers, because equally near points may resolve
        // differently. Exact equality holds because both sides use squaredDistance on the same
        // input coordinates in the same argument order.
        EXPECT_EQ(strell::squaredDistance(pts[number], query), bruteForce(pts, query))
            << c.name << " query " << query[0] << ", " << query[1];
    }
    // Every stored point finds itself (distance 0).
    for (std::size_t i = 0; i < pts.size(); i += 7) {
        // Such a point has a NaN distance even to itself, so it cannot be found. The step of 7
        // shares no factor with the 5-point pattern of WithNaN, so points with and without
        // coordinates both come up.
        if (std::isnan(pts[i][0]) || std::isnan(pts[i][1])) continue;
        std::uint64_t number = 0;
        tree->nearestPoint(pts[i], number);
        // With duplicates another copy may be returned, so the test asks for distance 0 and not
        // for number i.
        EXPECT_EQ(strell::squaredDistance(pts[number], pts[i]), 0.f);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Distributions, KDTreeRandom,
    testing::Values(
        RandomCase{"Uniform",
                   [](std::mt19937& r, int) {
                       std::uniform_real_distribution<float> u(0.f, 20.f);
                       return std::vector<float>{u(r), u(r)};
                   },
                   3000},
        // A regular grid: many equal coordinates and equally near points.
        RandomCase{"Grid",
                   [](std::mt19937&, int i) {
                       // Column i % 41 and row i / 41, half a unit apart: i = 42 gives (0.5, 0.5).
                       // The count of 41 * 37 fills whole rows.
                       return std::vector<float>{static_cast<float>(i % 41) * 0.5f,
                                                 static_cast<float>(i / 41) * 0.5f};
                   },
                   41 * 37},
        // Integer coordinates from a small range: heavy duplication.
        RandomCase{"Duplicates",
                   [](std::mt19937& r, int) {
                       // Only 7 * 7 = 49 places exist for 2000 points, so at least one place holds
                       // 41 or more.
                       std::uniform_int_distribution<int> u(0, 6);
                       return std::vector<float>{u(r) * 3.f, u(r) * 3.f};
                   },
                   2000},
        // Points on one vertical line: every split on x is degenerate.
        RandomCase{"OneLine",
                   [](std::mt19937& r, int) {
                       std::uniform_real_distribution<float> u(0.f, 20.f);
                       return std::vector<float>{5.f, u(r)};
                   },
                   500},
        // Large enough for the sampled median split.
        RandomCase{"LargeUniform",
                   [](std::mt19937& r, int) {
                       std::uniform_real_distribution<float> u(0.f, 20.f);
                       return std::vector<float>{u(r), u(r)};
                   },
                   30000},
        RandomCase{"LargeGrid",
                   [](std::mt19937&, int i) {
                       return std::vector<float>{static_cast<float>(i % 173) * 0.12f,
                                                 static_cast<float>(i / 173) * 0.12f};
                   },
                   173 * 160},
        // Some points without coordinates (NaN): never the answer.
        RandomCase{"WithNaN",
                   [](std::mt19937& r, int i) {
                       std::uniform_real_distribution<float> u(0.f, 20.f);
                       const float nan = std::numeric_limits<float>::quiet_NaN();
                       // Two of every five points lack one coordinate, x or y in turn. One NaN is
                       // enough to make the whole distance NaN.
                       if (i % 5 == 0) return std::vector<float>{nan, u(r)};
                       if (i % 5 == 1) return std::vector<float>{u(r), nan};
                       return std::vector<float>{u(r), u(r)};
                   },
                   1500}),
    [](const testing::TestParamInfo<RandomCase>& info) { return std::string(info.param.name); });

TEST(KDTree, MemoryIsFlat) {
    std::vector<float> coords;
    // 40000 distinct lattice points, so one point per leaf is possible. A balanced binary tree
    // over them needs 16 levels, as 2^15 = 32768 is too few; the depth limit of 20 leaves some
    // room for uneven splits among equal coordinates.
    const int n = 200 * 200;
    for (int i = 0; i < n; ++i) {
        coords.push_back(static_cast<float>(i % 200));
        coords.push_back(static_cast<float>(i / 200));
    }
    KDTree tree(std::make_unique<KDPointStorage<float>>(coords.data(), n, 2));
    // The budget is 32 bytes per point, 1280000 in total, and the two float coordinates use 8 of
    // each 32.
    EXPECT_LE(tree.memoryBytes(), static_cast<std::size_t>(32 * n));
    EXPECT_EQ(tree.leafSize(), 1u);
    // Median splits keep the tree shallow.
    EXPECT_LE(tree.maxDepth(), 20u);
}

// Other dimensions take the general build and search.
TEST(KDTree, ThreeDimensionsAgreeWithBruteForce) {
    std::mt19937 rng(99);
    std::uniform_int_distribution<int> u(0, 30);  // with duplicates
    Points pts(1500);
    for (auto& p : pts) p = {u(rng) * 0.5f, u(rng) * 0.5f, u(rng) * 0.5f};
    auto tree = makeTree(pts, 3);
    for (int i = 0; i < 500; ++i) {
        // The factors differ from the points' 0.5 spacing, so most queries fall between lattice
        // positions, and some lie just beyond the largest coordinate, 15.
        const std::vector<float> query{u(rng) * 0.53f, u(rng) * 0.47f, u(rng) * 0.51f};
        std::uint64_t number = 0;
        tree->nearestPoint(query, number);
        ASSERT_LT(number, pts.size());
        EXPECT_EQ(strell::squaredDistance(pts[number], query), bruteForce(pts, query));
    }
}

// A storage of a derived type takes the general build (the storage's own
// split operations); plain two-dimensional storages take the planar one.
class GeneralStorage : public KDPointStorage<float> {
public:
    using KDPointStorage<float>::KDPointStorage;
};

// Large point sets are built with worker threads below the top levels; the
// tree must be the one the general build makes, and answer as brute force.
TEST(KDTree, LargePlanarBuildMatchesGeneralBuild) {
    std::mt19937 rng(2024);
    std::uniform_real_distribution<float> u(0.f, 20.f);
    std::uniform_int_distribution<int> coarse(0, 40);
    const int n = 160000;
    std::vector<float> coords;
    for (int i = 0; i < n; ++i) {
        // Half distinct, half from a coarse lattice (many equal coordinates
        // and duplicate points, so some leaves hold several points).
        const bool lattice = i % 2 == 1;
        // The lattice half has 41 * 41 = 1681 places for 80000 points, so some place holds at
        // least 48 of them.
        coords.push_back(lattice ? coarse(rng) * 0.5f : u(rng));
        coords.push_back(lattice ? coarse(rng) * 0.5f : u(rng));
    }
    KDTree planar(std::make_unique<KDPointStorage<float>>(coords.data(), n, 2));
    KDTree general(std::make_unique<GeneralStorage>(coords.data(), n, 2));
    // Node count and depth stand for the shape; the loop below then checks the answers of both
    // trees.
    EXPECT_EQ(planar.numInnerNodes(), general.numInnerNodes());
    EXPECT_EQ(planar.maxDepth(), general.maxDepth());
    for (int i = 0; i < 200; ++i) {
        const float query[2] = {u(rng), u(rng)};
        float best = std::numeric_limits<float>::infinity();
        for (int k = 0; k < n; ++k) {
            // Computed from the input array, independent of either tree. The checks below are
            // exact, so this float sum has to round just as squaredDistance does.
            const float dx = coords[2 * k] - query[0], dy = coords[2 * k + 1] - query[1];
            best = std::min(best, dx * dx + dy * dy);
        }
        std::uint64_t a = 0, b = 0;
        const float* pa = planar.nearestPoint(query, 2, a);
        const float* pb = general.nearestPoint(query, 2, b);
        // Guards the use of a as an index into coords below. The numbers a and b are not compared
        // with each other, since two equally near points are both right.
        ASSERT_LT(a, static_cast<std::uint64_t>(n));
        EXPECT_EQ(strell::squaredDistance(pa, 2, query, 2), best);
        EXPECT_EQ(strell::squaredDistance(pb, 2, query, 2), best);
        EXPECT_EQ(pa[0], coords[2 * a]);
        EXPECT_EQ(pa[1], coords[2 * a + 1]);
    }
}

// Everything a search can see of a tree: its shape and its points in tree
// order with their numbers.
struct TreeImage {
    std::size_t innerNodes;
    std::uint64_t maxDepth;
    std::vector<std::uint64_t> permutation;
    std::vector<float> coordinates;
    // Float equality makes an image containing NaN unequal even to itself, so the inputs compared
    // this way have to be free of NaN.
    bool operator==(const TreeImage& o) const {
        return innerNodes == o.innerNodes && maxDepth == o.maxDepth &&
               permutation == o.permutation && coordinates == o.coordinates;
    }
};

// An exception thrown while building passes straight to the caller, which the last check of the
// failure test relies on.
TreeImage imageOf(const std::vector<float>& coords, std::uint64_t n) {
    KDTree tree(std::make_unique<KDPointStorage<float>>(coords.data(), n, 2));
    TreeImage image{tree.numInnerNodes(), tree.maxDepth(), {}, {}};
    for (std::uint64_t p = 0; p < n; ++p) {
        image.permutation.push_back(tree.storage()->permutation(p));
        // Points into the tree, which is destroyed on return; the two values are therefore copied
        // into the image.
        const float* c = tree.storage()->positionPoint(p);
        image.coordinates.insert(image.coordinates.end(), c, c + 2);
    }
    return image;
}

// Puts the hooks back in its destructor, so that a test leaving early by an exception or a fatal
// assertion does not pass its settings on to later tests.
struct BuildHooks {
    ~BuildHooks() {
        strell::kd_tree_testing::setBuildFailures(0);
        strell::worker_testing::setWorkerCount(0);
        strell::worker_testing::setStartFailureFrom(-1);
    }
};

// The subtrees of a large build run through the shared worker runner: a
// subtree that fails on a worker or on the calling thread (a failed
// allocation) leaves the same tree as a build on one thread, and a failure
// that persists reaches the caller as the allocation exception instead of
// ending the process.
TEST(KDTree, ParallelBuildFailuresGiveTheSameTreeOrReachTheCaller) {
    // Declared before the first hook is set, so the reset covers every way out of the test.
    BuildHooks hooks;
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(0.f, 50.f);
    std::uniform_int_distribution<int> coarse(0, 60);
    const std::uint64_t n = 140000;
    std::vector<float> coords;
    for (std::uint64_t i = 0; i < n; ++i) {
        const bool lattice = i % 3 == 0;
        coords.push_back(lattice ? coarse(rng) * 0.5f : u(rng));
        coords.push_back(lattice ? coarse(rng) * 0.5f : u(rng));
    }
    strell::worker_testing::setWorkerCount(1);
    // The reference for the comparisons below. They include the permutation, so the order in which
    // threads finish must not show in the result.
    const TreeImage single = imageOf(coords, n);
    strell::worker_testing::setWorkerCount(4);
    EXPECT_TRUE(imageOf(coords, n) == single) << "4 workers";
    // Sets how many build failures to inject. The value is set anew before each build meant to
    // fail; the build has to recover from 1 and from 3, but not from 1000.
    strell::kd_tree_testing::setBuildFailures(1);
    EXPECT_TRUE(imageOf(coords, n) == single) << "a subtree failing on a worker";
    strell::kd_tree_testing::setBuildFailures(3);
    // Thread starts fail from the first one on, which leaves the subtrees to the calling thread.
    strell::worker_testing::setStartFailureFrom(0);
    // Keeps what the failing builds write to stderr out of the test log. GoogleTest allows one
    // capture at a time, so it has to be ended by the matching GetCapturedStderr below, whose text
    // is dropped.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(imageOf(coords, n) == single) << "subtrees failing on the calling thread";
    // Lets threads start again before the persistent failure, so that the exception has to make
    // its way from the worker runner to this thread.
    strell::worker_testing::setStartFailureFrom(-1);
    strell::kd_tree_testing::setBuildFailures(1000);
    EXPECT_THROW(imageOf(coords, n), std::bad_alloc);
    testing::internal::GetCapturedStderr();
}

}  // namespace
