/*
 * Checks the derivation of an output file name from an input name and a new extension, and two
 * helpers: one splits a string at a separator, the other takes apart names of the form
 * file:group:key. Plain names have their last extension replaced, while three-part names become
 * one flat name built from the file and the key. The derivation cases sit in a table and run
 * through one parameterised test.
 */
#include "data/file_name.h"

#include <gtest/gtest.h>

namespace {

struct ExtensionCase {
    const char* file;
    const char* extension;
    const char* expected;
};

class ChangeFileExtension : public testing::TestWithParam<ExtensionCase> {};

TEST_P(ChangeFileExtension, DerivesName) {
    const ExtensionCase& c = GetParam();
    auto derived = strell::changeFileExtension(c.file, c.extension);
    ASSERT_TRUE(derived.has_value());
    EXPECT_EQ(*derived, c.expected);
}

// Example: results_out.h5:out:DIC_1 loses _out.h5, then gains a dash, the key and _0, giving
// results-DIC_1_0.out. With two pieces, as in x:y, the name is treated as a plain one.
INSTANTIATE_TEST_SUITE_P(
    Names, ChangeFileExtension,
    testing::Values(
        ExtensionCase{R"(C:\data\run.out)", ".csv", R"(C:\data\run.csv)"},
        ExtensionCase{R"(C:\data\run.out)", "csv", R"(C:\data\run.csv)"},
        ExtensionCase{"run.tar.out", ".csv", "run.tar.csv"},
        ExtensionCase{".hidden", ".csv", ".hidden.csv"},
        ExtensionCase{"name.", ".csv", "name.csv"},
        ExtensionCase{R"(C:\data.old\run)", ".csv", R"(C:\data.old\run.csv)"},
        ExtensionCase{R"(C:\data\results_out.h5:out:DIC_1)", ".out", R"(C:\data\results-DIC_1_0.out)"},
        ExtensionCase{"results.h5:out:7", "csv", "results-7_0.csv"},
        ExtensionCase{R"(\\server\share\a.h5:out:k)", ".csv", R"(\\server\share\a-k_0.csv)"},
        ExtensionCase{R"(C:\a.h5:out:k)", ".csv", R"(C:\a-k_0.csv)"},
        ExtensionCase{"x:y", ".csv", "x:y.csv"},
        ExtensionCase{"run.out:tag", ".csv", "run.csv"},
        ExtensionCase{"/data/run_out.h5:out:k", ".csv", "/data/run-k_0.csv"},
        ExtensionCase{"C:a.h5:out:k", ".x", "C:a-k_0.x"},
        ExtensionCase{"a.out", ".", "a."}));

TEST(SplitString, KeepsEmptyPieces) {
    using V = std::vector<std::string>;
    EXPECT_EQ(strell::splitString("", ":"), V{""});
    EXPECT_EQ(strell::splitString("abc", ":"), V{"abc"});
    // Three separators give four pieces. The extra parentheses keep the macro from splitting the
    // braces at their commas.
    EXPECT_EQ(strell::splitString(":a::", ":"), (V{"", "a", "", ""}));
}

TEST(ParseH5Name, CountsPieces) {
    std::string file = "f", group = "g", key = "k";
    EXPECT_FALSE(strell::parseH5Name("a:b", file, group, key));
    EXPECT_FALSE(strell::parseH5Name("a:b:c:d:e", file, group, key));
    // Refused names leave the three outputs as they were.
    EXPECT_EQ(file + group + key, "fgk");
    ASSERT_TRUE(strell::parseH5Name(R"(C:\r.h5:out:k)", file, group, key));
    EXPECT_EQ(file, R"(C:\r.h5)");
    EXPECT_EQ(group, "out");
    EXPECT_EQ(key, "k");
}

TEST(ChangeFileExtensionRefusal, EmptyArguments) {
    EXPECT_FALSE(strell::changeFileExtension("", ".csv").has_value());
    EXPECT_FALSE(strell::changeFileExtension("a.out", "").has_value());
}

}  // namespace
