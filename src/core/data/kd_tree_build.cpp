// Building the KD tree: median split on depth modulo dimension, leaf size 1,
// a leaf wherever a split would leave one side empty.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <system_error>
#include <typeinfo>
#include <new>
#include <utility>

#include "analysis/worker_threads.h"
#include "data/kd_tree.h"

namespace strell {

KDTree::KDTree(std::unique_ptr<KDPointStorage<float>> storage) : storage_(std::move(storage)) {
    maxDepth_ = 0;
    leafSize_ = 1;
    if (!storage_ || storage_->size() == 0) return;
    // With leaf size 1 a tree has at most n - 1 inner nodes.
    nodes_.reserve(static_cast<std::size_t>(storage_->size() - 1));
    const KDPointStorage<float>& points = *storage_;
    if (points.dimension() == 2 && typeid(points) == typeid(KDPointStorage<float>))
        buildPlanar();
    else
        buildNode(0, storage_->size(), 0);
    nodes_.shrink_to_fit();
    storage_->indexPositions();
    hasRoot_ = true;
}

KDTree::~KDTree() = default;

bool KDTree::buildNode(std::uint64_t left, std::uint64_t right, std::uint64_t depth) {
    // Pending subtrees, built in pre-order: left before right. `parent` is
    // the node whose right child a task is (none for the root or for a left
    // child, which needs no link).
    struct Task {
        std::uint64_t left, right, depth;
        std::uint64_t parent;
        bool isRight;
    };
    constexpr std::uint64_t kNone = ~std::uint64_t{0};
    const std::size_t first = nodes_.size();
    std::vector<Task> tasks;
    tasks.push_back({left, right, depth, kNone, false});
    while (!tasks.empty()) {
        const Task t = tasks.back();
        tasks.pop_back();
        maxDepth_ = std::max(maxDepth_, t.depth + 1);
        if (t.right <= t.left)
            throw std::length_error("left index must always be bigger than the right one");
        if (t.right - t.left <= leafSize_) continue;  // a leaf: nothing stored
        const std::uint64_t dim = storage_->splitDimension(t.left, t.right, t.depth);
        const float split = storage_->splitValue(t.left, t.right, dim);
        // The selection left every entry below the split before the median
        // position, so the partition only needs to look there.
        const std::uint64_t mid =
            storage_->partition(t.left, (t.left + t.right) / 2, dim, split);
        if (mid <= t.left || mid >= t.right) continue;  // one side empty: a leaf
        const std::size_t index = nodes_.size();
        nodes_.push_back({split, static_cast<std::uint32_t>(mid), 0});
        if (t.parent != kNone) {
            if (t.isRight)
                nodes_[t.parent].right = static_cast<std::uint32_t>(index);
            else
                nodes_[t.parent].mid |= kLeftInner;  // left child is index + 1 = this
        }
        tasks.push_back({mid, t.right, t.depth + 1, index, true});
        tasks.push_back({t.left, mid, t.depth + 1, index, false});
    }
    return nodes_.size() > first;
}

// A point of the planar build: both coordinates (NaN replaced by +infinity,
// the order the storage's selection uses) and its position in the storage
// before the build.
struct KDPlanarPoint {
    float c[2];
    std::uint32_t source;
};

namespace {

using PlanarPoint = KDPlanarPoint;

// Ranges up to this size are sorted outright instead of selected.
constexpr std::uint64_t kSortRange = 5;

// Moves the points whose coordinate d passes `keep` to the front of [first,
// last) and returns the end of them. Branch-free (a swap per point whatever
// the outcome): with random coordinates a branch would be mispredicted every
// other point.
template <typename Keep>
PlanarPoint* partitionPoints(PlanarPoint* first, PlanarPoint* last, Keep keep) {
    PlanarPoint* j = first;
    for (PlanarPoint* i = first; i < last; ++i) {
        const bool k = keep(*i);
        std::swap(*i, *j);
        j += k;
    }
    return j;
}

// The value of coordinate d that a full sort of [first, last) would put at
// nth. Quick selection with branch-free partitions; a pivot equal to a lower
// bound of the range takes every copy of it in one pass, so many equal
// coordinates (a regular grid) cost no more than distinct ones.
//
// When it can tell without another pass, it also sets `boundary` to the end of
// the points below the value (they all lie before it then); otherwise (an
// earlier pivot equal to the value may sit before the range's start)
// `boundary` is null.
float selectPoints(PlanarPoint* first, PlanarPoint* last, PlanarPoint* nth, unsigned d,
                   PlanarPoint*& boundary) {
    boundary = nullptr;
    const auto below = [d](const PlanarPoint& a, const PlanarPoint& b) { return a.c[d] < b.c[d]; };
    bool bounded = false;  // all of [first, last) >= lower
    float lower = 0;
    int budget = 8;  // 2 log2(n) + 8 partitions before falling back
    for (std::ptrdiff_t m = last - first; m > 1; m >>= 1) budget += 2;
    while (last - first > static_cast<std::ptrdiff_t>(kSortRange)) {
        if (--budget < 0) {  // pivots keep going wrong: the library's selection
            std::nth_element(first, nth, last, below);
            return nth->c[d];
        }
        // Median of three to the back as the pivot.
        PlanarPoint* mid = first + (last - first) / 2;
        PlanarPoint* back = last - 1;
        if (below(*mid, *first)) std::swap(*mid, *first);
        if (below(*back, *first)) std::swap(*back, *first);
        if (below(*mid, *back)) std::swap(*mid, *back);
        const float pivot = back->c[d];
        if (bounded && !(lower < pivot)) {
            // The pivot is the range's minimum: split off all its copies.
            PlanarPoint* end = partitionPoints(first, last, [d, pivot](const PlanarPoint& p) { return !(pivot < p.c[d]); });
            if (nth < end) return pivot;
            first = end;
            continue;
        }
        PlanarPoint* j = partitionPoints(first, back, [d, pivot](const PlanarPoint& p) { return p.c[d] < pivot; });
        std::swap(*j, *back);
        if (nth == j) {
            if (!bounded || lower < pivot) boundary = j;
            return pivot;
        }
        if (nth < j) {
            last = j;
        } else {
            first = j + 1;
            bounded = true;
            lower = pivot;
        }
    }
    for (PlanarPoint* i = first + 1; i < last; ++i)
        for (PlanarPoint* j = i; j > first && below(*j, *(j - 1)); --j) std::swap(*j, *(j - 1));
    const float value = nth->c[d];
    if (!bounded || lower < value) {
        boundary = first;
        while (boundary->c[d] < value) ++boundary;
    }
    return value;
}

// Ranges from this size on find their median through a sample first.
constexpr std::ptrdiff_t kSampleRange = 4096;

// Splits [first, last) at the median position nth by coordinate d: returns the
// split value (what a full sort would put at nth) and moves every point below
// it to the front, returning the end of those in `boundary`.
//
// Large ranges take two pivots from a pseudo-random sample that bracket the
// median closely, split off the points below the lower one and above the
// upper one (one and a half passes), and select only within the narrow middle
// that is left; a sample that misses falls back to selecting in the part that
// holds the median, which is still correct.
float splitPoints(PlanarPoint* first, PlanarPoint* last, PlanarPoint* nth, unsigned d,
                  PlanarPoint*& boundary) {
    const std::ptrdiff_t n = last - first;
    const auto below = [d](const PlanarPoint& a, const PlanarPoint& b) { return a.c[d] < b.c[d]; };
    if (n <= static_cast<std::ptrdiff_t>(kSortRange)) {
        for (PlanarPoint* i = first + 1; i < last; ++i)
            for (PlanarPoint* j = i; j > first && below(*j, *(j - 1)); --j) std::swap(*j, *(j - 1));
        const float split = nth->c[d];
        boundary = first;
        while (boundary->c[d] < split) ++boundary;
        return split;
    }
    PlanarPoint* known = first;  // [first, known) is below the split
    PlanarPoint* lo = first;     // the median lies in [lo, hi)
    PlanarPoint* hi = last;
    if (n >= kSampleRange) {
        const std::ptrdiff_t samples = 4 * static_cast<std::ptrdiff_t>(std::sqrt(static_cast<double>(n)));
        std::vector<float> sample(static_cast<std::size_t>(samples));
        std::uint64_t state = 0x9E3779B97F4A7C15ull ^ static_cast<std::uint64_t>(n);
        for (float& v : sample) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            v = first[state % static_cast<std::uint64_t>(n)].c[d];
        }
        // Ranks of the sample around the median's share, 1.5 standard
        // deviations of the sample quantile on either side (a miss costs a
        // pass, so most splits hit).
        const double centre = static_cast<double>(nth - first) * samples / n;
        const double spread = 1.5 * std::sqrt(static_cast<double>(samples));
        const auto rank = [&](double r) {
            return static_cast<std::ptrdiff_t>(std::min(std::max(r, 0.0), samples - 1.0));
        };
        const std::ptrdiff_t r1 = rank(centre - spread), r2 = rank(centre + spread);
        std::nth_element(sample.begin(), sample.begin() + r1, sample.end());
        const float p1 = sample[static_cast<std::size_t>(r1)];
        std::nth_element(sample.begin() + r1, sample.begin() + r2, sample.end());
        const float p2 = sample[static_cast<std::size_t>(r2)];
        PlanarPoint* j1 = partitionPoints(first, last, [d, p1](const PlanarPoint& p) { return p.c[d] < p1; });
        if (nth < j1) {
            hi = j1;
        } else {
            PlanarPoint* j2 = partitionPoints(j1, last, [d, p2](const PlanarPoint& p) { return !(p2 < p.c[d]); });
            known = j1;
            lo = j1;
            if (nth < j2) hi = j2;
            else lo = j2;
        }
    }
    PlanarPoint* selected = nullptr;
    const float split = selectPoints(lo, hi, nth, d, selected);
    // Everything before `known` is below the split and nothing from nth on is;
    // when all before lo is below it too, the selection already knows the end.
    if (selected && lo == known) {
        boundary = selected;
    } else {
        boundary = partitionPoints(known, nth, [d, split](const PlanarPoint& p) { return p.c[d] < split; });
    }
    return split;
}

// Builds the subtree over [left, right) at depth into `nodes` (pre-order,
// indices relative to the vector's start; the subtree's root, if inner, at
// index 0 of an empty vector) and raises maxDepth to its deepest node.
template <typename Node>
void buildPlanarRange(PlanarPoint* pts, std::uint32_t left, std::uint32_t right,
                      std::uint32_t depth, std::uint64_t leafSize, std::uint32_t leftInner,
                      std::vector<Node>& nodes, std::uint64_t& maxDepth) {
    struct Task {
        std::uint32_t left, right, depth, parent;  // parent: kNone for the root
        bool isRight;
    };
    constexpr std::uint32_t kNone = ~std::uint32_t{0};
    // The left child is built at once, the right one waits on the stack; a
    // child that is a leaf needs no task at all.
    std::vector<Task> tasks;
    tasks.reserve(128);
    Task t{left, right, depth, kNone, false};
    bool next = true;  // t holds the subtree to build
    for (;;) {
        if (!next) {
            if (tasks.empty()) break;
            t = tasks.back();
            tasks.pop_back();
        }
        next = false;
        maxDepth = std::max<std::uint64_t>(maxDepth, t.depth + 1);
        if (t.right - t.left <= leafSize) continue;
        const unsigned d = t.depth & 1u;  // depth modulo the dimension
        PlanarPoint* first = pts + t.left;
        PlanarPoint* last = pts + t.right;
        PlanarPoint* median = pts + (t.left + t.right) / 2;
        PlanarPoint* boundary = nullptr;
        const float split = splitPoints(first, last, median, d, boundary);
        const std::uint32_t mid = static_cast<std::uint32_t>(boundary - pts);
        if (mid <= t.left) continue;  // nothing below the split: a leaf
        const std::uint32_t index = static_cast<std::uint32_t>(nodes.size());
        nodes.push_back({split, mid, 0});
        if (t.parent != kNone) {
            if (t.isRight)
                nodes[t.parent].right = index;
            else
                nodes[t.parent].mid |= leftInner;
        }
        const std::uint32_t childDepth = t.depth + 1;
        if (t.right - mid > leafSize)
            tasks.push_back({mid, t.right, childDepth, index, true});
        else
            maxDepth = std::max<std::uint64_t>(maxDepth, childDepth + 1);
        if (mid - t.left > leafSize) {
            t = {t.left, mid, childDepth, index, false};
            next = true;
            continue;
        }
        maxDepth = std::max<std::uint64_t>(maxDepth, childDepth + 1);
    }
}

// Trees over fewer points are built on the calling thread alone.
constexpr std::size_t kParallelPoints = 1u << 17;
// Subtrees at this depth below the root are built by the worker threads.
constexpr int kParallelLevels = 4;

}  // namespace

