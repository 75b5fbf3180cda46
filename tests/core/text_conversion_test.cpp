/*
 * Checks the conversions between UTF-8 bytes, code points and UTF-16 units at the borders of each
 * encoded length and on ill-formed input. Decoding a single sequence reports failure and does not
 * move, whereas converting a whole string stops at the first bad place and keeps what came before.
 */
#include "data/text_conversion.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

struct DecodeCase {
    const char* label;
    // A std::string rather than a C string, so that a case can hold a NUL byte.
    std::string bytes;
    bool decodes;
    uint32_t codePoint;
    size_t length;  // bytes consumed on success
};
// GoogleTest finds this by argument-dependent lookup and prints the label instead of the raw
// bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.label; }

class DecodeUtf8 : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeUtf8, OneSequence) {
    const DecodeCase& c = GetParam();
    // The decoder moves this pointer past the sequence on success and must leave it unchanged on
    // failure.
    const char* position = c.bytes.data();
    const auto got = strell::decodeUtf8(position, c.bytes.data() + c.bytes.size());
    ASSERT_EQ(got.has_value(), c.decodes);
    if (c.decodes) {
        EXPECT_EQ(*got, c.codePoint);
        EXPECT_EQ(static_cast<size_t>(position - c.bytes.data()), c.length);
    } else {
        EXPECT_EQ(position, c.bytes.data());
    }
}

// For three bytes, e4 b8 ad gives 4 << 12 | 0x38 << 6 | 0x2d = 0x4E2D. The surrogate case would
// decode to 0xD800 and above_range to 0x110000, one past the last code point.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeUtf8,
    testing::Values(DecodeCase{"ascii", "A", true, 0x41, 1}, DecodeCase{"two", "\xc3\xa9", true, 0xE9, 2},
                    DecodeCase{"three", "\xe4\xb8\xad", true, 0x4E2D, 3},
                    DecodeCase{"four", "\xf0\x9f\x98\x80", true, 0x1F600, 4},
                    DecodeCase{"end", "", false, 0, 0}, DecodeCase{"nul", std::string(1, '\0'), false, 0, 0},
                    DecodeCase{"continuation_first", "\x80", false, 0, 0},
                    DecodeCase{"no_lead", "\xf8\x80\x80\x80\x80", false, 0, 0},
                    DecodeCase{"cut_off", "\xe4\xb8", false, 0, 0},
                    DecodeCase{"bad_continuation", "\xc3\x41", false, 0, 0},
                    DecodeCase{"surrogate", "\xed\xa0\x80", false, 0, 0},
                    DecodeCase{"above_range", "\xf4\x90\x80\x80", false, 0, 0},
                    DecodeCase{"overlong_zero", "\xc0\x80", false, 0, 0}),
    [](const testing::TestParamInfo<DecodeCase>& info) { return info.param.label; });

TEST(TextConversion, EncodeUtf8Limits) {
    // Each pair straddles a length change: 0x7F takes one byte and 0x80 two, 0x7FF two and 0x800
    // three.
    EXPECT_EQ(strell::encodeUtf8(0x7F), "\x7f");
    EXPECT_EQ(strell::encodeUtf8(0x80), "\xc2\x80");
    EXPECT_EQ(strell::encodeUtf8(0x7FF), "\xdf\xbf");
    EXPECT_EQ(strell::encodeUtf8(0x800), "\xe0\xa0\x80");
    EXPECT_EQ(strell::encodeUtf8(0xFFFF), "\xef\xbf\xbf");
    EXPECT_EQ(strell::encodeUtf8(0x10FFFF), "\xf4\x8f\xbf\xbf");
    EXPECT_EQ(strell::encodeUtf8(0xD800), "");
    EXPECT_EQ(strell::encodeUtf8(0x110000), "");
    std::string text = "a";
    // A refused code point must leave the text unchanged, which the final comparison confirms.
    EXPECT_FALSE(strell::appendUtf8(text, 0xDFFF));
    EXPECT_TRUE(strell::appendUtf8(text, 0xE9));
    EXPECT_EQ(text, "a\xc3\xa9");
}

TEST(TextConversion, Utf8ToUtf16) {
    // 0x1F600 - 0x10000 = 0xF600; its upper ten bits give 0xD83D and its lower ten 0xDE00. The
    // length counts units, so three characters make 4.
    EXPECT_EQ(strell::utf8ToUtf16("a\xc3\xa9\xf0\x9f\x98\x80"), (std::u16string{u'a', 0xE9, 0xD83D, 0xDE00}));
    EXPECT_EQ(strell::utf16Length("a\xc3\xa9\xf0\x9f\x98\x80"), 4u);
    // Conversion stops at a NUL or an ill-formed sequence.
    EXPECT_EQ(strell::utf8ToUtf16(std::string("ab\0cd", 5)), u"ab");
    // The literal is split because a hex escape would otherwise take the following c and d as
    // further digits.
    EXPECT_EQ(strell::utf8ToUtf16("ab\xff" "cd"), u"ab");
    EXPECT_EQ(strell::utf16Length("ab\xff" "cd"), 2u);
    EXPECT_EQ(strell::utf16Length(""), 0u);
}

TEST(TextConversion, Utf16ToUtf8) {
    EXPECT_EQ(strell::utf16ToUtf8(std::u16string{u'a', 0xE9, 0xD83D, 0xDE00}), "a\xc3\xa9\xf0\x9f\x98\x80");
    // A NUL, a lone low surrogate, a high surrogate at the end or before a
    // non-low unit end the text; what came before stays.
    EXPECT_EQ(strell::utf16ToUtf8(std::u16string{u'a', 0, u'b'}), "a");
    // Surrogates are valid only as a high unit followed by a low one.
    EXPECT_EQ(strell::utf16ToUtf8(std::u16string{u'a', 0xDC00, u'b'}), "a");
    EXPECT_EQ(strell::utf16ToUtf8(std::u16string{u'a', 0xD800}), "a");
    EXPECT_EQ(strell::utf16ToUtf8(std::u16string{u'a', 0xD800, u'b'}), "a");
}

}  // namespace
