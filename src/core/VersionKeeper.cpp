/*
 * Splits the version string supplied by the build into a "major.minor" text and a build number
 * while compiling, then serves both in the forms callers need. A malformed build number stops the
 * compilation, whereas major and minor are parsed from the text on each call and fall back to 0
 * with a logged error. The getters build on one another, from the string parts up to getVersion().
 * convertVersion() is separate: it parses a version text given by the caller and does not touch
 * the compiled-in one.
 */
#include <algorithm>
#include <array>
#include <stdexcept>
#include <string_view>

#include "core/LoggerQiv.h"
#include "core/ZorvVersion.h"

#ifndef QIV_SOFTWARE_VERSION
#error "QIV_SOFTWARE_VERSION must be defined by the build"
#endif

namespace {

// The build defines "major.minor.build"; the text kept at run time is
// "major.minor" and the build number is a separate constant.
constexpr std::string_view kSoftwareVersion = QIV_SOFTWARE_VERSION;
// The last dot is the split point: "1.4.27" gives the main version "1.4" and the build digits
// "27".
constexpr std::size_t kLastDot = kSoftwareVersion.rfind('.');
// Rejects a string without a dot and one that ends in a dot, which would leave no build digits.
static_assert(kLastDot != std::string_view::npos && kLastDot + 1 < kSoftwareVersion.size(),
              "QIV_SOFTWARE_VERSION needs the form major.minor.build");
constexpr std::string_view kMainVersion = kSoftwareVersion.substr(0, kLastDot);

constexpr unsigned parseBuildNumber(std::string_view digits) {
    unsigned value = 0;
    for (char c : digits) {
        // The size test comes before the multiplication, so value is at most 65535 there and the
        // result at most 655359, which cannot overflow. Reaching the throw during constant
        // evaluation is a compile error.
        if (c < '0' || c > '9' || value > 0xFFFFu) {
            throw "QIV_SOFTWARE_VERSION: bad build number";
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value;
}
constexpr unsigned kBuildNumber = parseBuildNumber(kSoftwareVersion.substr(kLastDot + 1));
// Still needed after the loop's own test, which lets a final value such as 65536 through.
static_assert(kBuildNumber <= 0xFFFFu, "build number must fit 16 bits");

// kMainVersion is a view into the longer string and has no terminator of its own. The copy has one
// extra zero-filled element, so data() can be used as a C string.
constexpr auto kMainVersionText = [] {
    std::array<char, kMainVersion.size() + 1> text{};
    for (std::size_t i = 0; i < kMainVersion.size(); ++i) text[i] = kMainVersion[i];
    return text;
}();

// Decimal value of a version part; unsigned on purpose, callers keep the low
// 16 bits.
unsigned parseMainPart(const std::string& text) {
    try {
        // stoi stops at the first character that is not a digit, so "4.2" gives 4; text without a
        // number throws and ends up as 0.
        return static_cast<unsigned>(std::stoi(text));
    } catch (const std::exception& e) {
        QIV_LOG_ERROR("Problem during version conversion: " << e.what());
    }
    return 0;
}

}  // namespace

namespace QIVVER {
const char* const g_qiv_sw_current_version = kMainVersionText.data();
}  // namespace QIVVER

namespace Qiv {

ZorvVersion VersionKeeper::getVersion() {
    ZorvVersion version;
    version.major = static_cast<uint16_t>(getVersionMajorUint());
    version.minor = static_cast<uint16_t>(getVersionMinorUint());
    version.build = static_cast<uint16_t>(getVersionBuildUnit());
    return version;
}

unsigned VersionKeeper::getVersionMajorUint() { return parseMainPart(getVersionMajorStr()); }

unsigned VersionKeeper::getVersionMinorUint() { return parseMainPart(getVersionMinorStr()); }

unsigned VersionKeeper::getVersionBuildUnit() { return kBuildNumber; }

std::string VersionKeeper::getVersionMajorStr() {
    const std::string text = QIVVER::g_qiv_sw_current_version;
    const auto dot = text.find('.');
    return dot == std::string::npos ? text : text.substr(0, dot);
}

std::string VersionKeeper::getVersionMinorStr() {
    const std::string text = QIVVER::g_qiv_sw_current_version;
    const auto dot = text.find('.');
    // Takes everything after the first dot; without a dot the whole text serves as both major and
    // minor.
    return dot == std::string::npos ? text : text.substr(dot + 1);
}

std::string VersionKeeper::getVersionBuildStr() { return std::to_string(kBuildNumber); }

std::string VersionKeeper::getFullVersion() {
    return std::string(QIVVER::g_qiv_sw_current_version) + "." + getVersionBuildStr();
}

std::string VersionKeeper::getMainVersionInHWNotation() {
    std::string text = QIVVER::g_qiv_sw_current_version;
    std::replace(text.begin(), text.end(), '.', '-');
    return text;
}

std::string VersionKeeper::getFullVersionInHWNotation() {
    // For "1.4.27" this gives "1-4-27", a form convertVersion() accepts; the dotted text of
    // getFullVersion() is not, as it has no dash before the build.
    return getMainVersionInHWNotation() + "-" + getVersionBuildStr();
}

bool VersionKeeper::convertVersion(const std::string& text, ZorvVersion& out) {
    if (text.empty()) {
        QIV_LOG_ERROR("Empty version text! Ignoring entry.");
        return false;
    }

    // The first split takes "." when there is one; the second always "-".
    std::string majorText;
    std::string rest;
    std::size_t sep = text.find('.');
    if (sep == std::string::npos) sep = text.find('-');
    if (sep != std::string::npos) {
        majorText = text.substr(0, sep);
        rest = text.substr(sep + 1);
    } else {
        // With neither separator there is no dash in the rest either, so the check below rejects
        // the text.
        rest = text.substr(1);
    }

    // The dash before the build is mandatory: "1.2-3" leaves "2-3" and passes, "1.2.3" leaves
    // "2.3" and is refused.
    const std::size_t dash = rest.find('-');
    if (rest.empty() || dash == std::string::npos) {
        QIV_LOG_ERROR("No BUILD VERSION! Ignoring entry.");
        return false;
    }
    const std::string minorText = rest.substr(0, dash);
    const std::string buildText = rest.substr(dash + 1);

    try {
        // The parts are stored one by one and cut to 16 bits, so 65537 becomes 1; an empty part
        // makes stoi throw.
        out.major = static_cast<uint16_t>(std::stoi(majorText));
        out.minor = static_cast<uint16_t>(std::stoi(minorText));
        out.build = static_cast<uint16_t>(std::stoi(buildText));
    } catch (const std::invalid_argument& e) {
        QIV_LOG_ERROR("Exception: Conversion can't be performed: " << e.what());
        return false;
    } catch (const std::exception& e) {
        QIV_LOG_ERROR("Exception: " << e.what());
        return false;
    }
    return true;
}

}  // namespace Qiv
