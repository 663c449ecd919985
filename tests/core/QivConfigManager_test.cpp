/*
 * Checks how firmware files and versions are chosen, and how vendors and hardware types are named.
 * The first fixture gives each test its own root with an empty "hw" folder, where versions are
 * read from file names. The second adds two catalogue files, whose entries decide ahead of both
 * the running version and that folder. Answers come back through output parameters, so the tests
 * fill these beforehand to see whether a call writes, clears or leaves them. Many expected values
 * are derived from the running version, so they follow the release being built.
 */
#include "core/QivConfigManager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/VennarosNamingManager.h"
#include "support/MainLogCapture.h"
#include "support/FreshRoot.h"

namespace {

using Qiv::QivConfigManager;
using Qiv::VERSION_WILDCARD;
using Qiv::VersionKeeper;
using Qiv::ZorvVersion;
namespace fs = std::filesystem;

// Gives the form that file names carry, such as 18-0-5322 in _orvel_v18-0-5322.hex.
std::string dashed(const ZorvVersion& v) { return v.toFileSufixString(); }

class QivConfigManagerTest : public ::testing::Test {
protected:
    QivTest::FreshRoot root;
    // Needs the folder of the root above, so the two members must keep this order.
    QivTest::MainLogCapture log{root.root, "qiv_lookup"};
    const ZorvVersion host = VersionKeeper::getVersion();

    void SetUp() override {
        // The tests subtract one from the major number, and from zero the unsigned value would
        // wrap to 65535 and count as newer. A failure here also keeps the test body from running.
        ASSERT_GT(host.major, 0) << "the tests need an older release than the running one";
        fs::create_directories(root.path("hw"));
    }

    // Replaces the whole content of "hw/", so cases in one loop do not see each other's files. A
    // name ending in a slash becomes a folder. Names must not be empty, because the last character
    // is read.
    void hwFiles(const std::vector<std::string>& names) {
        fs::remove_all(root.path("hw"));
        fs::create_directories(root.path("hw"));
        for (const std::string& name : names) {
            if (name.back() == '/') {
                fs::create_directories(root.path("hw/" + name));
            } else {
                // The content does not matter, as these tests judge a file by its name and place.
                root.write("hw/" + name, "x");
            }
        }
    }

    std::string hw(const std::string& name) const { return root.path("hw/" + name).string(); }

