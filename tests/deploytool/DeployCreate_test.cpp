/*
 * Checks the --create operation from the command line to the written deployment file. Successful
 * runs are read back with DeploymentConfig::parseDeploymentData, the catalogue's own reader, and
 * failing runs are checked for their messages and for an older file left as it was. The kUnits
 * table drives both sides: firmwareFiles() makes the input files from it, and the tests expect the
 * units back in its order. The last test calls QivDeployHelper::create directly, because it has to
 * choose the host version itself.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "DeployScene.h"
#include "core/PathManager.h"
#include "core/QivConfigManager.h"
#include "core/file/DeploymentConfig.h"
#include "deploytool/QivDeployEntry.h"
#include "deploytool/QivDeployHelper.h"
#include "support/ScratchRoot.h"

namespace {

using Qiv::DeploymentConfig;
using Qiv::ZorvVersion;
using QivTest::DeployScene;
using QivTest::ToolRun;
using Words = std::vector<std::string>;
namespace fs = std::filesystem;

// Expected output is built from these four texts and compared exactly, so they have to follow the
// tool's wording to the letter.
const std::string kError = "Error occurred during requested operation!";
const std::string kStart = "Create deployment XML file for Vennaros.";
const std::string kConditional = "There is information about conditional firmware (e.g. FPGA upgrade).";
// Printed by QivDeployHelper::create itself: the last test calls the helper directly and gets this
// line without kStart before it.
const std::string kDone = "Creating configuration XML file OK.";

// The upgradable units in the order the file lists them, with the start of
// their firmware file names.
const std::vector<std::pair<uint16_t, std::string>> kUnits = {
    {3, "_orvel_v"},         {5, "_pesk_v"},         {2, "_selmic_v"},   {9, "_drovan_v"},
    {8, "_lunth_adat_v"},    {13, "_yeln_v"},        {14, "_trisk_v"},   {18, "_bemmo_v"},
    {1, "_vardo_v"},         {11, "vxulvex_v"},      {12, "vxobrel_compressor_v"},
    {15, "vx61_v"},          {16, "vxsiltra_eq_v"},  {19, "vxsiltra_comp_v"},
    {17, "vx68_v"},          {20, "vxmirr_box_v"},
};

// Standard output of this process while it lives.
class CoutCapture {
public:
    // rdbuf() with an argument installs the new buffer and returns the previous one, so swapping
    // and saving happen in one step.
    CoutCapture() : old(std::cout.rdbuf(buffer.rdbuf())) {}
    // The old buffer has to go back before the member buffer is destroyed, or std::cout would go
    // on writing into a dead object.
    ~CoutCapture() { std::cout.rdbuf(old); }
    std::string text() const { return buffer.str(); }

private:
    // Must stay declared before old: members are initialised in declaration order, and the
    // initialiser of old already uses this buffer.
    std::ostringstream buffer;
    std::streambuf* old;
};

class DeployCreate : public ::testing::Test {
protected:
    // Runs before each test body, and so ahead of any path lookup made there through installed().
    // The returned value is not needed.
    void SetUp() override { QivTest::ScratchRoot::get(); }

    DeployScene scene;

    // The sixteen firmware files for a firmware text in "in/fw/".
    void firmwareFiles(const std::string& firmware) {
        // With "4-0-1031" the first row gives "in/fw/_orvel_v4-0-1031.hex". The text goes into the
        // name unchecked, which lets a test create files for a malformed version too.
        for (const auto& [type, prefix] : kUnits) scene.write("in/fw/" + prefix + firmware + ".hex", ":00000001FF\n");
    }

    // Runs "--create" in "in/", reading "./fw" (which gets its "/") and
    // writing "out.xml".
    ToolRun create(const std::string& firmware, const Words& extra = {}, const std::string& outputDir = "deploy/bin") {
        Words args{"--create", "--firmware", firmware, "--input-dir", "./fw", "--output-dir", outputDir,
                   "--output-xml", "out.xml"};
        // Extra words go after the required ones, so a test can add repeated or incomplete options
        // without disturbing them.
        args.insert(args.end(), extra.begin(), extra.end());
        return scene.run(args);
    }

    // The units the catalogue's reader finds in a written file for vendor 1.
    DeploymentConfig::UnitList readBack(const std::string& relative, ZorvVersion host) {
        const std::string text = scene.read(relative);
        DeploymentConfig::Catalogue catalogue;
        EXPECT_TRUE(DeploymentConfig::parseDeploymentData(text.data(), text.size(), catalogue));
        EXPECT_EQ(catalogue.vendorNames[1], "Vennaros");
        const auto& hosts = catalogue.versions[1];
        EXPECT_EQ(hosts.size(), 1u);
        // A missing host version is reported together with the file's text, and an empty list is
        // returned. GoogleTest's ASSERT macros cannot be used here, because they return without a
        // value. Callers that index the result therefore check its size first.
        if (hosts.count(host) == 0) {
            ADD_FAILURE() << "no host version " << host.toString() << " in " << text;
            return {};
        }
        return hosts.at(host);
    }

    // Expected paths go through PathManager, so the tests need not know where the install root
    // lies.
    static std::string installed(const std::string& relative) {
        return Qiv::PathManager::GetInstance()->getPathOf(relative);
    }
};

TEST_F(DeployCreate, SixteenUnitsReadBackWithTheirVersionsTypesAndPaths) {
    firmwareFiles("4-0-1031");
    // A leftover file is in the way on purpose: a successful run has to replace it, or reading
    // back would fail.
    scene.write("in/out.xml", "older file");
    // Type 8 is a row of kUnits and type 10 is not. The second value is thus dropped without a
    // message and without failing the run.
    const ToolRun run = create("4-0-1031",
                               {"--conditional-firmware", "--hw-type 8 --firmware-path hw/_lunth_fpga_v1-1-1",
                                "--conditional-firmware", "--hw-type 10 --firmware-path hw/other.mcs"});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.lines(), (Words{kStart, kConditional, kDone}));

    const DeploymentConfig::UnitList units = readBack("in/out.xml", Qiv::QivConfigManager::getHostVersion());
    // Stops the test on a mismatch, since the loop uses one index for both lists.
    ASSERT_EQ(units.size(), kUnits.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        const auto& [type, prefix] = kUnits[i];
        SCOPED_TRACE("type " + std::to_string(type));
        EXPECT_EQ(units[i].hwType, type);
        EXPECT_EQ(units[i].hwVersion, Qiv::HW_VERSION_WILDCARD);
        // The dashes separate the three numbers, so "4-0-1031" becomes {4, 0, 1031}. The extra
        // parentheses keep the macro from splitting its arguments at the commas inside the braces.
        EXPECT_EQ(units[i].version, (ZorvVersion{4, 0, 1031}));
        EXPECT_EQ(units[i].path, installed("deploy/bin/" + prefix + "4-0-1031.hex"));
        // Only type 8 gets a conditional image, with the firmware's version.
        EXPECT_EQ(units[i].conditionalPath, type == 8 ? installed("hw/_lunth_fpga_v1-1-1") : "");
        EXPECT_EQ(units[i].conditionalVersion, (type == 8 ? ZorvVersion{4, 0, 1031} : ZorvVersion{}));
    }
    // "Any hardware version" is written as the catalogue's wildcard.
    EXPECT_NE(scene.read("in/out.xml").find("<unit hw-type=\"3\" hw-version=\"*\">"), std::string::npos);
}

// A folder text with no separator in it is put straight before the file name: "hw" and
// "_orvel_v4-0-1031.hex" give "hw_orvel_v4-0-1031.hex". The default "deploy/bin" does gain its
// "/", as the test above expects.
TEST_F(DeployCreate, OutputFolderWithoutSeparatorIsJoinedDirectly) {
    firmwareFiles("4-0-1031");
    const ToolRun run = create("4-0-1031", {"--forced"}, "hw");
    EXPECT_EQ(run.status, 0) << run.out;
    const auto units = readBack("in/out.xml", Qiv::QivConfigManager::getHostVersion());
    ASSERT_FALSE(units.empty());
    EXPECT_EQ(units.front().path, installed("hw_orvel_v4-0-1031.hex"));
}

// The cases also fix the order of the checks. With neither files nor a valid version, the missing
// file is reported, and it is that of the first row of kUnits. The conditional notice is printed
// before a conditional path is refused. "hw/../../outside.mcs" goes down one level and up two, so
// it ends above the root, and a backslash counts as a separator as well.
TEST_F(DeployCreate, FailuresWriteNothingAndKeepAnOlderFile) {
    struct Case {
        const char* name;
        const char* filesFor;  // firmware text of the files present; "" for none
        const char* missing;   // one of them taken away
        const char* firmware;
        Words extra;
        Words lines;
    } const cases[] = {
        {"missing file", "4-0-1031", "_lunth_adat_v4-0-1031.hex", "4-0-1031", {},
         {kStart, "File: ./fw/_lunth_adat_v4-0-1031.hex doesn't exist! terminating", kError}},
        {"bad firmware", "4.0.1059", "", "4.0.1059", {}, {kStart, "Wrong firmware version!", kError}},
        {"missing file before bad firmware", "", "", "4.0.1059", {},
         {kStart, "File: ./fw/_orvel_v4.0.1059.hex doesn't exist! terminating", kError}},
        {"conditional path leaving the root", "4-0-1031", "", "4-0-1031",
         {"--conditional-firmware", "--hw-type 8 --firmware-path hw/../../outside.mcs"},
         {kStart, kConditional,
          "Conditional firmware path leaves the install root: hw/../../outside.mcs, terminating...", kError}},
        {"conditional path leaving the root with backslashes", "4-0-1031", "", "4-0-1031",
         {"--conditional-firmware", "--hw-type 16 --firmware-path ..\\x.mcs"},
         {kStart, kConditional, "Conditional firmware path leaves the install root: ..\\x.mcs, terminating...",
          kError}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The scene lives through the whole loop, so files of the previous case have to go first;
        // otherwise a case meant to lack a file might still find it.
        fs::remove_all(scene.path("in/fw"));
        fs::create_directories(scene.path("in/fw"));
        if (*c.filesFor != '\0') firmwareFiles(c.filesFor);
        // Taken away after the full set was made, so exactly one file is missing and the message
        // has to name it.
        if (*c.missing != '\0') fs::remove(scene.path(std::string("in/fw/") + c.missing));
        scene.write("in/out.xml", "older file");

        const ToolRun run = create(c.firmware, c.extra);
        EXPECT_EQ(run.status, 255);
        EXPECT_EQ(run.lines(), c.lines);
        // Comparing the full content also rules out a file that was emptied or partly written
        // before the failure.
        EXPECT_EQ(scene.read("in/out.xml"), "older file");
    }
}

// The catalogue drops firmware paths that climb out of the install root, so
// a file naming them would deploy nothing.
TEST_F(DeployCreate, OutputFolderLeavingTheRootIsRefused) {
    // With the firmware files in place and a valid version, the output folder is the only thing
    // left to refuse.
    firmwareFiles("4-0-1031");
    // "hw/../../x" begins inside the root and still ends outside it, so looking at the start of
    // the path alone would not be enough.
    for (const std::string outputDir : {"../../../etc/", "../", "hw/../../x", "..\\etc\\"}) {
        SCOPED_TRACE(outputDir);
        scene.write("in/out.xml", "older file");
        const ToolRun run = create("4-0-1031", {}, outputDir);
        EXPECT_EQ(run.status, 255);
        // The message shows the folder after its separator was added, so the expected text is
        // passed through the same function.
        const std::string shown = Qiv::QivDeployEntry::withSeparator(outputDir);
        EXPECT_EQ(run.lines(),
                  (Words{kStart, "Output folder leaves the install root: " + shown + ", terminating...", kError}));
        EXPECT_EQ(scene.read("in/out.xml"), "older file");
    }
}

TEST_F(DeployCreate, ConditionalValueWithoutPathIsSkippedAndALaterValueWins) {
    firmwareFiles("1-2-3");
    // The value names a type but no --firmware-path. That costs a warning and the conditional
    // entry, while the file is still written and the status stays 0.
    ToolRun run = create("1-2-3", {"--conditional-firmware", "--hw-type 8"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.lines(), (Words{kStart, kConditional,
                                  "There is no output path in arguments! Conditional upgrade will be ignored...",
                                  kDone}));
    for (const auto& unit : readBack("in/out.xml", Qiv::QivConfigManager::getHostVersion())) {
        EXPECT_EQ(unit.conditionalPath, "") << unit.hwType;
    }

    // A path leaving the root for a type no row has is never used.
    run = create("1-2-3", {"--conditional-firmware", "--hw-type 8 --firmware-path first.mcs", "--conditional-firmware",
                           "--hw-type 10 --firmware-path ../x.mcs", "--conditional-firmware",
                           "--hw-type 8 --firmware-path second.mcs"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.lines(), (Words{kStart, kConditional, kDone}));
    const auto units = readBack("in/out.xml", Qiv::QivConfigManager::getHostVersion());
    ASSERT_EQ(units.size(), kUnits.size());
    // The types in kUnits begin 3, 5, 2, 9, 8, which puts type 8 at index 4. It was given twice,
    // and "second.mcs" replaces "first.mcs".
    EXPECT_EQ(units[4].hwType, 8);
    EXPECT_EQ(units[4].conditionalPath, installed("second.mcs"));
}

TEST_F(DeployCreate, OutputThatCannotBeWrittenIsReported) {
    firmwareFiles("1-2-3");
    scene.write("victim.txt", "keep");
    // The output name is a link to a file outside the working folder. The tool has to refuse it,
    // leaving both the link and the file behind it as they were.
    fs::create_symlink(scene.path("victim.txt"), scene.path("in/out.xml"));
    ToolRun run = create("1-2-3");
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.lines(), (Words{kStart, "Output path is a symbolic link, it won't be replaced: out.xml",
                                  "Something went wrong during creation of DEPLOYMENT XML FILE!", kError}));
    EXPECT_TRUE(fs::is_symlink(scene.path("in/out.xml")));
    EXPECT_EQ(scene.read("victim.txt"), "keep");

    // The parent folders do not exist and the tool does not create them, so writing fails with the
    // general message alone.
    run = scene.run({"--create", "--firmware", "1-2-3", "--input-dir", "fw/", "--output-dir", "hw/", "--output-xml",
                     "no/such/folder/out.xml"});
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.lines(), (Words{kStart, "Something went wrong during creation of DEPLOYMENT XML FILE!", kError}));
}

TEST_F(DeployCreate, BuildNumberZeroNeedsForced) {
    firmwareFiles("1-2-3");
    const std::string fw = scene.text("in/fw");
    const std::string out = scene.text("in/zero.xml");
    // Handed to the helper as the host version, so a build number of zero can be tested whatever
    // version QivConfigManager reports.
    const ZorvVersion zeroBuild{18, 0, 0};
    {
        // Each call has its own capture in its own block, so the texts do not mix and std::cout is
        // restored in between.
        CoutCapture capture;
        // The argument before the version is the forced flag. Without it, a zero build ends in -1
        // and one message, although the files and the firmware version are valid.
        EXPECT_EQ(Qiv::QivDeployHelper::create("1-2-3", fw + "/", "hw/", out, {}, false, zeroBuild), -1);
        EXPECT_EQ(capture.text(), "Repository is in modified state, terminating...\n");
    }
    EXPECT_FALSE(fs::exists(out));
    {
        CoutCapture capture;
        EXPECT_EQ(Qiv::QivDeployHelper::create("1-2-3", fw + "/", "hw/", out, {}, true, zeroBuild), 0);
        EXPECT_EQ(capture.text(), kDone + "\n");
    }
    // The file is listed under the version passed in, so reading it back has to look for {18, 0,
    // 0} and not for the configured host version.
    EXPECT_EQ(readBack("in/zero.xml", zeroBuild).size(), kUnits.size());
}

}  // namespace
