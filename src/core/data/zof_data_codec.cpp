// The AOI record of the ".out" format: reading, writing and the canonical
// variable order applied after reading.
#include <cstring>
#include <vector>

#include "data/byte_buffer.h"
#include "data/image_input.h"
#include "data/out_format.h"
#include "data/variable_type.h"
#include "data/zof_data.h"
#include "data/zof_data_impl.h"
#include "logging/log.h"

namespace strell {

using namespace out_format;

namespace {

uint32_t typeValue(int32_t type) {
    if (type < 0 || type > variable_type::kLastCode || type == variable_type::Unknown)
        return kTypeBase + variable_type::Unknown;
    return kTypeBase + static_cast<uint32_t>(type);
}

int32_t typeCode(uint32_t value) {
    const uint32_t code = value - kTypeBase;  // wraps for values below the base
    return code <= static_cast<uint32_t>(variable_type::kLastCode) ? static_cast<int32_t>(code)
                                                                  : variable_type::Unknown;
}

// A record without variables has no block whose start tag could end its
// header, so it is written with one bare variable start tag. A grid without
// points still writes its variables, as blocks of zero values.
bool writesVariableBlocks(const ZofDataImpl& impl) { return !impl.variables.empty(); }

}  // namespace

// --- writing ----------------------------------------------------------------

uint64_t ZofDataVariable::encodedSize() const {
    // stringSize() counts the 4 length bytes, which the 36 fixed bytes hold.
    return 36 + (ByteBuffer::stringSize(name) - 4) + (ByteBuffer::stringSize(description) - 4) +
           4 * static_cast<uint64_t>(count_);
}

bool ZofDataVariable::encode(ByteBuffer& out) const {
    return out.writeUInt32(kTagVariableStart) && out.writeUInt32(kTagVariableType) &&
           out.writeUInt32(typeValue(type)) && out.writeUInt32(kTagVariableName) && out.writeString(name) &&
           out.writeUInt32(kTagVariableDescription) && out.writeString(description) &&
           out.writeUInt32(kTagValues) && out.writeUInt32(static_cast<uint32_t>(count_)) &&
           out.writeValues(data_.get(), 4 * static_cast<size_t>(count_));
}

uint64_t ZofData::encodedSize() const {
    uint64_t size = 36;
    if (!impl_->name.empty()) size += 4 + ByteBuffer::stringSize(impl_->name);
    if (writesVariableBlocks(*impl_)) {
        for (const ZofDataVariable& v : impl_->variables) size += v.encodedSize();
    } else {
        size += 4;
    }
    return size;
}

uint64_t ZofData::encodedValueBytes() const {
    uint64_t bytes = 0;
    if (writesVariableBlocks(*impl_)) {
        for (const ZofDataVariable& v : impl_->variables) bytes += 4 * static_cast<uint64_t>(v.count());
    }
    return bytes;
}

bool ZofData::encode(uint8_t* data, std::size_t capacity) const {
    ByteBuffer out(data, capacity);
    return encode(out);
}

bool ZofData::encode(ByteBuffer& out) const {
    const bool blocks = writesVariableBlocks(*impl_);
    const uint32_t variableCount = blocks ? static_cast<uint32_t>(impl_->variables.size()) : 0;
    if (!(out.writeUInt32(kTagAoiStart) && out.writeUInt32(kTagLayout) && out.writeUInt32(kLayoutBase + 2) &&
          out.writeUInt32(kTagVariableCount) && out.writeUInt32(variableCount) && out.writeUInt32(kTagRows) &&
          out.writeUInt32(impl_->rows) && out.writeUInt32(kTagColumns) && out.writeUInt32(impl_->columns))) {
        return false;
    }
    if (!impl_->name.empty() && !(out.writeUInt32(kTagAoiName) && out.writeString(impl_->name))) return false;
    if (!blocks) return out.writeUInt32(kTagVariableStart);
    for (const ZofDataVariable& v : impl_->variables) {
        if (!v.encode(out)) return false;
    }
    return true;
}

// --- reading ----------------------------------------------------------------

namespace {

// The tagged fields of an AOI record before its first variable block.
struct AoiHeader {
    uint32_t variableCount = 0;
    uint32_t rows = 0;
    uint32_t columns = 0;
    int32_t layout = 2;
    std::string name;
};

// Truncated: the input ended inside the header. UnknownTag: a tag no header
// has; the caller logs it, so that the line still comes from ZofData::decode.
enum class HeaderResult { Read, Truncated, UnknownTag };

// Reads header tags up to and with the first variable start tag.
HeaderResult readAoiHeader(ImageInput& in, AoiHeader& header) {
    for (;;) {
        uint32_t tag = 0;
        if (!in.readUInt32(tag)) return HeaderResult::Truncated;
        switch (tag) {
            case kTagAoiStart:
                break;
            case kTagVariableCount:
                if (!in.readUInt32(header.variableCount)) return HeaderResult::Truncated;
                break;
            case kTagRows:
                if (!in.readUInt32(header.rows)) return HeaderResult::Truncated;
                break;
            case kTagColumns:
                if (!in.readUInt32(header.columns)) return HeaderResult::Truncated;
                break;
            case kTagLayout: {
                uint32_t value = 0;
                if (!in.readUInt32(value)) return HeaderResult::Truncated;
                if (value - kLayoutBase <= 2u) header.layout = static_cast<int32_t>(value - kLayoutBase);
                break;
            }
            case kTagAoiName:
                if (!in.readString(header.name)) return HeaderResult::Truncated;
                break;
            case kTagVariableStart:
                return HeaderResult::Read;
            default:
                return HeaderResult::UnknownTag;
        }
    }
}

// Reads one variable block of points values into variable: its tags in any
// order (a repeated start tag included), ended by the values. False on a
// truncated or unknown field or a value count other than points; variable
// may then be partly filled.
bool readVariableBlock(ImageInput& in, uint64_t points, ZofDataVariable& variable) {
    std::string name;
    std::string description;
    int32_t type = variable_type::Unknown;
    for (;;) {
        uint32_t tag = 0;
        if (!in.readUInt32(tag)) return false;
        switch (tag) {
            case kTagVariableStart:
                break;
            case kTagVariableType: {
                uint32_t value = 0;
                if (!in.readUInt32(value)) return false;
                type = typeCode(value);
                break;
            }
            case kTagVariableName:
                if (!in.readString(name)) return false;
                break;
            case kTagVariableDescription:
                if (!in.readString(description)) return false;
                break;
            case kTagValues: {
                uint32_t count = 0;
                if (!(in.readUInt32(count) && count == points && in.remaining() / 4 >= count)) return false;
                variable.name = std::move(name);
                variable.description = std::move(description);
                variable.type = type;
                // Straight into the variable's buffer: from a file, this read
                // is the one copy of the values.
                float* values = variable.allocate(static_cast<int32_t>(count));
                return in.read(values, 4 * static_cast<size_t>(count));
            }
            default:
                return false;
        }
    }
}

}  // namespace

int32_t ZofData::decode(const uint8_t* data, std::size_t size) {
    clear();
    if (size > kMaxImageSize) return -1;
    ImageInput in(data, size);
    if (!decode(in)) return -1;
    return static_cast<int32_t>(in.position());
}

bool ZofData::decode(ImageInput& in) {
    clear();
    AoiHeader header;
    switch (readAoiHeader(in, header)) {
        case HeaderResult::Read:
            break;
        case HeaderResult::UnknownTag:
            STRELL_LOG_ERROR << "Not on variable start tag after aoi header. Likely wrong version.";
            return false;
        case HeaderResult::Truncated:
            return false;
    }

    // Point counts beyond the 32-bit signed range cannot be indexed.
    const uint64_t points = static_cast<uint64_t>(header.rows) * header.columns;
    if (points > kMaxImageSize) return false;

    impl_->rows = header.rows;
    impl_->columns = header.columns;
    impl_->layout = header.layout;
    impl_->name = std::move(header.name);
    // Without variables the header is the whole record. A grid without points
    // may still carry variables: their blocks hold zero values. Other writers
    // may leave those blocks out and go straight on to the next record (or end
    // the image); a block never starts with the record tag, so look first.
    const uint32_t variableCount = header.variableCount;
    if (variableCount == 0) return true;
    if (points == 0) {
        uint32_t next = 0;
        if (!in.peekUInt32(next) || next == kTagAoiStart) return true;
    }

    // Every block needs at least its values tag, count and values: refuse a
    // count the bytes left cannot hold before allocating anything for it.
    const uint64_t minimumBlock = 8 + 4 * points;
    if (in.remaining() / minimumBlock < variableCount) {
        clear();
        return false;
    }

    auto& variables = impl_->variables;
    variables.resize(variableCount);
    for (ZofDataVariable& variable : variables) {
        if (!readVariableBlock(in, points, variable)) {
            clear();
            return false;
        }
    }
    reorderVariables();
    return true;
}

// --- canonical order --------------------------------------------------------

void ZofData::reorderVariables() {
    using namespace variable_type;
    int32_t x, y, z, u, v, w;
    if (findCoordinateVariables(x, y, z, u, v, w) && z >= 0 && w >= 0) {
        shuffle({}, {GlobalCoordinate, GlobalDisplacement, Strain, Stress, CylinderCoordinate,
                     CylinderDisplacement, GlobalVelocity, GlobalAcceleration, StrainRate, Curvature,
                     Angle, AngularVelocity, AngularAcceleration, Unknown, Correlation, PixelCoordinate,
                     PixelDisplacement, Disparity, PixelVelocity, PixelAcceleration});
    } else {
        // A flat AOI: its pixel velocities and accelerations come with the
        // global ones.
        shuffle({"x_c", "y_c", "u_c", "v_c", "exx", "eyy", "exy", "e1", "e2", "gamma"},
                {GlobalCoordinate, GlobalDisplacement, Strain, Stress, CylinderCoordinate,
                 CylinderDisplacement, GlobalVelocity, GlobalAcceleration, PixelVelocity,
                 PixelAcceleration, StrainRate, Curvature, Angle, AngularVelocity, AngularAcceleration,
                 Unknown, Correlation, PixelCoordinate, PixelDisplacement, Disparity});
    }
}

void ZofData::shuffle(const std::vector<std::string>& names, const std::vector<int32_t>& types) {
    auto& variables = impl_->variables;
    const size_t n = variables.size();
    std::vector<size_t> order;
    order.reserve(n);
    std::vector<bool> taken(n, false);

    for (const std::string& name : names) {
        for (size_t i = 0; i < n; ++i) {
            if (variables[i].name == name) {
                order.push_back(i);
                taken[i] = true;
                break;
            }
        }
    }
    for (int32_t type : types) {
        for (size_t i = 0; i < n; ++i) {
            if (taken[i] || variables[i].type != type) continue;
            // Uncertainties of displacements go after every listed type.
            if (type == variable_type::GlobalDisplacement &&
                variables[i].description.find("Sigma") != std::string::npos)
                continue;
            order.push_back(i);
            taken[i] = true;
        }
    }
    for (size_t i = 0; i < n; ++i) {
        if (!taken[i]) order.push_back(i);
    }

    if (order.size() != n) {
        STRELL_LOG_ERROR << "########## Shuffle index size mismatch, please fix.";
        return;
    }
    std::vector<ZofDataVariable> reordered;
    reordered.reserve(n);
    for (size_t i : order) reordered.push_back(std::move(variables[i]));
    variables = std::move(reordered);
}

}  // namespace strell
