/*
 * Tests the id file and file-name routines of QivSWIOHelper directly, without starting the tool.
 * The UnitIdFile fixture points the shared helper at id.dat in a scratch folder; the tests write
 * ids or raw bytes there and read them back through the helper. An id is stored as decimal digits
 * between two markers, with the whole text scrambled, and 65530 stands for no id. Further tests
 * cover refused targets, the scrambling itself and the version taken from a firmware file name.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>

#include "helpers/QivSWIOHelper.h"
#include "support/TempInstallRoot.h"

namespace {

using Qiv::QivSWIOHelper;

class UnitIdFile : public ::testing::Test {
protected:
    QivTest::TempInstallRoot scratch{""};
    // One instance serves the whole process, so its path outlives a test; SetUp sets it and
    // TearDown clears it to keep tests apart.
    QivSWIOHelper& file = *QivSWIOHelper::GetInstance();
    std::string path = scratch.path("id.dat").string();

    void SetUp() override { file.path = path; }
    void TearDown() override { file.path.clear(); }

    // Takes a pointer to a member so that one helper can call any reader of this signature. An
    // empty result means that nothing was thrown.
    std::string failureOf(uint32_t (QivSWIOHelper::*read)()) {
        try {
            (file.*read)();
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "";
    }
};

TEST_F(UnitIdFile, IdsComeBackAndTheFileHoldsNoPlainText) {
    // 65529 and 65531 are the neighbours of the no-id value, and 4294967295 is the largest a
    // uint32_t holds.
    for (const uint32_t id : {17u, 0u, 4294967295u, 65529u, 65531u}) {
        SCOPED_TRACE(id);
        ASSERT_TRUE(file.writeIDToFile(id));
        EXPECT_EQ(file.getIDFromFile(), id);
        const std::string content = scratch.read("id.dat");
        // Each marker has 18 characters, so id 17 takes 18 + 2 + 18 = 38 bytes and its digits
        // begin at offset 18.
        EXPECT_EQ(content.size(), 36 + std::to_string(id).size());
        EXPECT_NE(content.substr(18, std::to_string(id).size()), std::to_string(id));
        EXPECT_EQ(content.find("UNITID"), std::string::npos);
        EXPECT_EQ(content.find("#QIVSW"), std::string::npos);
        EXPECT_EQ(file.decrypt(content).find(std::to_string(id)), 18u);
    }
}

// A scrambled byte may be white space or anything else: the file is read as bytes.
TEST_F(UnitIdFile, IdsWhoseScrambledBytesHoldWhiteSpaceReadBack) {
    int found = 0;
    // Steps of 7 from 0 to 497 try 72 ids, enough different digits for some scrambled byte to be
    // white space.
    for (uint32_t id = 0; id < 500; id += 7) {
        ASSERT_TRUE(file.writeIDToFile(id));
        if (scratch.read("id.dat").find_first_of(" \t\n\v\f\r") != std::string::npos) ++found;
        ASSERT_EQ(file.getIDFromFile(), id);
    }
    EXPECT_GT(found, 0) << "no id scrambles to white space with this key; the test shows nothing";
}

TEST_F(UnitIdFile, BlankMissingAndGarbageFiles) {
    for (const std::string blank : {"", " \n\t\r\n"}) {
        scratch.write("id.dat", blank);
        EXPECT_EQ(failureOf(&QivSWIOHelper::getIDFromFile), "Problem getting ID from file: FILE with ID is EMPTY!");
    }
    scratch.write("id.dat", "no markers in here");
    EXPECT_EQ(file.getIDFromFile(), 65530u);
    // Markers in plain text are not an id either: the content is scrambled first.
    scratch.write("id.dat", "#QIVSW-UNITID-BEG#12#QIVSW-UNITID-END#");
    EXPECT_EQ(file.getIDFromFile(), 65530u);
    std::filesystem::remove(path);
    EXPECT_EQ(failureOf(&QivSWIOHelper::getIDFromFile), "Problem getting ID from file: Can't open file for reading.");
}

TEST_F(UnitIdFile, OnlyTheFirstMarkedNumberCounts) {
    // What the routine makes of plain texts around the markers.
    struct {
        // The number is read like a C conversion: leading blanks and a sign are taken, and reading
        // stops at the first other character, so " +7x" gives 7 and "abc" gives 0. Larger values
        // wrap to 32 bits: 4294967297 - 4294967296 = 1, and -1 becomes 4294967295. With either
        // marker gone the result is 65530.
        std::string plain;
        uint32_t id;
    } cases[] = {{"#QIVSW-UNITID-BEG#42#QIVSW-UNITID-END#", 42},
                 {"junk#QIVSW-UNITID-BEG# +7x#QIVSW-UNITID-END#junk", 7},
                 {"#QIVSW-UNITID-BEG#-1#QIVSW-UNITID-END#", 4294967295u},
                 {"#QIVSW-UNITID-BEG#4294967297#QIVSW-UNITID-END#", 1},
                 {"#QIVSW-UNITID-BEG#abc#QIVSW-UNITID-END#", 0},
                 {"#QIVSW-UNITID-BEG#42", 65530},
                 {"42#QIVSW-UNITID-END#", 65530}};
    for (const auto& c : cases) {
        // Scrambled by hand because writeIDToFile could not produce these texts.
        scratch.write("id.dat", file.encrypt(c.plain));
        EXPECT_EQ(file.getIDFromFile(), c.id) << c.plain;
    }
}

TEST_F(UnitIdFile, IncrementAdvancesTheFileOrLeavesItAlone) {
    ASSERT_TRUE(file.writeIDToFile(41));
    EXPECT_TRUE(file.incrementIDInFile());
    EXPECT_EQ(file.getIDFromFile(), 42u);

    ASSERT_TRUE(file.writeIDToFile(65529));
    const std::string before = scratch.read("id.dat");
    EXPECT_FALSE(file.incrementIDInFile()) << "65530 means no id and is never written";
    EXPECT_EQ(scratch.read("id.dat"), before);

    scratch.write("id.dat", "garbage");
    EXPECT_TRUE(file.incrementIDInFile());
    // Garbage reads as 65530, and one more is 65531, which may be written.
    EXPECT_EQ(file.getIDFromFile(), 65531u);

    const std::string kept = scratch.read("id.dat");
    file.path.clear();
    EXPECT_TRUE(file.incrementIDInFile()) << "no file named: the id came from the command line";
    EXPECT_EQ(scratch.read("id.dat"), kept);
}

TEST_F(UnitIdFile, TheNoIdValueIsNeverWritten) {
    ASSERT_TRUE(file.writeIDToFile(5));
    const std::string before = scratch.read("id.dat");
    // The plain write reports the no-id value by returning false, while initIDInFile throws for
    // it.
    EXPECT_FALSE(file.writeIDToFile(65530));
    EXPECT_EQ(scratch.read("id.dat"), before);
    try {
        file.initIDInFile(65530);
        FAIL() << "no failure";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "No ID hass been given to InitIdInFile operation");
    }
    EXPECT_TRUE(file.initIDInFile(6));
    EXPECT_EQ(file.getIDFromFile(), 6u);
}

// The file named on the command line is replaced through a file beside it,
// never written through a link or into something that is not a regular file.
TEST_F(UnitIdFile, LinksAndOtherEntriesAreNotWritten) {
    scratch.write("target.dat", "precious");
    std::filesystem::create_symlink(scratch.path("target.dat"), path);
    std::filesystem::create_directories(scratch.path("folder"));
    ASSERT_EQ(::mkfifo(scratch.path("fifo").c_str(), 0600), 0);
    // In turn a link, a folder, a fifo, a file in a folder that does not exist, and no name. An
    // ordinary blocking open of the fifo for writing would wait for a reader, so code that tried
    // it would hang here.
    for (const std::string& where : {path, scratch.path("folder").string(), scratch.path("fifo").string(),
                                     scratch.path("nofolder/id.dat").string(), std::string()}) {
        SCOPED_TRACE(where);
        file.path = where;
        try {
            file.writeIDToFile(17);
            ADD_FAILURE() << "written";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Can't open file for writing.");
        }
    }
    EXPECT_EQ(scratch.read("target.dat"), "precious");
    EXPECT_TRUE(std::filesystem::is_symlink(path));

    // A missing file is created; nothing else is left beside it.
    file.path = scratch.path("new.dat").string();
    ASSERT_TRUE(file.writeIDToFile(9));
    EXPECT_EQ(file.getIDFromFile(), 9u);
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(scratch.root)) {
        names.insert(entry.path().filename().string());
    }
    // Comparing the full set of names would reveal a temporary file left behind by the
    // replacement.
    EXPECT_EQ(names, (std::set<std::string>{"config", "logs", "target.dat", "id.dat", "folder", "fifo", "new.dat"}));
}

TEST_F(UnitIdFile, ScramblingTwiceGivesTheTextBack) {
    std::string all;
    for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
    // The right side is built first, so 256 characters grow to 256 + 512 = 768.
    all += all + all;  // positions past 255 too
    EXPECT_EQ(file.decrypt(file.encrypt(all)), all);
    EXPECT_NE(file.encrypt(all), all);
}

TEST(VersionFromFileName, MajorDashMinorAfterTheLastUnderscore) {
    struct {
        const char* name;
        uint16_t major, minor;
    } cases[] = {{"unit_v2-15.hex", 2, 15}, {"my_unit_v10-3", 10, 3},   {"unit.hex", 0, 0},
                 {"unit_2-15.hex", 0, 0},   {"unit_v215.hex", 0, 0},    {"unit_vx-1.hex", 0, 0},
                 {"unit_v3-1.2.hex", 3, 1}, {"unit_v70000-1.hex", 4464, 1}};
    for (const auto& c : cases) {
        // Starting from 99 shows that the routine writes zeros itself when a name holds no
        // version.
        uint16_t major = 99;
        uint16_t minor = 99;
        QivSWIOHelper::GetInstance()->getVersionFromFile(c.name, major, minor);
        EXPECT_EQ(major, c.major) << c.name;
        EXPECT_EQ(minor, c.minor) << c.name;
    }
}

}  // namespace
