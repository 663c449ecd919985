/*
 * Checks a guard object that keeps an empty mark file in the install root's tmp folder while it
 * lives and removes it when destroyed. The tests vary what the guard finds at that path at either
 * end of its life: a leftover file, a folder, nothing, or no tmp folder at all. The last test
 * covers the file-creating helper by itself.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "qiv/QivUpgradeMarker.h"
#include "support/ScratchRoot.h"
#include "utilities/FileHelper.h"

namespace {

namespace fs = std::filesystem;
using QivTest::LogMark;

class Marker : public ::testing::Test {
protected:
    // Clearing tmp first drops whatever an interrupted run left there, which would otherwise look
    // like an existing mark.
    Marker() : root(QivTest::ScratchRoot::get().path()), marker(root / "tmp" / "ZorvUpgradeOngoing") {
        fs::remove_all(root / "tmp");
        fs::create_directories(root / "tmp");
    }
    ~Marker() override { fs::remove_all(root / "tmp"); }

    // Must stay declared before marker, whose initialiser is built from it.
    fs::path root;
    fs::path marker;
};

TEST_F(Marker, existsEmptyWhileTheUpgradeRuns) {
    {
        Qiv::QivUpgradeMarker guard;
        ASSERT_TRUE(fs::is_regular_file(marker));
        EXPECT_EQ(fs::file_size(marker), 0u);
    }
    EXPECT_FALSE(fs::exists(marker));
}

// The guard removes a mark it did not create, so a leftover from an earlier run is gone after the
// next one.
TEST_F(Marker, aLeftoverMarkIsReportedAndRemovedAtTheEnd) {
    std::ofstream(marker) << "left";
    {
        LogMark log;
        Qiv::QivUpgradeMarker guard;
        EXPECT_TRUE(log.contains("Warning - Upgrade mark already exist!"));
        EXPECT_EQ(QivTest::readFrom(marker), "left");  // untouched while it runs
    }
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(Marker, aMarkRemovedMeanwhileIsOnlyReported) {
    // Taken before the guard's scope, because the message is written by the destructor.
    LogMark log;
    {
        Qiv::QivUpgradeMarker guard;
        fs::remove(marker);
    }
    EXPECT_TRUE(log.contains("Path is set up: " + marker.string() + ", but file doesn't exist!"));
}

TEST_F(Marker, aFolderOfTheMarksNameIsLeftInPlace) {
    fs::create_directories(marker);
    {
        LogMark log;
        Qiv::QivUpgradeMarker guard;
        EXPECT_TRUE(log.contains("Warning - Upgrade mark already exist!"));
    }
    EXPECT_TRUE(fs::is_directory(marker));
}

// The guard does not create the missing folder, and its end copes with having no mark.
TEST_F(Marker, withoutTheTmpFolderNoMarkIsMade) {
    fs::remove_all(root / "tmp");
    {
        Qiv::QivUpgradeMarker guard;
        EXPECT_FALSE(fs::exists(root / "tmp"));
    }
    EXPECT_FALSE(fs::exists(root / "tmp"));
}

// Guards do not count each other: once the first ends, the second lives on without a mark and only
// reports that at its own end.
TEST_F(Marker, twoMarkersShareOneFileAndTheFirstEndRemovesIt) {
    auto first = std::make_unique<Qiv::QivUpgradeMarker>();
    LogMark log;
    auto second = std::make_unique<Qiv::QivUpgradeMarker>();
    EXPECT_TRUE(log.contains("Warning - Upgrade mark already exist!"));
    first.reset();
    EXPECT_FALSE(fs::exists(marker));
    second.reset();
    EXPECT_TRUE(log.contains("but file doesn't exist!"));
}

// True means that this very call made the file; a taken path and a missing parent folder both give
// false.
TEST_F(Marker, createFileMakesOnlyWhereNothingIs) {
    const fs::path file = root / "tmp" / "made";
    EXPECT_TRUE(Qiv::FileHelper::createFile(file.string()));
    ASSERT_TRUE(fs::is_regular_file(file));
    EXPECT_EQ(fs::file_size(file), 0u);
    EXPECT_FALSE(Qiv::FileHelper::createFile(file.string()));  // already there
    EXPECT_FALSE(Qiv::FileHelper::createFile((root / "tmp").string()));  // a folder
    EXPECT_FALSE(Qiv::FileHelper::createFile((root / "tmp" / "none" / "file").string()));
    // A dangling link counts as something: nothing is made through it.
    fs::create_symlink(root / "tmp" / "target", root / "tmp" / "link");
    EXPECT_FALSE(Qiv::FileHelper::createFile((root / "tmp" / "link").string()));
    EXPECT_FALSE(fs::exists(root / "tmp" / "target"));
}

}  // namespace
