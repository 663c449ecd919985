/*
 * Checks how deployment XML is turned into a lookup catalogue, and how the static writer turns
 * entries back into XML. The fixture puts files under deploy/config of a fresh install root, and
 * the tests then query by vendor, unit type, hardware version and host version, comparing resolved
 * paths, versions and log lines. Files are deployed before a test's first lookup, so that the
 * catalogue being queried has them to read. The writer tests compare exact bytes, read a written
 * file back into a separate Catalogue, and check what is left on disk after a failed write. The
 * attribute parsers are tested last, without the fixture.
 */
#include "core/file/DeploymentConfig.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/MainLogCapture.h"
#include "support/FreshRoot.h"

namespace {

using Qiv::DeploymentConfig;
using Qiv::HW_VERSION_WILDCARD;
using Qiv::VERSION_WILDCARD;
using Qiv::ZorvVersion;
namespace fs = std::filesystem;

// The argument order is major, minor, build, so v(18, 0, 5322) is host 18.0.5322. Passing
// VERSION_WILDCARD for a part builds a version that has "*" in that place.
constexpr ZorvVersion v(uint16_t major, uint16_t minor, uint16_t build) { return ZorvVersion{major, minor, build}; }

// A deployment file of one vendor around the given "zorv-host" elements.
std::string vendorFile(int vendor, const std::string& name, const std::string& hosts,
                       const std::string& extra = "") {
    // The hosts text goes inside the versions element, while extra follows it inside the same
    // vendor, which is where a units block belongs. Nothing is escaped here, so name and hosts
    // must already be valid XML text.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<zorv-vendor-config version=\"1\">\n<vendor id=\"" +
           std::to_string(vendor) + "\" name=\"" + name + "\">\n<versions>\n" + hosts + "</versions>\n" + extra +
           "</vendor>\n</zorv-vendor-config>\n";
}

// One host version holding one unit of type 3 whose firmware path is path.
std::string hostWithUnit(const std::string& host, const std::string& path, const std::string& unitAttrs = "") {
    // With no unitAttrs the unit has no hw-version attribute, and such a unit answers a request
    // for any hardware version. The firmware is fixed at 1.2.3, because a version of 0.0.0 would
    // get the unit refused.
    return "<zorv-host " + host + ">\n<unit hw-type=\"3\" " + unitAttrs +
           "><firmware major=\"1\" minor=\"2\" build=\"3\" path=\"" + path + "\"/></unit>\n</zorv-host>\n";
}

// Attribute text for the host that most lookups ask for as v(18, 0, 1); the two must stay in step.
const std::string kHost18 = R"(major="18" minor="0" build="1")";

// Gives each test its own install root and log capture, plus short forms of the lookups. The
// catalogue itself is reached through GetInstance, so a test influences it through the files it
// deploys and not through a constructor.
class DeploymentConfigTest : public ::testing::Test {
protected:
    // Must be declared before log: members are built in declaration order, and log takes root.root
    // as an argument. Destruction runs the other way round, so the capture ends while the root
    // object still exists.
    QivTest::FreshRoot root;
    QivTest::MainLogCapture log{root.root, "qiv_deploy"};

    DeploymentConfig* catalogue() { return DeploymentConfig::GetInstance(); }

    // Call this before the first lookup of the test. The relative path may name subfolders, as
    // "sub/deeper/nested.xml" does.
    void deploy(const std::string& relative, const std::string& content) {
        root.write("deploy/config/" + relative, content);
    }

    // Lookups return paths resolved against the install root, so expected values have to pass
    // through here too: "a.hex" becomes the root followed by "a.hex".
    std::string installed(const std::string& relative) const { return root.path(relative).string(); }

    // Firmware path of (vendor, type, hardware version) under a host version;
    // "-" when no unit matches.
    std::string pathOf(uint16_t vendor, uint16_t hwType, uint16_t hwVersion, ZorvVersion host,
                       bool conditional = false) {
        // The "-" result keeps "no unit matches" apart from a unit that matches but has no
        // firmware path, which yields an empty string. With conditional set, the path returned is
        // that of the conditional image.
        DeploymentConfig::FIRMWARE_VERSION found;
        if (!catalogue()->getVersion(vendor, hwType, hwVersion, host, found, conditional)) return "-";
        return found.path;
    }