namespace {

std::atomic<int> g_buildFailures{0};

// The test hook: true (once per count set) when a subtree build is to fail.
bool buildFails() {
    int left = g_buildFailures.load(std::memory_order_relaxed);
    while (left > 0)
        if (g_buildFailures.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) return true;
    return false;
}

// The packed copy of the storage's planar points, in storage order.
std::vector<PlanarPoint> planarPoints(const std::vector<float>& coordinates, std::size_t n,
                                      bool& hadNaN) {
    std::vector<PlanarPoint> pts(n);
    hadNaN = false;
    for (std::size_t i = 0; i < n; ++i) {
        float x = coordinates[2 * i], y = coordinates[2 * i + 1];
        if (std::isnan(x) || std::isnan(y)) {
            hadNaN = true;
            if (std::isnan(x)) x = std::numeric_limits<float>::infinity();
            if (std::isnan(y)) y = std::numeric_limits<float>::infinity();
        }
        pts[i] = {{x, y}, static_cast<std::uint32_t>(i)};
    }
    return pts;
}

// Subtrees are built by at most this many workers.
constexpr int32_t kMaxBuildWorkers = 8;

}  // namespace

namespace kd_tree_testing {
void setBuildFailures(int count) { g_buildFailures.store(count > 0 ? count : 0); }
}  // namespace kd_tree_testing

