// The ".out" codec: exact bytes, every failure and log line, hostile sizes,
// round trips and the canonical variable order.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "data/byte_buffer.h"
#include "data/zof_data_set.h"
#include "logging/log.h"
#include "out_image.h"

namespace {

using out_image::Aoi;
using out_image::Bytes;
using out_image::Var;
using out_image::Writer;

// The tag that opens an AOI record. Reading it also ends the data set header, so tests append it
// by hand where no record follows.
constexpr uint32_t kStart = 0xA0000101u;

// Copies the image into a vector and releases the buffer, which the caller of set.encode owns and
// must give back with free. A failed encode comes back as an empty vector, so callers can tell it
// from a real image, which has at least a header.
Bytes encode(const strell::ZofDataSet& set, bool magicFlag = false) {
    uint64_t size = 0;
    uint8_t* image = set.encode(size, magicFlag);
    if (image == nullptr) return {};
    Bytes bytes(image, image + size);
    std::free(image);
    return bytes;
}

// Decodes with the logger set up as the module sets it up, returning what was
// written to standard error.
std::string decodeLogged(strell::ZofDataSet& set, const Bytes& image, bool& ok, bool magicFlag = false) {
    // Only the first set-up in a process has an effect, so repeating it here is harmless and lets
    // each test run alone.
    strell::init_plog_all_statically_message_only_console_cerr(2);
    testing::internal::CaptureStderr();
    ok = set.decode(image.data(), image.size(), magicFlag);
    return testing::internal::GetCapturedStderr();
}

// A data set that a failed decode must leave as it is (or clear).
void fillSentinel(strell::ZofDataSet& set) {
    // A failed ASSERT leaves only this helper. The calling test carries on with an empty set and
    // then fails its own checks on the count.
    auto made = out_image::makeDataSet({Aoi{1, 1, {{5, u"C", u"", {0}}}, u"old"}}, u"old-ref", u"old-def");
    ASSERT_TRUE(made);
    set = *made;
}

// One row by two columns, so each variable carries two values. Type 1 stands before type 5, which
// is already canonical order, so the record can be written back unchanged.
Aoi smallAoi(const std::u16string& name = u"aoi") {
    return Aoi{1, 2, {{1, u"x_c", u"", {1.5f, 2.5f}}, {5, u"C", u"corr", {0, -1}}}, name};
}

// --- exact bytes ----------------------------------------------------------

TEST(OutEncode, EmptyDataSetEndsWithStartTag) {
    // The header alone (32 bytes) cannot be read back, so an empty data set is
    // closed with the tag that ends a header.
    const Bytes expected = Writer{}.raw(out_image::dataSetHeader(0, u"", u"")).u32(kStart).bytes;
    // 4 bytes of magic, 4 of version, 8 for the count tag and count, 8 for each of the two empty
    // names (tag and length), and 4 for the closing tag: 4 + 4 + 8 + 16 + 4 = 36.
    ASSERT_EQ(expected.size(), 36u);
    strell::ZofDataSet set;
    EXPECT_EQ(encode(set), expected);
    EXPECT_EQ(set.encodedSize(), 36u);
    // Spelling the header out byte by byte checks the Writer helper as well, which the other
    // expectations in these tests are built with. An empty name is written as the length
    // 0xFFFFFFFF with no units after it.
    const Bytes header32(expected.begin(), expected.begin() + 32);
    EXPECT_EQ(header32, (Bytes{0xA2, 0x51, 0x57, 0x54, '1', '.', '0', '0', 0xA0, 0, 0, 2, 0, 0, 0, 0,
                               0xA0, 0, 0, 3, 0xFF, 0xFF, 0xFF, 0xFF, 0xA0, 0, 0, 4, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(OutEncode, ImageNamesAsUtf16BigEndian) {
    strell::ZofDataSet set;
    set.setReferenceImage("ab");
    const Bytes image = encode(set);
    // Protects the iterator range below. The reference name starts at offset 16, after magic,
    // version, count tag and count. Its length field counts bytes and not characters, so "ab"
    // gives 4.
    ASSERT_GE(image.size(), 28u);
    EXPECT_EQ(Bytes(image.begin() + 16, image.begin() + 28),
              (Bytes{0xA0, 0, 0, 3, 0, 0, 0, 4, 0, 0x61, 0, 0x62}));
}

TEST(OutEncode, SecondMagicOnRequest) {
    strell::ZofDataSet set;
    // The flag selects the magic on writing. On reading it is a restriction: the second magic is
    // accepted with or without the flag, the default one only without it, as the failure table
    // below shows.
    const Bytes image = encode(set, true);
    EXPECT_EQ(Bytes(image.begin(), image.begin() + 4), (Bytes{0xC3, 0x27, 0x5B, 0x51}));
}

// A data set described by its parts, from which the expected file image is laid out.
struct ImageCase {
    const char* label;
    std::vector<Aoi> aois;  // in canonical variable order, as the writer lays them out
    std::u16string reference;
    std::u16string deformed;
};
// Without this, googletest would print the struct as raw bytes. It is found through the namespace
// of its argument, so it has to stay in the same one as the type.
void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.label; }

class WriterBytes : public testing::TestWithParam<ImageCase> {};

// An image laid out as the writer does, variables already in canonical
// order, is read and written back byte for byte.
TEST_P(WriterBytes, DecodeThenEncodeReproduces) {
    const ImageCase& c = GetParam();
    const Bytes image = out_image::dataSet(c.aois, c.reference, c.deformed);
    strell::ZofDataSet set;
    ASSERT_TRUE(set.decode(image.data(), image.size(), false));
    EXPECT_EQ(set.encodedSize(), image.size());
    EXPECT_EQ(encode(set), image);
    // Three bytes more than needed: encodeInto must accept a buffer that is larger than the image.
    // The last check of this test offers one byte too few, which must be refused.
    Bytes into(image.size() + 3, 0xEE);
    ASSERT_TRUE(set.encodeInto(into.data(), into.size(), false));
    EXPECT_EQ(Bytes(into.begin(), into.begin() + image.size()), image);
    EXPECT_FALSE(set.encodeInto(into.data(), image.size() - 1, false));
}

// The cases were chosen for what could break byte equality. They include a NAN value, which an
// ordinary comparison would reject, names outside the basic plane that take two UTF-16 units, and
// a 0 x 3 grid whose variables have no values. In three_d the variable sU has type 3 like U, yet
// stands last because its description contains "Sigma".
INSTANTIATE_TEST_SUITE_P(
    Images, WriterBytes,
    testing::Values(
        ImageCase{"one_aoi", {smallAoi()}, u"ref.tif", u"def.tif"},
        ImageCase{"unnamed_aoi", {smallAoi(u"")}, u"", u""},
        ImageCase{"three_d",
                  {Aoi{2, 1,
                       {{1, u"X", u"", {1, 2}},
                        {1, u"Y", u"", {3, 4}},
                        {1, u"Z", u"", {5, 6}},
                        {3, u"U", u"", {7, 8}},
                        {3, u"V", u"", {9, 10}},
                        {3, u"W", u"", {11, 12}},
                        {4, u"exx", u"strain", {0.1f, 0.2f}},
                        {5, u"C", u"", {0, 0}},
                        {3, u"sU", u"Sigma U", {0.01f, 0.02f}}},
                       u"plate"}},
                  u"r", u"d"},
        ImageCase{"unicode_names_and_more_aois",
                  {Aoi{1, 1, {{6, u"\u00e9t\u00e9", u"\U0001F600", {NAN}}}, u"\u00c5\U00010348"},
                   smallAoi(u"second"), smallAoi(u"third")},
                  u"\u4e2d.tif", u"d\U0001F600.tif"},
        ImageCase{"variables_without_points",
                  {Aoi{0, 3, {{1, u"x_c", u"", {}}, {5, u"C", u"", {}}}, u"flat"}, smallAoi(u"next")},
                  u"", u""},
        ImageCase{"types_16_17_and_unknown",
                  {Aoi{1, 1, {{16, u"a", u"", {1}}, {17, u"c", u"", {3}}, {6, u"b", u"", {2}}}}},
                  u"", u""}),
    [](const testing::TestParamInfo<ImageCase>& info) { return info.param.label; });

TEST(OutEncode, LayoutIsAlwaysWrittenAsTwo) {
    Aoi aoi = smallAoi();
    // The decoder keeps the layout it reads, here 1, but the encoder writes 2 regardless. Reading
    // and writing such a file therefore changes this one field, and the expected image below
    // differs from the input only there.
    aoi.layoutValue = 0xA0110001u;
    const Bytes image = out_image::dataSet({aoi});
    strell::ZofDataSet set;
    ASSERT_TRUE(set.decode(image.data(), image.size(), false));
    EXPECT_EQ(set.data(0)->layout(), 1);
    aoi.layoutValue = 0xA0110002u;
    EXPECT_EQ(encode(set), out_image::dataSet({aoi}));
}

TEST(OutEncode, TypeCodesOutsideTheTableAreWrittenAsUnknown) {
    auto set = out_image::makeDataSet({Aoi{1, 1, {{6, u"a", u"", {1}}}}});
    ASSERT_TRUE(set);
    // The value 6 is the control. For 20, -1 and 1000 the file must hold exactly the same bytes as
    // for 6, so the original code is lost on writing.
    for (int32_t type : {6, 20, -1, 1000}) {
        // Name and description are set to what they already were, so the type is all that varies
        // between passes.
        set->data(0)->setVariableInfo(0, "a", "", type);
        EXPECT_EQ(encode(*set), out_image::dataSet({Aoi{1, 1, {{6, u"a", u"", {1}}}}})) << type;
    }
}

// --- decoding: fixed fields -------------------------------------------------

TEST(OutDecode, TypeValues) {
    // Inside the table the code is the value minus 0xA0201001: 0xA0201014 gives 0x13 = 19, the
    // highest one. The next value, 0xA0201015, would be 20 and falls back to 6, as do 0xA0201000
    // just below the table and values far from it.
    const std::vector<std::pair<uint32_t, int32_t>> cases = {
        {0xA0201001u, 0},  {0xA0201011u, 16}, {0xA0201012u, 17}, {0xA0201014u, 19},
        {0xA0201007u, 6},  {0xA0201015u, 6},  {0xA0201000u, 6},  {0u, 6},
        {0xFFFFFFFFu, 6}};
    for (const auto& [value, code] : cases) {
        Writer w;
        w.raw(out_image::aoiHeader(Aoi{1, 1, {}}, 1));
        w.u32(0xA0000201u).u32(0xA0000202u).u32(value).u32(0xA0000203u).str(u"v");
        // The same number plays two parts. After the tag 0xA0000202 it is a type value, as in the
        // first case, but in tag position it introduces the value count and the floats. A reader
        // has to take the type together with its tag to keep them apart.
        w.u32(0xA0201001u).u32(1).floats({1});
        strell::ZofData aoi;
        // decode returns the number of bytes it used, or -1 on failure. Equality with the whole
        // size shows that nothing was left over.
        ASSERT_EQ(aoi.decode(w.bytes.data(), w.bytes.size()), static_cast<int32_t>(w.bytes.size()));
        EXPECT_EQ(aoi.variableType(0), code) << std::hex << value;
    }
}

TEST(OutDecode, HeaderTagsInAnyOrderLastWins) {
    Writer w;
    w.u32(out_image::kMagic).text("1.00");
    // The count 7 is replaced by 1 further on. If the first one won, the decoder would look for
    // seven records, find one and fail.
    w.u32(0xA0000002u).u32(7).u32(0xA0000004u).str(u"def").u32(0xA0000003u).str(u"ref");
    w.u32(0xA0000002u).u32(1).u32(0xA0000003u).str(u"ref2");
    w.raw(out_image::aoiRecord(smallAoi()));
    strell::ZofDataSet set;
    ASSERT_TRUE(set.decode(w.bytes.data(), w.bytes.size(), false));
    EXPECT_EQ(set.numData(), 1);
    EXPECT_EQ(set.referenceImage(), "ref2");
    EXPECT_EQ(set.deformedImage(), "def");
}

TEST(OutDecode, AoiHeaderTagsInAnyOrderWithOptionalStartTag) {
    Writer w;
    // The record starts directly with a name tag and has no start tag in front. The column count
    // (2) comes before the row count (1), so a reader that relied on position would swap them.
    w.u32(0xA0000111u).str(u"first").u32(0xA0000105u).u32(2).u32(0xA0000104u).u32(1);
    // The first layout value sets 0. The second is not a known layout and must leave that 0 in
    // place instead of failing the record or resetting the field.
    w.u32(0xA0000110u).u32(0xA0110000u).u32(0xA0000110u).u32(0x12345678u);  // unknown layout ignored
    w.u32(0xA0000103u).u32(1).u32(0xA0000111u).str(u"second");
    w.raw(out_image::variableBlock({5, u"C", u"", {1, 2}}));
    strell::ZofData aoi;
    ASSERT_EQ(aoi.decode(w.bytes.data(), w.bytes.size()), static_cast<int32_t>(w.bytes.size()));
    EXPECT_EQ(aoi.name(), "second");
    EXPECT_EQ(aoi.layout(), 0);
    EXPECT_EQ(aoi.numRows(), 1u);
    EXPECT_EQ(aoi.numColumns(), 2u);
    EXPECT_EQ(aoi.variableData(0)[1], 2.0f);
}

TEST(OutDecode, VariableBlockTagsRepeatLastWins) {
    Writer w;
    w.raw(out_image::aoiHeader(Aoi{1, 1, {}}, 1));
    // The block start tag appears again in the middle of the block. It must not begin a second
    // variable or discard what has been read so far.
    w.u32(0xA0000201u).u32(0xA0000203u).str(u"a").u32(0xA0000204u).str(u"d1").u32(0xA0000201u);
    // The empty description comes last and must replace "d1", so an empty string counts as a value
    // and not as absent. The type value 0xA0201003 gives code 2.
    w.u32(0xA0000202u).u32(0xA0201003u).u32(0xA0000203u).str(u"b").u32(0xA0000204u).str(u"");
    w.u32(0xA0201001u).u32(1).floats({3});
    strell::ZofData aoi;
    ASSERT_GT(aoi.decode(w.bytes.data(), w.bytes.size()), 0);
    EXPECT_EQ(aoi.variableName(0), "b");
    EXPECT_EQ(aoi.variableDescription(0), "");
    EXPECT_EQ(aoi.variableType(0), 2);
}

// The three numbers go into the header as they stand. The cases combine a variable count of 0 with
// different grid shapes.
struct EmptyHeaderCase {
    const char* label;
    uint32_t variables, rows, columns;
};
void PrintTo(const EmptyHeaderCase& c, std::ostream* os) { *os << c.label; }

class AoiWithoutVariables : public testing::TestWithParam<EmptyHeaderCase> {};

// The record ends at the first variable start tag; what follows is not read.
TEST_P(AoiWithoutVariables, ConsumesOnlyTheHeader) {
    const EmptyHeaderCase& c = GetParam();
    Writer w;
    w.raw(out_image::aoiHeader(Aoi{c.rows, c.columns, {}, u"n"}, c.variables)).u32(0xA0000201u);
    // Measured after the variable start tag, so that tag belongs to the record. A decoder that
    // stopped in front of it would leave the next record starting at the wrong place.
    const size_t header = w.bytes.size();
    // A well-formed block as bait: a reader that went on would report more bytes used and one
    // variable.
    w.raw(out_image::variableBlock({5, u"C", u"", {}}));
    strell::ZofData aoi;
    EXPECT_EQ(aoi.decode(w.bytes.data(), w.bytes.size()), static_cast<int32_t>(header));
    EXPECT_EQ(aoi.numVariables(), 0);
    EXPECT_EQ(aoi.numRows(), c.rows);
    EXPECT_EQ(aoi.numColumns(), c.columns);
    EXPECT_EQ(aoi.name(), "n");
}

INSTANTIATE_TEST_SUITE_P(Headers, AoiWithoutVariables,
                         testing::Values(EmptyHeaderCase{"no_variables", 0, 3, 4},
                                         EmptyHeaderCase{"no_rows", 0, 0, 4},
                                         EmptyHeaderCase{"nothing", 0, 0, 0}),
                         [](const testing::TestParamInfo<EmptyHeaderCase>& info) { return info.param.label; });

// Describes an AOI whose grid has no rows or no columns, so that each of its two blocks should
// carry zero values.
struct PointlessGridCase {
    const char* label;
    uint32_t rows, columns;
    std::vector<float> values;  // of the second block
    int32_t variables;          // read back; -1 when the record fails
};
void PrintTo(const PointlessGridCase& c, std::ostream* os) { *os << c.label; }

class PointlessGrid : public testing::TestWithParam<PointlessGridCase> {};

// A grid without points keeps its variables: blocks of zero values.
TEST_P(PointlessGrid, ReadsBlocksOfZeroValues) {
    const PointlessGridCase& c = GetParam();
    // C is given first and x_c second, the reverse of canonical order, so the checks below also
    // show that variables without values are sorted.
    const std::vector<Var> vars = {{5, u"C", u"", {}}, {1, u"x_c", u"d", c.values}};
    Writer w;
    w.raw(out_image::aoiHeader(Aoi{c.rows, c.columns, {}, u"n"}, 2));
    for (const Var& v : vars) w.raw(out_image::variableBlock(v));
    // Taken before the next record is appended, so the comparison shows that decoding stops at the
    // boundary.
    const size_t record = w.bytes.size();
    w.raw(out_image::aoiRecord(smallAoi(u"next")));
    strell::ZofData aoi;
    const int32_t used = aoi.decode(w.bytes.data(), w.bytes.size());
    if (c.variables < 0) {
        // One value on a 0 x 4 grid contradicts its 0 points, so the whole record is refused. The
        // value is not skipped.
        EXPECT_EQ(used, -1);
        return;
    }
    EXPECT_EQ(used, static_cast<int32_t>(record));
    ASSERT_EQ(aoi.numVariables(), c.variables);
    EXPECT_EQ(aoi.variableName(0), "x_c");  // canonical order
    EXPECT_EQ(aoi.variableDescription(0), "d");
    EXPECT_EQ(aoi.variableName(1), "C");
    // A variable without values has no storage, so callers get a null pointer and must look at the
    // count before they use it.
    EXPECT_EQ(aoi.variableData(0), nullptr);
    EXPECT_EQ(aoi.numRows(), c.rows);
    EXPECT_EQ(aoi.numColumns(), c.columns);
}

INSTANTIATE_TEST_SUITE_P(Grids, PointlessGrid,
                         testing::Values(PointlessGridCase{"no_rows", 0, 4, {}, 2},
                                         PointlessGridCase{"no_columns", 3, 0, {}, 2},
                                         PointlessGridCase{"nothing", 0, 0, {}, 2},
                                         PointlessGridCase{"values_on_no_points", 0, 4, {1.0f}, -1}),
                         [](const testing::TestParamInfo<PointlessGridCase>& info) { return info.param.label; });

// Other writers may give a grid without points a variable count but no blocks:
// the record is then its header, followed by the next record or the end.
TEST(PointlessGrid, HeaderWithoutBlocksEndsTheRecord) {
    // The second pass ends the buffer right after the tag, so the decoder must not need a
    // following record to recognise this form.
    for (bool last : {false, true}) {
        Writer w;
        // The header announces 3 variables, but the start tag is followed by another record or by
        // the end of the bytes.
        w.raw(out_image::aoiHeader(Aoi{0, 4, {}, u"n"}, 3)).u32(0xA0000201u);
        const size_t record = w.bytes.size();
        if (!last) w.raw(out_image::aoiRecord(smallAoi(u"next")));
        strell::ZofData aoi;
        EXPECT_EQ(aoi.decode(w.bytes.data(), w.bytes.size()), static_cast<int32_t>(record)) << last;
        // The announced 3 is dropped: the count reflects the blocks that were read. Asking for
        // variable 0 then yields an empty name instead of failing.
        EXPECT_EQ(aoi.numVariables(), 0);
        EXPECT_EQ(aoi.numColumns(), 4u);
        EXPECT_EQ(aoi.variableName(0), "");
    }
}

// --- decoding: failures and log lines ---------------------------------------

enum class After { Untouched, Cleared, Empty };

// One image with the result, log text and state expected after decoding it. The target starts out
// filled with the sentinel, so old content, cleared content and new content can be told apart.
struct FailureCase {
    const char* label;
    Bytes image;
    bool ok;
    std::string log;
    After after;        // Untouched: the sentinel content survives
    int32_t aois = 0;   // AOIs left (Cleared) or read (ok)
    bool magicFlag = false;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.label; }

class DecodeFailures : public testing::TestWithParam<FailureCase> {};

TEST_P(DecodeFailures, ResultLogAndState) {
    const FailureCase& c = GetParam();
    strell::ZofDataSet set;
    fillSentinel(set);
    bool ok = false;
    const std::string log = decodeLogged(set, c.image, ok, c.magicFlag);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(log, c.log);
    switch (c.after) {
        // Problems met while the data set header is still being read are reported before the set
        // is changed, so the caller keeps its old data.
        case After::Untouched:
            EXPECT_EQ(set.numData(), 1);
            EXPECT_EQ(set.referenceImage(), "old-ref");
            EXPECT_EQ(set.deformedImage(), "old-def");
            break;
        // Once the header has been accepted the old content is gone. AOIs decoded before the bad
        // record remain, while both image names end up empty, even though the file supplied "r"
        // and "d".
        case After::Cleared:
            EXPECT_EQ(set.numData(), c.aois);
            EXPECT_EQ(set.referenceImage(), "");
            EXPECT_EQ(set.deformedImage(), "");
            // The sentinel AOI is called "old", so this name proves that the survivors come from
            // the new image.
            for (int32_t i = 0; i < set.numData(); ++i) EXPECT_EQ(set.data(i)->name(), "aoi");
            break;
        // Used for the successful cases, where the number of AOIs may well be above zero. Only
        // that number is compared.
        case After::Empty:
            EXPECT_EQ(set.numData(), c.aois);
            break;
    }
}

// The names are not empty on purpose: the Cleared cases can then show that names read from the
// file do not survive a failure.
Bytes header(uint32_t count, uint32_t magic = out_image::kMagic) {
    return out_image::dataSetHeader(count, u"r", u"d", magic);
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

Bytes u32s(std::initializer_list<uint32_t> values) {
    Writer w;
    for (uint32_t v : values) w.u32(v);
    return w.bytes;
}

// n must not exceed the size of b, since the end of the range is not checked.
Bytes prefix(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<long>(n)); }

// Two identical records after the header. The cut-off cases rely on its fixed offsets: magic at 0,
// version at 4, count tag at 8, count at 12, reference name tag at 16.
const Bytes kGood = out_image::dataSet({smallAoi(), smallAoi()}, u"r", u"d");
const Bytes kRecord = out_image::aoiRecord(smallAoi());

Bytes withVersion(const char* version) {
    Bytes b = kGood;
    // Overwrites the four version bytes after the magic. The terminator is not copied, and the
    // argument needs at least four characters.
    std::memcpy(b.data() + 4, version, 4);
    return b;
}

// Writes two floats in the second block whatever count is given. The grid is 1 x 2, so only a
// count of 2 would be consistent; the table uses 3 and 0.
Bytes recordWithCount(uint32_t count) {
    Aoi a = smallAoi();
    Writer w;
    w.raw(out_image::aoiHeader(a, 2)).raw(out_image::variableBlock(a.variables[0]));
    w.u32(0xA0000201u).u32(0xA0000202u).u32(0xA0201006u).u32(0xA0201001u).u32(count).floats({0, -1});
    return w.bytes;
}

// The header can claim any shape while only three floats follow. The block count is the product in
// 32 bits, so 0x10000 x 0x10000 wraps to 0. A decoder that multiplied in 32 bits as well would
// find both numbers in agreement, hence the need for a wider product.
Bytes aoiWithShape(uint32_t variables, uint32_t rows, uint32_t columns) {
    Writer w;
    w.raw(out_image::aoiHeader(Aoi{rows, columns, {}, u"aoi"}, variables));
    w.u32(0xA0000201u).u32(0xA0201001u).u32(rows * columns).floats({1, 2, 3});
    return w.bytes;
}

const char* const kCouldNot = "Could not read aoi.\n";

// The magic is logged in decimal: 2723239764 is 0xA2515754. A wrong version only logs a line, and
// decoding goes on. String lengths 0 and 0xFFFFFFFF both mean empty, while an odd length fails
// because units take two bytes. An AOI count of 0x80000000 does not fit int32 and is refused with
// the old content kept. 0x7FFFFFFF does fit, so reading starts and fails at the second record,
// which leaves one AOI.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeFailures,
    testing::Values(
        FailureCase{"part_header_only", prefix(out_image::dataSetHeader(0, u"", u""), 32), false, "",
                    After::Untouched},
        FailureCase{"header_and_start_tag", concat({out_image::dataSetHeader(0, u"", u""), u32s({kStart})}),
                    true, "", After::Empty, 0},
        FailureCase{"three_bytes", prefix(kGood, 3), false, "", After::Untouched},
        FailureCase{"magic_only", prefix(kGood, 4), false, "", After::Untouched},
        FailureCase{"seven_bytes", prefix(kGood, 7), false, "", After::Untouched},
        FailureCase{"no_header_tag", prefix(kGood, 8), false, "", After::Untouched},
        FailureCase{"count_cut_off", prefix(kGood, 14), false, "", After::Untouched},
        FailureCase{"second_magic", concat({header(1, out_image::kSecondMagic), kRecord}), true, "",
                    After::Empty, 1},
        FailureCase{"second_magic_with_flag", concat({header(1, out_image::kSecondMagic), kRecord}), true, "",
                    After::Empty, 1, true},
        FailureCase{"unknown_magic", concat({u32s({1}), prefix(withVersion("1.00"), 8)}), false,
                    "Unknown file type. 1\n", After::Untouched},
        FailureCase{"default_magic_with_flag", kGood, false, "Unknown file type. 2723239764\n", After::Untouched,
                    0, true},
        FailureCase{"version_mismatch", withVersion("2.01"), true, "Version mismatch, proceeding anyway...\n",
                    After::Empty, 2},
        FailureCase{"version_mismatch_then_short", prefix(withVersion("0.00"), 10), false,
                    "Version mismatch, proceeding anyway...\n", After::Untouched},
        FailureCase{"unknown_header_tag", concat({header(1), u32s({0xA0000005u})}), false,
                    "Not on data tag after reading header. Likely wrong data file version.\n", After::Untouched},
        FailureCase{"odd_string_length", concat({prefix(kGood, 16), u32s({0xA0000003u, 3, 0})}), false, "",
                    After::Untouched},
        FailureCase{"string_past_end", concat({prefix(kGood, 16), u32s({0xA0000003u, 4}), Bytes{0, 0x61}}), false, "",
                    After::Untouched},
        FailureCase{"zero_length_string",
                    concat({prefix(header(0), 16), u32s({0xA0000003u, 0, 0xA0000004u, 0xFFFFFFFFu, kStart})}), true, "",
                    After::Empty, 0},
        FailureCase{"bad_aoi_header_tag", concat({header(2), kRecord, u32s({kStart, 0xA0000301u})}), false,
                    std::string("Not on variable start tag after aoi header. Likely wrong version.\n") + kCouldNot,
                    After::Cleared, 1},
        FailureCase{"count_differs_from_grid", concat({header(2), kRecord, recordWithCount(3)}), false, kCouldNot,
                    After::Cleared, 1},
        FailureCase{"values_cut_off", concat({header(2), kRecord, prefix(kRecord, kRecord.size() - 1)}), false,
                    kCouldNot, After::Cleared, 1},
        FailureCase{"zero_count", concat({header(1), recordWithCount(0)}), false, kCouldNot, After::Cleared, 0},
        FailureCase{"more_aois_than_records", concat({header(3), kRecord, kRecord}), false, kCouldNot,
                    After::Cleared, 2},
        FailureCase{"unknown_tag_in_block",
                    concat({header(1), out_image::aoiHeader(smallAoi(), 1), u32s({0xA0000201u, 0xA0000205u}), Bytes(16, 0)}),
                    false, kCouldNot, After::Cleared, 0},
        FailureCase{"type_value_missing",
                    concat({header(1), out_image::aoiHeader(smallAoi(), 1), u32s({0xA0000201u, 0xA0000202u})}),
                    false, kCouldNot, After::Cleared, 0},
        FailureCase{"trailing_bytes_ignored", concat({kGood, Bytes{1, 2, 3}}), true, "", After::Empty, 2},
        FailureCase{"zero_count_reads_no_aoi", concat({header(0), kRecord}), true, "", After::Empty, 0},
        // Hostile sizes: refused before anything large is allocated.
        FailureCase{"aoi_count_above_int32", concat({header(0x80000000u), kRecord}), false, "",
                    After::Untouched},
        FailureCase{"aoi_count_max", concat({header(0xFFFFFFFFu), kRecord}), false, "", After::Untouched},
        FailureCase{"aoi_count_beyond_bytes", concat({header(0x7FFFFFFFu), kRecord}), false, kCouldNot,
                    After::Cleared, 1},
        FailureCase{"variable_count_max", concat({header(1), aoiWithShape(0xFFFFFFFFu, 1, 1)}), false, kCouldNot,
                    After::Cleared, 0},
        FailureCase{"variable_count_beyond_bytes", concat({header(1), aoiWithShape(3, 1, 3)}), false, kCouldNot,
                    After::Cleared, 0},
        FailureCase{"grid_above_int32", concat({header(1), aoiWithShape(1, 0x10000u, 0x10000u)}), false,
                    kCouldNot, After::Cleared, 0},
        FailureCase{"grid_above_int32_no_variables", concat({header(1), aoiWithShape(0, 0x80000000u, 1)}), false,
                    kCouldNot, After::Cleared, 0},
        FailureCase{"grid_at_int32_max", concat({header(1), aoiWithShape(1, 0x7FFFFFFFu, 1)}), false, kCouldNot,
                    After::Cleared, 0}));

TEST(OutDecode, HugeBufferRefusedUnread) {
    // The size alone decides; the bytes are never looked at.
    const uint8_t byte = 0;
    // Just one byte stands behind the pointer, so a decoder that trusted the size and read on
    // would leave the object. 2^31 is one more than the int32_t result of ZofData::decode can
    // express, which is why the single AOI refuses it too.
    strell::ZofDataSet set;
    fillSentinel(set);
    EXPECT_FALSE(set.decode(&byte, size_t{1} << 31, false));
    EXPECT_FALSE(set.decode(&byte, SIZE_MAX, false));
    EXPECT_EQ(set.numData(), 1);
    strell::ZofData aoi;
    EXPECT_EQ(aoi.decode(&byte, size_t{1} << 31), -1);
}

TEST(OutDecode, DecodeStringMatchesDecode) {
    // Built from a range because the image contains zero bytes; construction from a C string would
    // stop at the first one.
    const std::string bytes(kGood.begin(), kGood.end());
    strell::ZofDataSet set;
    ASSERT_TRUE(set.decodeString(bytes, false));
    EXPECT_EQ(set.numData(), 2);
    EXPECT_EQ(encode(set), kGood);
}

// --- canonical order --------------------------------------------------------

std::vector<std::string> names(const strell::ZofData& aoi) {
    // Gives the names in their current order, so that a whole ordering can be compared in one
    // expectation.
    std::vector<std::string> out;
    for (int32_t i = 0; i < aoi.numVariables(); ++i) out.push_back(aoi.variableName(i));
    return out;
}

struct OrderCase {
    const char* label;
    std::vector<std::pair<int32_t, std::pair<std::u16string, std::u16string>>> variables;  // type, name, description
    std::vector<std::string> expected;
};
void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.label; }

class CanonicalOrder : public testing::TestWithParam<OrderCase> {};

TEST_P(CanonicalOrder, AfterDecode) {
    const OrderCase& c = GetParam();
    Aoi a{1, 1, {}};
    // The grid is 1 x 1, so one value per variable makes the AOI consistent.
    for (const auto& [type, text] : c.variables) a.variables.push_back({type, text.first, text.second, {1}});
    const strell::ZofData aoi = out_image::makeAoi(a);
    EXPECT_EQ(names(aoi), c.expected);
}

// The search for "Sigma" is case-sensitive and matches inside a word: "xSigmax" goes to the end,
// "sigma" does not. Sigma variables keep their given order, s1 before s2. The variable odd has
// code 21, outside the table, and is treated as 6, so it precedes d with 7. Among the strains of
// type 4, exx moves ahead of e2 and other. Types 0 and 2 come last, and type 10 goes before type
// 5.
INSTANTIATE_TEST_SUITE_P(
    Cases, CanonicalOrder,
    testing::Values(
        OrderCase{"three_d",
                  {{5, {u"C", u""}},
                   {3, {u"sU", u"Sigma of U"}},
                   {1, {u"X", u""}},
                   {1, {u"Y", u""}},
                   {1, {u"Z", u""}},
                   {3, {u"U", u""}},
                   {3, {u"V", u""}},
                   {3, {u"W", u""}},
                   {4, {u"exx", u""}}},
                  {"X", "Y", "Z", "U", "V", "W", "exx", "C", "sU"}},
        OrderCase{"two_d",
                  {{5, {u"C", u""}}, {3, {u"v_c", u""}}, {3, {u"u_c", u""}}, {1, {u"y_c", u""}}, {1, {u"x_c", u""}}},
                  {"x_c", "y_c", "u_c", "v_c", "C"}},
        OrderCase{"two_d_named_strains_first",
                  {{4, {u"e2", u""}}, {4, {u"other", u""}}, {3, {u"u_c", u""}}, {4, {u"exx", u""}},
                   {1, {u"x_c", u""}}},
                  {"x_c", "u_c", "exx", "e2", "other"}},
        OrderCase{"sigma_after_listed_types_in_order",
                  {{3, {u"s1", u"Sigma"}}, {7, {u"d", u""}}, {3, {u"s2", u"xSigmax"}}, {3, {u"s3", u"sigma"}},
                   {21, {u"odd", u""}}},
                  {"s3", "odd", "d", "s1", "s2"}},
        OrderCase{"pixel_types_last",
                  {{0, {u"x", u""}}, {2, {u"u", u""}}, {5, {u"C", u""}}, {10, {u"pv", u""}}, {1, {u"g", u""}}},
                  {"g", "pv", "C", "x", "u"}}),
    [](const testing::TestParamInfo<OrderCase>& info) { return info.param.label; });

TEST(CanonicalOrderShuffle, MismatchIsLoggedAndOrderKept) {
    strell::ZofData aoi = out_image::shapedAoi(1, 1);
    aoi.addVariable(6, "b", "");
    aoi.addVariable(6, "a", "");
    strell::init_plog_all_statically_message_only_console_cerr(2);
    testing::internal::CaptureStderr();
    // Naming "a" twice cannot give a one-to-one order of the two variables. The call must then
    // change nothing, because applying such an order would repeat one variable and lose the other.
    aoi.shuffle({"a", "a"}, {});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "########## Shuffle index size mismatch, please fix.\n");
    EXPECT_EQ(names(aoi), (std::vector<std::string>{"b", "a"}));
    // A variable that is not listed is no mismatch: "a" goes to the front and "b" follows.
    aoi.shuffle({"a"}, {});
    EXPECT_EQ(names(aoi), (std::vector<std::string>{"a", "b"}));
}

TEST(CanonicalOrderShuffle, ValuesMoveWithTheirVariables) {
    const strell::ZofData aoi =
        out_image::makeAoi(Aoi{1, 2, {{5, u"C", u"", {7, 8}}, {1, u"x_c", u"", {1, 2}}}});
    ASSERT_EQ(names(aoi), (std::vector<std::string>{"x_c", "C"}));
    // x_c was given second with {1, 2} and C first with {7, 8}. Had only the names moved, these
    // two reads would give 8 and 1.
    EXPECT_EQ(aoi.variableData(0)[1], 2.0f);
    EXPECT_EQ(aoi.variableData(1)[0], 7.0f);
}

// --- round trips --------------------------------------------------------------

// Compares what decode(encode(x)) must reproduce.
void expectSameAoi(const strell::ZofData& a, const strell::ZofData& b, const std::string& where) {
    // The layout is not compared, because encoding always writes 2 and a set decoded with another
    // layout would differ there.
    SCOPED_TRACE(where);
    ASSERT_EQ(a.numRows(), b.numRows());
    ASSERT_EQ(a.numColumns(), b.numColumns());
    EXPECT_EQ(a.name(), b.name());
    // An ASSERT, since the loop uses the count of a to index b as well.
    ASSERT_EQ(a.numVariables(), b.numVariables());
    for (int32_t i = 0; i < a.numVariables(); ++i) {
        EXPECT_EQ(a.variableName(i), b.variableName(i));
        EXPECT_EQ(a.variableDescription(i), b.variableDescription(i));
        EXPECT_EQ(a.variableType(i), b.variableType(i));
        ASSERT_EQ(a.variable(i)->count(), b.variable(i)->count());
        const size_t bytes = 4 * static_cast<size_t>(a.variable(i)->count());
        // Variables without values return a null pointer, which memcmp may not be given even for
        // zero bytes. Comparing bytes instead of floats lets equal NaN values pass and tells -0
        // from 0.
        if (bytes > 0) {
            EXPECT_EQ(std::memcmp(a.variableData(i), b.variableData(i), bytes), 0);
        }
    }
}

void expectSameDataSet(const strell::ZofDataSet& a, const strell::ZofDataSet& b) {
    // Has to stop here on a difference, because the loop below would otherwise ask b for AOIs it
    // does not have.
    ASSERT_EQ(a.numData(), b.numData());
    EXPECT_EQ(a.referenceImage(), b.referenceImage());
    EXPECT_EQ(a.deformedImage(), b.deformedImage());
    for (int32_t k = 0; k < a.numData(); ++k) expectSameAoi(*a.data(k), *b.data(k), "aoi " + std::to_string(k));
}

// encode, decode, and expect the same content and the same bytes again.
void expectRoundTrip(const strell::ZofDataSet& set, const strell::ZofDataSet& expected) {
    const Bytes image = encode(set);
    ASSERT_FALSE(image.empty());
    // encodedSize is what a caller of encodeInto sizes its buffer by, so it must agree with the
    // bytes really produced.
    ASSERT_EQ(image.size(), set.encodedSize());
    strell::ZofDataSet back;
    bool ok = false;
    const std::string log = decodeLogged(back, image, ok);
    ASSERT_TRUE(ok) << log;
    EXPECT_EQ(log, "");
    expectSameDataSet(back, expected);
    // Compared with the encoding of the expected set and not with the first image. Decoding sorts
    // variables and normalises type codes, so the first image may legitimately differ from the
    // second.
    EXPECT_EQ(encode(back), encode(expected));
}

struct RoundTripCase {
    const char* label;
    std::function<void(strell::ZofDataSet&)> build;  // from a decoded two-AOI set
    std::function<void(strell::ZofDataSet&)> expect;  // what the decoder gives back (default: the same)
};
void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.label; }

