/*
 * Checks how the deploy tool reads text: command-line words through InputParser, folder names
 * through withSeparator, and the value of a conditional firmware option through parseConditional.
 * The parser is built both from a word list and from argc and argv. Most tests loop over a table
 * with EXPECT checks, so a failing row is reported and the rows after it still run. The tests
 * share no state, and their order does not matter.
 */
#include "deploytool/InputParser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "deploytool/QivDeployEntry.h"
#include "deploytool/QivDeployHelper.h"

namespace {

using Qiv::InputParser;
using Words = std::vector<std::string>;

TEST(InputParser, ValueIsTheWordAfterTheFirstWholeWordMatch) {
    struct Case {
        Words words;
        const char* option;
        const char* value;
    } const cases[] = {
        {{"--firmware", "1-2-3"}, "--firmware", "1-2-3"},
        {{"--firmware", "1-2-3", "--firmware", "4-5-6"}, "--firmware", "1-2-3"},  // the first counts
        {{"--firmware", "--forced"}, "--firmware", "--forced"},  // taken even when it looks like an option
        {{"--create", "--output-xml"}, "--output-xml", ""},       // last word: no value
        {{"--input=x.xml", "--vendor", "V"}, "--input", ""},      // joined with "=" names no option
        {{"--inputs", "x"}, "--input", ""},
        {{"x", "--input"}, "x", "--input"},
        {{}, "--input", ""},
    };
    for (const auto& c : cases) {
        // The pointer difference is the row's index in the table, which tells apart rows that use
        // the same option.
        EXPECT_EQ(InputParser(c.words).getCmdOption(c.option), c.value) << c.option << " #" << &c - cases;
    }
}

TEST(InputParser, ListTakesTheWordAfterEveryMatchAndScansOnFromThere) {
    // Word 0 matches and takes word 1 as its value, so the scan resumes at word 2 and word 1 is
    // not matched again. Word 3 matches but has nothing after it, so it adds no value.
    const InputParser parser(Words{"--conditional-firmware", "--conditional-firmware", "x", "--conditional-firmware"});
    EXPECT_EQ(parser.getCmdOptionList("--conditional-firmware"), (Words{"--conditional-firmware", "x"}));
    EXPECT_TRUE(parser.getCmdOptionList("--other").empty());
}

TEST(InputParser, FlagsArePresentAnywhereAsWholeWords) {
    char program[] = "qiv_deploy_config";
    char a[] = "--deploy-bin";
    char b[] = "--forced=1";
    char c[] = "-h";
    char* argv[] = {program, a, b, c, nullptr};
    int argc = 4;
    const InputParser parser(argc, argv);
    EXPECT_TRUE(parser.cmdOptionExists("--deploy-bin"));
    EXPECT_TRUE(parser.cmdOptionExists("-h"));
    EXPECT_FALSE(parser.cmdOptionExists("--forced"));
    EXPECT_FALSE(parser.cmdOptionExists("qiv_deploy_config"));  // the program name is no word

    int none = 1;
    // argv still holds "--deploy-bin" at index 1, so the false result shows that argc limits what
    // is read.
    EXPECT_FALSE(InputParser(none, argv).cmdOptionExists("--deploy-bin"));
}

TEST(DeployEntry, FolderTextsEndWithTheirOwnSeparator) {
    struct Case {
        const char* in;
        const char* out;
    } const cases[] = {
        {"deploy/bin", "deploy/bin/"},
        {"hw/", "hw/"},
        {"c:\\ProgramData\\Vennaros\\hw", "c:\\ProgramData\\Vennaros\\hw\\"},
        {"c:\\hw\\", "c:\\hw\\"},
        {"c:\\data/hw\\x", "c:\\data/hw\\x/"},  // a "/" anywhere decides
        {"a/b\\", "a/b\\/"},
        {"hw", "hw"},  // file names join to it directly
        {"/", "/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Qiv::QivDeployEntry::withSeparator(c.in), c.out) << c.in;
    }
}

TEST(DeployHelper, ConditionalValuesReadLikeACommandLine) {
    struct Case {
        const char* value;
        uint16_t hwType;
        const char* path;
    } const cases[] = {
        {"--hw-type 8 --firmware-path hw/_lunth_fpga_v1-1-1", 8, "hw/_lunth_fpga_v1-1-1"},
        {"--firmware-path a.mcs --hw-type 10", 10, "a.mcs"},
        {"--hw-type 8", 8, ""},
        {"--hw-type eight --firmware-path a", 0, "a"},     // not a number
        {"--hw-type 65544 --firmware-path a", 8, "a"},     // low 16 bits
        {"--hw-type 99999999999 --firmware-path a", 0, "a"},
        {"--hw-type  8 --firmware-path a", 0, "a"},        // two blanks: the value is the empty word
        {"--hw-type=8 --firmware-path a", 0, "a"},
        {"", 0, ""},
    };
    for (const auto& c : cases) {
        // Both outputs start with values no row expects, so a row giving 0 or an empty path proves
        // that parseConditional wrote them. In the overflow row, 99999999999 is 0x174876E7FF;
        // keeping its low 16 bits would give 59391, so the expected 0 means the number was
        // refused, unlike 65544, which becomes 8.
        uint16_t type = 0xABCD;
        std::string path = "unchanged";
        Qiv::QivDeployHelper::parseConditional(c.value, type, path);
        EXPECT_EQ(type, c.hwType) << c.value;
        EXPECT_EQ(path, c.path) << c.value;
    }
}

}  // namespace
