// One area of interest (AOI) of a result data set: a grid of rows x columns
// points and an ordered list of variables, each holding one float per grid
// point. Point (r, c) has grid index r * columns + c; value i of every
// variable belongs to grid index i.
//
// A point is valid when the value of the AOI's Correlation variable (the first
// variable of type 5) is >= 0; an AOI without one has no valid points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "data/variable_type.h"

namespace strell {

class ByteBuffer;
class ImageInput;
class KDTree;
struct GlobalPoint;
struct ZofDataImpl;

// One variable: name, description, type code and its values. Owns its buffer.
class ZofDataVariable {
public:
    ZofDataVariable() = default;
    ZofDataVariable(const ZofDataVariable& other);
    ZofDataVariable& operator=(const ZofDataVariable& other);
    // Takes the buffer over; the source is left without values (count 0).
    ZofDataVariable(ZofDataVariable&& other) noexcept;
    ZofDataVariable& operator=(ZofDataVariable&& other) noexcept;
    ~ZofDataVariable() = default;

    // A new zeroed buffer of count values (none for count <= 0) when count
    // differs from the current one; otherwise nothing changes.
    void resize(int32_t count);
    // A new buffer of count values copied from the raw float32 bytes at
    // values (any alignment).
    void assign(const void* values, int32_t count);
    // A new uninitialised buffer of count values (none for count <= 0) for
    // the caller to fill, in place of the old one.
    float* allocate(int32_t count);

    // Writes one variable block at the cursor; false when it does not fit.
    bool encode(ByteBuffer& buffer) const;
    // Bytes of the block encode() writes.
    uint64_t encodedSize() const;

    float* data() const noexcept { return data_.get(); }
    int32_t count() const noexcept { return count_; }

    std::string name;
    std::string description;
    int32_t type = variable_type::Unknown;

private:
    struct ReleaseValues {
        void operator()(float* values) const noexcept;
    };
    std::unique_ptr<float[], ReleaseValues> data_;
    int32_t count_ = 0;
};

class ZofData {
public:
    ZofData();
    // A deep copy of every variable, the grid shape, name and layout; the
    // lookup tree is not copied.
    ZofData(const ZofData& other);
    // Replaces the variables, shape, name and layout and drops this AOI's
    // lookup tree (it was built over the old points).
    ZofData& operator=(const ZofData& other);
    ~ZofData();

    // Appends a variable with a zeroed buffer of rows x columns values and
    // returns its index. Names are not checked for uniqueness.
    int32_t addVariable(int32_t type, const std::string& name, const std::string& description);
    // Replaces name, description and type of a variable; false for a bad index.
    bool setVariableInfo(int32_t index, const std::string& name, const std::string& description,
                         int32_t type);
    // 0 x 0, no variables, empty name, layout 2, no lookup tree.
    void clear();
    // Drops the lookup tree and its index map (after points moved).
    void resetTrees();

    uint32_t numRows() const;
    uint32_t numColumns() const;
    // rows x columns (truncated to 32 bits like the format's counts).
    int32_t matrixSize() const;
    int32_t numVariables() const;
    int32_t layout() const;
    const std::string& name() const;

    // Per-index getters: out of range (index < 0 or >= numVariables()) gives
    // "", "", type 6 and null.
    std::string variableName(int32_t index) const;
    std::string variableDescription(int32_t index) const;
    int32_t variableType(int32_t index) const;
    float* variableData(int32_t index) const;
    // The variable record itself; null when out of range.
    const ZofDataVariable* variable(int32_t index) const;

    // Lookups: exact byte comparison, first match in index order, -1/false
    // when nothing matches (out pointers are then left untouched).
    int32_t variableIndex(const std::string& text) const;            // name only
    int32_t findVariable(const std::string& text) const;             // all names, then descriptions
    int32_t findVariableOfType(int32_t type, const std::string& text) const;  // type and (name or description)
    bool findVariableData(const std::string& text, float*& data) const;      // name or description
    bool findVariableDataOfType(int32_t type, const std::string& text, float*& data) const;
    bool correlationData(float*& data) const;                        // first variable of type 5