    // Put into the catalogue so that its host entry matches whatever version is running.
    std::string hostAttributes() const {
        return "major=\"" + std::to_string(host.major) + "\" minor=\"" + std::to_string(host.minor) + "\" build=\"" +
               std::to_string(host.build) + "\"";
    }
};

TEST_F(QivConfigManagerTest, LatestFirmwareFilePicksTheNewestVersion) {
    struct Case {
        std::vector<std::string> files;
        std::string expected;  // empty: nothing found
        std::string line;      // expected in the log, if any
    };
    // Versions are compared as numbers, the major one first: 18-0-99 beats 17-5-200 in spite of
    // its smaller build, and 18-0-10 beats 18-0-9, which sorting by text would reverse. The prefix
    // must stand at the very start and the extension must match, so the 19-0-1, 9-0-0 and x_ names
    // lose although their numbers are higher. A folder named like a firmware file is passed over.
    const std::vector<Case> cases = {
        {{"_orvel_v17-9-100.hex", "_orvel_v18-0-5322.hex"}, "_orvel_v18-0-5322.hex", "Files has been found: "},
        {{"_orvel_v18-0-5322.hex", "_orvel_v17-9-100.hex"}, "_orvel_v18-0-5322.hex", ""},
        {{"_orvel_v18-0-99.hex", "_orvel_v17-5-200.hex"}, "_orvel_v18-0-99.hex", ""},
        {{"_orvel_v18-0-9.hex", "_orvel_v18-0-10.hex"}, "_orvel_v18-0-10.hex", ""},
        {{"_orvel_v2-0-1.hex", "_pesk_v19-0-1.hex", "_orvel_v9-0-0.mcs"}, "_orvel_v2-0-1.hex",
         "Something went wrong during search! No extension found."},
        {{"_orvel_v1-0-0.hex", "_orvel_v30-0-0.hex/"}, "_orvel_v1-0-0.hex", ""},
        {{"_orvel_v1-0-0.hex", "x_orvel_v5-0-0.hex"}, "_orvel_v1-0-0.hex", "Wrong file name: "},
        {{"_orvel_v18-0.hex"}, "", "No BUILD VERSION! Ignoring entry."},
        {{"_orvel_v18.hex"}, "", "No version in file name: "},
        {{"_orvel_vX-0-1.hex"}, "", "Exception: Conversion can't be performed: "},
        {{}, "", "Files has been found: " + root.path("hw/_orvel_v0-0-0.hex").string()},
        // The name is rebuilt from the numbers: leading zeros are not found.
        {{"_orvel_v18-0-05.hex"}, "", ""},
    };
    // An entry that can't be read is logged and skipped, and the search goes on with the others.
    // With no usable entry the best version stays 0-0-0, and the name built from it does not
    // exist, so the call fails. The last case fails in the same way: 05 is read as 5, and there is
    // no _orvel_v18-0-5.hex.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.files.empty() ? std::string("(empty)") : c.files.front());
        hwFiles(c.files);
        // On failure the caller's path must keep this value.
        std::string path = "unchanged";
        const bool found = QivConfigManager::getLatestFirmwareFile("_orvel_v", "hex", path);
        EXPECT_EQ(found, !c.expected.empty());
        EXPECT_EQ(path, c.expected.empty() ? "unchanged" : hw(c.expected));
        if (!c.line.empty()) {
            EXPECT_TRUE(log.contains(c.line)) << c.line;
        }
    }
}

