// The global lookup: values of every variable at a global reference position,
// found by a scan of all cells or through a KD tree over the AOI's valid
// interior points that is built on first use and cached in the AOI, with the
// bounds of the AOI's valid points; over a data set, the AOIs in order, those
// whose bounds exclude the position passed over.
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <utility>

#include "data/kd_tree.h"
#include "data/spatial.h"
#include "data/spatial_internal.h"
#include "data/zof_data_set.h"
#include "logging/log.h"

namespace strell {
namespace spatial {

GlobalLocator::GlobalLocator(ZofData& aoi) : aoi_(aoi) {
    const int64_t size = gridSize(aoi);
    if (size < 0) return;
    rows_ = aoi.numRows();
    columns_ = aoi.numColumns();
    correlation_ = correlationValues(aoi, size);
    x_ = typedValues(aoi, 1, "X", size);
    y_ = typedValues(aoi, 1, "Y", size);
    // The displacements are not read, but an AOI without them is not looked up.
    const bool displaced = typedValues(aoi, 3, "U", size) && typedValues(aoi, 3, "V", size);
    usable_ = correlation_ && x_ && y_ && displaced;
}

void GlobalLocator::alsoPrefetch(const float* values) {
    if (values && prefetchCount_ < kMaxPrefetch) prefetch_[prefetchCount_++] = values;
}

// Asks for the rows above, at and below grid point g of every array the cell
// tests and the caller's interpolation will read, so that their cache misses
// overlap instead of following one another.
void GlobalLocator::prefetchAround(int64_t g) const {
#if defined(__GNUC__) || defined(__clang__)
    const auto around = [&](const float* a) {
        __builtin_prefetch(a + g - columns_);
        __builtin_prefetch(a + g);
        if (g + columns_ < rows_ * columns_) __builtin_prefetch(a + g + columns_);
    };
    around(correlation_);
    around(x_);
    around(y_);
    for (int k = 0; k < prefetchCount_; ++k) around(prefetch_[k]);
#else
    (void)g;
#endif
}

int32_t GlobalLocator::locate(double x, double y, bool useTree, CellHit& hit) {
    if (!usable_) return -1;
    if (useTree && rows_ >= 3 && columns_ >= 3) {
        bool answered = true;
        const int32_t index = treeSearch(static_cast<float>(x), static_cast<float>(y), hit, answered);
        if (answered) return index;
        // No tree could be built (no valid interior point): the scan answers,
        // so the result does not depend on the search method.
    }
    return bruteForce(x, y, hit);
}

int32_t GlobalLocator::bruteForce(double x, double y, CellHit& hit) const {
    if (rows_ < 2 || columns_ < 2) return -1;
    const float fx = static_cast<float>(x), fy = static_cast<float>(y);
    for (int64_t r = 0; r + 1 < rows_; ++r) {
        for (int64_t c = 0; c + 1 < columns_; ++c) {
            const int32_t g = static_cast<int32_t>(r * columns_ + c);
            const int32_t cols = static_cast<int32_t>(columns_);
            const int32_t corner[4] = {g, g + 1, g + cols, g + cols + 1};
            if (!locateInCell(fx, fy, corner[0], corner[1], corner[2], corner[3], correlation_, x_,
                              y_, hit))
                continue;
            // The index is the nearest corner that is not marked invalid.
            int32_t index = -1;
            double best = std::numeric_limits<double>::infinity();
            for (int32_t k : corner) {
                if (correlation_[k] < 0.0f) continue;
                const double dx = x - static_cast<double>(x_[k]);
                const double dy = y - static_cast<double>(y_[k]);
                const double d = std::sqrt(dx * dx + dy * dy);
                if (d < best) {
                    best = d;
                    index = k;
                }
            }
            return index;
        }
    }
    return -1;
}

void GlobalLocator::buildTree() {
    // The bounds take every valid point, the border rows and columns too (the
    // tree leaves them out, but cells next to its points reach them), with
    // the start values and comparisons of locateInCell: a cell's own box then
    // always lies within them.
    float bounds[4] = {1e32f, 1e32f, -1e32f, -1e32f};
    for (int64_t g = 0; g < rows_ * columns_; ++g) {
        if (!(correlation_[g] >= 0.0f)) continue;
        const float px = x_[g], py = y_[g];
        if (px < bounds[0]) bounds[0] = px;
        if (px > bounds[2]) bounds[2] = px;
        if (py < bounds[1]) bounds[1] = py;
        if (py > bounds[3]) bounds[3] = py;
    }
    buildTreeOnly();
    aoi_.setTreeBounds(bounds);
}

void GlobalLocator::buildTreeOnly() {
    std::vector<float> coordinates;
    std::vector<int32_t> indexMap;
    try {
        for (int64_t r = 1; r + 1 < rows_; ++r) {
            for (int64_t c = 1; c + 1 < columns_; ++c) {
                const int64_t g = r * columns_ + c;
                if (correlation_[g] < 0.0f) continue;  // NaN is taken
                coordinates.push_back(x_[g]);
                coordinates.push_back(y_[g]);
                indexMap.push_back(static_cast<int32_t>(g));
            }
        }
        auto storage = std::make_unique<KDPointStorage<float>>(coordinates.data(), indexMap.size(), 2);
        auto tree = std::make_shared<KDTree>(std::move(storage));
        // Tree points numbered in tree order keep the map entries of nearby
        // queries (an arc length's samples) close together in memory.
        const std::vector<std::uint32_t> taken = tree->numberInTreeOrder();
        std::vector<int32_t> map(taken.size());
        for (std::size_t p = 0; p < taken.size(); ++p) map[p] = indexMap[taken[p]];
        aoi_.setTree(std::move(tree), std::move(map));
    } catch (const std::exception& e) {
        STRELL_LOG_ERROR << "Caught an exception while building tree: " << e.what();
        // Remember the failure until the AOI changes (a tree without root),
        // so that repeated lookups neither rebuild nor log again.
        aoi_.setTree(std::make_shared<KDTree>(nullptr), {});
    }
}

int32_t GlobalLocator::treeSearch(float x, float y, CellHit& hit, bool& answered) {
    if (aoi_.tree() == nullptr) buildTree();
    const KDTree* tree = aoi_.tree();
    if (tree == nullptr) {
        STRELL_LOG_ERROR << "There should be a tree at this point";
        return -1;
    }
    if (!tree->valid()) {
        answered = false;
        return -1;
    }
    int32_t g = -1;
    try {
        const float query[2] = {x, y};
        std::uint64_t number = 0;
        tree->nearestPoint(query, 2, number);
        g = aoi_.treeIndexMap().at(static_cast<std::size_t>(number));
    } catch (const std::exception& e) {
        STRELL_LOG_ERROR << "Caught an exception while searching tree: " << e.what();
        return -1;
    }
    // The four cells around g: up-left, up-right, down-left, down-right.
    const int64_t r = g / columns_, c = g % columns_;
    prefetchAround(g);
    const int32_t C = static_cast<int32_t>(columns_);
    const bool up = r >= 1, down = r + 1 < rows_, left = c >= 1, right = c + 1 < columns_;
    if (up && left && locateInCell(x, y, g - C - 1, g - C, g - 1, g, correlation_, x_, y_, hit))
        return g;
    if (up && right && locateInCell(x, y, g - C, g - C + 1, g, g + 1, correlation_, x_, y_, hit))
        return g;
    if (down && left && locateInCell(x, y, g - 1, g, g + C - 1, g + C, correlation_, x_, y_, hit))
        return g;
    if (down && right && locateInCell(x, y, g, g + 1, g + C, g + C + 1, correlation_, x_, y_, hit))
        return g;
    return -1;
}

}  // namespace spatial

int32_t ZofDataSet::extractGlobalPoint(double x, double y, bool useTree, GlobalPoint& found) const {
    // The float position the cell tests compare (NaN passes the test, as it
    // passes theirs, and is found nowhere).
    const float fx = static_cast<float>(x), fy = static_cast<float>(y);
    const int32_t count = numData();
    for (int32_t k = 0; k < count; ++k) {
        ZofData& aoi = *data(k);
        float b[4];
        if (useTree && aoi.treeBounds(b) && (fx < b[0] || fx > b[2] || fy < b[1] || fy > b[3]))
            continue;
        GlobalPoint point = aoi.extractGlobalPoint(x, y, useTree);
        if (point.index >= 0) {
            found = std::move(point);
            return k;
        }
    }
    return -1;
}

GlobalPoint ZofData::extractGlobalPoint(double x, double y, bool useTree) {
    GlobalPoint result;
    spatial::GlobalLocator locator(*this);
    spatial::CellHit hit;
    const int32_t index = locator.locate(x, y, useTree, hit);
    if (index < 0) return result;
    const int64_t size = spatial::gridSize(*this);
    const int32_t n = numVariables();
    result.values.resize(static_cast<std::size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        const float* v = spatial::valuesOf(*this, i, size);
        result.values[static_cast<std::size_t>(i)] =
            v ? spatial::interpolate(hit, v) : std::numeric_limits<float>::quiet_NaN();
    }
    result.index = index;
    return result;
}

}  // namespace strell