    // Indices of the undeformed position X, Y, Z and displacement U, V, W by
    // the first naming scheme that is complete: "X".."W" (types 1 and 3),
    // else "x_c", "y_c", "u_c", "v_c" (types 1 and 3), else "x", "y", "u", "v"
    // (types 0 and 2); Z and W are -1 in the two-dimensional schemes. False
    // and all -1 when no scheme is complete.
    bool findCoordinateVariables(int32_t& x, int32_t& y, int32_t& z, int32_t& u, int32_t& v,
                                 int32_t& w) const;

    // Grid index of the smallest / largest value over the valid points (first
    // of equal extremes), with that value; -1 when there is none. value is
    // untouched for a bad index or without Correlation; set to +-1e32 when the
    // grid is empty or no valid value beats the start value.
    int32_t findMinimum(int32_t index, float& value) const;
    int32_t findMaximum(int32_t index, float& value) const;

    // Lookup cache: a KD tree over positions of points and, for each point
    // number of the tree, its grid index. Built by the spatial lookup.
    KDTree* tree() const;
    const std::vector<int32_t>& treeIndexMap() const;
    // Replaces the tree and its map; the bounds below are dropped with the old tree.
    void setTree(std::shared_ptr<KDTree> tree, std::vector<int32_t> indexMap);
    // Bounds kept with the tree: the least and greatest X and Y (min x, min y,
    // max x, max y) of the points whose Correlation is valid, taken with the
    // comparisons of the cell test, so that no cell holds a position outside
    // them. False when the lookup that built the tree set none.
    bool treeBounds(float bounds[4]) const;
    void setTreeBounds(const float bounds[4]);

    // --- spatial lookups (data/spatial.h) ------------------------------
    // Values of every variable at a global reference position (X, Y of type
    // 1), by a scan of all cells or (useTree, at least 3 x 3 points) through
    // the cached tree; index -1 when no valid cell holds the position.
    GlobalPoint extractGlobalPoint(double x, double y, bool useTree);
    // Values of the named variables (name or description) at a pixel position
    // (x, y of type 0); false when outside, a name is missing or the layout is
    // not 2.
    bool lookupVariables(float x, float y, const std::vector<std::string>& names,
                         std::vector<float>& values) const;
    // Triangles over the valid points sampled every step rows and columns,
    // three grid indices each (empty when there is none).
    std::vector<int32_t> triangulateGrid(int32_t step) const;

    // --- .out codec -----------------------------------------------------
    // Reads one AOI record from [data, data + size) (just after a 0xA0000101
    // tag, or at one). Returns the bytes used, or -1.
    int32_t decode(const uint8_t* data, std::size_t size);
    // Reads one AOI record at the input's position; false on failure (the
    // AOI is then empty).
    bool decode(ImageInput& in);
    // Size of the record encode() writes.
    uint64_t encodedSize() const;
    // Writes the record into [data, data + capacity); false when it does not fit.
    bool encode(uint8_t* data, std::size_t capacity) const;
    // Writes the record at the cursor; false when it does not fit.
    bool encode(ByteBuffer& out) const;
    // Bytes of values (float32 arrays) in the record encode() writes.
    uint64_t encodedValueBytes() const;
    // Puts the variables into the canonical order (coordinates first).
    void reorderVariables();
    // Reorders by the given names (first exact name match each), then by type
    // codes, then the rest in index order.
    void shuffle(const std::vector<std::string>& names, const std::vector<int32_t>& types);

    // Exchanges the whole state with other (cheap; used by decoders).
    void swap(ZofData& other) noexcept;

private:
    std::unique_ptr<ZofDataImpl> impl_;
};

}  // namespace strell