TEST_F(QivConfigManagerTest, VersionFromFileName) {
    struct Case {
        std::string name;
        bool ok;
        ZorvVersion expected;
        const char* line;
    };
    // Differs from the versions in the good names, so a failed call that still wrote its result
    // would be noticed.
    const ZorvVersion untouched{9, 9, 9};
    // A folder in front of the name is ignored, and the three numbers must be joined by dashes and
    // followed by an extension. Letters and a number too large to convert are caught and logged,
    // so the caller sees false and no exception.
    const Case cases[] = {
        {"_orvel_v4-1-20.hex", true, {4, 1, 20}, nullptr},
        {"/root/hw/_vardo_v18-0-5322.hex", true, {18, 0, 5322}, nullptr},
        {"_orvel_v4_1_20.hex", false, untouched, "No version in file name: _orvel_v4_1_20.hex"},
        {"_orvel_vx.hex", false, untouched, "Wrong file name: _orvel_vx.hex"},
        {"_orvel_v4-1.hex", false, untouched, "No BUILD VERSION! Ignoring entry."},
        {"_orvel_v4-1-20", false, untouched, "Something went wrong during search! No extension found."},
        {"_orvel_v4-x-20.hex", false, untouched, "Exception: Conversion can't be performed: "},
        {"_orvel_v4-1-99999999999.hex", false, untouched, "Exception: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZorvVersion version = untouched;
        EXPECT_EQ(QivConfigManager::getVersionFromFile(c.name, version), c.ok);
        EXPECT_EQ(version, c.expected);
        if (c.line) {
            EXPECT_TRUE(log.contains(c.line));
        }
    }
}

TEST_F(QivConfigManagerTest, DefaultFilesWithoutCatalogue) {
    // Older by its major number alone, although minor and build may be higher than those of the
    // host.
    const ZorvVersion older{static_cast<uint16_t>(host.major - 1), 9, 9};
    const std::string full = "_orvel_v" + dashed(host) + ".hex";
    // Carries just major and minor. The search for the latest version rejects such a name for its
    // missing build, so it needs a lookup of its own.
    const std::string main = "_orvel_v" + host.toMainFileSufixString() + ".hex";
    // The reported lines are compared whole, so these texts must match the manager's wording
    // exactly.
    const std::string noRelease =
        "There is no version configured for this release: " + host.toString() + ", checking latest version...";
    const std::string noImage = "Conditional firmware path path not configured in deployment xml...";

    struct Case {
        uint16_t vendor;
        uint16_t hwType;
        std::vector<std::string> files;
        bool ok;
        std::string firmware;
        std::string image;
        std::vector<std::string> lines;
    };
    // A file with the full running version is taken even when an older one lies beside it, and the
    // line about the missing release is then absent. With just a main version file or an older
    // file, that file is used and the line comes first. Type 8 shows the image search: 2-0-0 wins
    // over 1-0-0, and 3-0-0 is passed over because it is a .hex file. Vendor 2 has no known
    // hardware name without a catalogue, so the matching file in the folder does not help it.
    const std::vector<Case> cases = {
        {1, 3, {"_orvel_v" + dashed(older) + ".hex"}, true, "_orvel_v" + dashed(older) + ".hex", "",
         {noRelease, "Firmware file: " + hw("_orvel_v" + dashed(older) + ".hex"), noImage}},
        {1, 3, {full, "_orvel_v" + dashed(older) + ".hex"}, true, full, "", {"Firmware file: " + hw(full), noImage}},
        {1, 3, {main}, true, main, "", {noRelease, "Firmware file: " + hw(main), noImage}},
        {1,
         8,
         {"_lunth_adat_v" + dashed(host) + ".hex", "_lunth_fpga_v1-0-0.mcs", "_lunth_fpga_v2-0-0.mcs",
          "_lunth_fpga_v3-0-0.hex"},
         true,
         "_lunth_adat_v" + dashed(host) + ".hex",
         "_lunth_fpga_v2-0-0.mcs",
         {"Firmware file: " + hw("_lunth_adat_v" + dashed(host) + ".hex"), noImage,
          "Latest conditional firmware file will be used: " + hw("_lunth_fpga_v2-0-0.mcs")}},
        {1, 10, {"_lunth_madi_v" + dashed(host) + ".hex", "_lunth_madi_fpga_v4-0-1.mcs"}, true,
         "_lunth_madi_v" + dashed(host) + ".hex", "_lunth_madi_fpga_v4-0-1.mcs",
         {"Firmware file: " + hw("_lunth_madi_v" + dashed(host) + ".hex"), noImage,
          "Latest conditional firmware file will be used: " + hw("_lunth_madi_fpga_v4-0-1.mcs")}},
        // Only the two converter types look for programmable-logic images.
        {1, 9, {"_drovan_v" + dashed(host) + ".hex", "_drovan_fpga_v1-0-0.mcs"}, true,
         "_drovan_v" + dashed(host) + ".hex", "", {"Firmware file: " + hw("_drovan_v" + dashed(host) + ".hex"), noImage}},
        {1, 3, {}, false, "", "", {noRelease, "No firmware file found for vendor: 1, hwType: 3, hwName: _orvel,hwVersion: 4"}},
        {2, 3, {full}, false, "", "", {noRelease, "No firmware file found for vendor: 2, hwType: 3, hwName: UNKNOWN,hwVersion: 4"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.vendor) + "/" + std::to_string(c.hwType) + " " +
                     (c.files.empty() ? std::string() : c.files.front()));
        hwFiles(c.files);
        // Both outputs must be cleared when nothing is found, unlike the path of
        // getLatestFirmwareFile, which is left alone.
        std::string firmware = "stale";
        std::string image = "stale";
        std::vector<std::string> lines;
        // The 4 is the hardware version. It does not affect which file is chosen here and turns up
        // in the failure line.
        EXPECT_EQ(QivConfigManager::getDefaultSWFile(c.vendor, c.hwType, 4, firmware, image, lines), c.ok);
        EXPECT_EQ(firmware, c.firmware.empty() ? "" : hw(c.firmware));
        EXPECT_EQ(image, c.image.empty() ? "" : hw(c.image));
        // Compares number, order and text, so an additional message also fails the test.
        EXPECT_EQ(lines, c.lines);
    }
    // Comes from the cases without a file for the full version. It goes to the log and is not
    // among the lines handed back.
    EXPECT_TRUE(log.contains("Full version doesn't exist, checking main version (major + minor)..."));
}

TEST_F(QivConfigManagerTest, VersionValidityWithoutCatalogue) {
    struct Case {
        uint16_t vendor;
        ZorvVersion version;
        bool wildcards;
        bool valid;
    };
    // One build above the running version, which needs a host build below 65535, as the cast would
    // wrap it to 0.
    const ZorvVersion newer{host.major, host.minor, static_cast<uint16_t>(host.build + 1)};
    // Without a catalogue the running version is the measure. The flag does not help a newer
    // build, while a wildcard inside the version itself matches any number in its place. Vendor 2
    // is refused even with the running version.
    const Case cases[] = {
        {1, host, false, true},
        {1, newer, false, false},
        {1, newer, true, false},
        {1, {host.major, host.minor, VERSION_WILDCARD}, false, true},  // honoured whatever wildcards says
        {1, {VERSION_WILDCARD, VERSION_WILDCARD, VERSION_WILDCARD}, false, true},
        {2, host, true, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QivConfigManager::isVersionValid(c.vendor, 3, 0, c.version, c.wildcards), c.valid)
            << c.vendor << " " << c.version.toString() << " " << c.wildcards;
    }
    std::string path;
    // With neither catalogue nor files, each lookup has to report failure and not hand out a path
    // that does not exist.
    EXPECT_FALSE(QivConfigManager::getFirmwarePath(2, 3, 0, path));
    EXPECT_FALSE(QivConfigManager::getLastValidFirmwarePath(2, 3, 0, path));
    EXPECT_FALSE(QivConfigManager::getLastConditioanlValidFirmwarePath(1, 9, 0, path));
    EXPECT_EQ(QivConfigManager::getHostVersion(), host);
}

// An element record as the connection core hands it over.
struct FakeEntry {
    uint16_t vendor;
    uint16_t type;
    uint16_t hwVersion;
    ZorvVersion version;
    // The version check accepts this unrelated struct, so it relies on member names and not on a
    // common base class. Renaming a getter in the real record would have to be followed here.
    uint16_t getVendorId() const { return vendor; }
    uint16_t getHWType() const { return type; }
    uint16_t getHWVersion() const { return hwVersion; }
    ZorvVersion getVersion() const { return version; }
};

class QivConfigManagerCatalogueTest : public QivConfigManagerTest {
protected:
    void SetUp() override {
        // This override hides the one of the base class, so it has to be called by hand to create
        // "hw/" and check the major number.
        QivConfigManagerTest::SetUp();
        const std::string hostAttr = hostAttributes();
        // The three units cover a wildcard build, an entry with an additional image, and an entry
        // with no path at all. Type 5 has a description but no firmware entry.
        root.write("deploy/config/vennaros.xml", R"(<zorv-vendor-config version="1"><vendor id="1" name="Vennaros"><versions>
              <zorv-host )" + hostAttr + R"(>
                <unit hw-type="3"><firmware major="5" minor="6" build="*" path="fw/orvel.hex"/></unit>
                <unit hw-type="8"><firmware major="2" minor="0" build="1" path="fw/lunth.hex" conditional-firmware-path="fw/lunth.mcs"/></unit>
                <unit hw-type="9"><firmware major="1" minor="0" build="0"/></unit>
              </zorv-host>
            </versions>
            <units><unit hw-type="5" description="Custom" dev="other"/></units>
          </vendor></zorv-vendor-config>)");
        // This file lies one folder deeper, so the search for catalogues has to look below
        // deploy/config. Its two host entries separate the running release from major version 250,
        // and their paths use the other two attributes, apath and rpath.
        root.write("deploy/config/other/pemblethorn.xml", R"(<zorv-vendor-config version="1"><vendor id="2" name="Pemble Custom"><versions>
              <zorv-host )" + hostAttr + R"(>
                <unit hw-type="3" hw-version="1"><firmware major="1" minor="2" build="3" apath="/opt/two.hex"/></unit>
              </zorv-host>
              <zorv-host major="250" minor="0" build="*">
                <unit hw-type="3" hw-version="2"><firmware major="1" minor="2" build="4" rpath="two-b.hex"/></unit>
              </zorv-host>
            </versions>
            <units><unit hw-type="3" name="Two" description="Second box" dev="atxmega256a3u"/></units>
          </vendor></zorv-vendor-config>)");
    }
};

TEST_F(QivConfigManagerCatalogueTest, CatalogueDecidesVersionsAndFiles) {
    struct Case {
        uint16_t vendor;
        uint16_t hwType;
        uint16_t hwVersion;
        ZorvVersion version;
        bool wildcards;
        bool valid;
    };
    // The catalogue asks for 5.6.*, so 5.6.77 passes when wildcards are allowed and fails when
    // they are not, and 5.7.77 fails on its minor number either way. A wildcard in the version
    // being checked needs no permission. The last two cases differ by vendor: with no entry for
    // type 4, vendor 1 falls back to the running version and vendor 2 is refused.
    const Case cases[] = {
        {1, 3, 0, {5, 6, 77}, true, true},
        {1, 3, 0, {5, 6, 77}, false, false},
        {1, 3, 0, {5, 6, VERSION_WILDCARD}, false, true},
        {1, 3, 0, {5, 7, 77}, true, false},
        {1, 3, 0, host, true, false},  // the catalogue entry rules over the running version
        {2, 3, 1, {1, 2, 3}, false, true},
        {2, 3, 1, {1, 2, 4}, true, false},
        {2, 4, 0, host, true, false},
        {1, 4, 0, host, false, true},  // no entry: the running version
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QivConfigManager::isVersionValid(c.vendor, c.hwType, c.hwVersion, c.version, c.wildcards), c.valid)
            << c.vendor << "/" << c.hwType << " " << c.version.toString() << " " << c.wildcards;
    }
    EXPECT_TRUE(log.contains("Version not valid for hwType: 3"));
    // The form that takes a record must agree with the one above. The second record fails even
    // with wildcards allowed, because its catalogue entry names build 3 and not a wildcard.
    EXPECT_TRUE(QivConfigManager::isVersionValid(FakeEntry{2, 3, 1, {1, 2, 3}}, false));
    EXPECT_FALSE(QivConfigManager::isVersionValid(FakeEntry{2, 3, 1, {1, 2, 9}}, true));

    // An entry without a path wins over a file in "hw/".
    hwFiles({"_drovan_v" + dashed(host) + ".hex"});
    std::string path = "stale";
    EXPECT_FALSE(QivConfigManager::getFirmwarePath(1, 9, 0, path));
    // The old value is cleared, so a caller who ignores the result does not go on with a stale
    // path.
    EXPECT_EQ(path, "");

    std::string firmware;
    std::string image;
    std::vector<std::string> lines;
    // Both files come from the catalogue although neither exists in "hw/", and their relative
    // paths are taken from the installation root. The second line names the catalogue as the
    // source of the image, where a folder search reports the latest file.
    ASSERT_TRUE(QivConfigManager::getDefaultSWFile(1, 8, 0, firmware, image, lines));
    EXPECT_EQ(firmware, root.path("fw/lunth.hex").string());
    EXPECT_EQ(image, root.path("fw/lunth.mcs").string());
    EXPECT_EQ(lines, (std::vector<std::string>{"Firmware file: " + firmware,
                                               "Conditional firmware configured in deployment xml: " + image}));

    ASSERT_TRUE(QivConfigManager::getFirmwarePath(2, 3, 1, path));
    // An apath value is handed back as written, without the root in front.
    EXPECT_EQ(path, "/opt/two.hex");
    // The entry has no conditional path, and the ordinary firmware path must not be given in its
    // place.
    EXPECT_FALSE(QivConfigManager::getConditionalFirmwarePath(2, 3, 1, path));
}

