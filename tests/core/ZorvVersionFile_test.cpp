/*
 * Checks how a ZorvVersion is read from a file name and from plain text. For a file name, the text
 * between the last "_v" and the last dot is taken, and its last three fields become major, minor
 * and build; plain text goes by the same field rule. The tables start from 7.7.7 and no row parses
 * to a 7, so a part that was wrongly left alone or wrongly written is visible. A failed read must
 * leave the whole version as it was.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/ZorvVersion.h"

namespace {

using Qiv::ZorvVersion;

ZorvVersion make(uint16_t major, uint16_t minor, uint16_t build) {
    ZorvVersion v;
    v.major = major;
    v.minor = minor;
    v.build = build;
    return v;
}

struct NameCase {
    const char* name;
    bool ok;
    ZorvVersion result;  // starting from 7.7.7
};

class VersionFromFileName : public ::testing::TestWithParam<NameCase> {};

TEST_P(VersionFromFileName, readsTheTextBetweenTheLastMarkerAndTheLastDot) {
    const NameCase& c = GetParam();
    ZorvVersion v = make(7, 7, 7);
    EXPECT_EQ(v.setFromFile(c.name, '-'), c.ok);
    EXPECT_EQ(v, c.result) << v.toString();
}

// The folder rows follow from searching the whole path: "fw_v2/unit.hex" yields "2/unit", a single
// field, so it fails. "fw_v4-5-6/unit.hex" yields "4-5-6/unit", whose last field "6/unit" reads as
// 6.
INSTANTIATE_TEST_SUITE_P(
    Names, VersionFromFileName,
    ::testing::Values(NameCase{"hw/_orvel_v1-2-3.hex", true, make(1, 2, 3)},
                      NameCase{"deploy/bin/Vennaros/unit_v18-0-5322.hex", true, make(18, 0, 5322)},
                      NameCase{"unit_v0-1-2-3.hex", true, make(1, 2, 3)},  // the last three fields
                      NameCase{"a_v1.2-3-4.hex", true, make(1, 3, 4)},      // a number ends at the dot
                      NameCase{"unit_v1-2.hex", false, make(7, 7, 7)},
                      NameCase{"unit_v.hex", false, make(7, 7, 7)},  // an empty text has no field
                      NameCase{"unit_v", false, make(7, 7, 7)},
                      NameCase{"unit_v1-2-3", false, make(7, 7, 7)},  // no extension
                      NameCase{"unit-1-2-3.hex", false, make(7, 7, 7)},
                      NameCase{"v", false, make(7, 7, 7)},
                      // Only a folder carries the marker: its text must hold three fields.
                      NameCase{"fw_v2/unit.hex", false, make(7, 7, 7)},
                      NameCase{"fw_v4-5-6/unit.hex", true, make(4, 5, 6)}),
    [](const auto& info) { return "name" + std::to_string(info.index); });

TEST(VersionFromFileName, givesTheTextItReads) {
    std::string text = "unchanged";
    // Finding an empty text counts as success here, although setFromFile() fails for such a name
    // because it needs three fields.
    EXPECT_TRUE(ZorvVersion::getStringVersionFromFile("x_v.hex", text));
    EXPECT_EQ(text, "");
    // The last marker and the last dot win, so "1" after the first "_v" is skipped and ".tar"
    // stays in the text.
    EXPECT_TRUE(ZorvVersion::getStringVersionFromFile("a_v1_v9-8-7.tar.gz", text));
    EXPECT_EQ(text, "9-8-7.tar");
    text = "unchanged";
    // On failure the output string keeps its old content, both without a dot and without a marker.
    EXPECT_FALSE(ZorvVersion::getStringVersionFromFile("x_v", text));
    EXPECT_FALSE(ZorvVersion::getStringVersionFromFile("x", text));
    EXPECT_EQ(text, "unchanged");
}

struct TextCase {
    const char* text;
    bool ok;
    ZorvVersion result;  // starting from 7.7.7
};

class VersionFromText : public ::testing::TestWithParam<TextCase> {};

TEST_P(VersionFromText, takesTheLastThreeFields) {
    const TextCase& c = GetParam();
    ZorvVersion v = make(7, 7, 7);
    EXPECT_EQ(v.setFromString(c.text, '-'), c.ok);
    EXPECT_EQ(v, c.result) << v.toString();
}

// Values are reduced to their low 16 bits: 65537 is 65536 + 1 and gives 1. 10^20 is a multiple of
// 65536, so one less ends in sixteen one bits, which is 65535.
INSTANTIATE_TEST_SUITE_P(
    Texts, VersionFromText,
    ::testing::Values(TextCase{"1-2-3", true, make(1, 2, 3)}, TextCase{"1-2", false, make(7, 7, 7)},
                      TextCase{"", false, make(7, 7, 7)},
                      TextCase{"1-2-", false, make(7, 7, 7)},     // a separator at the end adds no field
                      TextCase{"1--3", true, make(1, 0, 3)},       // two in a row: an empty field
                      TextCase{"65537-1-0", true, make(1, 1, 0)},  // cut to 16 bits
                      TextCase{"-1-2-3", true, make(1, 2, 3)},     // the first field is empty
                      TextCase{"x-abc-5", true, make(0, 0, 5)},    // no digits give 0
                      TextCase{" 12x-+4-99999999999999999999", true, make(12, 4, 65535)},  // 10^20 - 1, cut
                      TextCase{"1-2-3.4", true, make(1, 2, 3)}),
    [](const auto& info) { return "text" + std::to_string(info.index); });

TEST(VersionFromText, readsMinusOneAsItsLow16Bits) {
    ZorvVersion v;
    // The colon as separator leaves the minus sign to the number, and -1 cut to 16 bits is 65535.
    // With '-' as separator it would split the text instead.
    ASSERT_TRUE(v.setFromString("1:-1:2", ':'));
    EXPECT_EQ(v, make(1, 65535, 2));
}

}  // namespace
