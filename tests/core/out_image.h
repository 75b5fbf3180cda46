// A small ".out" image writer for tests, written straight from the format's
// byte layout and independent of the codec under test, plus helpers that turn
// such images into core AOIs and data sets (the only way the core builds an
// AOI of a given grid shape).
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "data/zof_data_set.h"

namespace out_image {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kMagic = 0xA2515754u;
constexpr uint32_t kSecondMagic = 0xC3275B51u;

struct Writer {
    Bytes bytes;

    Writer& u32(uint32_t v) {
        bytes.push_back(static_cast<uint8_t>(v >> 24));
        bytes.push_back(static_cast<uint8_t>(v >> 16));
        bytes.push_back(static_cast<uint8_t>(v >> 8));
        bytes.push_back(static_cast<uint8_t>(v));
        return *this;
    }
    // Length in bytes, then big-endian UTF-16 units; the empty string is the
    // length 0xFFFFFFFF alone.
    Writer& str(const std::u16string& s) {
        if (s.empty()) return u32(0xFFFFFFFFu);
        u32(static_cast<uint32_t>(2 * s.size()));
        for (char16_t c : s) {
            bytes.push_back(static_cast<uint8_t>(c >> 8));
            bytes.push_back(static_cast<uint8_t>(c & 0xFF));
        }
        return *this;
    }
    // float32 values, little-endian.
    Writer& floats(const std::vector<float>& values) {
        for (float f : values) {
            uint32_t bits;
            std::memcpy(&bits, &f, 4);
            for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<uint8_t>(bits >> (8 * k)));
        }
        return *this;
    }
    Writer& raw(const Bytes& more) {
        bytes.insert(bytes.end(), more.begin(), more.end());
        return *this;
    }
    Writer& text(const char* ascii) {
        while (*ascii) bytes.push_back(static_cast<uint8_t>(*ascii++));
        return *this;
    }
};

struct Var {
    int32_t type;
    std::u16string name;
    std::u16string description;
    std::vector<float> values;
};

struct Aoi {
    uint32_t rows;
    uint32_t columns;
    std::vector<Var> variables;
    std::u16string name{};
    uint32_t layoutValue = 0xA0110002u;
};

// One variable block as the system's writer lays it out.
inline Bytes variableBlock(const Var& v) {
    Writer w;
    const uint32_t typeValue =
        (v.type >= 0 && v.type <= 19 && v.type != 6) ? 0xA0201001u + static_cast<uint32_t>(v.type) : 0xA0201007u;
    w.u32(0xA0000201u).u32(0xA0000202u).u32(typeValue);
    w.u32(0xA0000203u).str(v.name).u32(0xA0000204u).str(v.description);
    w.u32(0xA0201001u).u32(static_cast<uint32_t>(v.values.size())).floats(v.values);
    return w.bytes;
}

// The AOI record's header as the system's writer lays it out (no variable
// blocks, so no 0xA0000201).
inline Bytes aoiHeader(const Aoi& a, uint32_t variableCount) {
    Writer w;
    w.u32(0xA0000101u).u32(0xA0000110u).u32(a.layoutValue);
    w.u32(0xA0000103u).u32(variableCount).u32(0xA0000104u).u32(a.rows).u32(0xA0000105u).u32(a.columns);
    if (!a.name.empty()) w.u32(0xA0000111u).str(a.name);
    return w.bytes;
}

// A whole record. One without variables closes its header with a variable
// start tag, as the system's writer does, so that readers find its end.
inline Bytes aoiRecord(const Aoi& a) {
    Writer w;
    w.raw(aoiHeader(a, static_cast<uint32_t>(a.variables.size())));
    for (const Var& v : a.variables) w.raw(variableBlock(v));
    if (a.variables.empty()) w.u32(0xA0000201u);
    return w.bytes;
}

// Magic, version, count, both names (no AOI records).
inline Bytes dataSetHeader(uint32_t count, const std::u16string& reference, const std::u16string& deformed,
                           uint32_t magic = kMagic) {
    Writer w;
    w.u32(magic).text("1.00").u32(0xA0000002u).u32(count);
    w.u32(0xA0000003u).str(reference).u32(0xA0000004u).str(deformed);
    return w.bytes;
}

inline Bytes dataSet(const std::vector<Aoi>& aois, const std::u16string& reference = u"",
                     const std::u16string& deformed = u"", uint32_t magic = kMagic) {
    Writer w;
    w.raw(dataSetHeader(static_cast<uint32_t>(aois.size()), reference, deformed, magic));
    for (const Aoi& a : aois) w.raw(aoiRecord(a));
    if (aois.empty()) w.u32(0xA0000101u);  // the header's closing tag, as the system writes it
    return w.bytes;
}

// A core data set decoded from an image of the given AOIs (null when the
// image does not decode).
inline std::unique_ptr<strell::ZofDataSet> makeDataSet(const std::vector<Aoi>& aois,
                                                       const std::u16string& reference = u"",
                                                       const std::u16string& deformed = u"") {
    auto set = std::make_unique<strell::ZofDataSet>();
    const Bytes image = dataSet(aois, reference, deformed);
    if (!set->decode(image.data(), image.size(), false)) return nullptr;
    return set;
}

// A core AOI decoded from one record (the decoder reorders the variables
// into the canonical order). Check numVariables() when the order matters.
inline strell::ZofData makeAoi(const Aoi& aoi) {
    strell::ZofData data;
    const Bytes record = aoiRecord(aoi);
    data.decode(record.data(), record.size());
    return data;
}

// An AOI of rows x columns points without variables; add them with
// addVariable() and fill them through variableData().
inline strell::ZofData shapedAoi(uint32_t rows, uint32_t columns, const std::u16string& name = u"") {
    Writer record;
    record.raw(aoiHeader(Aoi{rows, columns, {}, name}, 0)).u32(0xA0000201u);
    strell::ZofData data;
    data.decode(record.bytes.data(), record.bytes.size());
    return data;
}

// Adds a variable holding values (sized rows x columns) and returns its index.
inline int32_t addFilled(strell::ZofData& aoi, int32_t type, const std::string& name,
                         const std::vector<float>& values, const std::string& description = "") {
    const int32_t index = aoi.addVariable(type, name, description);
    float* data = aoi.variableData(index);
    for (size_t i = 0; i < values.size() && data != nullptr && i < static_cast<size_t>(aoi.matrixSize()); ++i) {
        data[i] = values[i];
    }
    return index;
}

}  // namespace out_image
