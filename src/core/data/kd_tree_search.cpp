// Nearest-neighbour search in the KD tree: a first guess from the leaf the
// query falls in, then a depth-first search with an explicit stack, pruned by
// squared distances.
#include <limits>
#include <vector>

#include "data/kd_tree.h"

namespace strell {

namespace {

// Slack on the pruning test, so points at (almost) the same distance as the
// best one on the far side of a split are still visited.
constexpr float kPruneSlack = 1.1920929e-7f;

// A pending subtree: its node (when inner), its permutation range and split
// coordinate.
struct Pending {
    std::uint32_t node;
    std::uint32_t inner;  // 1 when `node` is an inner node, 0 for a leaf
    std::uint32_t begin, end;
    std::uint64_t dim;
};

// Room for the subtrees a search keeps pending: never more than one far side
// per level plus the node being expanded. A small local array serves all but
// degenerate trees.
template <class T>
class PendingStack {
public:
    explicit PendingStack(std::uint64_t maxDepth) {
        if (maxDepth + 2 > kLocal) {
            heap_.resize(static_cast<std::size_t>(maxDepth + 2));
            data_ = heap_.data();
        }
    }
    PendingStack(const PendingStack&) = delete;
    PendingStack& operator=(const PendingStack&) = delete;
    T* data() noexcept { return data_; }

private:
    static constexpr std::size_t kLocal = 96;
    T local_[kLocal];
    std::vector<T> heap_;
    T* data_ = local_;
};

inline float coordinate(const float* query, std::size_t querySize, std::uint64_t dim) {
    if (dim >= querySize) throw std::out_of_range(kInvalidSubscript);
    return query[dim];
}

}  // namespace

std::uint64_t KDTree::nearestInLeaf(const float* query, std::size_t querySize) const {
    const KDPointStorage<float>& s = *storage_;
    const std::uint64_t dims = s.dimension();
    std::uint64_t begin = 0, end = s.size(), dim = 0;
    if (!nodes_.empty()) {
        std::uint32_t node = 0;
        for (;;) {
            const Node& n = nodes_[node];
            const std::uint32_t mid = n.mid & ~kLeftInner;
            const std::uint64_t next = dim + 1 == dims ? 0 : dim + 1;
            if (n.split > coordinate(query, querySize, dim)) {
                end = mid;
                if (!(n.mid & kLeftInner)) break;
                node = node + 1;
            } else {
                begin = mid;
                if (n.right == 0) break;
                node = n.right;
            }
            dim = next;
        }
    }
    float best = std::numeric_limits<float>::max();
    std::uint64_t number = std::numeric_limits<std::uint64_t>::max();
    s.nearestInRange(query, querySize, best, number, begin, end);
    return number;
}

const float* KDTree::nearestPoint(const float* query, std::size_t querySize,
                                  std::uint64_t& number) const {
    if (!hasRoot_ || !storage_ || storage_->size() == 0)
        throw std::domain_error("tree or points storage is invalid");
    if (querySize == 2 && storage_->dimension() == 2) {
        const std::uint64_t found = nearestPlanar(query);
        const float* nearest = storage_->point(found);  // throws when nothing was found
        number = found;
        return nearest;
    }
    return nearestGeneral(query, querySize, number);
}

std::uint64_t KDTree::nearestPlanar(const float* query) const {
    const KDPointStorage<float>& s = *storage_;
    const float* coords = s.coordinates_.data();
    const std::uint32_t* perm = s.permutation_.data();
    const float q[2] = {query[0], query[1]};

    // A subtree still to look at, with its squared distance from the query as
    // far as the splits on the way to it tell (offsets per coordinate).
    struct Far {
        std::uint32_t node, inner, begin, end;
        float off[2];
        unsigned dim;
        float bound;
    };
    PendingStack<Far> pending(maxDepth_);
    Far* stack = pending.data();
    std::size_t top = 0;

    float best = std::numeric_limits<float>::infinity();
    std::uint64_t found = std::numeric_limits<std::uint64_t>::max();
    Far cur{0, nodes_.empty() ? 0u : 1u, 0, static_cast<std::uint32_t>(s.size()), {0.f, 0.f}, 0, 0.f};
    for (;;) {
        // Down to the leaf on the query's side, keeping the far sides.
        while (cur.inner) {
            const Node& n = nodes_[cur.node];
            const std::uint32_t mid = n.mid & ~kLeftInner;
            const unsigned next = cur.dim ^ 1u;
            const float diff = q[cur.dim] - n.split;
            Far far = cur;
            far.dim = next;
            far.off[cur.dim] = diff;
            far.bound = far.off[0] * far.off[0] + far.off[1] * far.off[1];
            if (n.split > q[cur.dim]) {  // near side: left
                far.node = n.right;
                far.inner = n.right != 0;
                far.begin = mid;
                cur.node = cur.node + 1;
                cur.inner = (n.mid & kLeftInner) != 0;
                cur.end = mid;
            } else {
                far.node = cur.node + 1;
                far.inner = (n.mid & kLeftInner) != 0;
                far.end = mid;
                cur.node = n.right;
                cur.inner = n.right != 0;
                cur.begin = mid;
            }
            cur.dim = next;
            // A far side out of reach now stays out of reach (best only shrinks).
            stack[top] = far;
            top += best + kPruneSlack > far.bound;
        }
        for (std::uint32_t p = cur.begin; p < cur.end; ++p) {
            const float dx = coords[2 * p] - q[0];
            const float dy = coords[2 * p + 1] - q[1];
            const float d = dx * dx + dy * dy;
            if (d < best) {
                best = d;
                found = perm[p];
            }
        }
        // The nearest far side still in reach.
        for (;;) {
            if (top == 0) return found;
            cur = stack[--top];
            if (best + kPruneSlack > cur.bound) break;
        }
    }
}

const float* KDTree::nearestGeneral(const float* query, std::size_t querySize,
                                    std::uint64_t& number) const {
    const KDPointStorage<float>& s = *storage_;
    std::uint64_t found = nearestInLeaf(query, querySize);
    // A first guess that found nothing (its leaf holds only points without
    // coordinates) is no reason to give up: the search below then starts
    // from an infinite best and still finds the nearest point, if any.
    float best = found < s.size()
                     ? squaredDistance(s.point(found), static_cast<std::size_t>(s.dimension()),
                                       query, querySize)
                     : std::numeric_limits<float>::infinity();

    PendingStack<Pending> pending(maxDepth_);
    Pending* stack = pending.data();
    const std::uint64_t dims = s.dimension();
    std::size_t top = 0;
    stack[top++] = {0, nodes_.empty() ? 0u : 1u, 0, static_cast<std::uint32_t>(s.size()), 0};
    while (top > 0) {
        const Pending p = stack[--top];
        if (!p.inner) {
            s.nearestInRange(query, querySize, best, found, p.begin, p.end);
            continue;
        }
        const Node& n = nodes_[p.node];
        const std::uint32_t mid = n.mid & ~kLeftInner;
        const std::uint64_t next = p.dim + 1 == dims ? 0 : p.dim + 1;
        const float q = coordinate(query, querySize, p.dim);
        const Pending left{p.node + 1, (n.mid & kLeftInner) ? 1u : 0u, p.begin, mid, next};
        const Pending right{n.right, n.right != 0 ? 1u : 0u, mid, p.end, next};
        const float diff = q - n.split;
        if (best + kPruneSlack > diff * diff) {
            stack[top++] = left;
            stack[top++] = right;  // visited first
        } else if (n.split > q) {
            stack[top++] = left;
        } else {
            stack[top++] = right;
        }
    }
    // Nothing found at all (every distance NaN, e.g. a NaN query): the point
    // read throws "invalid vector subscript".
    const float* nearest = s.point(found);
    number = found;
    return nearest;
}

}  // namespace strell
