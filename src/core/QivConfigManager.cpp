/*
 * Chooses firmware files and judges versions for a unit given by vendor, hardware type and
 * hardware version, and looks up its names. The search for a firmware file starts with
 * DeploymentConfig, asked for the host version from VersionKeeper; vendor 1 can then fall back on
 * files in the hw folder whose names carry a prefix and a version. getDefaultSWFile ties the steps
 * together: configured or exact version, then the highest version found, then a similar search for
 * the conditional image. File searches return a bool and hand the path back through a reference
 * parameter.
 */
#include "core/QivConfigManager.h"

#include <filesystem>
#include <stdexcept>
#include <tuple>

#include "core/LoggerQiv.h"
#include "core/PathManager.h"
#include "core/ScopeLogger.h"
#include "core/VennarosNamingManager.h"
#include "core/file/DeploymentConfig.h"
#include "utilities/FileHelper.h"

namespace Qiv {

namespace {

constexpr uint16_t VENNAROS_VENDOR_ID = 1;

// A wildcard on either side matches, so both the configured version and the unit's own may leave a
// part open.
bool partMatches(uint16_t a, uint16_t b) { return a == b || a == VERSION_WILDCARD || b == VERSION_WILDCARD; }

bool matchesWithWildcards(const ZorvVersion& a, const ZorvVersion& b) {
    return partMatches(a.major, b.major) && partMatches(a.minor, b.minor) && partMatches(a.build, b.build);
}

std::string hwFolder() { return PathManager::GetInstance()->getPathOf("hw/"); }

// Raising form on purpose: a status that cannot be read goes to the caller.
bool fileExists(const std::string& path) { return std::filesystem::exists(std::filesystem::path(path)); }

// Holds the parts as std::stoi returns them and orders them numerically from major to build:
// 1-10-0 is above 1-9-50, which a text comparison would reverse.
struct SignedVersion {
    int major{0};
    int minor{0};
    int build{0};
    bool operator>(const SignedVersion& other) const {
        return std::tie(major, minor, build) > std::tie(other.major, other.minor, other.build);
    }
};

// Parses build, major and minor in that order; logs and returns false on a
// conversion error.
bool parseParts(const std::string& majorText, const std::string& minorText, const std::string& buildText,
                SignedVersion& out) {
    // The output is written only after all three parts convert, so a failed name leaves it
    // unchanged. std::stoi stops at the first non-digit, so "12b" counts as 12; text with no
    // number goes to the first handler and a number too large for int to the second.
    try {
        SignedVersion parsed;
        parsed.build = std::stoi(buildText);
        parsed.major = std::stoi(majorText);
        parsed.minor = std::stoi(minorText);
        out = parsed;
        return true;
    } catch (const std::invalid_argument& e) {
        QIV_LOG_ERROR("Exception: Conversion can't be performed: " << e.what());
    } catch (const std::exception& e) {
        QIV_LOG_ERROR("Exception: " << e.what());
    }
    return false;
}

}  // namespace

bool QivConfigManager::isVersionValid(uint16_t vendor, uint16_t hwType, uint16_t hwVersion,
                                      const ZorvVersion& version, bool wildcards) {
    DeploymentConfig::FIRMWARE_VERSION expected;
    // A configured entry decides alone: when it does not match, the host-version comparison below
    // is not tried. The last argument is false here and true in getConditionalFirmwarePath, where
    // the conditional image is wanted.
    if (DeploymentConfig::GetInstance()->getVersion(vendor, hwType, hwVersion, VersionKeeper::getVersion(),
                                                    expected, false)) {
        const bool valid = wildcards ? matchesWithWildcards(version, expected.version) : version == expected.version;
        if (valid) return true;
        QIV_LOG_TRACE("Version not valid for hwType: " << hwType);
        return false;
    }
    if (vendor == VENNAROS_VENDOR_ID) {
        QIV_LOG_TRACE("Vennaros - No config has been found - let's check default settings.");
        // Without configuration, vendor 1 units are compared with the host version, and wildcards
        // count here whatever the wildcards argument says. Other vendors are rejected.
        return matchesWithWildcards(version, VersionKeeper::getVersion());
    }
    return false;
}

ZorvVersion QivConfigManager::getHostVersion() { return VersionKeeper::getVersion(); }

bool QivConfigManager::getFirmwarePath(uint16_t vendor, uint16_t hwType, uint16_t hwVersion, std::string& path) {
    ScopeLogger scope(__FILE__, __LINE__, "getFirmwarePath", ILoggerLevel::TRACE_LEVEL);
    DeploymentConfig::FIRMWARE_VERSION firmware;
    if (DeploymentConfig::GetInstance()->getVersion(vendor, hwType, hwVersion, VersionKeeper::getVersion(),
                                                    firmware, false)) {
        // A configured path is returned without checking that the file exists; an empty one counts
        // as not found, and no default name is then tried.
        path = firmware.path;
        return !path.empty();
    }
    if (vendor != VENNAROS_VENDOR_ID) return false;

    QIV_LOG_DEBUG("Vennaros - No config has been found - let's check default settings.");
    const std::string name = hwFolder() + VennarosNamingManager::getUnitFirmwarePrefix(hwType) +
                             VersionKeeper::getFullVersionInHWNotation() + ".hex";
    QIV_LOG_TRACE("Checking full version : " << name);
    if (!fileExists(name)) return false;
    path = name;
    return true;
}

bool QivConfigManager::getConditionalFirmwarePath(uint16_t vendor, uint16_t hwType, uint16_t hwVersion,
                                                  std::string& path) {
    ScopeLogger scope(__FILE__, __LINE__, "getConditionalFirmwarePath", ILoggerLevel::TRACE_LEVEL);
    DeploymentConfig::FIRMWARE_VERSION image;
    if (!DeploymentConfig::GetInstance()->getVersion(vendor, hwType, hwVersion, VersionKeeper::getVersion(), image,
                                                     true)) {
        return false;
    }
    path = image.path;
    return !path.empty();
}

// Finds the highest version among hw files named by prefix, major-minor-build and extension. After
// the prefix, "3-12-457.hex" is cut at the two dashes and at ".hex" into 3, 12 and 457. Names that
// do not fit are skipped, so one odd file does not end the search, and path is set only on
// success.
bool QivConfigManager::getLatestFirmwareFile(std::string prefix, std::string extension, std::string& path) {
    QIV_LOG_DEBUG("Checking latest possible version...");
    const std::string folder = hwFolder();
    const std::string start = folder + prefix;

    // Starts at 0-0-0, so with no usable entry the existence check at the end decides on a file of
    // that version.
    SignedVersion kept;
    for (const std::string& entry : FileHelper::getDirectoryContent(folder, false, false)) {
        if (!prefix.empty() && entry.find(prefix) == std::string::npos) continue;

        // Matches folder and prefix together, so the listing must give entries with the folder
        // path; the prefix appearing elsewhere in an entry is not enough.
        const auto match = entry.find(start);
        if (match == std::string::npos) {
            QIV_LOG_INFO("Wrong file name: " << entry);
            continue;
        }
        std::string rest = entry.substr(match + start.size());

        auto dash = rest.find('-');
        if (dash == std::string::npos) {
            QIV_LOG_ERROR("No version in file name: " << entry);
            continue;
        }
        const std::string majorText = rest.substr(0, dash);
        rest = rest.substr(dash + 1);

        dash = rest.find('-');
        if (rest.empty() || dash == std::string::npos) {
            QIV_LOG_ERROR("No BUILD VERSION! Ignoring entry.");
            continue;
        }
        const std::string minorText = rest.substr(0, dash);
        rest = rest.substr(dash + 1);

        const auto dot = rest.find("." + extension);
        if (dot == std::string::npos) {
            QIV_LOG_ERROR("Something went wrong during search! No extension found.");
            continue;
        }
        const std::string buildText = rest.substr(0, dot);

        SignedVersion parsed;
        if (!parseParts(majorText, minorText, buildText, parsed)) continue;
        if (parsed > kept) kept = parsed;
    }

    if (kept.major < 0 || kept.minor < 0 || kept.build < 0) return false;
    // The name is rebuilt from the numbers, not taken from the listing.
    const std::string name = start + std::to_string(kept.major) + "-" + std::to_string(kept.minor) + "-" +
                             std::to_string(kept.build) + "." + extension;
    QIV_LOG_INFO("Files has been found: " << name);
    if (!fileExists(name)) return false;
    path = name;
    return true;
}

// Serves vendor 1 only. The highest version on disk wins, even when it is newer than the host's;
// the name with the host's main version is the last resort. The hardware version is ignored.
bool QivConfigManager::getLastValidFirmwarePath(uint16_t vendor, uint16_t hwType, uint16_t, std::string& path) {
    if (vendor != VENNAROS_VENDOR_ID) return false;
    const std::string prefix = VennarosNamingManager::getUnitFirmwarePrefix(hwType);
    if (getLatestFirmwareFile(prefix, "hex", path)) return true;

    QIV_LOG_INFO("Full version doesn't exist, checking main version (major + minor)...");
    const std::string name = hwFolder() + prefix + VersionKeeper::getMainVersionInHWNotation() + ".hex";
    if (!fileExists(name)) return false;
    path = name;
    return true;
}

bool QivConfigManager::getLastConditioanlValidFirmwarePath(uint16_t vendor, uint16_t hwType, uint16_t,
                                                           std::string& path) {
    // Conditional images are searched by name only for vendor 1 and hardware types 8 and 10, with
    // extension mcs instead of hex.
    if (vendor != VENNAROS_VENDOR_ID || (hwType != 8 && hwType != 10)) return false;
    return getLatestFirmwareFile(VennarosNamingManager::getUnitConditionalFirmwarePrefix(hwType), "mcs", path);
}

bool QivConfigManager::getDefaultSWFile(uint16_t vendor, uint16_t hwType, uint16_t hwVersion,
                                        std::string& firmwarePath, std::string& conditionalPath,
                                        std::vector<std::string>& lines) {
    // The lookups may leave their path argument untouched on failure, so clearing first makes an
    // empty path mean that nothing was found. The report lines are appended to, not cleared.
    firmwarePath.clear();
    conditionalPath.clear();

    if (!getFirmwarePath(vendor, hwType, hwVersion, firmwarePath)) {
        lines.push_back("There is no version configured for this release: " + VersionKeeper::getVersion().toString() +
                        ", checking latest version...");
        if (!getLastValidFirmwarePath(vendor, hwType, 0, firmwarePath)) {
            lines.push_back("No firmware file found for vendor: " + std::to_string(vendor) +
                            ", hwType: " + std::to_string(hwType) + ", hwName: " +
                            getHWName(vendor, hwType, false, false) + ",hwVersion: " + std::to_string(hwVersion));
            return false;
        }
    }
    lines.push_back("Firmware file: " + firmwarePath);

    // The result is already settled by the firmware file: without a conditional image the method
    // still returns true, with conditionalPath empty.
    if (getConditionalFirmwarePath(vendor, hwType, hwVersion, conditionalPath)) {
        lines.push_back("Conditional firmware configured in deployment xml: " + conditionalPath);
    } else {
        lines.push_back("Conditional firmware path path not configured in deployment xml...");
        if (getLastConditioanlValidFirmwarePath(vendor, hwType, 0, conditionalPath)) {
            lines.push_back("Latest conditional firmware file will be used: " + conditionalPath);
        }
    }
    return true;
}

bool QivConfigManager::getVersionFromFile(std::string fileName, ZorvVersion& version) {
    // Looks for the first "_v" followed by a digit, so in "unit_vx_v3-12-457.hex" the first one is
    // passed over and the version read is 3, 12, 457.
    std::size_t marker = fileName.find("_v");
    while (marker != std::string::npos &&
           !(marker + 2 < fileName.size() && fileName[marker + 2] >= '0' && fileName[marker + 2] <= '9')) {
        marker = fileName.find("_v", marker + 1);
    }
    if (marker == std::string::npos) {
        QIV_LOG_INFO("Wrong file name: " << fileName);
        return false;
    }
    std::string rest = fileName.substr(marker + 2);

    auto dash = rest.find('-');
    if (dash == std::string::npos) {
        QIV_LOG_ERROR("No version in file name: " << fileName);
        return false;
    }
    const std::string majorText = rest.substr(0, dash);
    rest = rest.substr(dash + 1);

    dash = rest.find('-');
    if (dash == std::string::npos) {
        QIV_LOG_ERROR("No BUILD VERSION! Ignoring entry.");
        return false;
    }
    const std::string minorText = rest.substr(0, dash);
    rest = rest.substr(dash + 1);

    // Any extension will do, unlike in getLatestFirmwareFile, because the build part ends at the
    // first dot.
    const auto dot = rest.find('.');
    if (dot == std::string::npos) {
        QIV_LOG_ERROR("Something went wrong during search! No extension found.");
        return false;
    }
    SignedVersion parsed;
    if (!parseParts(majorText, minorText, rest.substr(0, dot), parsed)) return false;
    version.major = static_cast<uint16_t>(parsed.major);
    version.minor = static_cast<uint16_t>(parsed.minor);
    version.build = static_cast<uint16_t>(parsed.build);
    return true;
}

std::string QivConfigManager::getVendorName(uint16_t vendor) {
    std::string name;
    if (DeploymentConfig::GetInstance()->getVendorName(vendor, name)) return name;
    // Ids beyond the table use entry 0, as indexing with them would read past its end.
    if (vendor < std::size(zorv_vendor_id_text)) return zorv_vendor_id_text[vendor];
    return zorv_vendor_id_text[0];
}

std::string QivConfigManager::getHWName(uint16_t vendor, uint16_t hwType, bool busCompAlias, bool upperCase) {
    // Vendor 1 names come from the naming manager without consulting the configuration; the alias
    // and upper-case flags have no effect for other vendors.
    if (vendor == VENNAROS_VENDOR_ID) return VennarosNamingManager::getUnitName(hwType, busCompAlias, upperCase);
    std::string name;
    if (DeploymentConfig::GetInstance()->getHWUnitName(vendor, hwType, name)) return name;
    return "UNKNOWN";
}

std::string QivConfigManager::getHWDescription(uint16_t vendor, uint16_t hwType) {
    std::string description;
    // Here the configuration takes precedence for vendor 1 too, unlike in getHWName; the built-in
    // table is read only for types below its count.
    if (DeploymentConfig::GetInstance()->getHWUnitDescription(vendor, hwType, description)) return description;
    if (vendor == VENNAROS_VENDOR_ID) {
        return hwType < VENNAROS_HW_TYPE_COUNT ? vennaros_hw_description[hwType] : "UNKNOWN_NOT_FOUND";
    }
    return "DESCRIPTION_UNKNOWN";
}

std::vector<uint16_t> QivConfigManager::getUpgradableHwTypes(uint16_t vendor) {
    if (vendor == VENNAROS_VENDOR_ID) return VennarosNamingManager::getUpgradableHWTypes();
    return DeploymentConfig::GetInstance()->getUpgradableHWTypes(vendor, VersionKeeper::getVersion());
}

// Lists vendor 1 only; for another vendor call the overload that takes the vendor.
std::map<uint16_t, std::vector<uint16_t>> QivConfigManager::getUpgradableHwTypes() {
    return {{VENNAROS_VENDOR_ID, VennarosNamingManager::getUpgradableHWTypes()}};
}

int32_t QivConfigManager::getDevType(uint16_t vendor, uint16_t hwType) {
    std::string dev;
    if (DeploymentConfig::GetInstance()->getHWUnitDev(vendor, hwType, dev)) {
        if (dev == vennaros_dev_text[DEV_ATXMEGA256A3U]) return DEV_ATXMEGA256A3U;
        if (dev == vennaros_dev_text[DEV_ATSAM3X8C]) return DEV_ATSAM3X8C;
        // A configured but unrecognised device text ends here as unknown; the built-in table is
        // used only when the configuration has no entry.
        return DEV_UNKNOWN;
    }
    if (vendor == VENNAROS_VENDOR_ID && hwType >= 1 && hwType < VENNAROS_HW_TYPE_COUNT) return vennaros_hw_dev[hwType];
    return DEV_UNKNOWN;
}

}  // namespace Qiv
