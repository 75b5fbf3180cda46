// Nearest-neighbour search over a fixed point set: a KD tree with median
// splits (leaf size 1) over a point storage.
//
// Layout: everything lives in a few flat arrays, so a tree over n points costs
// about 24 bytes per point in two dimensions and no per-point heap objects:
//   - the storage keeps the coordinates in tree order (the order the build
//     leaves the permutation in) next to the permutation itself, so a leaf's
//     points are contiguous and a search never chases an index to reach them;
//   - the tree keeps one 12-byte record per inner node in pre-order; leaves are
//     not stored, a node's children know from a flag whether they are leaves,
//     and a search carries the permutation range of the node it visits.
//
// Errors are std exceptions with fixed texts (std::domain_error,
// std::out_of_range, std::length_error); callers catch and report them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

namespace strell {

// The text of every out-of-range access: a point number beyond the storage or
// a coordinate beyond a query's size.
extern const char* const kInvalidSubscript;
// The text of a size mismatch between a query and a stored point.
extern const char* const kSizeMismatch;

// Sum over the coordinates of (a - b)^2, accumulated in T. Throws
// std::length_error "size of points are not the same" when the sizes differ.
template <typename T>
T squaredDistance(const std::vector<T>& a, const std::vector<T>& b);
template <typename T>
T squaredDistance(const T* a, std::size_t aSize, const T* b, std::size_t bSize);

// The points of a tree with their permutation. Points are copied in at
// construction; the tree build reorders positions range by range (the
// coordinates move together with their permutation entries).
template <typename T>
class KDPointStorage {
public:
    // Throws std::domain_error: "points dimension should be > 0" when dimension
    // is 0, else "point storage must have at least one point" when there is no
    // point, else "point storage has different dimesion than some points" at the
    // first point whose size is not dimension. std::length_error when the
    // number of points does not fit the 32-bit point numbers of the storage.
    KDPointStorage(const std::vector<std::vector<T>>& points, std::uint64_t dimension);
    // The same from count points laid out one after another (count x dimension
    // values); the checks are the first two of the constructor above.
    KDPointStorage(const T* coordinates, std::uint64_t count, std::uint64_t dimension);
    KDPointStorage(const KDPointStorage&) = delete;
    KDPointStorage& operator=(const KDPointStorage&) = delete;
    virtual ~KDPointStorage();

    std::uint64_t dimension() const noexcept { return dimension_; }
    std::uint64_t size() const noexcept { return count_; }

    // The coordinates (dimension() values) of point number; std::out_of_range
    // "invalid vector subscript" when number >= size().
    const T* point(std::uint64_t number) const {
        if (number >= count_) throw std::out_of_range(kInvalidSubscript);
        return positionPoint(position_[number]);
    }

    // Point number at a permutation position, and the coordinates there.
    std::uint64_t permutation(std::uint64_t position) const {
        if (position >= count_) throw std::out_of_range(kInvalidSubscript);
        return permutation_[position];
    }
    const T* positionPoint(std::uint64_t position) const noexcept {
        return coordinates_.data() + position * dimension_;
    }

    // Scans the permutation positions [begin, end) in order: a point strictly
    // nearer (squared distance < best) than best replaces it and its number goes
    // to number. std::length_error "size of points are not the same" when the
    // query's size is not the dimension (and the range is not empty).
    void nearestInRange(const T* query, std::size_t querySize, T& best, std::uint64_t& number,
                        std::uint64_t begin, std::uint64_t end) const {
        if (begin >= end) return;
        if (querySize != dimension_) throw std::length_error(kSizeMismatch);
        for (std::uint64_t p = begin; p < end; ++p) {
            const T* c = positionPoint(p);
            T d = 0;
            for (std::uint64_t k = 0; k < dimension_; ++k) {
                const T diff = c[k] - query[k];
                d += diff * diff;
            }
            if (d < best) {
                best = d;
                number = permutation_[p];
            }
        }
    }
    void nearestInRange(const std::vector<T>& query, T& best, std::uint64_t& number,
                        std::uint64_t begin, std::uint64_t end) const {
        nearestInRange(query.data(), query.size(), best, number, begin, end);
    }

    // The split coordinate of a node: depth modulo dimension.
    virtual std::uint64_t splitDimension(std::uint64_t left, std::uint64_t right,
                                         std::uint64_t depth) const;
    // Selects within positions [left, right) so that position m = (left +
    // right) / 2 holds the entry a full sort by coordinate splitDimension would
    // put there, none before it greater and none after it smaller; returns its
    // coordinate. NaN coordinates sort after every number (as +infinity), so a
    // NaN never becomes a split value.
    virtual T splitValue(std::uint64_t left, std::uint64_t right, std::uint64_t splitDimension);

    // Moves the entries of [left, right) whose coordinate dim is below split to
    // the front and returns the first position after them: i runs up from left,
    // j down from right, an entry not below split is swapped with the nearest
    // entry below it from the back. Entries the selection put at m or later are
    // never below the split, so the scan may start j at end <= right.
    std::uint64_t partition(std::uint64_t left, std::uint64_t end, std::uint64_t dim, T split);

