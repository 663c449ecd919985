/*
 * Checks how the installation root is found and how paths are built below it. The receipt tests
 * feed XML text straight to static functions and expect an existing folder or the default root
 * back. The path manager tests go through the shared instance, which takes its root from
 * QIV_INSTALL_ROOT when it is built, so the environment has to be set before the first GetInstance
 * call. A last test runs shell commands and checks the text they return.
 */
#include <gtest/gtest.h>
#include <rapidxml/rapidxml.hpp>

#include <cstdlib>
#include <filesystem>

#include "core/PathManager.h"
#include "core/QivSystem.h"
#include "support/FreshRoot.h"

namespace {

using Qiv::PathManager;
namespace fs = std::filesystem;

// The entries land after an unrelated pkgid pair, so the reader has to skip a key it does not need
// before it meets the ones under test.
std::string receipt(const std::string& entries) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Example//DTD PLIST 1.0//EN\" \"plist.dtd\">\n"
           "<plist version=\"1.0\">\n<dict>\n\t<key>pkgid</key>\n\t<string>org.example.pkg</string>\n" +
           entries + "</dict>\n</plist>\n";
}

// The value goes in without escaping, so callers must pass text that is already valid inside an
// XML element.
std::string pair(const std::string& key, const std::string& element, const std::string& value) {
    return "\t<key>" + key + "</key>\n\t<" + element + ">" + value + "</" + element + ">\n";
}

class ReceiptTest : public ::testing::Test {
protected:
    // Must stay the first member: the strings below are initialised from it, and members are built
    // in order of declaration.
    QivTest::TempInstallRoot dir{""};
    // The temporary folder split into a volume-like parent and a last step.
    std::string parent = dir.root.parent_path().string();
    std::string leaf = dir.root.filename().string();
    std::string absolute = dir.root.string();
};

