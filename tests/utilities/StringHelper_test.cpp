/*
 * Checks splitting, replacing and control-character escaping in StringHelper with tables of input
 * and expected output. The tests share no state, and each failure message names the input, so one
 * bad row can be found without a debugger.
 */
#include <gtest/gtest.h>

#include "utilities/StringHelper.h"

namespace {

using Qiv::StringHelper;
using Tokens = std::vector<std::string>;

// A separator ends a piece, so an empty piece in front or in the middle is kept, while nothing
// after the last separator adds no piece: "a,b," gives two pieces and ",," gives two empty ones.
TEST(StringHelper, BothSplittersAgree) {
    struct Case {
        std::string text;
        Tokens expected;
    };
    const Case cases[] = {
        {"a,b,c", {"a", "b", "c"}},
        {"a,,b", {"a", "", "b"}},
        {"a,b,", {"a", "b"}},
        {",a", {"", "a"}},
        {",", {""}},
        {",,", {"", ""}},
        {"", {}},
        {"abc", {"abc"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StringHelper::split(c.text, ','), c.expected) << "char splitter on '" << c.text << "'";
        EXPECT_EQ(StringHelper::split(c.text, std::string(",")), c.expected)
            << "string splitter on '" << c.text << "'";
    }
}

TEST(StringHelper, SplitsAtMultiCharacterDelimiter) {
    struct Case {
        std::string text;
        Tokens expected;
    };
    // Only the whole delimiter splits. In "a|,||,|c" one ends at index 3 and the next starts at 4,
    // leaving an empty piece between them.
    const Case cases[] = {
        {"a|,|b|", {"a", "b|"}},
        {"a|,||,|c", {"a", "", "c"}},
        {"a|,|b|,|", {"a", "b"}},
        {"|,|a", {"", "a"}},
        {"a|", {"a|"}},
        {"|,", {"|,"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StringHelper::split(c.text, std::string("|,|")), c.expected) << "on '" << c.text << "'";
    }
}

TEST(StringHelper, ReplaceAllRescansFromTheStart) {
    struct Case {
        std::string text, from, to, expected;
    };
    const Case cases[] = {
        {"+12+", "+", "", "12"},
        {"-3+4", "-", "", "3+4"},
        {"no match", "x", "", "no match"},
        {"aabb", "ab", "", ""},  // a removal that forms a new occurrence removes that too
        {"a.b.c", ".", "::", "a::b::c"},
        {"", "x", "y", ""},
        // Never ends when rescanning; one pass instead.
        {"ab", "a", "aa", "aab"},
        {"abc", "", "x", "abc"},
    };
    // Copies each case, because replaceAll changes its first argument in place and the table is
    // const.
    for (auto c : cases) {
        StringHelper::replaceAll(c.text, c.from, c.to);
        EXPECT_EQ(c.text, c.expected) << "replacing '" << c.from << "' by '" << c.to << "'";
    }
}

TEST(StringHelper, EscapeControlKeepsOutsideTextOnOneLine) {
    struct Case {
        std::string text, expected;
    };
    // The NUL case passes its length, as the text would otherwise end at the NUL. The last literal
    // is split before "e", which would otherwise be read as another hex digit of \x9f.
    const Case cases[] = {
        {"Kick 1", "Kick 1"},
        {"", ""},
        {"a\nb", "a\\nb"},
        {"a\r\nb", "a\\r\\nb"},
        {"tab\there", "tab\\there"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"\x1b[31mred", "\\x1b[31mred"},
        {"del\x7f", "del\\x7f"},
        {"back\\slash", "back\\\\slash"},  // so an escape the unit wrote stays told apart
        {"Gr\xc3\xbc\xc3\x9f" "e", "Gr\xc3\xbc\xc3\x9f" "e"},  // UTF-8 stays as it is
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StringHelper::escapeControl(c.text), c.expected) << "on '" << c.text << "'";
    }
}

}  // namespace
