/*
 * Covers printing and ordering of ZorvVersion, then the VersionKeeper getters and its text
 * conversion. The getters are compared with one another and with the compiled-in string, and the
 * file-name form is parsed back to close the circle. Unlike ZorvVersion's own parser,
 * convertVersion() stores the parts one after the other, so a failure can leave the earlier parts
 * changed. The conversion tests take a log mark before the call, because the error line is part of
 * what they check.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/QivConfigManager.h"
#include "core/ZorvVersion.h"
#include "support/ScratchRoot.h"

namespace {

using Qiv::VersionKeeper;
using Qiv::ZorvVersion;

ZorvVersion make(uint16_t major, uint16_t minor, uint16_t build) {
    ZorvVersion v;
    v.major = major;
    v.minor = minor;
    v.build = build;
    return v;
}

TEST(ZorvVersion, PrintsBothNotations) {
    EXPECT_EQ(ZorvVersion{}.toString(), "0.0.0");
    const ZorvVersion v = make(18, 0, 5322);
    EXPECT_EQ(v.toString(), "18.0.5322");
    EXPECT_EQ(v.toFileSufixString(), "18-0-5322");
    EXPECT_EQ(v.toMainFileSufixString(), "18-0");

    // The wildcard gets no special text: it prints as its number, 65534, in all three notations.
    const ZorvVersion wild = make(Qiv::VERSION_WILDCARD, 1, Qiv::VERSION_WILDCARD);
    EXPECT_EQ(wild.toString(), "65534.1.65534");
    EXPECT_EQ(wild.toFileSufixString(), "65534-1-65534");
    EXPECT_EQ(wild.toMainFileSufixString(), "65534-1");
}

TEST(ZorvVersion, OrdersByMajorMinorBuildUnsigned) {
    EXPECT_LT(make(1, 9, 9), make(2, 0, 0));
    EXPECT_GT(make(2, 0, 1), make(2, 0, 0));
    EXPECT_LT(make(2, 0, 65535), make(2, 1, 0));
    EXPECT_EQ(make(3, 4, 5), make(3, 4, 5));
    EXPECT_NE(make(3, 4, 5), make(3, 4, 6));
    // The wildcard is only a number here.
    EXPECT_LT(make(18, 0, 5322), make(18, 0, Qiv::VERSION_WILDCARD));
    // The wildcard is not the highest build: 0xFFFF is 65535, one above it, and sorts after it.
    EXPECT_LT(make(18, 0, Qiv::VERSION_WILDCARD), make(18, 0, 0xFFFF));

    // The entries are inserted out of order, and each value is the position its key should get:
    // 4.0.1031 first, then 18.0.5322, then the wildcard build. The map relies on operator< alone
    // for this.
    std::map<ZorvVersion, int> catalogue{{make(18, 0, Qiv::VERSION_WILDCARD), 2},
                                         {make(18, 0, 5322), 1},
                                         {make(4, 0, 1031), 0}};
    int expected = 0;
    for (const auto& [key, value] : catalogue) EXPECT_EQ(value, expected++) << key.toString();
}

TEST(VersionKeeper, ReportsCompiledInVersionConsistently) {
    QivTest::ScratchRoot::get();
    // Taken ahead of the calls, so the check at the end can show whether one of them logged a
    // conversion problem.
    const QivTest::LogMark mark;

    const ZorvVersion v = VersionKeeper::getVersion();
    EXPECT_EQ(VersionKeeper::getFullVersion(), QIV_SOFTWARE_VERSION);
    EXPECT_EQ(v.toString(), VersionKeeper::getFullVersion());
    EXPECT_EQ(v.toFileSufixString(), VersionKeeper::getFullVersionInHWNotation());
    EXPECT_EQ(v.toMainFileSufixString(), VersionKeeper::getMainVersionInHWNotation());
    // This constant holds major and minor only; the build is not part of it.
    EXPECT_EQ(std::string(QIVVER::g_qiv_sw_current_version),
              VersionKeeper::getVersionMajorStr() + "." + VersionKeeper::getVersionMinorStr());
    EXPECT_EQ(v.major, VersionKeeper::getVersionMajorUint());
    EXPECT_EQ(v.minor, VersionKeeper::getVersionMinorUint());
    EXPECT_EQ(v.build, VersionKeeper::getVersionBuildUnit());
    EXPECT_EQ(VersionKeeper::getVersionBuildStr(), std::to_string(v.build));

    // The file-name form parses back to the same version.
    ZorvVersion parsed;
    ASSERT_TRUE(VersionKeeper::convertVersion(VersionKeeper::getFullVersionInHWNotation(), parsed));
    EXPECT_EQ(parsed, v);
    EXPECT_EQ(mark.text().find("Problem during version conversion"), std::string::npos);
}

// Units compare their firmware against this release, the catalogue is keyed
// by it and the host firmware files carry it in their names.
TEST(VersionKeeper, CompiledInReleaseIs18_0_5322) {
    // These literals have to change with the release, whereas the test above only asks that the
    // getters agree with one another.
    EXPECT_EQ(VersionKeeper::getVersion(), make(18, 0, 5322));
    EXPECT_EQ(Qiv::QivConfigManager::getHostVersion(), make(18, 0, 5322));
    EXPECT_EQ(VersionKeeper::getFullVersionInHWNotation(), "18-0-5322");
}

// The result is checked for failed rows too: "1-y-2" stores the 1, stops at y and leaves 1.7.7.
struct ConvertCase {
    const char* text;
    bool ok;
    ZorvVersion result;  // starting from 7.7.7
    const char* logLine;  // expected error line, or nullptr for none
};

constexpr const char* kNoBuild = "No BUILD VERSION! Ignoring entry.";
constexpr const char* kBadNumber = "Exception: Conversion can't be performed: ";

// A dot may stand between major and minor but not before the build, so "18.0-5322" converts and
// "18.0.5322" does not. A number above 16 bits is cut, not refused: 70000 - 65536 = 4464. Text
// without a usable build is refused before a part is stored, while a part that is not a number
// fails only when its turn comes.
TEST(VersionKeeper, ConvertVersionTable) {
    QivTest::ScratchRoot::get();
    const ConvertCase cases[] = {
        {"4-0-1031", true, make(4, 0, 1031), nullptr},
        {"18.0-5322", true, make(18, 0, 5322), nullptr},
        {"1-2-3x", true, make(1, 2, 3), nullptr},
        {" 3-+4-5", true, make(3, 4, 5), nullptr},
        {"70000-0-1", true, make(4464, 0, 1), nullptr},
        {"65534-0-65535", true, make(Qiv::VERSION_WILDCARD, 0, 0xFFFF), nullptr},
        {"18.0.5322", false, make(7, 7, 7), kNoBuild},
        {"4-0", false, make(7, 7, 7), kNoBuild},
        {"4-", false, make(7, 7, 7), kNoBuild},
        {"1805322", false, make(7, 7, 7), kNoBuild},
        {"x", false, make(7, 7, 7), kNoBuild},
        {"4-0-1031.hex", false, make(7, 7, 7), kNoBuild},
        {"x-1-2", false, make(7, 7, 7), kBadNumber},
        {"1-y-2", false, make(1, 7, 7), kBadNumber},
        {"1-2-", false, make(1, 2, 7), kBadNumber},
        {"", false, make(7, 7, 7), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("text: '") + c.text + "'");
        const QivTest::LogMark mark;
        ZorvVersion out = make(7, 7, 7);
        EXPECT_EQ(VersionKeeper::convertVersion(c.text, out), c.ok);
        EXPECT_EQ(out, c.result) << out.toString();
        const std::string log = mark.text();
        // A converted row must log nothing at all. The empty text fails without an expected line,
        // so its log goes unchecked.
        if (c.logLine != nullptr) {
            EXPECT_NE(log.find(c.logLine), std::string::npos) << log;
            EXPECT_NE(log.find("ERROR_LEVEL"), std::string::npos) << log;
        } else if (c.ok) {
            EXPECT_EQ(log, "");
        }
    }
}

TEST(VersionKeeper, ConvertVersionOutOfRangeKeepsEarlierParts) {
    QivTest::ScratchRoot::get();
    const QivTest::LogMark mark;
    ZorvVersion out = make(7, 7, 7);
    // 99999999999 does not fit in 32 bits, so the build fails as out of range, after 1 and 2 have
    // been stored. The 70000 in the table fits and is merely cut.
    EXPECT_FALSE(VersionKeeper::convertVersion("1-2-99999999999", out));
    EXPECT_EQ(out, make(1, 2, 7));
    const std::string log = mark.text();
    EXPECT_NE(log.find("Exception: "), std::string::npos) << log;
    // kBadNumber also begins with "Exception: ", so this second search is what tells the range
    // error from the not-a-number error.
    EXPECT_EQ(log.find(kBadNumber), std::string::npos) << log;
}

}  // namespace