    ZorvVersion versionOf(uint16_t vendor, uint16_t hwType, uint16_t hwVersion, ZorvVersion host) {
        DeploymentConfig::FIRMWARE_VERSION found;
        // A failed lookup is recorded but does not stop the test; the caller then compares against
        // the version that a fresh FIRMWARE_VERSION holds.
        EXPECT_TRUE(catalogue()->getVersion(vendor, hwType, hwVersion, host, found, false));
        return found.version;
    }
};

// Nothing is deployed here, so lookups run against a root without deployment files. They must
// report "not found" or an empty list, and the absence is logged as information about the setup.
TEST_F(DeploymentConfigTest, MissingFolderGivesEmptyCatalogue) {
    DeploymentConfig::FIRMWARE_VERSION found;
    std::string text;
    EXPECT_FALSE(catalogue()->getVersion(1, 3, 0, v(18, 0, 1), found, false));
    EXPECT_FALSE(catalogue()->getVendorName(1, text));
    EXPECT_FALSE(catalogue()->getHWUnitName(1, 3, text));
    EXPECT_TRUE(catalogue()->getUpgradableHWTypes(1, v(18, 0, 1)).empty());
    EXPECT_TRUE(log.contains("There are no custom deployment configuration."));
}

TEST_F(DeploymentConfigTest, ReadsXmlFilesAtAnyDepthOnly) {
    deploy("top.xml", vendorFile(5, "Top", hostWithUnit(kHost18, "a.hex")));
    deploy("sub/deeper/nested.xml", vendorFile(6, "Nested", hostWithUnit(kHost18, "b.hex")));
    deploy("upper.XML", vendorFile(7, "Upper", hostWithUnit(kHost18, "c.hex")));
    deploy("backup.xml.bak", vendorFile(8, "Backup", hostWithUnit(kHost18, "d.hex")));
    deploy("notes.txt", vendorFile(9, "Text", hostWithUnit(kHost18, "e.hex")));
    deploy("folder.xml/inner.txt", vendorFile(10, "Inner", hostWithUnit(kHost18, "f.hex")));

    EXPECT_EQ(pathOf(5, 3, 0, v(18, 0, 1)), installed("a.hex"));
    EXPECT_EQ(pathOf(6, 3, 0, v(18, 0, 1)), installed("b.hex"));
    // Vendors 7 to 10 stand for the upper-case suffix, the extra suffix, the text file and the
    // text file inside folder.xml.
    for (uint16_t vendor : {7, 8, 9, 10}) {
        EXPECT_EQ(pathOf(vendor, 3, 0, v(18, 0, 1)), "-") << vendor;
    }
    std::string name;
    ASSERT_TRUE(catalogue()->getVendorName(6, name));
    EXPECT_EQ(name, "Nested");
}

TEST_F(DeploymentConfigTest, FirstDefinitionOfAHostVersionWins) {
    // Files are read in path order: a.xml before b.xml.
    deploy("a.xml", vendorFile(5, "First",
                               hostWithUnit(kHost18, "a-first.hex") +
                                   hostWithUnit(kHost18, "a-second.hex") +  // same host twice in one file
                                   hostWithUnit(R"(major="17" minor="0" build="1")", "a-17.hex")));
    // Shares vendor 5 and host 18.0.1 with a.xml but adds host 19.0.1, which shows that the merge
    // works per host version: the duplicate is passed over while the new host is taken.
    deploy("b.xml", vendorFile(5, "Second",
                               hostWithUnit(kHost18, "b.hex") +
                                   hostWithUnit(R"(major="19" minor="0" build="1")", "b-19.hex")));

    // Three hosts, three origins: 18.0.1 comes from its first definition in a.xml, 17.0.1 follows
    // a duplicate in the same file, and 19.0.1 exists in b.xml alone.
    EXPECT_EQ(pathOf(5, 3, 0, v(18, 0, 1)), installed("a-first.hex"));
    EXPECT_EQ(pathOf(5, 3, 0, v(17, 0, 1)), installed("a-17.hex"));
    EXPECT_EQ(pathOf(5, 3, 0, v(19, 0, 1)), installed("b-19.hex"));
    std::string name;
    ASSERT_TRUE(catalogue()->getVendorName(5, name));
    EXPECT_EQ(name, "Second");  // a later file's vendor name replaces
}

// The letter prefixes fix the reading order, so the good file comes after four bad ones. Finding
// its unit proves that an error in one file does not end the scan.
TEST_F(DeploymentConfigTest, BrokenFilesAreLoggedAndOthersStillLoad) {
    deploy("a-malformed.xml", "<zorv-vendor-config><vendor id=\"4\" name=\"x\"");
    deploy("b-wrong-root.xml", "<other/>");
    deploy("c-empty.xml", "");
    // The first host of this file is valid and the second has no units. That puts the failure
    // after an entry has already been parsed, so the test can tell whether a partly read file
    // leaks entries into the catalogue.
    deploy("d-host-without-units.xml",
           vendorFile(9, "NoUnits", hostWithUnit(kHost18, "kept-out.hex") + "<zorv-host major=\"20\" minor=\"0\" "
                                                                              "build=\"1\"/>\n"));
    deploy("e-good.xml", vendorFile(5, "Good", hostWithUnit(kHost18, "good.hex")));

    EXPECT_EQ(pathOf(5, 3, 0, v(18, 0, 1)), installed("good.hex"));
    EXPECT_EQ(pathOf(9, 3, 0, v(18, 0, 1)), "-");  // the whole version catalogue of that file is dropped
    std::string name;
    EXPECT_TRUE(catalogue()->getVendorName(9, name));  // but its vendor name stays
    const std::string text = log.text();
    // Just the prefix is checked, because the detail after it for malformed XML is worded by the
    // XML parser.
    EXPECT_NE(text.find("Rapid XML parsing failed: "), std::string::npos);
    EXPECT_NE(text.find("PARSE ERROR, parsed tag: other, expected: zorv-vendor-config"), std::string::npos);
    EXPECT_NE(text.find("Rapid XML parsing failed: Parsing error."), std::string::npos);
    EXPECT_NE(text.find("End of XML!"), std::string::npos);
    EXPECT_NE(text.find("Starting to parse deployment config file: " + installed("deploy/config/e-good.xml")),
              std::string::npos);

    // An empty file that can be opened counts as handled and returns true, although it adds
    // nothing; a file that cannot be opened returns false. The same function is called directly
    // here, outside the folder scan.
    EXPECT_TRUE(catalogue()->parseDeployementConfig(installed("deploy/config/c-empty.xml")));
    EXPECT_FALSE(catalogue()->parseDeployementConfig(installed("deploy/config/missing.xml")));
    EXPECT_TRUE(log.contains("Rapid XML parsing failed: cannot open file " + installed("deploy/config/missing.xml")));
}

// A wildcard may stand in the stored entry or in the request. Hosts are tried in version order,
// and the first one holding a matching unit supplies the answer.
TEST_F(DeploymentConfigTest, WildcardsMatchOnEitherSide) {
    // Three hosts with overlapping ranges. Types 4 and 5 spell the hardware wildcard as "*" and as
    // 65535, which must behave alike. Host 17 has its wildcard in the middle part, so its build
    // still has to match.
    const std::string units =
        R"(<zorv-host major="18" minor="0" build="5322">
             <unit hw-type="3" hw-version="2"><firmware major="1" minor="0" build="1" path="exact.hex"/></unit>
           </zorv-host>
           <zorv-host major="18" minor="0" build="*">
             <unit hw-type="3"><firmware major="1" minor="0" build="2" path="any-build.hex"/></unit>
             <unit hw-type="4" hw-version="*"><firmware path="star.hex"/></unit>
             <unit hw-type="5" hw-version="65535"><firmware major="2" path="number.hex"/></unit>
           </zorv-host>
           <zorv-host major="17" minor="*" build="9">
             <unit hw-type="3" hw-version="1"><firmware major="1" minor="0" build="3" path="any-minor.hex"/></unit>
           </zorv-host>
        )";
    deploy("w.xml", vendorFile(5, "Wild", units));

