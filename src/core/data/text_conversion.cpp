/*
 * Converts text between UTF-8 and UTF-16 one code point at a time. decodeUtf8 is the single reader
 * of UTF-8: utf8ToUtf16 and utf16Length both loop on it until it returns none, so they stop at the
 * same place and agree on the length. In the other direction utf16ToUtf8 joins surrogate pairs
 * itself and writes through appendUtf8 and encodeUtf8.
 */
#include "data/text_conversion.h"

namespace strell {

std::optional<uint32_t> decodeUtf8(const char*& position, const char* end) {
    if (position >= end) return std::nullopt;
    const auto lead = static_cast<unsigned char>(*position);
    int length;
    uint32_t value;
    if ((lead & 0x80u) == 0x00u) {
        length = 1;
        value = lead;
    } else if ((lead & 0xE0u) == 0xC0u) {
        length = 2;
        value = lead & 0x1Fu;
    } else if ((lead & 0xF0u) == 0xE0u) {
        length = 3;
        value = lead & 0x0Fu;
    } else if ((lead & 0xF8u) == 0xF0u) {
        length = 4;
        value = lead & 0x07u;
    } else {
        return std::nullopt;
    }
    // Checked before the loop reads position[1], so a sequence cut off by end is refused without
    // reading past it.
    if (end - position < length) return std::nullopt;
    for (int k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(position[k]);
        if ((next & 0xC0u) != 0x80u) return std::nullopt;
        value = (value << 6) | (next & 0x3Fu);
    }
    if (value == 0 || (value >= 0xD800u && value <= 0xDFFFu) || value > 0x10FFFFu) return std::nullopt;
    // position moves only on success; after a failure it still points at the start of what did not
    // decode.
    position += length;
    return value;
}

std::string encodeUtf8(uint32_t cp) {
    std::string out;
    if (cp >= 0xD800u && cp <= 0xDFFFu) return out;
    if (cp <= 0x7Fu) {
        out += static_cast<char>(cp);
    } else if (cp <= 0x7FFu) {
        out += static_cast<char>(0xC0u | (cp >> 6));
        out += static_cast<char>(0x80u | (cp & 0x3Fu));
    } else if (cp <= 0xFFFFu) {
        out += static_cast<char>(0xE0u | (cp >> 12));
        out += static_cast<char>(0x80u | ((cp >> 6) & 0x3Fu));
        out += static_cast<char>(0x80u | (cp & 0x3Fu));
    } else if (cp <= 0x10FFFFu) {
        out += static_cast<char>(0xF0u | (cp >> 18));
        out += static_cast<char>(0x80u | ((cp >> 12) & 0x3Fu));
        out += static_cast<char>(0x80u | ((cp >> 6) & 0x3Fu));
        out += static_cast<char>(0x80u | (cp & 0x3Fu));
    }
    return out;
}

bool appendUtf8(std::string& text, uint32_t codePoint) {
    const std::string bytes = encodeUtf8(codePoint);
    text += bytes;
    return !bytes.empty();
}

std::u16string utf8ToUtf16(const std::string& text) {
    std::u16string out;
    // Enough for the whole result: one to three bytes become one unit, four bytes at most two.
    out.reserve(text.size());
    const char* position = text.data();
    const char* const end = position + text.size();
    while (auto cp = decodeUtf8(position, end)) {
        if (*cp <= 0xFFFFu) {
            out += static_cast<char16_t>(*cp);
        } else {
            // 0x1F600 less 0x10000 is 0xF600, whose upper bits 0x3D give 0xD83D; the low ten bits
            // 0x200 give 0xDE00. The low half needs no subtraction, since the low ten bits of
            // 0x10000 are clear.
            out += static_cast<char16_t>(0xD800u + ((*cp - 0x10000u) >> 10));
            out += static_cast<char16_t>(0xDC00u + (*cp & 0x3FFu));
        }
    }
    return out;
}

uint64_t utf16Length(const std::string& text) {
    uint64_t units = 0;
    const char* position = text.data();
    const char* const end = position + text.size();
    while (auto cp = decodeUtf8(position, end)) units += *cp <= 0xFFFFu ? 1 : 2;
    return units;
}

std::string utf16ToUtf8(const std::u16string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const uint32_t unit = text[i];
        if (unit == 0) break;
        uint32_t cp = unit;
        // A low surrogate is consumed together with its high one below, so one met here has no
        // partner and ends the conversion.
        if (unit >= 0xDC00u && unit <= 0xDFFFu) break;
        if (unit >= 0xD800u && unit <= 0xDBFFu) {
            if (i + 1 >= text.size()) break;
            const uint32_t low = text[i + 1];
            if (low < 0xDC00u || low > 0xDFFFu) break;
            cp = (unit - 0xD800u) * 0x400u + (low - 0xDC00u) + 0x10000u;
            ++i;
        }
        appendUtf8(out, cp);
    }
    return out;
}

}  // namespace strell
