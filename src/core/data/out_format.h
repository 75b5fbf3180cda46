// Tags and fixed values of the ".out" format (all u32, big-endian on disk).
#pragma once

#include <cstdint>

namespace strell {
namespace out_format {

constexpr uint32_t kTagAoiCount = 0xA0000002u;
constexpr uint32_t kTagReferenceImage = 0xA0000003u;
constexpr uint32_t kTagDeformedImage = 0xA0000004u;
constexpr uint32_t kTagAoiStart = 0xA0000101u;  // also ends the data set header
constexpr uint32_t kTagVariableCount = 0xA0000103u;
constexpr uint32_t kTagRows = 0xA0000104u;
constexpr uint32_t kTagColumns = 0xA0000105u;
constexpr uint32_t kTagLayout = 0xA0000110u;
constexpr uint32_t kTagAoiName = 0xA0000111u;
constexpr uint32_t kTagVariableStart = 0xA0000201u;  // also ends the AOI header
constexpr uint32_t kTagVariableType = 0xA0000202u;
constexpr uint32_t kTagVariableName = 0xA0000203u;
constexpr uint32_t kTagVariableDescription = 0xA0000204u;
constexpr uint32_t kTagValues = 0xA0201001u;

constexpr uint32_t kLayoutBase = 0xA0110000u;   // + layout code 0, 1, 2
constexpr uint32_t kTypeBase = 0xA0201001u;     // + type code (data/variable_type.h)

// Images, and so every size and position in them, stay below 2^31 bytes.
constexpr uint64_t kMaxImageSize = 0x7FFFFFFFu;

}  // namespace out_format
}  // namespace strell