    struct Case {
        uint16_t hwType;
        uint16_t hwVersion;
        ZorvVersion host;
        const char* expected;
    };
    // Traced example: type 3, hardware 7, host 18.0.5322 reaches the exact host first, but its
    // unit is for hardware 2, so the search goes on to 18.0.* and returns any-build.hex. Asking
    // for build "*" with hardware 2 matches the exact host already, giving exact.hex. For host
    // 17.42.9 the stored minor "*" accepts 42, while 17.42.8 fails on the build.
    const Case cases[] = {
        {3, 2, v(18, 0, 5322), "exact.hex"},          // exact host entry orders first
        {3, 7, v(18, 0, 5322), "any-build.hex"},      // hardware version 2 does not match 7
        {3, HW_VERSION_WILDCARD, v(18, 0, 5322), "any-build.hex"},  // only an any-version entry answers any
        {4, HW_VERSION_WILDCARD, v(18, 0, 7), "star.hex"},
        {5, HW_VERSION_WILDCARD, v(18, 0, 7), "number.hex"},
        {3, 2, v(18, 0, VERSION_WILDCARD), "exact.hex"},
        {3, 0, v(18, 0, 1), "any-build.hex"},
        {3, 1, v(17, 42, 9), "any-minor.hex"},
        {3, 1, v(17, 42, 8), "-"},
        {3, 1, v(16, 0, 9), "-"},
        {4, 123, v(18, 0, 7), "star.hex"},
        {5, 0, v(18, 0, 7), "number.hex"},
        {6, 0, v(18, 0, 7), "-"},
    };
    for (const Case& c : cases) {
        // The "-" marker has to stay as it is; passed through installed() it would become a path
        // under the root and could not equal a failed lookup.
        const std::string expected = std::string(c.expected) == "-" ? "-" : installed(c.expected);
        EXPECT_EQ(pathOf(5, c.hwType, c.hwVersion, c.host), expected)
            << c.hwType << "/" << c.hwVersion << " under " << c.host.toString();
    }
    // Missing firmware parts are wildcards.
    EXPECT_EQ(versionOf(5, 4, 0, v(18, 0, 1)), v(VERSION_WILDCARD, VERSION_WILDCARD, VERSION_WILDCARD));
    // Type 5 states major="2" and nothing else, so the minor and build parts become wildcards
    // while the 2 is kept.
    EXPECT_EQ(versionOf(5, 5, 0, v(18, 0, 1)), v(2, VERSION_WILDCARD, VERSION_WILDCARD));
    EXPECT_TRUE(log.contains("Wildcard...Setting 0xFFFF"));
}