bool KDTree::buildPlanarParallel(KDPlanarPoint* pts, std::size_t n) {
    // The top levels split on this thread; the subtrees below them are
    // disjoint ranges of the points, built at the same time into blocks of
    // their own and then put in pre-order behind their parents. The tree is
    // the same as a build on one thread.
    struct Top {
        float split;
        std::uint32_t mid;
        int left, right;  // >= 0: a top node; < 0: subtree -(code + 1)
    };
    struct Subtree {
        std::uint32_t left, right, depth;
        std::vector<Node> nodes;
        std::uint64_t maxDepth = 0;
        bool done = false;    // a leaf already: not to be split again
        bool failed = false;  // its build threw: its range is half reordered
    };
    std::vector<Top> tops;
    std::vector<Subtree> subtrees;
    const auto splitTop = [&](auto& self, std::uint32_t left, std::uint32_t right,
                              std::uint32_t depth) -> int {
        if (static_cast<int>(depth) >= kParallelLevels || right - left <= leafSize_) {
            subtrees.push_back({left, right, depth, {}, 0, false, false});
            return -static_cast<int>(subtrees.size());
        }
        maxDepth_ = std::max<std::uint64_t>(maxDepth_, depth + 1);
        PlanarPoint* boundary = nullptr;
        const float split = splitPoints(pts + left, pts + right, pts + (left + right) / 2,
                                        depth & 1u, boundary);
        const std::uint32_t mid = static_cast<std::uint32_t>(boundary - pts);
        if (mid <= left) {  // a leaf holding several points
            subtrees.push_back({left, right, depth, {}, depth + 1, true, false});
            return -static_cast<int>(subtrees.size());
        }
        const int index = static_cast<int>(tops.size());
        tops.push_back({split, mid, 0, 0});
        const int l = self(self, left, mid, depth + 1);
        const int r = self(self, mid, right, depth + 1);
        tops[static_cast<std::size_t>(index)].left = l;
        tops[static_cast<std::size_t>(index)].right = r;
        return index;
    };
    const int root = splitTop(splitTop, 0, static_cast<std::uint32_t>(n), 0);

    // A subtree whose build throws (a failed allocation) cannot be resumed:
    // its points are half reordered. It is only marked, and the caller
    // builds the whole tree again from the storage.
    runTasks(static_cast<int64_t>(subtrees.size()), [&](int64_t k) {
        Subtree& sub = subtrees[static_cast<std::size_t>(k)];
        if (sub.done) return;
        try {
            sub.nodes.reserve(sub.right - sub.left);
            buildPlanarRange(pts, sub.left, sub.right, sub.depth, leafSize_, kLeftInner,
                             sub.nodes, sub.maxDepth);
            if (buildFails()) throw std::bad_alloc();
        } catch (...) {
            sub.failed = true;
        }
    }, static_cast<int64_t>(n), kMaxBuildWorkers);
    for (const Subtree& sub : subtrees)
        if (sub.failed) return false;

    // Pre-order: a top node, then its left subtree, then its right one.
    const auto place = [&](auto& self, int code, std::uint32_t parent, bool isRight) -> void {
        constexpr std::uint32_t kNone = ~std::uint32_t{0};
        const std::uint32_t at = static_cast<std::uint32_t>(nodes_.size());
        if (code >= 0) {
            const Top& top = tops[static_cast<std::size_t>(code)];
            nodes_.push_back({top.split, top.mid, 0});
        } else {
            const Subtree& sub = subtrees[static_cast<std::size_t>(-code - 1)];
            maxDepth_ = std::max(maxDepth_, sub.maxDepth);
            if (sub.nodes.empty()) return;  // a leaf
            for (const Node& node : sub.nodes)
                nodes_.push_back({node.split, node.mid, node.right ? node.right + at : 0});
        }
        if (parent != kNone) {
            if (isRight)
                nodes_[parent].right = at;
            else
                nodes_[parent].mid |= kLeftInner;
        }
        if (code >= 0) {
            const Top& top = tops[static_cast<std::size_t>(code)];
            self(self, top.left, at, false);
            self(self, top.right, at, true);
        }
    };
    place(place, root, ~std::uint32_t{0}, false);
    return true;
}

