/*
 * Keeps the value buffers of variables and the state of one AOI behind impl_, with the searches
 * over both. Buffers come from the platform layer, and a variable's count_ is kept in step with
 * its buffer through copy, move and resize. New variables are sized from the current grid shape,
 * so the shape has to be in place before addVariable() is called. The lookup tree, its index map
 * and its bounds form one cached unit, which assigning, clearing or setting a new tree discards.
 * Changing values through the pointers handed out does not, so such callers drop the tree
 * themselves.
 */
#include "data/zof_data.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "data/coordinate_fields.h"
#include "data/platform.h"
#include "data/variable_type.h"
#include "data/zof_data_impl.h"

namespace strell {
namespace {

// Uninitialised room for count values (count > 0).
float* allocateValues(int32_t count) {
    // Widened before multiplying: 600,000,000 values are 2,400,000,000 bytes, more than an int32_t
    // holds.
    void* memory = platform::allocateValues(static_cast<size_t>(count) * sizeof(float));
    if (memory == nullptr) throw std::bad_alloc();
    return static_cast<float*>(memory);
}

}  // namespace

// The buffers come from platform::allocateValues(), so the default delete[] would not match them.
// unique_ptr skips this call for a null pointer.
void ZofDataVariable::ReleaseValues::operator()(float* values) const noexcept {
    platform::releaseValues(values);
}

// --- ZofDataVariable --------------------------------------------------------

ZofDataVariable::ZofDataVariable(const ZofDataVariable& other)
    : name(other.name), description(other.description), type(other.type) {
    // data_ and count_ still have their empty defaults here; a source without values leaves them
    // so.
    assign(other.data_.get(), other.count_);
}

ZofDataVariable& ZofDataVariable::operator=(const ZofDataVariable& other) {
    if (this != &other) {
        // The copy is made first, so when its allocation throws, this variable still has its old
        // values. The move that follows cannot throw.
        ZofDataVariable copy(other);
        *this = std::move(copy);
    }
    return *this;
}

ZofDataVariable::ZofDataVariable(ZofDataVariable&& other) noexcept
    : name(std::move(other.name)),
      description(std::move(other.description)),
      type(other.type),
      data_(std::move(other.data_)),
      count_(other.count_) {
    // Moving data_ leaves the source null, but a plain integer keeps its value; without this the
    // source would claim values it no longer has.
    other.count_ = 0;
}

ZofDataVariable& ZofDataVariable::operator=(ZofDataVariable&& other) noexcept {
    // On self-move the last step would set count_ to 0 while the buffer stayed.
    if (this != &other) {
        name = std::move(other.name);
        description = std::move(other.description);
        type = other.type;
        data_ = std::move(other.data_);
        count_ = other.count_;
        other.count_ = 0;
    }
    return *this;
}

void ZofDataVariable::resize(int32_t count) {
    if (count < 0) count = 0;
    // An equal count keeps the present values; they are not zeroed again.
    if (count == count_) return;
    // The old buffer goes before the new one is requested, so the two never occupy memory
    // together. With count_ already 0, a throwing allocation leaves a consistent, empty variable.
    data_.reset();
    count_ = 0;
    if (count > 0) {
        data_.reset(allocateValues(count));
        std::memset(data_.get(), 0, static_cast<size_t>(count) * sizeof(float));
        count_ = count;
    }
}

void ZofDataVariable::assign(const void* values, int32_t count) {
    // Filled before data_ is replaced, so values may point into this variable's own buffer, and a
    // failed allocation changes nothing.
    std::unique_ptr<float[], ReleaseValues> fresh;
    if (count > 0) {
        fresh.reset(allocateValues(count));
        std::memcpy(fresh.get(), values, static_cast<size_t>(count) * sizeof(float));
    } else {
        count = 0;
    }
    data_ = std::move(fresh);
    count_ = count;
}

// Unlike resize(), this replaces the buffer even when the count is the same, so old values never
// survive it. The result is null for count <= 0.
float* ZofDataVariable::allocate(int32_t count) {
    data_.reset();
    count_ = 0;
    if (count > 0) {
        data_.reset(allocateValues(count));
        count_ = count;
    }
    return data_.get();
}

// --- ZofData: construction --------------------------------------------------

ZofData::ZofData() : impl_(std::make_unique<ZofDataImpl>()) {}

// Delegating creates impl_ first; the assignment dereferences it.
ZofData::ZofData(const ZofData& other) : ZofData() { *this = other; }

ZofData& ZofData::operator=(const ZofData& other) {
    if (this == &other) return *this;
    // Destroying the old variables releases their buffers before the new ones are allocated.
    impl_->variables.clear();
    impl_->variables.reserve(other.impl_->variables.size());
    for (const ZofDataVariable& v : other.impl_->variables) impl_->variables.push_back(v);
    impl_->rows = other.impl_->rows;
    impl_->columns = other.impl_->columns;
    impl_->name = other.impl_->name;
    impl_->layout = other.impl_->layout;
    // The cached tree belongs to the old points.
    resetTrees();
    return *this;
}

// Defined here rather than in the header, where ZofDataImpl is only declared and unique_ptr could
// not delete it.
ZofData::~ZofData() = default;

// Only the impl_ pointers change hands, so the cached tree travels with its points, and value
// pointers taken earlier now belong to the other AOI.
void ZofData::swap(ZofData& other) noexcept { impl_.swap(other.impl_); }

// --- ZofData: changes -------------------------------------------------------

int32_t ZofData::addVariable(int32_t type, const std::string& name, const std::string& description) {
    ZofDataVariable v;
    v.name = name;
    v.description = description;
    v.type = type;
    v.resize(matrixSize());
    // Growing the vector may move the records and invalidate pointers from variable(). The value
    // buffers themselves stay put, so pointers from variableData() remain good.
    impl_->variables.push_back(std::move(v));
    return static_cast<int32_t>(impl_->variables.size() - 1);
}

bool ZofData::setVariableInfo(int32_t index, const std::string& name, const std::string& description,
                              int32_t type) {
    if (index < 0 || index >= numVariables()) return false;
    ZofDataVariable& v = impl_->variables[static_cast<size_t>(index)];
    v.name = name;
    v.description = description;
    v.type = type;
    return true;
}

void ZofData::clear() {
    impl_->rows = 0;
    impl_->columns = 0;
    impl_->variables.clear();
    impl_->name.clear();
    impl_->layout = 2;
    resetTrees();
}

void ZofData::resetTrees() {
    impl_->tree.reset();
    impl_->treeIndexMap.clear();
    impl_->hasTreeBounds = false;
}

KDTree* ZofData::tree() const { return impl_->tree.get(); }

const std::vector<int32_t>& ZofData::treeIndexMap() const { return impl_->treeIndexMap; }

// Call setTreeBounds() after this, not before, since the flag is cleared here.
void ZofData::setTree(std::shared_ptr<KDTree> tree, std::vector<int32_t> indexMap) {
    impl_->tree = std::move(tree);
    impl_->treeIndexMap = std::move(indexMap);
    impl_->hasTreeBounds = false;
}

bool ZofData::treeBounds(float bounds[4]) const {
    if (!impl_->hasTreeBounds) return false;
    for (int k = 0; k < 4; ++k) bounds[k] = impl_->treeBounds[k];
    return true;
}

void ZofData::setTreeBounds(const float bounds[4]) {
    for (int k = 0; k < 4; ++k) impl_->treeBounds[k] = bounds[k];
    impl_->hasTreeBounds = true;
}

// --- ZofData: counts and getters --------------------------------------------

uint32_t ZofData::numRows() const { return impl_->rows; }

uint32_t ZofData::numColumns() const { return impl_->columns; }

int32_t ZofData::matrixSize() const {
    // Multiplied in 64 bits, then cut to the low 32: 65536 x 65536 gives 0.
    const uint64_t n = static_cast<uint64_t>(impl_->rows) * impl_->columns;
    return static_cast<int32_t>(static_cast<uint32_t>(n));
}

int32_t ZofData::numVariables() const { return static_cast<int32_t>(impl_->variables.size()); }

int32_t ZofData::layout() const { return impl_->layout; }

const std::string& ZofData::name() const { return impl_->name; }

const ZofDataVariable* ZofData::variable(int32_t index) const {
    if (index < 0 || static_cast<size_t>(index) >= impl_->variables.size()) return nullptr;
    return &impl_->variables[static_cast<size_t>(index)];
}

std::string ZofData::variableName(int32_t index) const {
    const ZofDataVariable* v = variable(index);
    return v ? v->name : std::string();
}

std::string ZofData::variableDescription(int32_t index) const {
    const ZofDataVariable* v = variable(index);
    return v ? v->description : std::string();
}

int32_t ZofData::variableType(int32_t index) const {
    const ZofDataVariable* v = variable(index);
    return v ? v->type : variable_type::Unknown;
}

// Null means either a bad index or a variable without values.
float* ZofData::variableData(int32_t index) const {
    const ZofDataVariable* v = variable(index);
    return v ? v->data() : nullptr;
}

// --- ZofData: lookups -------------------------------------------------------

int32_t ZofData::variableIndex(const std::string& text) const {
    const auto& vars = impl_->variables;
    for (size_t i = 0; i < vars.size(); ++i) {
        if (vars[i].name == text) return static_cast<int32_t>(i);
    }
    return -1;
}

// Names win over descriptions across the whole list. If variable 0 is described as "x" and
// variable 1 is named "x", this returns 1, whereas findVariableData(), with its single pass, picks
// variable 0.
int32_t ZofData::findVariable(const std::string& text) const {
    const int32_t byName = variableIndex(text);
    if (byName >= 0) return byName;
    const auto& vars = impl_->variables;
    for (size_t i = 0; i < vars.size(); ++i) {
        if (vars[i].description == text) return static_cast<int32_t>(i);
    }
    return -1;
}

int32_t ZofData::findVariableOfType(int32_t type, const std::string& text) const {
    const auto& vars = impl_->variables;
    for (size_t i = 0; i < vars.size(); ++i) {
        if (vars[i].type == type && (vars[i].name == text || vars[i].description == text)) {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

bool ZofData::findVariableData(const std::string& text, float*& data) const {
    for (const ZofDataVariable& v : impl_->variables) {
        if (v.name == text || v.description == text) {
            // May be null although the result is true, when the variable has no values.
            data = v.data();
            return true;
        }
    }
    return false;
}

bool ZofData::findVariableDataOfType(int32_t type, const std::string& text, float*& data) const {
    const int32_t index = findVariableOfType(type, text);
    if (index < 0) return false;
    data = variableData(index);
    return true;
}

bool ZofData::correlationData(float*& data) const {
    for (const ZofDataVariable& v : impl_->variables) {
        if (v.type == variable_type::Correlation) {
            data = v.data();
            return true;
        }
    }
    return false;
}

bool ZofData::findCoordinateVariables(int32_t& x, int32_t& y, int32_t& z, int32_t& u, int32_t& v,
                                      int32_t& w) const {
    CoordinateFields f;
    const bool found = findCoordinateFields(*this, {kSpatialFields, kCentreFields, kPixelFields}, f);
    x = f.x;
    y = f.y;
    z = f.z;
    u = f.u;
    v = f.v;
    w = f.w;
    return found;
}

namespace {

// The extreme of values over the points whose Correlation is >= 0; better(a,
// b) is true when a beats b. NaN values never win, NaN Correlation is invalid.
template <typename Better>
int32_t findExtreme(const ZofData& aoi, int32_t index, float& value, float start, Better better) {
    if (index < 0 || index >= aoi.numVariables()) return -1;
    float* correlation = nullptr;
    if (!aoi.correlationData(correlation)) return -1;
    const int32_t n = aoi.matrixSize();
    if (n < 1) {
        value = start;
        return -1;
    }
    const float* values = aoi.variableData(index);
    float best = start;
    int32_t result = -1;
    if (values != nullptr && correlation != nullptr) {
        for (int32_t i = 0; i < n; ++i) {
            // Comparisons with NaN are false, which excludes NaN on either side. The strict
            // comparison keeps the earliest of equal values.
            if (correlation[i] >= 0.0f && better(values[i], best)) {
                best = values[i];
                result = i;
            }
        }
    }
    value = best;
    return result;
}

}  // namespace

// With values 3, 1, 1 and Correlation 0, -1, 0.5, point 0 beats 1e32, point 1 is skipped as
// invalid and point 2 beats 3: the result is 2, with value 1.
int32_t ZofData::findMinimum(int32_t index, float& value) const {
    return findExtreme(*this, index, value, 1e32f, [](float a, float b) { return a < b; });
}

// The start value lies far below ordinary data, so the first valid point above -1e32 takes over,
// negative values included.
int32_t ZofData::findMaximum(int32_t index, float& value) const {
    return findExtreme(*this, index, value, -1e32f, [](float a, float b) { return a > b; });
}

}  // namespace strell
