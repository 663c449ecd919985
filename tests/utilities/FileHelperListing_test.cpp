/*
 * Checks the folder listings of FileHelper against a small tree built afresh for each test. The
 * fixture writes files whose names probe the filter, then adds a folder and two links that look
 * like something else. Each test lists that tree and compares full paths, sorted where the whole
 * result matters. Listing a missing path or a plain file must give an empty result.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/TempInstallRoot.h"
#include "utilities/FileHelper.h"

namespace {

using Qiv::FileHelper;
namespace fs = std::filesystem;

// Takes its argument by value, so a listing can be passed in directly. Both sides of a comparison
// go through it because directory iteration has no fixed order.
std::vector<std::string> sorted(std::vector<std::string> paths) {
    std::sort(paths.begin(), paths.end());
    return paths;
}

class FileHelperListingTest : public ::testing::Test {
protected:
    QivTest::TempInstallRoot root{""};
    std::string dir;

    void SetUp() override {
        dir = root.path("tree").string();
        for (const char* file : {"a.xml", "b.XML", "c.xml.bak", ".xml", ".hidden.xml", "sub/d.xml", "sub/deep/e.xml",
                                 "sub/deep/f.txt", "noext", "other/g.xml"}) {
            root.write(std::string("tree/") + file, "x");
        }
        // These three can fool a listing: a folder named like an XML file, a link to a folder and
        // a link to a file.
        fs::create_directories(root.path("tree/dir.xml"));
        fs::create_directory_symlink(root.path("tree/other"), root.path("tree/link"));
        fs::create_symlink(root.path("tree/a.xml"), root.path("tree/filelink.xml"));
    }

    std::string at(const std::string& relative) const { return dir + "/" + relative; }
};

TEST_F(FileHelperListingTest, RecursiveByExtension) {
    // The match is on the case-sensitive end of the name: b.XML and c.xml.bak drop out, while a
    // file called just .xml counts.
    EXPECT_EQ(sorted(FileHelper::getDirectoryContentRecursive(dir, false, "xml")),
              sorted({at(".hidden.xml"), at(".xml"), at("a.xml"), at("filelink.xml"), at("other/g.xml"),
                      at("sub/d.xml"), at("sub/deep/e.xml")}));

    // Folders only with includeDirectories; the linked folder is listed but
    // not entered.
    const auto all = FileHelper::getDirectoryContentRecursive(dir, true, "");
    EXPECT_NE(std::find(all.begin(), all.end(), at("dir.xml")), all.end());
    EXPECT_NE(std::find(all.begin(), all.end(), at("link")), all.end());
    EXPECT_EQ(std::find(all.begin(), all.end(), at("link/g.xml")), all.end());
    EXPECT_NE(std::find(all.begin(), all.end(), at("noext")), all.end());
    // 10 files, 4 folders (sub, sub/deep, other, dir.xml) and 2 links make 16; entering the link
    // would add g.xml a second time.
    EXPECT_EQ(all.size(), 16u);

    EXPECT_TRUE(FileHelper::getDirectoryContentRecursive(root.path("missing").string(), true, "").empty());
    EXPECT_TRUE(FileHelper::getDirectoryContentRecursive(at("a.xml"), true, "").empty());
}

TEST_F(FileHelperListingTest, OneLevel) {
    const std::string withSlash = dir + "/";
    // The trailing slash must not be doubled in the results. Names starting with a dot are left
    // out, and the link to a folder is listed with the files.
    EXPECT_EQ(sorted(FileHelper::getDirectoryContent(withSlash, false, false)),
              sorted({at("a.xml"), at("b.XML"), at("c.xml.bak"), at("filelink.xml"), at("noext"), at("link")}));
    EXPECT_EQ(sorted(FileHelper::getDirectoryContent(dir, true, false)),
              sorted({at("dir.xml"), at("other"), at("sub")}));
    // With both flags set, files and folders come together: the 6 and 3 entries above, still
    // without the two hidden files.
    EXPECT_EQ(FileHelper::getDirectoryContent(dir, true, true).size(), 9u);

    EXPECT_TRUE(FileHelper::getDirectoryContent(root.path("missing").string(), false, true).empty());
    EXPECT_TRUE(FileHelper::getDirectoryContent(at("a.xml"), false, true).empty());
}

}  // namespace