    // Bytes held by the storage's arrays (coordinates, permutation, positions).
    std::size_t memoryBytes() const noexcept;

private:
    friend class KDTree;
    void init(std::uint64_t count, std::uint64_t dimension);
    void swapPositions(std::uint64_t a, std::uint64_t b) noexcept;
    T key(std::uint64_t position, std::uint64_t dim) const noexcept;
    void selectFallback(std::uint64_t left, std::uint64_t right, std::uint64_t nth,
                        std::uint64_t dim);
    // Makes position_ the inverse of permutation_ (after the build).
    void indexPositions();

    std::uint64_t dimension_ = 0;
    std::uint64_t count_ = 0;
    std::vector<T> coordinates_;             // count x dimension, in permutation order
    std::vector<std::uint32_t> permutation_;  // position -> point number
    std::vector<std::uint32_t> position_;     // point number -> position
};

extern template class KDPointStorage<float>;
extern template float squaredDistance<float>(const std::vector<float>&, const std::vector<float>&);
extern template float squaredDistance<float>(const float*, std::size_t, const float*, std::size_t);

// A point of the planar build (kd_tree_build.cpp).
struct KDPlanarPoint;

// A KD tree over a storage of float points, built whole by its constructor and
// read-only afterwards; several threads may search one tree at once.
class KDTree {
public:
    // Builds over [0, number of points) of the storage at depth 0. A null
    // storage gives a tree without root, whose searches throw.
    explicit KDTree(std::unique_ptr<KDPointStorage<float>> storage);
    KDTree(const KDTree&) = delete;
    KDTree& operator=(const KDTree&) = delete;
    ~KDTree();

    // The stored point nearest to query (by squared distance; among equally
    // near points the one met first) and its number. Throws std::domain_error
    // "tree or points storage is invalid" without root, storage or points;
    // std::out_of_range "invalid vector subscript" when the query lacks a
    // coordinate an inner node reads, or when nothing is found (all distances
    // NaN); std::length_error "size of points are not the same" at the first
    // leaf when the query's size differs from the dimension.
    const float* nearestPoint(const float* query, std::size_t querySize,
                              std::uint64_t& number) const;
    const float* nearestPoint(const std::vector<float>& query, std::uint64_t& number) const {
        return nearestPoint(query.data(), query.size(), number);
    }

    // Renumbers the points in tree order: afterwards point number p is the
    // point at permutation position p (the permutation is the identity), so
    // numbers found for nearby queries are nearby too. Returns, for each new
    // number, the number the point had before. Call before sharing the tree.
    std::vector<std::uint32_t> numberInTreeOrder();

    // False for a tree built without storage (it has no root; searches throw).
    bool valid() const noexcept { return hasRoot_; }
    // Depth of the deepest node (the root counts 1), and the leaf size (1).
    std::uint64_t maxDepth() const noexcept { return maxDepth_; }
    std::uint64_t leafSize() const noexcept { return leafSize_; }
    const KDPointStorage<float>* storage() const noexcept { return storage_.get(); }
    // Number of inner nodes; the root is a leaf when this is 0.
    std::size_t numInnerNodes() const noexcept { return nodes_.size(); }
    // Bytes held by the tree and its storage.
    std::size_t memoryBytes() const noexcept;

private:
    // One inner node. Its left child, when that is an inner node too, is the
    // next node in pre-order; its right child is node `right`, or a leaf when
    // `right` is 0 (the root is never a child). The top bit of `mid` tells
    // whether the left child is an inner node; the rest is the first
    // permutation position of the right child.
    struct Node {
        float split;
        std::uint32_t mid;
        std::uint32_t right;
    };
    static constexpr std::uint32_t kLeftInner = 0x80000000u;

    // Builds the subtree over [left, right) at depth (iteratively, so
    // degenerate point sets cannot exhaust the call stack) through the
    // storage's split operations. Returns true when the subtree's root is an
    // inner node (stored at the index nodes_ had).
    bool buildNode(std::uint64_t left, std::uint64_t right, std::uint64_t depth);
    // The same whole build for a plain two-dimensional storage, on a packed
    // copy of the points (same splits, no virtual call per node).
    void buildPlanar();
    // The top levels of buildPlanar on the calling thread, the subtrees
    // below them on the worker threads. False when a subtree's build failed:
    // the points are then half reordered and the nodes incomplete.
    bool buildPlanarParallel(KDPlanarPoint* points, std::size_t n);
    // The first guess: the best point of the leaf the query falls in.
    std::uint64_t nearestInLeaf(const float* query, std::size_t querySize) const;
    // The search for any dimension: first guess, then a depth-first search
    // from the root.
    const float* nearestGeneral(const float* query, std::size_t querySize,
                                std::uint64_t& number) const;
    // The search for two-dimensional queries on a two-dimensional tree: one
    // descent to the query's leaf, then the far sides still in reach, each
    // pruned by its squared distance from the query (over both coordinates).
    std::uint64_t nearestPlanar(const float* query) const;

    std::uint64_t maxDepth_ = 0;
    std::uint64_t leafSize_ = 1;
    std::unique_ptr<KDPointStorage<float>> storage_;
    std::vector<Node> nodes_;
    bool hasRoot_ = false;
};

// A hook for tests: the next `count` subtree builds of a parallel planar
// build fail as a failed allocation would (after reordering their points),
// and so does the build on one thread that follows when count is not used up.
namespace kd_tree_testing {
void setBuildFailures(int count);
}  // namespace kd_tree_testing

}  // namespace strell