// One host mixes good and faulty units. A faulty unit costs just itself, in contrast to a faulty
// host, which makes the version catalogue of its file unusable.
TEST_F(DeploymentConfigTest, BadUnitsAreLeftOutAndTheRestStays) {
    // Each unit has one feature under test and a firmware path that names it, so a wrong hit tells
    // which rule failed. The last element is called module on purpose: the tag name is checked on
    // the first child of a host, and later siblings are read whatever they are called.
    const std::string units =
        R"(<zorv-host major="18" minor="0" build="1">
             <unit hw-type="1"><firmware major="1" path="one.hex"/></unit>
             <unit><firmware major="1" path="no-type.hex"/></unit>
             <unit hw-type="2"/>
             <unit hw-type="3"><firmware major="0" minor="0" build="0" path="zero.hex"/></unit>
             <unit hw-type="4"><other major="1"/></unit>
             <unit hw-type="5" hw-version="-1"><firmware major="1" path="negative-hw.hex"/></unit>
             <unit hw-type="6"><firmware major="1" build="-2" path="negative-build.hex"/></unit>
             <unit hw-type="7" hw-version="70000"><firmware major="1" path="big-hw.hex"/></unit>
             <unit hw-type="65539"><firmware major="1" path="big-type.hex"/></unit>
             <unit hw-type="x"><firmware major="1" path="text-type.hex"/></unit>
             <unit hw-type="9"><firmware major="1x" minor=" 7" path="trailing.hex"/></unit>
             <module hw-type="10"><firmware major="1" path="later-sibling.hex"/></module>
           </zorv-host>
        )";
    deploy("u.xml", vendorFile(5, "Units", units));

    EXPECT_EQ(pathOf(5, 1, 0, v(18, 0, 1)), installed("one.hex"));
    // These types cover a missing firmware element, version 0.0.0, a wrong child tag, and
    // out-of-range numbers. Stored in 16 bits, -1 would turn into 65535, -2 into 65534 and 70000
    // into 4464, so the range has to be checked before narrowing.
    for (uint16_t type : {2, 3, 4, 5, 6, 7, 3}) {
        EXPECT_EQ(pathOf(5, type, 0, v(18, 0, 1)), "-") << type;
    }
    // The cut-off 65539 would have been type 3: refused, not aliased.
    EXPECT_EQ(pathOf(5, 3, 0, v(18, 0, 1)), "-");
    // "-1" must not become the hardware wildcard.
    EXPECT_EQ(pathOf(5, 5, HW_VERSION_WILDCARD, v(18, 0, 1)), "-");
    // Numbers are read with leading blanks skipped and trailing text ignored: "1x" gives 1 and "
    // 7" gives 7. The build attribute is absent and so becomes the wildcard.
    EXPECT_EQ(versionOf(5, 9, 0, v(18, 0, 1)), v(1, 7, VERSION_WILDCARD));
    EXPECT_EQ(pathOf(5, 10, 0, v(18, 0, 1)), installed("later-sibling.hex"));

    const std::string text = log.text();
    // The refused value is quoted in the range messages, which lets someone reading the log find
    // the attribute in the file. The last line belongs to the hardware version of type 5, which
    // logs an exception of its own.
    for (const char* line : {
             "Attribute hw-type is missing! Ignoring element...",
             "Error during parsing UNIT element: Parsing ERROR!",
             "Error during parsing UNIT element: NO FIRMWARE INFORMATION!",
             "UNIT: 3 version is not valid!",
             "PARSE ERROR, parsed tag: other, expected: firmware",
             "Error during parsing UNIT element: Parsing error.",
             "Error during parsing UNIT element: number out of range 0..65535: \"-1\"",
             "Error during parsing UNIT element: number out of range 0..65535: \"-2\"",
             "Error during parsing UNIT element: number out of range 0..65535: \"70000\"",
             "Error during parsing UNIT element: number out of range 0..65535: \"65539\"",
             "Error during parsing UNIT element: not a number: \"x\"",
             "Exception: number out of range 0..65535: \"-1\"",
         }) {
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
}

// Here the fault lies in the host, the vendor or the document frame, so nothing of the file's
// versions can be looked up. Each case pairs a file with the log line it must cause.
TEST_F(DeploymentConfigTest, FileLevelFailures) {
    struct Case {
        const char* file;
        std::string content;
        const char* line;
    };
    // A valid unit, reused so that the failure in a case comes from the surrounding host and not
    // from the unit.
    const std::string unit = R"(<unit hw-type="3"><firmware major="1" path="p.hex"/></unit>)";
    // The major part of a host must be a number; "*" is accepted for minor and build, as the
    // wildcard test shows. All three parts must be present, and 0.0.0 is refused. A misnamed first
    // child fails the host even when a valid unit follows it.
    const Case cases[] = {
        {"host-star-major.xml", vendorFile(11, "A", "<zorv-host major=\"*\" minor=\"0\" build=\"1\">" + unit +
                                                       "</zorv-host>"),
         "Rapid XML parsing failed: not a number: \"*\""},
        {"host-missing-part.xml", vendorFile(12, "B", "<zorv-host major=\"18\" minor=\"0\">" + unit + "</zorv-host>"),
         "Rapid XML parsing failed: zorv-host parsing failed...Terminating!"},
        {"host-zero.xml", vendorFile(13, "C", "<zorv-host major=\"0\" minor=\"0\" build=\"0\">" + unit +
                                                 "</zorv-host>"),
         "Rapid XML parsing failed: HOST version is not valid!"},
        {"host-negative-major.xml", vendorFile(14, "D", "<zorv-host major=\"-18\" minor=\"0\" build=\"1\">" + unit +
                                                          "</zorv-host>"),
         "Rapid XML parsing failed: number out of range 0..65535: \"-18\""},
        {"first-unit-misnamed.xml", vendorFile(15, "E", "<zorv-host " + kHost18 + "><module hw-type=\"3\"/>" + unit +
                                                          "</zorv-host>"),
         "PARSE ERROR, parsed tag: module, expected: unit"},
        {"no-vendor-name.xml", "<zorv-vendor-config version=\"1\"><vendor id=\"16\"/></zorv-vendor-config>",
         "No vendor id or vendor name attribute, terminating..."},
        {"no-vendor.xml", "<zorv-vendor-config version=\"1\"></zorv-vendor-config>", "End of XML!"},
        {"empty-versions.xml", "<zorv-vendor-config><vendor id=\"17\" name=\"F\"><versions/></vendor>"
                               "</zorv-vendor-config>",
         "No VERSION in ZORV VENDOR CONFIG!"},
    };
    for (const Case& c : cases) deploy(c.file, c.content);
    // A higher format version is a warning and no refusal: the file is still read, so vendor 18
    // must be found below.
    deploy("format-two.xml", "<zorv-vendor-config version=\"2\"><vendor id=\"18\" name=\"G\"><versions>" +
                                 hostWithUnit(kHost18, "two.hex") + "</versions></vendor></zorv-vendor-config>");

    // Ids 11 to 17 cover the cases that name a vendor; no-vendor.xml has no id to ask for and is
    // checked through its log line.
    for (uint16_t vendor = 11; vendor <= 17; ++vendor) {
        EXPECT_EQ(pathOf(vendor, 3, 0, v(18, 0, 1)), "-") << vendor;
    }
    EXPECT_EQ(pathOf(18, 3, 0, v(18, 0, 1)), installed("two.hex"));
    const std::string text = log.text();
    for (const Case& c : cases) EXPECT_NE(text.find(c.line), std::string::npos) << c.file;
    EXPECT_NE(text.find("VERSION is bigger then current, parser can fail!"), std::string::npos);
}

