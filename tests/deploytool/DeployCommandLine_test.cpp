/*
 * Checks how the deployment tool reads its command line: which words pick an operation, which exit
 * status comes back and which lines are printed. Tests hand a word list to scene.run and compare
 * the returned ToolRun with lines put together by usage() and concat() from the constants below.
 * Help wins over the operations it is mixed with, and after it come --create, --deploy-config,
 * --deploy-bin and --refresh-network-settings in that order. Files are looked up through the same
 * scene afterwards, to show that operations passed over left nothing behind.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DeployScene.h"

namespace {

using QivTest::DeployScene;
using QivTest::ToolRun;
using Words = std::vector<std::string>;

// Closes the output when no main option is found, but is absent when a required value is missing.
// Both end with status 255, so this line tells the two apart.
const std::string kError = "Error occurred during requested operation!";

// One element stands for one printed line. Neighbouring literals without a comma are joined by the
// compiler, so a comma added or lost here changes the number of lines and breaks the exact
// comparison.
const Words kCreatePart = {
    "Create deployment xml file for Vennaros.",
    "--create --firmware VERSION --input-dir PATH_IN --output-dir PATH_OUT --output-xml XML_PATH [--forced] "
    "[--conditional-firmware \"--hw-type HW_TYPE --firmware-path FIRMWARE_PATH_OUT\" ]",
    "\t--firmware:   firmware version, e.g. 4.0.1059.",
    "\t--input-dir:  Path to firmware files - used for sanity check if files really exist.",
    "\t--output-dir: Path to firmware in Vennaros application data directory (relative path), e.g. \"hw\\\" or "
    "\"deploy/bin\".",
    "\t--output-xml: XML output directory.",
    "\t--forced:     Ignores if Build version is 0.",
    "\t--conditional-firmware: Sets conditional upgrade for particular HW type. ",
    "EXAMPLE:Ignores if Build version is 0.",
    "./QivDeployConfig --create --firmware 4-0-1031 --input-dir c:\\ProgramData\\Vennaros\\hw --output-dir hw/ "
    "--output-xml c:\\Projects\\Vennaros_4_1_1500.xml --conditional-firmware \"--hw-type 8 --firmware-path "
    "hw/_lunth_fpga_v1-1-1\" --forced",
};

const Words kDeployPart = {
    "",
    "Deploy configuration xml in Zorv configuration directory:",
    "--deploy-config --input=PATH_TO_XML_FILE --vendor=VENDOR_NAME",
    "\t--input: path to deployment xml file.",
    "\t--vendor    : Vendor name which determine storage directory.",
    "NOTE:If output path already exists, file will be overwritten.",
    "EXAMPLE:Ignores if Build version is 0.",
    "./QivDeployConfig --deploy-config --input c:/Vennaros.xml --vendor Vennaros",
    "",
    "Deploy firmware binary file in Zorv system directory:",
    "--deploy-bin --input PATH_TO_BIN_FILE --vendor VENDOR_NAME",
    "\t--input : path to firmware binary file.",
    "\t--vendor    : Vendor name which determine storage directory.",
    "NOTE:If output path already exists, file will be overwritten.",
    "EXAMPLE:Ignores if Build version is 0.",
    "./QivDeployConfig --deploy-config --input c:/_orvel_v4_1_20.hex --vendor Vennaros",
};

// The creation help goes in between the heading and the deployment help, and only for the hidden
// form, so the order of the inserts is the order of the printed text.
Words usage(bool hidden) {
    Words lines{"USAGE:", ""};
    if (hidden) lines.insert(lines.end(), kCreatePart.begin(), kCreatePart.end());
    lines.insert(lines.end(), kDeployPart.begin(), kDeployPart.end());
    return lines;
}

// The first list is taken by value, so the caller's list stays as it was and calls can be nested.
Words concat(Words a, const Words& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// GoogleTest builds a new fixture for each test, so tests do not share a scene. Runs inside one
// test do, and files left by one run are there for the next.
class DeployCommandLine : public ::testing::Test {
protected:
    DeployScene scene;
};

TEST_F(DeployCommandLine, HelpPrintsOnlyTheUsageWithStatusOne) {
    // The third list shows help winning although two operations stand before it. The fourth shows
    // that --hidden still counts when it comes after --help.
    for (const Words& args : {Words{"--help"}, Words{"-h"}, Words{"--create", "--deploy-bin", "-h"},
                              Words{"--refresh-network-settings", "--help", "--hidden"}}) {
        const ToolRun run = scene.run(args);
        EXPECT_EQ(run.status, 1) << args.front();
        const bool hidden = args.back() == "--hidden";
        EXPECT_EQ(run.lines(), usage(hidden)) << args.front();
    }
    // The settings refresh did not run.
    EXPECT_EQ(scene.read("root/config/qivconfig_user.xml").find("udp-discovery"), std::string::npos);
}

TEST_F(DeployCommandLine, NoMainOptionGivesTheUsageAndStatus255) {
    // --hidden alone picks no operation but still lengthens the usage. "--create=1" and "create"
    // show that a main option has to match as a whole word, dashes included.
    const Words cases[] = {{}, {"--hidden"}, {"--forced", "--input", "x"}, {"--create=1"}, {"create"}};
    for (const Words& args : cases) {
        const ToolRun run = scene.run(args);
        EXPECT_EQ(run.status, 255);
        // front() on an empty list is undefined, so emptiness is tested first.
        const bool hidden = !args.empty() && args.front() == "--hidden";
        EXPECT_EQ(run.lines(), concat(concat({"Main option is not recognized."}, usage(hidden)), {kError}))
            << (args.empty() ? "(none)" : args.front());
    }
}

TEST_F(DeployCommandLine, MissingRequiredValueEndsWithoutTheErrorLine) {
    // A complete argument list for --create; the cases below take one option out of it at a time,
    // so the message can be traced to that option.
    const Words create = {"--create", "--firmware", "1-2-3", "--input-dir", "in", "--output-dir", "hw",
                          "--output-xml", "out.xml"};
    auto without = [&](const std::string& option) {
        Words args;
        for (std::size_t i = 0; i < create.size(); ++i) {
            if (create[i] == option) {
                // Steps over the option's value, and the loop's own increment then moves on to the
                // next option. For "--input-dir" at index 3, i becomes 4 here and 5 in the loop,
                // where "--output-dir" stands.
                ++i;
                continue;
            }
            args.push_back(create[i]);
        }
        return args;
    };
    // The expected output is the operation's heading followed by the first missing value. A value
    // joined with "=", as in "--input=a.xml", does not count as given.
    struct Case {
        Words args;
        Words lines;
    } const cases[] = {
        {without("--firmware"),
         {"Create deployment XML file for Vennaros.", "There is no firmware version in arguments! Terminating..."}},
        {without("--input-dir"),
         {"Create deployment XML file for Vennaros.", "There is no input path in arguments! Terminating..."}},
        {without("--output-dir"),
         {"Create deployment XML file for Vennaros.", "There is no output path in arguments! Terminating..."}},
        {concat(without("--output-xml"), {"--output-xml"}),  // an option as the last word has no value
         {"Create deployment XML file for Vennaros.",
          "There is no output xml file path in arguments! Terminating..."}},
        {{"--deploy-config", "--input=a.xml", "--vendor", "V"},
         {"Deploy configuration XML file in Zorv system directory.",
          "There is no input XML file specified in arguments! Terminating..."}},
        {{"--deploy-config", "--input", "a.xml", "--vendor=V"},
         {"Deploy configuration XML file in Zorv system directory.",
          "There is no vendor name specified in arguments! Terminating..."}},
        {{"--deploy-bin", "--vendor", "V"},
         {"Deploy firmware binary file in Zorv system directory.",
          "There is no input XML file specified in arguments! Terminating..."}},
        {{"--deploy-bin", "--input", "a.hex"},
         {"Deploy firmware binary file in Zorv system directory.",
          "There is no vendor name specified in arguments! Terminating..."}},
    };
    for (const auto& c : cases) {
        const ToolRun run = scene.run(c.args);
        EXPECT_EQ(run.status, 255) << c.lines.back();
        // The whole output is compared, so an extra closing error line would fail here.
        EXPECT_EQ(run.lines(), c.lines);
    }
    // One scene served all the runs above, so a single check after the loop covers them together.
    EXPECT_FALSE(std::filesystem::exists(scene.path("in/out.xml")));
    EXPECT_FALSE(std::filesystem::exists(scene.path("root/deploy")));
}

TEST_F(DeployCommandLine, MainOptionsTakeAFixedPrecedenceWhateverTheirOrder) {
    // Relative names given to the tool are looked up in "in/", which is why the runs below can say
    // just "f.hex".
    scene.write("in/f.hex", "x");
    // "--create" before "--deploy-config" although it comes later.
    ToolRun run = scene.run({"--deploy-config", "--input", "f.hex", "--vendor", "V", "--create"});
    // The arguments are complete for --deploy-config, so the complaint about the firmware version
    // can only come from --create having been chosen.
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.lines(), (Words{"Create deployment XML file for Vennaros.",
                                  "There is no firmware version in arguments! Terminating..."}));

    // "--deploy-config" before "--deploy-bin".
    std::filesystem::create_directories(scene.path("root/deploy/config"));
    // Both target folders exist beforehand, so the missing "bin/V" further down shows which
    // operation was chosen and not that its folder was absent.
    std::filesystem::create_directories(scene.path("root/deploy/bin"));
    run = scene.run({"--refresh-network-settings", "--deploy-bin", "--deploy-config", "--input", "f.hex", "--vendor",
                     "V"});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.lines(),
              (Words{"Deploy configuration XML file in Zorv system directory.", "File  f.hex has been deployed."}));
    EXPECT_TRUE(std::filesystem::exists(scene.path("root/deploy/config/V/f.hex")));
    EXPECT_FALSE(std::filesystem::exists(scene.path("root/deploy/bin/V")));

    // "--deploy-bin" before "--refresh-network-settings".
    run = scene.run({"--refresh-network-settings", "--deploy-bin", "--input", "f.hex", "--vendor", "V"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.lines().front(), "Deploy firmware binary file in Zorv system directory.");
    EXPECT_TRUE(std::filesystem::exists(scene.path("root/deploy/bin/V/f.hex")));
}

}  // namespace
