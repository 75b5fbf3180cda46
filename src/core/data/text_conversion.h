// UTF-8 <-> UTF-16 conversion used by the ".out" codec (which stores text as
// UTF-16BE). Conversion stops at a NUL and at the first sequence that does not
// decode; what was converted before stays in the output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace strell {

std::u16string utf8ToUtf16(const std::string& text);
std::string utf16ToUtf8(const std::u16string& text);
// Number of UTF-16 code units utf8ToUtf16(text) has.
uint64_t utf16Length(const std::string& text);

// Decodes one code point at position (before end) and advances past it. None
// at the end, for a NUL, a byte that is no lead byte, a cut-off sequence, or a
// value that is 0, a surrogate or above 0x10FFFF.
std::optional<uint32_t> decodeUtf8(const char*& position, const char* end);
// The UTF-8 bytes of a code point; empty for surrogates and values above 0x10FFFF.
std::string encodeUtf8(uint32_t codePoint);
// Appends encodeUtf8(codePoint); true when something was appended.
bool appendUtf8(std::string& text, uint32_t codePoint);

}  // namespace strell
