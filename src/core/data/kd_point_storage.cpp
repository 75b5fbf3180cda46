// The point storage of the KD tree: construction checks, the split selection
// and the partition, and the squared distance.
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "data/kd_tree.h"

namespace strell {

// Lays points out as one flat coordinate array and reorders it in place while a tree is built. For
// each range, the general build asks splitDimension for a coordinate, splitValue for the median on
// it, then partition for the boundary between the children. Comparisons during this go through
// key, and coordinates move together with their permutation_ entries. position_ is left stale by
// these moves, so indexPositions has to run after the last one, before points are looked up by
// number again.
const char* const kInvalidSubscript = "invalid vector subscript";
const char* const kSizeMismatch = "size of points are not the same";

namespace {

// Point numbers and positions are held in 32 bits with the top bit of a node's
// boundary position reserved, so a storage holds fewer than 2^31 points.
constexpr std::uint64_t kMaxPoints = 0x7FFFFFFFu;

// Below this many entries the selection finishes by insertion sort.
constexpr std::uint64_t kSmallRange = 16;

}  // namespace

template <typename T>
T squaredDistance(const T* a, std::size_t aSize, const T* b, std::size_t bSize) {
    // The loop below is bounded by aSize alone, so unequal sizes have to be refused before b is
    // read.
    if (aSize != bSize) throw std::length_error(kSizeMismatch);
    T sum = 0;
    for (std::size_t k = 0; k < aSize; ++k) {
        const T d = a[k] - b[k];
        sum += d * d;
    }
    return sum;
}

template <typename T>
T squaredDistance(const std::vector<T>& a, const std::vector<T>& b) {
    return squaredDistance(a.data(), a.size(), b.data(), b.size());
}

template <typename T>
void KDPointStorage<T>::init(std::uint64_t count, std::uint64_t dimension) {
    // Callers have already refused a count of 0, which the division below relies on.
    if (count > kMaxPoints) throw std::length_error("point storage has too many points");
    // count * dimension in 64 bits: refuse what a vector cannot hold before
    // asking for it.
    if (dimension > std::numeric_limits<std::uint64_t>::max() / count ||
        count * dimension > coordinates_.max_size())
        throw std::length_error("point storage has too many coordinates");
    dimension_ = dimension;
    count_ = count;
    coordinates_.resize(static_cast<std::size_t>(count * dimension));
    permutation_.resize(static_cast<std::size_t>(count));
    position_.resize(static_cast<std::size_t>(count));
    // Starts as the identity in both directions, so lookup by number already works before a build.
    for (std::uint64_t i = 0; i < count; ++i) {
        permutation_[i] = static_cast<std::uint32_t>(i);
        position_[i] = static_cast<std::uint32_t>(i);
    }
}

template <typename T>
KDPointStorage<T>::KDPointStorage(const std::vector<std::vector<T>>& points,
                                  std::uint64_t dimension) {
    if (dimension == 0) throw std::domain_error("points dimension should be > 0");
    if (points.empty()) throw std::domain_error("point storage must have at least one point");
    for (const auto& p : points)
        if (p.size() != dimension)
            throw std::domain_error("point storage has different dimesion than some points");
    // The sizes were all checked above, so the copy below fills exactly count * dimension values.
    init(points.size(), dimension);
    T* out = coordinates_.data();
    for (const auto& p : points) out = std::copy(p.begin(), p.end(), out);
}

template <typename T>
KDPointStorage<T>::KDPointStorage(const T* coordinates, std::uint64_t count,
                                  std::uint64_t dimension) {
    if (dimension == 0) throw std::domain_error("points dimension should be > 0");
    // Has to come before init, which divides by count.
    if (count == 0) throw std::domain_error("point storage must have at least one point");
    init(count, dimension);
    std::copy(coordinates, coordinates + count * dimension, coordinates_.begin());
}

template <typename T>
KDPointStorage<T>::~KDPointStorage() = default;

template <typename T>
std::uint64_t KDPointStorage<T>::splitDimension(std::uint64_t, std::uint64_t,
                                                std::uint64_t depth) const {
    // The range is ignored: in three dimensions, depth 5 splits on coordinate 2.
    return depth % dimension_;
}

template <typename T>
T KDPointStorage<T>::key(std::uint64_t position, std::uint64_t dim) const noexcept {
    const T v = coordinates_[position * dimension_ + dim];
    // A raw NaN compares false with everything, which would break the ordering that selection
    // relies on. Only the compared value changes; the stored coordinate stays NaN.
    return std::isnan(v) ? std::numeric_limits<T>::infinity() : v;
}

template <typename T>
void KDPointStorage<T>::swapPositions(std::uint64_t a, std::uint64_t b) noexcept {
    T* pa = coordinates_.data() + a * dimension_;
    T* pb = coordinates_.data() + b * dimension_;
    for (std::uint64_t k = 0; k < dimension_; ++k) std::swap(pa[k], pb[k]);
    // position_ is not touched here; indexPositions rebuilds it in one pass once the order is
    // final.
    std::swap(permutation_[a], permutation_[b]);
}

// Rare path when the quick selection keeps choosing bad pivots: select over
// (key, position) pairs with the standard algorithm, then apply the order.
template <typename T>
void KDPointStorage<T>::selectFallback(std::uint64_t left, std::uint64_t right,
                                       std::uint64_t nth, std::uint64_t dim) {
    const std::size_t n = static_cast<std::size_t>(right - left);
    // The second member is an absolute storage position, not an offset from left.
    std::vector<std::pair<T, std::uint32_t>> keys(n);
    for (std::size_t i = 0; i < n; ++i)
        keys[i] = {key(left + i, dim), static_cast<std::uint32_t>(left + i)};
    std::nth_element(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(nth - left),
                     keys.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // The new order is gathered into scratch arrays first, because writing in place would
    // overwrite points still to be read.
    std::vector<T> coords(n * dimension_);
    std::vector<std::uint32_t> perm(n);
    for (std::size_t i = 0; i < n; ++i) {
        const T* src = positionPoint(keys[i].second);
        std::copy(src, src + dimension_, coords.begin() + static_cast<std::ptrdiff_t>(i * dimension_));
        perm[i] = permutation_[keys[i].second];
    }
    std::copy(coords.begin(), coords.end(),
              coordinates_.begin() + static_cast<std::ptrdiff_t>(left * dimension_));
    std::copy(perm.begin(), perm.end(), permutation_.begin() + static_cast<std::ptrdiff_t>(left));
}

template <typename T>
T KDPointStorage<T>::splitValue(std::uint64_t left, std::uint64_t right,
                                std::uint64_t splitDimension) {
    // With left 4 and right 6 this is 5, so a two-point range selects its larger entry and the
    // smaller one can go to the left child.
    const std::uint64_t nth = (left + right) / 2;
    const std::uint64_t dim = splitDimension;
    std::uint64_t lo = left, hi = right;  // the nth entry lies in [lo, hi)
    // Allows about two partitions per halving: 1000 entries give 2 * 9 + 4 = 22.
    int budget = 2 * static_cast<int>(std::log2(static_cast<double>(right - left) + 1.0)) + 4;
    while (hi - lo > kSmallRange) {
        if (--budget < 0) {
            // Only [lo, hi) needs reordering, since earlier rounds left nothing greater before it
            // and nothing smaller after it.
            selectFallback(lo, hi, nth, dim);
            return key(nth, dim);
        }
        // Median of three to lo, then a Hoare partition around it.
        const std::uint64_t mid = lo + (hi - lo) / 2;
        // These three swaps order the entries at lo, mid and hi - 1, which leaves the median at
        // mid.
        if (key(mid, dim) < key(lo, dim)) swapPositions(mid, lo);
        if (key(hi - 1, dim) < key(lo, dim)) swapPositions(hi - 1, lo);
        if (key(hi - 1, dim) < key(mid, dim)) swapPositions(hi - 1, mid);
        swapPositions(lo, mid);  // pivot (the median) at lo
        const T pivot = key(lo, dim);
        std::uint64_t i = lo, j = hi;
        for (;;) {
            do ++i; while (i < hi && key(i, dim) < pivot);
            // Needs no bound check, as the pivot at lo stops the scan. Both scans also stop on
            // keys equal to the pivot, so runs of duplicates are divided between the sides instead
            // of all landing on one.
            do --j; while (pivot < key(j, dim));
            if (i >= j) break;
            swapPositions(i, j);
        }
        // The scans have crossed, so j is the last entry not greater than the pivot and may safely
        // move to lo.
        swapPositions(lo, j);  // pivot to its place: [lo, j) <= pivot <= (j, hi)
        if (j == nth) return pivot;
        if (nth < j)
            hi = j;
        else
            lo = j + 1;
    }
    // Insertion sort of the small rest.
    for (std::uint64_t i = lo + 1; i < hi; ++i)
        for (std::uint64_t j = i; j > lo && key(j, dim) < key(j - 1, dim); --j)
            swapPositions(j, j - 1);
    // The small rest is now sorted and its neighbours are already on the correct sides, so nth
    // holds its final entry.
    return key(nth, dim);
}

template <typename T>
std::uint64_t KDPointStorage<T>::partition(std::uint64_t left, std::uint64_t end,
                                           std::uint64_t dim, T split) {
    // Entries in [left, i) are below split and those in [j, end) are not. Keys 3, 1, 5, 2 with
    // split 3 become 2, 1, 5, 3 and the result is 2. If nothing is below split the result is left,
    // which the tree build takes as a leaf.
    std::uint64_t i = left, j = end;
    while (i < j) {
        if (key(i, dim) < split) {
            ++i;
            continue;
        }
        do --j; while (j > i && !(key(j, dim) < split));
        if (j == i) break;
        swapPositions(i, j);
        ++i;
    }
    return i;
}

template <typename T>
void KDPointStorage<T>::indexPositions() {
    // permutation_ holds each point number once, so this loop overwrites every entry of position_.
    for (std::uint64_t p = 0; p < count_; ++p)
        position_[permutation_[p]] = static_cast<std::uint32_t>(p);
}

template <typename T>
std::size_t KDPointStorage<T>::memoryBytes() const noexcept {
    // Counts capacity rather than size, so reserved but unused room is included.
    return sizeof(*this) + coordinates_.capacity() * sizeof(T) +
           permutation_.capacity() * sizeof(std::uint32_t) +
           position_.capacity() * sizeof(std::uint32_t);
}

// The template bodies are visible only in this file, so other files link against these float
// instantiations, which the header declares extern. Another coordinate type needs its own lines
// here.
template class KDPointStorage<float>;
template float squaredDistance<float>(const std::vector<float>&, const std::vector<float>&);
template float squaredDistance<float>(const float*, std::size_t, const float*, std::size_t);

}  // namespace strell