TEST_F(ReceiptTest, RootFromCandidates) {
    ASSERT_FALSE(fs::exists(PathManager::defaultRoot() + "x-never-there"));
    struct Case {
        const char* what;
        std::string entries;
        std::string expected;
    };
    // With a temporary folder /tmp/abc, the first case joins "/" and "tmp/abc" directly. The
    // second has "/tmp" and "abc", where plain joining gives /tmpabc, so the root is found with a
    // slash put between them.
    const Case cases[] = {
        {"volume then location",
         pair("install-location", "string", absolute.substr(1)) + pair("volume", "string", "/"),
         absolute + "/"},
        {"volume, slash, location",
         pair("volume", "string", parent) + pair("install-location", "string", leaf), absolute + "/"},
        {"neither exists", pair("volume", "string", "/") + pair("install-location", "string", "no/such/place"),
         PathManager::defaultRoot()},
        // A location key not followed by a string leaves the location empty.
        {"location of another kind",
         pair("install-location", "integer", "7") + pair("volume", "string", absolute), absolute + "/"},
        {"a later pair wins",
         pair("volume", "string", "/nowhere") + pair("volume", "string", "/") +
             pair("install-location", "string", absolute.substr(1)),
         absolute + "/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PathManager::rootFromReceipt(receipt(c.entries)), c.expected) << c.what;
    }
    EXPECT_EQ(PathManager::rootFromReceipt(""), PathManager::defaultRoot());
    // Missing keys are not treated like the empty text above: the result is two slashes and not
    // the default root.
    EXPECT_EQ(PathManager::rootFromReceipt("<plist/>"), "/" + std::string("/")) << "no keys: volume \"\" + \"/\"";
    // Malformed XML is passed on to the caller as an exception and does not fall back to the
    // default root.
    EXPECT_THROW(PathManager::rootFromReceipt("<plist><dict>"), rapidxml::parse_error);
    const std::string root = PathManager::defaultRoot();
    EXPECT_EQ(root.back(), '/');
    EXPECT_NE(root.substr(root.size() - 2), "//");
}

TEST_F(ReceiptTest, OwnReceiptNamesAnyFolder) {
    // The names hold markup characters, both kinds of quotes, outer spaces and a trailing slash,
    // which must survive being written to a receipt and read back.
    for (const char* name : {"plain", "a & b <c> \"d\" 'e'", " spaced ", "tail/"}) {
        fs::create_directories(dir.root / name);
        const std::string folder = absolute + "/" + name;
        std::string expected = (dir.root / name).string();
        // A path made from "tail/" keeps its slash, so it is removed before the comparison adds
        // one.
        if (expected.back() == '/') expected.pop_back();
        EXPECT_EQ(PathManager::rootFromReceipt(PathManager::makeReceipt(folder)), expected + "/") << name;
    }
    // A relative folder is taken from the working directory.
    const fs::path before = fs::current_path();
    // The working directory belongs to the whole process, so the old one is put back below for the
    // tests that follow.
    fs::current_path(dir.root);
    fs::create_directories("rel");
    EXPECT_EQ(PathManager::rootFromReceipt(PathManager::makeReceipt("rel")), absolute + "/rel/");
    fs::current_path(before);
}

// The path manager finds its root once, when it is built: each test builds
// its own.
class PathManagerTest : public ::testing::Test {
protected:
    // Resetting on both sides keeps a root found in one test from reaching the next.
    void SetUp() override { QivTest::resetServices(); }
    void TearDown() override { QivTest::resetServices(); }
};

TEST_F(PathManagerTest, RootFromEnvironmentAndPathsBelowIt) {
    QivTest::TempInstallRoot dir("");
    PathManager* paths = PathManager::GetInstance();
    const std::string root = dir.root.string() + "/";
    EXPECT_EQ(paths->getConfigPath(), root);
    // Backslashes become slashes, while the trailing slash in the next check is kept.
    EXPECT_EQ(paths->getPathOf("config\\qivconfig.xml"), root + "config/qivconfig.xml");
    EXPECT_EQ(paths->getPathOf("logs/"), root + "logs/");
    EXPECT_EQ(paths->getVendorBinPathOf("fw.bin", "V"), root + "deploy/bin/V/fw.bin");
    EXPECT_EQ(paths->getVendorConfigPathOf("d.xml", "V"), root + "deploy/config/V/d.xml");
    EXPECT_EQ(paths->getZorvManagerPath(), root + "ZorvManager.app/Contents/MacOS/ZorvManager");

    // Found once: later changes of the environment do not move it.
    ::setenv("QIV_INSTALL_ROOT", "/elsewhere", 1);
    EXPECT_EQ(PathManager::GetInstance()->getConfigPath(), root);

    std::string mixed = "a\\b\\c/d";
    PathManager::OSConvert(mixed);
    EXPECT_EQ(mixed, "a/b/c/d");
}

TEST_F(PathManagerTest, BuildRootWithoutEnvironment) {
    ::unsetenv("QIV_INSTALL_ROOT");
    EXPECT_EQ(PathManager::GetInstance()->getConfigPath(), PathManager::defaultRoot());
}

TEST_F(PathManagerTest, MissingFolderFallsBackToBuildRoot) {
    ::setenv("QIV_INSTALL_ROOT", "/no/such/qiv/root", 1);
    EXPECT_EQ(PathManager::GetInstance()->getConfigPath(), PathManager::defaultRoot());
}

TEST_F(PathManagerTest, FileSystemErrorFallsBackToBuildRoot) {
    // A name too long to look up is an error, not a missing folder.
    ::setenv("QIV_INSTALL_ROOT", ("/" + std::string(5000, 'x')).c_str(), 1);
    EXPECT_EQ(PathManager::GetInstance()->getConfigPath(), PathManager::defaultRoot());
    EXPECT_EQ(PathManager::GetInstance()->getPathOf("logs\\a"), PathManager::defaultRoot() + "logs/a");
}

TEST(QivSystem, ReturnsWholeStandardOutput) {
    // Standard error is left out of the result, and a line break inside the output is kept.
    EXPECT_EQ(Qiv::QivSystem::execute("printf 'a\\nb'; printf 'err' >&2"), "a\nb");
    // The output is larger than a usual pipe buffer, so it has to be read piece by piece until the
    // end.
    const std::string big = Qiv::QivSystem::execute("head -c 100000 /dev/zero | tr '\\0' x");
    EXPECT_EQ(big, std::string(100000, 'x'));
    // A failing command is not reported as an error: the caller just gets its empty output.
    EXPECT_EQ(Qiv::QivSystem::execute("exit 3"), "");
}

}  // namespace