TEST_F(QivConfigManagerCatalogueTest, NamesDescriptionsAndProcessors) {
    EXPECT_EQ(QivConfigManager::getVendorName(1), "Vennaros");
    EXPECT_EQ(QivConfigManager::getVendorName(2), "Pemble Custom");
    // Neither 0 nor 7 is in a catalogue, and both get a fixed text and no error.
    EXPECT_EQ(QivConfigManager::getVendorName(0), "UNKNOWN_VENDOR");
    EXPECT_EQ(QivConfigManager::getVendorName(7), "UNKNOWN_VENDOR");

    // The last flag gives the name in capitals, since the plain form is _orvel. Vendor 2 takes its
    // name from the catalogue, and its unlisted type 4 gets the fixed text.
    EXPECT_EQ(QivConfigManager::getHWName(1, 3, false, true), "_ORVEL");
    EXPECT_EQ(QivConfigManager::getHWName(1, 12, true, false), "vxobrel_comp");
    EXPECT_EQ(QivConfigManager::getHWName(2, 3, false, false), "Two");
    EXPECT_EQ(QivConfigManager::getHWName(2, 4, false, false), "UNKNOWN");

    EXPECT_EQ(QivConfigManager::getHWDescription(1, 3), "vx500 FET Compressor");
    // This text comes from the catalogue, while type 3 of the same vendor has no description there
    // and still gets one. The two fallback texts differ: one is for a type not found under vendor
    // 1, the other for a vendor that is not known.
    EXPECT_EQ(QivConfigManager::getHWDescription(1, 5), "Custom");
    EXPECT_EQ(QivConfigManager::getHWDescription(1, 24), "UNKNOWN_NOT_FOUND");
    EXPECT_EQ(QivConfigManager::getHWDescription(2, 3), "Second box");
    EXPECT_EQ(QivConfigManager::getHWDescription(5, 1), "DESCRIPTION_UNKNOWN");

    struct Case {
        uint16_t vendor;
        uint16_t hwType;
        int32_t dev;
    };
    // The catalogue's dev text decides where there is one: the named processor gives 1 and "other"
    // gives 0. Otherwise vendor 1 has values of its own, such as 2 for type 11, while the same
    // type under vendor 3 gives 0.
    for (const Case c : {Case{2, 3, 1}, Case{1, 5, 0}, Case{1, 3, 1}, Case{1, 11, 2}, Case{1, 0, 0}, Case{1, 24, 0},
                         Case{3, 11, 0}}) {
        EXPECT_EQ(QivConfigManager::getDevType(c.vendor, c.hwType), c.dev) << c.vendor << "/" << c.hwType;
    }

    EXPECT_EQ(QivConfigManager::getUpgradableHwTypes(1), VennarosNamingManager::getUpgradableHWTypes());
    // For this vendor the list comes from the units in its catalogue file, and type 3 is the one
    // it names.
    EXPECT_EQ(QivConfigManager::getUpgradableHwTypes(2), (std::vector<uint16_t>{3}));
    const auto all = QivConfigManager::getUpgradableHwTypes();
    // The form without a vendor returns a map by vendor id that holds vendor 1 alone, even with
    // vendor 2 loaded. The size is asserted first because reading a missing key with at would
    // throw.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all.at(1), VennarosNamingManager::getUpgradableHWTypes());
}

}  // namespace