class RoundTrip : public testing::TestWithParam<RoundTripCase> {};

TEST_P(RoundTrip, EveryProducibleDataSet) {
    const RoundTripCase& c = GetParam();
    auto set = out_image::makeDataSet({smallAoi(u"first"), smallAoi(u"second")}, u"ref", u"def");
    ASSERT_TRUE(set);
    c.build(*set);
    // Copied after build has run, so it starts with the same content. The copy must be
    // independent: expect changes it below, while the set still has to be encoded in its unsorted
    // state.
    strell::ZofDataSet expected(*set);
    // An empty std::function tests false, which is how the nullptr entries of the table ask for
    // unchanged content.
    if (c.expect) c.expect(expected);
    expectRoundTrip(*set, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RoundTrip,
    testing::Values(
        RoundTripCase{"unchanged", [](strell::ZofDataSet&) {}, nullptr},
        RoundTripCase{"empty_data_set", [](strell::ZofDataSet& s) { s.clear(); }, nullptr},
        RoundTripCase{"empty_with_names",
                      [](strell::ZofDataSet& s) {
                          s.clear();
                          // The UTF-8 form of one accented letter, which becomes a single UTF-16
                          // unit in the file and must come back as the same two bytes.
                          s.setReferenceImage("r\xc3\xa9");
                      },
                      nullptr},
        RoundTripCase{"cleared_first_aoi", [](strell::ZofDataSet& s) { s.data(0)->clear(); }, nullptr},
        RoundTripCase{"cleared_every_aoi",
                      [](strell::ZofDataSet& s) {
                          // With each AOI cleared, the file consists of records that have neither
                          // points nor variables, and their number must still survive.
                          s.data(0)->clear();
                          s.data(1)->clear();
                      },
                      nullptr},
        RoundTripCase{"aoi_without_variables",
                      [](strell::ZofDataSet& s) {
                          Writer w;
                          // A 3 x 4 grid with no variables. Its shape is held by the header alone,
                          // and the start tag closes the record so that "after" can follow.
                          w.raw(out_image::dataSetHeader(2, u"", u"")).raw(out_image::aoiHeader(Aoi{3, 4, {}, u"bare"}, 0)).u32(0xA0000201u);
                          w.raw(out_image::aoiRecord(smallAoi(u"after")));
                          // A failed ASSERT leaves just this lambda. The test then goes on with
                          // whatever the set holds.
                          ASSERT_TRUE(s.decode(w.bytes.data(), w.bytes.size(), false));
                          ASSERT_EQ(s.data(0)->numRows(), 3u);
                      },
                      nullptr},
        RoundTripCase{"zero_rows_from_file",
                      [](strell::ZofDataSet& s) {
                          Writer w;
                          w.raw(out_image::dataSetHeader(2, u"", u""));
                          // One grid without rows and one without columns: the dimension that is
                          // not zero, 5 or 7, has to survive although there are no points.
                          w.raw(out_image::aoiHeader(Aoi{0, 5, {}, u"flat"}, 0)).u32(0xA0000201u);
                          w.raw(out_image::aoiHeader(Aoi{7, 0, {}}, 0)).u32(0xA0000201u);
                          ASSERT_TRUE(s.decode(w.bytes.data(), w.bytes.size(), false));
                      },
                      nullptr},
        // Variables on a grid without points have no values, but they stay.
        RoundTripCase{"variables_on_empty_grid",
                      [](strell::ZofDataSet& s) {
                          s.data(0)->clear();
                          // Added in the order C, x_c, whereas the decoder returns x_c first. This
                          // is why the expectation below reorders its copy.
                          s.data(0)->addVariable(5, "C", "");
                          s.data(0)->addVariable(1, "x_c", "first");
                      },
                      [](strell::ZofDataSet& s) { s.data(0)->reorderVariables(); }},
        RoundTripCase{"variables_on_zero_rows_from_file",
                      [](strell::ZofDataSet& s) {
                          Writer w;
                          w.raw(out_image::dataSetHeader(2, u"", u""));
                          w.raw(out_image::aoiHeader(Aoi{0, 5, {}, u"flat"}, 0)).u32(0xA0000201u);
                          w.raw(out_image::aoiRecord(smallAoi(u"after")));
                          ASSERT_TRUE(s.decode(w.bytes.data(), w.bytes.size(), false));
                          // This AOI holds a single variable, so there is nothing to sort. The
                          // second one has x_c and C already, and there the added U moves between
                          // them, which is why only that AOI is reordered in the expectation.
                          s.data(0)->addVariable(3, "U", "Sigma");
                          s.data(1)->addVariable(3, "U", "");
                      },
                      [](strell::ZofDataSet& s) { s.data(1)->reorderVariables(); }},
        RoundTripCase{"added_variable_goes_canonical",
                      [](strell::ZofDataSet& s) {
                          // The returned index is valid only until the variables are reordered, so
                          // the value is written at once. The 9 then has to travel with y_c to its
                          // canonical place.
                          const int32_t i = s.data(1)->addVariable(1, "y_c", "added");
                          s.data(1)->variableData(i)[0] = 9.0f;
                      },
                      [](strell::ZofDataSet& s) { s.data(1)->reorderVariables(); }},
        // Text is converted up to a NUL or an ill-formed sequence; sizes and
        // bytes written agree on where it stops.
        RoundTripCase{"names_cut_at_nul_and_bad_utf8",
                      [](strell::ZofDataSet& s) {
                          // The explicit lengths 8 and 4 carry the NUL into the strings; without
                          // them the literals would end there. The description stops at 0xFF,
                          // which cannot start a UTF-8 sequence, so "d" is left.
                          s.data(0)->setVariableInfo(1, std::string("C\0hidden", 8), "d\xff\xfe", 5);
                          s.setDeformedImage(std::string("\0all", 4));
                      },
                      [](strell::ZofDataSet& s) {
                          s.data(0)->setVariableInfo(1, "C", "d", 5);
                          s.setDeformedImage("");
                      }},
        RoundTripCase{"renamed_variables",
                      [](strell::ZofDataSet& s) { s.data(0)->setVariableInfo(1, "", "", 6); },
                      [](strell::ZofDataSet& s) { s.data(0)->reorderVariables(); }}),
    [](const testing::TestParamInfo<RoundTripCase>& info) { return info.param.label; });

// Random data sets built the ways the API allows: decoded images of random
// shapes, names and values, then cleared, extended and renamed.
TEST(RoundTripRandom, DecodeOfEncodeIsCanonicalContent) {
    // The fixed seed makes a failing round repeatable with the same build; the trace gives its
    // number.
    std::mt19937 rng(20261219);
    // Returns a number from 0 to n - 1, so n must be positive.
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const std::vector<std::u16string> texts = {u"",    u"X",     u"Y",   u"Z",     u"U",     u"V",
                                               u"W",   u"x_c",   u"y_c", u"u_c",   u"v_c",   u"x",
                                               u"exx", u"Sigma", u"\u00e9", u"\U0001F600a", u"gamma", u"C"};
    const std::vector<std::string> texts8 = {"", "X", "Z", "W", "x_c", "e1", "\xc3\xa9", "Sigma U"};
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<Aoi> aois(static_cast<size_t>(pick(4)));
        for (Aoi& a : aois) {
            a.rows = static_cast<uint32_t>(pick(4));
            a.columns = static_cast<uint32_t>(pick(4));
            a.name = texts[static_cast<size_t>(pick(static_cast<int>(texts.size())))];
            // Picks one of the layouts 0 to 3. Whatever was read, the check near the end expects 2
            // after encoding.
            a.layoutValue = 0xA0110000u + static_cast<uint32_t>(pick(4));
            const int count = pick(6);
            for (int v = 0; v < count; ++v) {
                // The type runs from -1 to 20, one step beyond the table of 0 to 19 at either end.
                Var var{pick(22) - 1, texts[static_cast<size_t>(pick(static_cast<int>(texts.size())))],
                        texts[static_cast<size_t>(pick(static_cast<int>(texts.size())))], {}};
                for (uint32_t i = 0; i < a.rows * a.columns; ++i) {
                    // Random bit patterns instead of random numbers, so that infinities, denormals
                    // and NaN payloads turn up too. The bits are copied with memcpy because a
                    // conversion would change them.
                    uint32_t bits = static_cast<uint32_t>(rng());
                    float f;
                    std::memcpy(&f, &bits, 4);
                    var.values.push_back(f);
                }
                a.variables.push_back(var);
            }
        }
        auto set = out_image::makeDataSet(aois, texts[static_cast<size_t>(pick(static_cast<int>(texts.size())))],
                                          u"deformed");
        ASSERT_TRUE(set);
        for (int32_t k = 0; k < set->numData(); ++k) {
            strell::ZofData& aoi = *set->data(k);
            switch (pick(4)) {
                case 0:
                    aoi.clear();
                    break;
                case 1:
                    // Leaves the new variable at the end, often out of canonical order. The set is
                    // encoded like that and sorted only by the decoder.
                    aoi.addVariable(pick(22) - 1, texts8[static_cast<size_t>(pick(8))],
                                    texts8[static_cast<size_t>(pick(8))]);
                    break;
                case 2:
                    // The index from 0 to 2 may lie past the last variable, so the call has to
                    // cope with that.
                    aoi.setVariableInfo(pick(3), texts8[static_cast<size_t>(pick(8))], "", pick(22) - 1);
                    break;
                default:
                    break;
            }
        }
        // What the decoder makes of it: known type codes and the canonical
        // order.
        strell::ZofDataSet expected(*set);
        for (int32_t k = 0; k < expected.numData(); ++k) {
            strell::ZofData& aoi = *expected.data(k);
            for (int32_t i = 0; i < aoi.numVariables(); ++i) {
                const int32_t t = aoi.variableType(i);
                // Must come before reorderVariables, because the order depends on the type: a
                // variable with code 20 is placed as a 6 once it has been through the file.
                if (t < 0 || t > 19) aoi.setVariableInfo(i, aoi.variableName(i), aoi.variableDescription(i), 6);
            }
            aoi.reorderVariables();
        }
        const Bytes image = encode(*set);
        strell::ZofDataSet back;
        ASSERT_TRUE(back.decode(image.data(), image.size(), false));
        ASSERT_EQ(back.numData(), expected.numData());
        for (int32_t k = 0; k < back.numData(); ++k) {
            // Checked here because expectSameAoi leaves the layout out.
            EXPECT_EQ(back.data(k)->layout(), 2);
            expectSameAoi(*back.data(k), *expected.data(k), "aoi " + std::to_string(k));
        }
        EXPECT_EQ(back.referenceImage(), set->referenceImage());
        EXPECT_EQ(encode(back), encode(expected));
    }
}

