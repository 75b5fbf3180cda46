/*
 * Holds the AOIs of a data set with its two image names and computes value ranges across them.
 * Everything sits in one heap-allocated state object, so moves and swaps exchange just a pointer,
 * while copies duplicate each AOI. The copy and move constructors first run the default one, so
 * the state object exists before they assign or swap. Both range queries share one template that
 * scans the AOIs in list order and passes over those lacking Correlation or a requested variable.
 */
#include "data/zof_data_set.h"

#include <cmath>
#include <utility>

#include "data/zof_data_impl.h"

namespace strell {

ZofDataSet::ZofDataSet() : impl_(std::make_unique<ZofDataSetImpl>()) {}

ZofDataSet::ZofDataSet(const ZofDataSet& other) : ZofDataSet() { *this = other; }

ZofDataSet& ZofDataSet::operator=(const ZofDataSet& other) {
    // Without this test, clear() would empty the source before it is copied.
    if (this == &other) return *this;
    clear();
    impl_->aois.reserve(other.impl_->aois.size());
    for (const auto& aoi : other.impl_->aois) impl_->aois.push_back(std::make_unique<ZofData>(*aoi));
    impl_->referenceImage = other.impl_->referenceImage;
    impl_->deformedImage = other.impl_->deformedImage;
    return *this;
}

// The swap hands the fresh empty state to other, which therefore stays usable after the move.
ZofDataSet::ZofDataSet(ZofDataSet&& other) : ZofDataSet() { swap(other); }

ZofDataSet& ZofDataSet::operator=(ZofDataSet&& other) noexcept {
    if (this != &other) {
        swap(other);
        // After the swap other holds this set's former AOIs; clearing frees them now instead of
        // when other is destroyed.
        other.clear();
    }
    return *this;
}

ZofDataSet::~ZofDataSet() {
    if (impl_) clear();
}

void ZofDataSet::swap(ZofDataSet& other) noexcept { impl_.swap(other.impl_); }

void ZofDataSet::clear() {
    // In list order, as the AOIs were made.
    for (auto& aoi : impl_->aois) aoi.reset();
    impl_->aois.clear();
    impl_->referenceImage.clear();
    impl_->deformedImage.clear();
}

int32_t ZofDataSet::numData() const { return static_cast<int32_t>(impl_->aois.size()); }

ZofData* ZofDataSet::data(int32_t index) const {
    if (index < 0 || static_cast<size_t>(index) >= impl_->aois.size()) return nullptr;
    return impl_->aois[static_cast<size_t>(index)].get();
}

const std::string& ZofDataSet::referenceImage() const { return impl_->referenceImage; }

void ZofDataSet::setReferenceImage(const std::string& name) { impl_->referenceImage = name; }

const std::string& ZofDataSet::deformedImage() const { return impl_->deformedImage; }

void ZofDataSet::setDeformedImage(const std::string& name) { impl_->deformedImage = name; }

int32_t ZofDataSet::matrixSize() const {
    uint64_t total = 0;
    // The sum is cut to 32 bits on return: two AOIs of 40000 x 30000 points total 2400000000,
    // which comes back as -1894967296.
    for (const auto& aoi : impl_->aois) total += static_cast<uint32_t>(aoi->matrixSize());
    return static_cast<int32_t>(static_cast<uint32_t>(total));
}

namespace {

// Running (min, max) over the counting points of every AOI that has the
// variables; value(aoi data pointers, i) gives the value at point i.
template <size_t N, typename Value>
std::optional<std::pair<double, double>> rangeOver(const ZofDataSetImpl& impl,
                                                   const std::string* const (&names)[N],
                                                   Value value) {
    float minimum = 1e32f;
    float maximum = -1e32f;
    // Tells an empty result from a real one, since the start extremes are ordinary floats.
    bool found = false;
    for (const auto& aoi : impl.aois) {
        float* correlation = nullptr;
        if (!aoi->correlationData(correlation)) continue;
        const float* columns[N] = {};
        bool all = true;
        for (size_t k = 0; k < N && all; ++k) {
            float* data = nullptr;
            all = aoi->findVariableData(*names[k], data);
            columns[k] = data;
        }
        if (!all) continue;
        // The scan reads n values from each array, so every variable must hold rows x columns
        // values.
        const int32_t n = aoi->matrixSize();
        if (n <= 0 || correlation == nullptr) continue;
        bool buffers = true;
        for (size_t k = 0; k < N; ++k) buffers = buffers && columns[k] != nullptr;
        if (!buffers) continue;
        for (int32_t i = 0; i < n; ++i) {
            // A NaN Correlation counts (it is not below 0); a NaN value is
            // skipped so that it cannot reset the running extremes.
            if (correlation[i] < 0.0f) continue;
            const float v = value(columns, i);
            if (std::isnan(v)) continue;
            // With values 0.5, 3, NaN, -2 and Correlations 0, -1, 0, 0, the points 3 and NaN drop
            // out and the result is (-2, 0.5).
            minimum = (minimum < v) ? minimum : v;
            maximum = (maximum > v) ? maximum : v;
            found = true;
        }
    }
    if (!found) return std::nullopt;
    return std::make_pair(static_cast<double>(minimum), static_cast<double>(maximum));
}

}  // namespace

std::optional<std::pair<double, double>> ZofDataSet::range(const std::string& variable) const {
    const std::string* const names[1] = {&variable};
    return rangeOver(*impl_, names, [](const float* const* c, int32_t i) { return c[0][i]; });
}

std::optional<std::pair<double, double>> ZofDataSet::sumRange(const std::string& variable0,
                                                              const std::string& variable1) const {
    const std::string* const names[2] = {&variable0, &variable1};
    // Adds the values point by point, so the result is not the sum of two separate ranges: 1, 5
    // and 4, -3 give sums 5, 2 and the range (2, 5), not (-2, 9). A NaN in either variable drops
    // the point.
    return rangeOver(*impl_, names, [](const float* const* c, int32_t i) { return c[0][i] + c[1][i]; });
}

}  // namespace strell