void KDTree::buildPlanar() {
    KDPointStorage<float>& s = *storage_;
    const std::size_t n = static_cast<std::size_t>(s.count_);
    bool hadNaN = false;
    std::vector<PlanarPoint> pts = planarPoints(s.coordinates_, n, hadNaN);

    const bool parallel = n >= kParallelPoints && std::min(analysisWorkerCount(), kMaxBuildWorkers) >= 2;
    if (!parallel || !buildPlanarParallel(pts.data(), n)) {
        if (parallel) {
            // A subtree failed: everything again on this thread, from the
            // storage's order (the storage is untouched until the end).
            nodes_.clear();
            maxDepth_ = 0;
            pts = planarPoints(s.coordinates_, n, hadNaN);
            if (buildFails()) throw std::bad_alloc();
        }
        buildPlanarRange(pts.data(), 0, static_cast<std::uint32_t>(n), 0, leafSize_, kLeftInner,
                         nodes_, maxDepth_);
    }

    // Back into the storage in tree order; the coordinates come from the
    // original points when some were NaN (the packed copy holds +infinity).
    if (hadNaN) {
        const std::vector<float> original(s.coordinates_);
        for (std::size_t p = 0; p < n; ++p) {
            const std::size_t k = pts[p].source;
            s.coordinates_[2 * p] = original[2 * k];
            s.coordinates_[2 * p + 1] = original[2 * k + 1];
        }
    } else {
        for (std::size_t p = 0; p < n; ++p) {
            s.coordinates_[2 * p] = pts[p].c[0];
            s.coordinates_[2 * p + 1] = pts[p].c[1];
        }
    }
    {
        const std::vector<std::uint32_t> before(s.permutation_);
        for (std::size_t p = 0; p < n; ++p) s.permutation_[p] = before[pts[p].source];
    }
}

std::vector<std::uint32_t> KDTree::numberInTreeOrder() {
    if (!storage_) return {};
    std::vector<std::uint32_t> before(storage_->permutation_);
    for (std::size_t p = 0; p < before.size(); ++p) {
        storage_->permutation_[p] = static_cast<std::uint32_t>(p);
        storage_->position_[p] = static_cast<std::uint32_t>(p);
    }
    return before;
}

std::size_t KDTree::memoryBytes() const noexcept {
    return sizeof(*this) + nodes_.capacity() * sizeof(Node) +
           (storage_ ? storage_->memoryBytes() : 0);
}

}  // namespace strell