// Covers three ways to give a firmware path. When several are present, path wins over apath and
// apath over rpath. A path is resolved against the root, rpath against deploy/bin and the vendor
// name, and apath is returned as written.
TEST_F(DeploymentConfigTest, PathsResolveAndMayNotLeaveTheRoot) {
    // The raw string keeps the backslashes, which are to come back as forward slashes. In type 8,
    // fw\..\..\x.hex enters fw, returns to the root and then steps above it, so it is refused
    // although it starts inside. Type 11 has dots within a file name and no parent step, so it
    // must pass.
    const std::string units =
        R"(<zorv-host major="18" minor="0" build="1">
             <unit hw-type="1"><firmware major="1" path="fw\sub\one.hex" apath="/abs/x.hex" rpath="r.hex"/></unit>
             <unit hw-type="2"><firmware major="1" apath="/abs/two.hex" rpath="r.hex"/></unit>
             <unit hw-type="3"><firmware major="1" rpath="three.hex"/></unit>
             <unit hw-type="4"><firmware major="1"/></unit>
             <unit hw-type="5"><firmware major="1" path="a.hex" conditional-firmware-path="fpga\b.mcs"/></unit>
             <unit hw-type="6"><firmware major="1" path="a.hex" conditional-firmware-path=""/></unit>
             <unit hw-type="7"><firmware major="1" path="../../etc/passwd"/></unit>
             <unit hw-type="8"><firmware major="1" path="fw\..\..\x.hex"/></unit>
             <unit hw-type="9"><firmware major="1" rpath="../../x.hex"/></unit>
             <unit hw-type="10"><firmware major="1" path="a.hex" conditional-firmware-path="../b.mcs"/></unit>
             <unit hw-type="11"><firmware major="1" path="dots..in..name.hex"/></unit>
           </zorv-host>
        )";
    deploy("p.xml", vendorFile(5, "Acme", units));
    // The same units under a vendor name that contains a parent step. Comparing vendors 5 and 6
    // isolates the effect of the name, which is used as a folder for rpath.
    deploy("q.xml", vendorFile(6, "../evil", units));

    const ZorvVersion host = v(18, 0, 1);
    EXPECT_EQ(pathOf(5, 1, 0, host), installed("fw/sub/one.hex"));
    EXPECT_EQ(pathOf(5, 2, 0, host), "/abs/two.hex");
    EXPECT_EQ(pathOf(5, 3, 0, host), installed("deploy/bin/Acme/three.hex"));
    // A unit without a path attribute still matches; its path is empty, and the result is not the
    // "-" of a failed lookup.
    EXPECT_EQ(pathOf(5, 4, 0, host), "");
    EXPECT_EQ(pathOf(5, 5, 0, host, true), installed("fpga/b.mcs"));
    DeploymentConfig::FIRMWARE_VERSION image;
    // A conditional image has no version attribute of its own and takes that of the firmware
    // element, here 1.*.*.
    ASSERT_TRUE(catalogue()->getVersion(5, 5, 0, host, image, true));
    EXPECT_EQ(image.version, v(1, VERSION_WILDCARD, VERSION_WILDCARD));
    // An empty conditional path still counts as found, but it takes over no version: the result is
    // 0.0.0 with an empty path.
    ASSERT_TRUE(catalogue()->getVersion(5, 6, 0, host, image, true));
    EXPECT_EQ(image.version, v(0, 0, 0));
    EXPECT_EQ(image.path, "");
    // Types 7 to 9 leave the root through their main path. Type 10 has a good main path and a bad
    // conditional one, and the whole unit is dropped, so even the plain lookup fails.
    for (uint16_t type : {7, 8, 9, 10}) EXPECT_EQ(pathOf(5, type, 0, host), "-") << type;
    EXPECT_EQ(pathOf(5, 11, 0, host), installed("dots..in..name.hex"));

    // A vendor name that is no plain folder name only spoils "rpath".
    EXPECT_EQ(pathOf(6, 1, 0, host), installed("fw/sub/one.hex"));
    EXPECT_EQ(pathOf(6, 3, 0, host), "-");
    EXPECT_TRUE(log.contains("Firmware path leaves the install root: ../../etc/passwd"));
    EXPECT_TRUE(log.contains("Vendor name can't be used as a folder name: ../evil"));
}