// --- strings --------------------------------------------------------------------

TEST(ByteBufferStrings, ReadAndWrite) {
    // Room for 16 bytes: the empty string takes 4 (its length alone) and "ab" takes 4 + 4, which
    // makes 12. The remaining 4 would hold the length of "abc" but not its 6 bytes of units, so
    // that write must report failure.
    uint8_t space[16] = {};
    strell::ByteBuffer out(space, sizeof space);
    ASSERT_TRUE(out.writeString(""));
    ASSERT_TRUE(out.writeString("ab"));
    EXPECT_EQ(out.position(), 12u);
    EXPECT_FALSE(out.writeString("abc"));  // length fits, units do not
    EXPECT_EQ(Bytes(space, space + 12), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 4, 0, 0x61, 0, 0x62}));

    // Limited to the 12 bytes of the two complete strings, so a third read meets the end of the
    // data.
    strell::ByteBuffer in(static_cast<const uint8_t*>(space), 12);
    // Starts with other text to show that reading an empty string clears the target.
    std::string text = "junk";
    ASSERT_TRUE(in.readString(text));
    EXPECT_EQ(text, "");
    ASSERT_TRUE(in.readString(text));
    EXPECT_EQ(text, "ab");
    EXPECT_FALSE(in.readString(text));
    // The failed read leaves the position where it was, so a caller can still tell how much was
    // consumed.
    EXPECT_EQ(in.position(), 12u);

    // Three bytes are fewer than the 4 of a length field, so even an empty string does not fit.
    uint8_t tiny[3] = {};
    strell::ByteBuffer full(tiny, sizeof tiny);
    EXPECT_FALSE(full.writeString(""));
    EXPECT_FALSE(full.writeUInt32(1));
}

}  // namespace
