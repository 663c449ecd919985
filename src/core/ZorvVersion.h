#pragma once

#include <compare>
#include <cstdint>
#include <string>

namespace Qiv {

// A version part holding this value matches any value wherever a comparison
// honours wildcards; it still orders as the plain number 65534.
constexpr uint16_t VERSION_WILDCARD = 0xFFFE;
// A hardware version that matches every hardware version.
constexpr uint16_t HW_VERSION_WILDCARD = 0xFFFF;

// Firmware, deployment or host software version.
class ZorvVersion {
public:
    uint16_t major{0};
    uint16_t minor{0};
    uint16_t build{0};

    // Unsigned and lexicographic: major, then minor, then build.
    friend bool operator==(const ZorvVersion&, const ZorvVersion&) = default;
    friend std::strong_ordering operator<=>(const ZorvVersion&, const ZorvVersion&) = default;

    // "major.minor.build"
    std::string toString() const;
    // "major-minor-build", the form firmware file names carry.
    std::string toFileSufixString() const;
    // "major-minor"
    std::string toMainFileSufixString() const;

    // The version in a firmware file name: the text between the last "_v"
    // and the last '.' after it, read by setFromString. False, the version
    // unchanged, when the name holds none.
    bool setFromFile(std::string fileName, char separator);
    static bool getStringVersionFromFile(std::string fileName, std::string& text);
    // The last three separated fields as major, minor and build (each cut to
    // 16 bits); false, the version unchanged, with fewer than three.
    bool setFromString(std::string text, char separator);
};

// The version of the running software, compiled in.
class VersionKeeper {
public:
    VersionKeeper() = delete;

    static ZorvVersion getVersion();
    static unsigned getVersionMajorUint();
    static unsigned getVersionMinorUint();
    static unsigned getVersionBuildUnit();
    static std::string getVersionMajorStr();
    static std::string getVersionMinorStr();
    static std::string getVersionBuildStr();
    static std::string getFullVersion();
    static std::string getMainVersionInHWNotation();
    static std::string getFullVersionInHWNotation();

    // Accepts "major.minor-build" and "major-minor-build". Parts parsed before
    // a failing one stay stored in out; false on any failure.
    static bool convertVersion(const std::string& text, ZorvVersion& out);
};

}  // namespace Qiv

namespace QIVVER {
// "major.minor" of the running software; constant-initialised.
extern const char* const g_qiv_sw_current_version;
}  // namespace QIVVER