// Two sources meet here: the versions block says what can be upgraded, and the units block gives
// names, descriptions and device strings by type. They are looked up independently, so type 6 has
// a description without appearing under a host.
TEST_F(DeploymentConfigTest, UnitsCatalogueAndUpgradableTypes) {
    const std::string hosts =
        R"(<zorv-host major="18" minor="0" build="1">
             <unit hw-type="3"><firmware major="1" path="a.hex"/></unit>
             <unit hw-type="4"><firmware major="1"/></unit>
           </zorv-host>
           <zorv-host major="18" minor="0" build="*">
             <unit hw-type="3"><firmware major="1" path="b.hex"/></unit>
           </zorv-host>
           <zorv-host major="19" minor="0" build="1">
             <unit hw-type="5"><firmware major="1" path="c.hex"/></unit>
           </zorv-host>
        )";
    // Contains one complete entry and four incomplete or wrong ones: no hw-type, a wrong tag, a
    // negative type, and a type with a description but no name.
    const std::string units =
        R"(<units>
             <unit hw-type="3" name="Box" description="A box" dev="atsam3x8c"/>
             <unit name="nameless"/>
             <thing hw-type="4" name="wrong"/>
             <unit hw-type="-4" name="negative"/>
             <unit hw-type="6" description="Only a description"/>
           </units>)";
    deploy("c.xml", vendorFile(5, "Cat", hosts, units));

    // Host 18.0.1 matches both its own entry and 18.0.*, and each contributes its type 3, so the
    // list is 3, 3 with the repeat kept. Type 4 is left out because it has no firmware path.
    EXPECT_EQ(catalogue()->getUpgradableHWTypes(5, v(18, 0, 1)), (std::vector<uint16_t>{3, 3}));
    EXPECT_EQ(catalogue()->getUpgradableHWTypes(5, v(19, 0, 1)), (std::vector<uint16_t>{5}));
    EXPECT_TRUE(catalogue()->getUpgradableHWTypes(6, v(18, 0, 1)).empty());
    EXPECT_TRUE(log.contains("Unit : 4, dosn't have firmware path defined, it won't be returned as upgradable."));

    std::string text;
    ASSERT_TRUE(catalogue()->getHWUnitName(5, 3, text));
    EXPECT_EQ(text, "Box");
    ASSERT_TRUE(catalogue()->getHWUnitDescription(5, 3, text));
    EXPECT_EQ(text, "A box");
    ASSERT_TRUE(catalogue()->getHWUnitDev(5, 3, text));
    EXPECT_EQ(text, "atsam3x8c");
    // A missing attribute fails its own getter alone: type 6 has a description, while the request
    // for its name returns false.
    ASSERT_TRUE(catalogue()->getHWUnitDescription(5, 6, text));
    EXPECT_FALSE(catalogue()->getHWUnitName(5, 6, text));
    EXPECT_FALSE(catalogue()->getHWUnitName(5, 4, text));
    EXPECT_FALSE(catalogue()->getHWUnitName(5, 0xFFFC, text));  // "-4" was refused, not cut
    EXPECT_TRUE(log.contains("Attribute hw-type is missing! this element in UNITS tree, won't be parsed..."));
    EXPECT_TRUE(log.contains("Error during parsing UNITS element: Parsing error."));
}

// Eight threads make the first lookups at the same moment. A thread that saw a catalogue still
// being filled would miss vendors or hosts and end with a lower count.
TEST_F(DeploymentConfigTest, ConcurrentFirstLookupsSeeTheWholeCatalogue) {
    std::string hosts;
    // Fifty hosts per file across ten files make loading long enough to overlap with the lookups.
    // The threads ask for build 50, the last host of each file.
    for (int build = 1; build <= 50; ++build) {
        hosts += hostWithUnit("major=\"18\" minor=\"0\" build=\"" + std::to_string(build) + "\"",
                              "b" + std::to_string(build) + ".hex");
    }
    for (int vendor = 20; vendor < 30; ++vendor) {
        deploy("v" + std::to_string(vendor) + ".xml", vendorFile(vendor, "V", hosts));
    }
    QIV_LOG_INFO("starting lookups");  // the logger's lazy set-up happens before the threads

    // One counter per thread, sized before the threads start. Each thread writes to its own
    // element and the vector does not grow, so no lock is needed.
    std::vector<int> found(8, 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < found.size(); ++t) {
        // The index t is captured by value because the loop changes it while threads are running.
        // The rest is captured by reference, which holds because the threads are joined before the
        // test ends.
        threads.emplace_back([&, t] {
            for (uint16_t vendor = 20; vendor < 30; ++vendor) {
                DeploymentConfig::FIRMWARE_VERSION result;
                // Each vendor adds 2: one for the successful lookup and one for the single
                // upgradable type under build 7. Ten vendors give the 20 expected below.
                if (catalogue()->getVersion(vendor, 3, 0, v(18, 0, 50), result, false)) ++found[t];
                found[t] += static_cast<int>(catalogue()->getUpgradableHWTypes(vendor, v(18, 0, 7)).size());
            }
        });
    }
    // Joining first makes the counters final and visible to this thread before they are compared.
    for (auto& thread : threads) thread.join();
    for (int count : found) EXPECT_EQ(count, 20);
}

