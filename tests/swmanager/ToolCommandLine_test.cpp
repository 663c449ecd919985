/*
 * Runs the built tool with command lines that need no connected unit and checks its exit status,
 * printed lines, log and id file. Most tests take a fresh ToolScene from the fixture, start the
 * tool once or more and compare whole lines. ToolIdFile adds a unit-id file in the working folder,
 * so that successive runs can hand an id on through it. Two routes through the tool show up here:
 * the ordinary one, which begins with the start-up lines, and a short one for id commands, which
 * answers without them.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "SWToolRun.h"

namespace {

using namespace std::chrono_literals;
using QivTest::ToolRun;
using QivTest::ToolScene;
using Words = std::vector<std::string>;

// Only the fixed part of the message; the tool adds its working folder in quotes, so tests either
// append that or compare the beginning.
const std::string kRefused = "ERROR: application arguments wrongly set! This upgrade will terminate... : current directory: ";

// The lines after the start-up lines (the greeting and the argument line).
Words afterStartUp(const ToolRun& run) {
    // A run without the start-up lines yields a marker line rather than an empty list, so a
    // comparison fails with readable text and cannot pass by accident.
    Words lines = run.lines();
    if (lines.size() < 2 || lines[0] != "Application start up: ") return {"no start-up lines"};
    return Words(lines.begin() + 2, lines.end());
}

class ToolCommandLine : public ::testing::Test {
protected:
    ToolScene scene;
};

TEST_F(ToolCommandLine, NoArgumentsGivesTheUsageAndStatus255) {
    const ToolRun run = scene.run({});
    EXPECT_EQ(run.status, 255);
    const Words lines = run.lines();
    // Two start-up lines, two error lines, 87 lines of usage and the refusal make 92. The usage
    // therefore fills indexes 4 to 90, its last line being blank, and the refusal is at 91.
    ASSERT_EQ(lines.size(), 2u + 2u + 87u + 1u) << run.out;
    EXPECT_EQ(lines[0], "Application start up: ");
    EXPECT_EQ(lines[1], "qiv_sw_manager ");
    EXPECT_EQ(lines[2], "Something went wrong during arguments parsing: Operation type unknown.");
    EXPECT_EQ(lines[3], "Please refer to application usage: ");
    EXPECT_EQ(lines[4], "Zorv command line tool.");
    EXPECT_EQ(lines[90], "");
    EXPECT_EQ(lines[91], kRefused + "\"" + scene.text("work") + "\"");
}

TEST_F(ToolCommandLine, TheWorkingFolderIsQuotedWithItsQuotesAndAmpersandsEscaped) {
    std::filesystem::create_directories(scene.path("work/a\"b&c"));
    const ToolRun run = scene.run({"--type=nothing"}, 20s, "work/a\"b&c");
    EXPECT_EQ(run.status, 255);
    // An ampersand is put before each quote and each ampersand, so the folder a"b&c appears as
    // a&"b&&c between the outer quotes.
    EXPECT_EQ(run.lines().back(), kRefused + "\"" + scene.text("work") + "/a&\"b&&c\"");
}

TEST_F(ToolCommandLine, HelpOfTheTwoConfigurationOperations) {
    // --help is tried after and before the type, and with another argument present, to show that
    // its place does not matter.
    for (const auto& [args, title] : {std::pair<Words, std::string>{{"--type=hw_config", "--help"}, "    --type=hw_config"},
                                      {{"--help", "--type=set_param", "--id=3"}, "    --type=set_param"}}) {
        const ToolRun run = scene.run(args);
        EXPECT_EQ(run.status, 0) << run.out;
        const Words lines = afterStartUp(run);
        ASSERT_EQ(lines.size(), 13u) << run.out;
        EXPECT_EQ(lines[0], "Zorv command line tool.");
        EXPECT_EQ(lines[4], title);
        EXPECT_EQ(lines[12], "");
    }
}

TEST_F(ToolCommandLine, SupportedDevices) {
    const ToolRun run = scene.run({"--type=print_devs"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(afterStartUp(run), (Words{"Currently supported devices (MCU/MPU):", "       atxmega256a3u",
                                        "       atsam3x8c", ""}));
}

// With no unit about, each upgrade operation ends on its own refusal or
// failure, and its status says so.
TEST_F(ToolCommandLine, UpgradeOperationsWithoutUnitsFailWithStatus255) {
    // ZZ is no pair of hex digits, so the record cannot be read as firmware data.
    scene.write("work/broken.hex", ":10000000ZZ\r\n");
    const std::vector<std::pair<Words, std::string>> cases = {
        {{"--type=upgrade_minor", "--hw=_pesk", "--file=broken.hex"},
         "Operation not supported at the moment...This upgrade will terminate."},
        {{"--type=upgrade", "--hw=3", "--vendor=1", "--file=broken.hex"}, "Firmware file refused: broken.hex: "},
        {{"--type=init", "--vendor=1", "--id=3", "--hw=3"},
         "Init operation is possible only for one connnected element at the time."},
        {{"--type=start_boot", "--id=3"}, ""},
    };
    for (const auto& [args, line] : cases) {
        const ToolRun run = scene.run(args);
        EXPECT_EQ(run.status, 255) << args.front() << "\n" << run.out;
        if (!line.empty()) {
            // The leading line break ties the text to the start of a line while leaving its end
            // open, since the refusal of a file goes on with a reason. An empty text means that
            // only the status is checked.
            EXPECT_NE(run.out.find("\n" + line), std::string::npos) << line << "\n" << run.out;
        }
        // A refused file: nothing is looked for, in the bootloader or running.
        EXPECT_EQ(run.out.find("Searching for elements IN BOOT state"), std::string::npos) << run.out;
        EXPECT_LT(run.took, 10s) << args.front();
    }
}

TEST_F(ToolCommandLine, WhatTheParserOnlyLogs) {
    // Several values are malformed at once. Only the bad id reaches the printed error; the others,
    // such as a parameter with a semicolon where a comma belongs, are looked for in the log below.
    const ToolRun run = scene.run({"--type=hw_config", "--id=x7", "--param=1;5", "--debug=z", "--hw=_orvel"});
    EXPECT_EQ(run.status, 255);
    EXPECT_TRUE(run.prints("Something went wrong during arguments parsing: Wrong ID / Or no id has been set."));
    const std::string log = scene.log();
    for (const char* line : {"Starting to parse arguments.!", "Invalid parameter format: --param=1;5",
                             "Exception during element id read: ", "Exception during debug flag read: ",
                             "Can't convert hw type - checking predefined names, ex: ", "Vennaros device.",
                             "Please refer to application usage: ", "ERROR: application arguments wrongly set!"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
}

class ToolIdFile : public ToolCommandLine {
protected:
    // The base class is built first, so scene already exists here; config in turn uses file, so
    // these two must keep their order.
    std::string file = scene.text("work/id.dat");
    std::string config = "--config=" + file;
};

TEST_F(ToolIdFile, SetGetAndIncrementRoundTrip) {
    scene.write("work/id.dat", "");  // "--config=" takes only a file that opens
    ToolRun run = scene.run({"--type=set_id", "--id=17", "--hw=1", config});
    ASSERT_EQ(run.status, 0) << run.out;
    const std::string content = scene.read("work/id.dat");
    // The two digits of 17 plus 36 characters of markers around them. The digits must not be
    // readable in the stored content.
    EXPECT_EQ(content.size(), 38u);
    EXPECT_EQ(content.find("17"), std::string::npos);

    run = scene.run({"--type=get_id", config});
    EXPECT_EQ(run.status, 0);
    // Comparing the whole output also proves that the start-up lines are absent.
    EXPECT_EQ(run.lines(), Words{"ID: 17"}) << "answered without the runtime";

    run = scene.run({"--type=increment_id", config});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.lines(), Words{"ID INCREMENTED - current ID: 18"});

    run = scene.run({"--type=list_id", config});
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(run.prints("CURRENT ID: 18")) << run.out;
}

TEST_F(ToolIdFile, BlankMissingAndGarbageFiles) {
    struct {
        const char* what;
        const char* content;  // nullptr: no file
        int status;
        Words first;
    } cases[] = {
        {"blank", " \n", 255, {"ERROR - exception: Problem getting ID from file: FILE with ID is EMPTY!", "Application start up: "}},
        {"missing", nullptr, 255,
         {"ERROR - exception: Problem getting ID from file: Can't open file for reading.", "Application start up: "}},
        {"garbage", "not an id file", 0, {"ID: 65530"}},
    };
    for (const auto& c : cases) {
        // Clears what the previous case left; removing a file that does not exist is no error
        // here.
        std::filesystem::remove(file);
        if (c.content != nullptr) scene.write("work/id.dat", c.content);
        const ToolRun run = scene.run({"--type=get_id", config});
        EXPECT_EQ(run.status, c.status) << c.what;
        const Words lines = run.lines();
        ASSERT_GE(lines.size(), c.first.size()) << c.what;
        EXPECT_EQ(Words(lines.begin(), lines.begin() + static_cast<long>(c.first.size())), c.first) << c.what;
        if (c.status != 0) {
            // Then as any command line the parser does not know.
            EXPECT_TRUE(run.prints("Something went wrong during arguments parsing: Operation type unknown.")) << c.what;
            EXPECT_EQ(lines.back().rfind(kRefused, 0), 0u) << c.what;
        }
    }
}

TEST_F(ToolIdFile, AnIncrementThatWouldGiveTheNoIdValueFails) {
    scene.write("work/id.dat", "");
    // 65529 is the last id before the no-id value 65530, so one increment would land exactly on
    // it. The file must then keep its old bytes.
    ASSERT_EQ(scene.run({"--type=set_id", "--id=65529", "--hw=1", config}).status, 0);
    const std::string before = scene.read("work/id.dat");
    const ToolRun run = scene.run({"--type=increment_id", config});
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.lines().front(), "ERROR - exception: ERROR: Increment version FAILED! Please repeat INIT OPERATION!");
    EXPECT_EQ(scene.read("work/id.dat"), before);
}

TEST_F(ToolIdFile, OnlyTwoArgumentsTakeTheShortWay) {
    scene.write("work/id.dat", "");
    // The first command line has two arguments but names no file; the second names one but has
    // three. Both must greet first, which shows that they took the ordinary route.
    for (const Words& args : {Words{"--type=get_id", "--id=5"}, Words{"--type=get_id", config, "--debug=3"}}) {
        const ToolRun run = scene.run(args);
        EXPECT_EQ(run.status, 255);
        EXPECT_EQ(run.lines().front(), "Application start up: ") << run.out;
    }
}

TEST_F(ToolIdFile, SetIdRefusals) {
    scene.write("work/target.dat", "precious");
    // The id file itself is a link here, so a write through it would change target.dat.
    std::filesystem::create_symlink(scene.path("work/target.dat"), file);
    struct {
        const char* what;
        Words args;
        std::string last;
    } cases[] = {
        {"a link is not written through", {"--type=set_id", "--id=17", "--hw=1", config}, "Can't open file for writing."},
        {"no id", {"--type=set_id", "--hw=3", config}, "No ID hass been given to InitIdInFile operation"},
        {"no file that opens", {"--type=set_id", "--id=17", "--hw=1", "--config=" + scene.text("work/none.dat")},
         "Can't open file for writing."},
    };
    for (const auto& c : cases) {
        const ToolRun run = scene.run(c.args);
        EXPECT_EQ(run.status, 255) << c.what;
        EXPECT_EQ(run.lines().back(), c.last) << c.what << "\n" << run.out;
    }
    // After the three refusals the target keeps its text, the link is still a link and the missing
    // file has not been created.
    EXPECT_EQ(scene.read("work/target.dat"), "precious");
    EXPECT_TRUE(std::filesystem::is_symlink(file));
    EXPECT_FALSE(std::filesystem::exists(scene.path("work/none.dat")));
}

}  // namespace