// --- writer ---

bool sameUnits(const DeploymentConfig::UnitList& a, const DeploymentConfig::UnitList& b) {
    // The sizes are compared first so that b[i] stays within range. After that the order of units
    // matters too, since they are compared index by index.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].hwType != b[i].hwType || a[i].hwVersion != b[i].hwVersion || a[i].version != b[i].version ||
            a[i].path != b[i].path || a[i].conditionalPath != b[i].conditionalPath ||
            a[i].conditionalVersion != b[i].conditionalVersion) {
            return false;
        }
    }
    return true;
}

DeploymentConfig::UNIT unit(uint16_t type, uint16_t hwVersion, ZorvVersion version, std::string path,
                            std::string conditional = "") {
    // conditionalVersion keeps its default here. The file format has no attribute for it; reading
    // sets it from the firmware version, which the read-back test adds to its expected entries.
    DeploymentConfig::UNIT u;
    u.hwType = type;
    u.hwVersion = hwVersion;
    u.version = version;
    u.path = std::move(path);
    u.conditionalPath = std::move(conditional);
    return u;
}

// Compares the complete output byte for byte, so indentation, attribute order and the blank line
// at the end are all part of the expected result.
TEST_F(DeploymentConfigTest, WriterPrintsTheDocumentLayout) {
    DeploymentConfig::HostVersions versions;
    // Host 18 is entered before host 17, yet 17 is printed first, because HostVersions keeps its
    // keys in version order.
    versions[v(18, 0, 5322)] = {unit(3, HW_VERSION_WILDCARD, v(1, 2, 3), "deploy/bin/V/a.hex"),
                                unit(8, 2, v(4, VERSION_WILDCARD, 6), "b.hex", "c&d.mcs")};
    versions[v(17, 1, 2)] = {};
    const std::string out = installed("out.xml");
    // The vendor name contains a double quote, which makes the writer put that attribute in single
    // quotes. Other wildcard and escape forms to note: the hardware wildcard is printed as "*", a
    // wildcard version part as 65534, and "&" in a path as an entity. The conditional attribute is
    // left out when empty.
    ASSERT_TRUE(DeploymentConfig::createDeploymentConfig(out, 9, "Ven\"dor", versions));
    EXPECT_EQ(root.read("out.xml"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<zorv-vendor-config version=\"1\">\n"
              "\t<vendor id=\"9\" name='Ven\"dor'>\n"
              "\t\t<versions>\n"
              "\t\t\t<zorv-host major=\"17\" minor=\"1\" build=\"2\"/>\n"
              "\t\t\t<zorv-host major=\"18\" minor=\"0\" build=\"5322\">\n"
              "\t\t\t\t<unit hw-type=\"3\" hw-version=\"*\">\n"
              "\t\t\t\t\t<firmware major=\"1\" minor=\"2\" build=\"3\" path=\"deploy/bin/V/a.hex\"/>\n"
              "\t\t\t\t</unit>\n"
              "\t\t\t\t<unit hw-type=\"8\" hw-version=\"2\">\n"
              "\t\t\t\t\t<firmware major=\"4\" minor=\"65534\" build=\"6\" path=\"b.hex\" "
              "conditional-firmware-path=\"c&amp;d.mcs\"/>\n"
              "\t\t\t\t</unit>\n"
              "\t\t\t</zorv-host>\n"
              "\t\t</versions>\n"
              "\t</vendor>\n"
              "</zorv-vendor-config>\n"
              "\n");
    EXPECT_TRUE(log.contains("Creating deploy xml file: " + out + "."));
}

// Writes entries, parses the file and compares, so that writer and reader are held to the same
// format. The wildcard part printed as 65534 has to return as a wildcard, and an empty path has to
// stay empty.
TEST_F(DeploymentConfigTest, WrittenFileReadsBackIntoTheSameEntries) {
    DeploymentConfig::HostVersions versions;
    versions[v(18, 0, 5322)] = {unit(3, HW_VERSION_WILDCARD, v(1, 2, 3), "deploy/bin/V/a.hex"),
                                unit(8, 2, v(4, VERSION_WILDCARD, 6), "b.hex", "fpga/c.mcs"),
                                unit(9, 0, v(7, 7, 7), "")};
    versions[v(18, VERSION_WILDCARD, VERSION_WILDCARD)] = {unit(3, 5, v(2, 0, 0), "any.hex")};
    // The folder must be made first, because the writer does not create missing folders.
    fs::create_directories(root.path("deploy/config"));
    ASSERT_TRUE(DeploymentConfig::createDeploymentConfig(installed("deploy/config/Vendor.xml"), 9, "Vendor & Co",
                                                         versions));

    // Paths come back resolved against the install root, conditional images
    // with the firmware's version.
    DeploymentConfig::HostVersions expected = versions;
    // Works on a copy of the input and applies to it what reading does to paths. An empty path
    // stays empty and is not resolved to the root itself.
    for (auto& [host, units] : expected) {
        for (auto& u : units) {
            if (!u.path.empty()) u.path = installed(u.path);
            if (!u.conditionalPath.empty()) {
                u.conditionalPath = installed(u.conditionalPath);
                u.conditionalVersion = u.version;
            }
        }
    }
    const std::string text = root.read("deploy/config/Vendor.xml");
    // Parsing from memory into a local Catalogue checks the parser without going through the
    // shared instance; that one is queried at the end of the test.
    DeploymentConfig::Catalogue read;
    ASSERT_TRUE(DeploymentConfig::parseDeploymentData(text.data(), text.size(), read));
    // Asserted before the at() call, so a missing vendor fails the test with a clear message and
    // does not raise an exception.
    ASSERT_EQ(read.versions.count(9), 1u);
    const auto& got = read.versions.at(9);
    ASSERT_EQ(got.size(), expected.size());
    for (const auto& [host, units] : expected) {
        ASSERT_EQ(got.count(host), 1u) << host.toString();
        EXPECT_TRUE(sameUnits(got.at(host), units)) << host.toString();
    }
    EXPECT_EQ(read.vendorNames.at(9), "Vendor & Co");

    // And through the process-wide catalogue.
    EXPECT_EQ(pathOf(9, 8, 2, v(18, 0, 5322), true), installed("fpga/c.mcs"));
}

// Each failure is followed by a look at the disk: a refused write must neither damage what was
// there nor create folders or files.
TEST_F(DeploymentConfigTest, WriterFailuresKeepWhatWasThere) {
    DeploymentConfig::HostVersions versions;
    versions[v(18, 0, 1)] = {unit(3, 0, v(1, 0, 0), "a.hex")};

    // Onto a folder.
    fs::create_directories(root.path("folder.xml"));
    root.write("folder.xml/keep.txt", "keep");
    EXPECT_FALSE(DeploymentConfig::createDeploymentConfig(installed("folder.xml"), 5, "V", versions));
    EXPECT_EQ(root.read("folder.xml/keep.txt"), "keep");
    EXPECT_TRUE(log.contains("Given path is a directory! Terminating..."));

    // Into a missing folder.
    const std::string missing = installed("no/such/dir/x.xml");
    EXPECT_FALSE(DeploymentConfig::createDeploymentConfig(missing, 5, "V", versions));
    EXPECT_FALSE(fs::exists(root.path("no")));
    EXPECT_TRUE(log.contains("Exception : cannot open file " + missing));

    // A failure while building the new file leaves the old one as it was.
    root.write("old.xml", "old content");
    // The length 3 is needed to keep the embedded NUL, since a plain literal would end after "V".
    // Such a name makes building the document fail, which happens before the old file is touched.
    EXPECT_FALSE(DeploymentConfig::createDeploymentConfig(installed("old.xml"), 5, std::string("V\0x", 3), versions));
    EXPECT_EQ(root.read("old.xml"), "old content");

    // A good write replaces it and leaves no temporary file behind.
    EXPECT_TRUE(DeploymentConfig::createDeploymentConfig(installed("old.xml"), 5, "V", versions));
    EXPECT_NE(root.read("old.xml").find("<vendor id=\"5\" name=\"V\">"), std::string::npos);
    EXPECT_TRUE(log.contains("File already exist, removing..."));
    // Counts the direct entries of the root, where old.xml is written; a forgotten temporary file
    // beside it would make five.
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(root.root)) ++entries;
    EXPECT_EQ(entries, 4);  // config, logs, folder.xml, old.xml
}

// Uses TEST and not the fixture, because the two static parsers need neither files nor an install
// root.
TEST(DeploymentAttributeValues, ParsersAndWildcards) {
    struct Case {
        const char* text;
        int version;    // -1: raises
        int hwVersion;  // -1: raises
    };
    // The parsers differ in what "*" means: 65534 for a version part, 65535 for a hardware
    // version. So "65535" is an ordinary number to the first and equals the wildcard of the
    // second. The star must be the whole value, hence "**" raises; a number may be followed by
    // text, so "12abc" gives 12.
    const Case cases[] = {
        {"*", VERSION_WILDCARD, HW_VERSION_WILDCARD},
        {"65534", 65534, 65534},
        {"65535", 65535, 65535},
        {"0", 0, 0},
        {" 42", 42, 42},
        {"+7", 7, 7},
        {"12abc", 12, 12},
        {"-1", -1, -1},
        {"-2", -1, -1},
        {"65536", -1, -1},
        {"99999999999", -1, -1},
        {"", -1, -1},
        {"**", -1, -1},
        {"abc", -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Rows that raise carry -1 in both columns, so testing one of them is enough to choose the
        // branch.
        if (c.version < 0) {
            EXPECT_THROW(DeploymentConfig::parseVersionFromAttrValue(c.text), std::runtime_error);
            EXPECT_THROW(DeploymentConfig::parseHWVersionFromAttrValue(c.text), std::runtime_error);
        } else {
            EXPECT_EQ(DeploymentConfig::parseVersionFromAttrValue(c.text), c.version);
            EXPECT_EQ(DeploymentConfig::parseHWVersionFromAttrValue(c.text), c.hwVersion);
        }
    }
}

}  // namespace
