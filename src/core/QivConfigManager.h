#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/ZorvVersion.h"

namespace Qiv {

// Connects a unit to its firmware: the deployment catalogue first, then, for
// the maker's own units, the built-in tables and the files in "hw/".
class QivConfigManager {
public:
    QivConfigManager() = delete;

    // True when version is what this release expects for the unit.
    static bool isVersionValid(uint16_t vendor, uint16_t hwType, uint16_t hwVersion, const ZorvVersion& version,
                               bool wildcards);

    // The same for an element record (getVendorId, getHWType, getHWVersion,
    // getVersion).
    template <typename Entry>
    static bool isVersionValid(const Entry& entry, bool wildcards) {
        return isVersionValid(entry.getVendorId(), entry.getHWType(), entry.getHWVersion(), entry.getVersion(),
                              wildcards);
    }

    static ZorvVersion getHostVersion();

    static bool getFirmwarePath(uint16_t vendor, uint16_t hwType, uint16_t hwVersion, std::string& path);
    static bool getConditionalFirmwarePath(uint16_t vendor, uint16_t hwType, uint16_t hwVersion,
                                           std::string& path);
    // Newest firmware file of the type in "hw/"; hwVersion is not used.
    static bool getLastValidFirmwarePath(uint16_t vendor, uint16_t hwType, uint16_t hwVersion, std::string& path);
    // Newest programmable-logic image of the type in "hw/"; hwVersion is not used.
    static bool getLastConditioanlValidFirmwarePath(uint16_t vendor, uint16_t hwType, uint16_t hwVersion,
                                                    std::string& path);
    static bool getLatestFirmwareFile(std::string prefix, std::string extension, std::string& path);

    // Both files for the unit, with lines that explain the choice; true when
    // a firmware file was found.
    static bool getDefaultSWFile(uint16_t vendor, uint16_t hwType, uint16_t hwVersion, std::string& firmwarePath,
                                 std::string& conditionalPath, std::vector<std::string>& lines);

    // Version carried by a firmware file name ("..._v<major>-<minor>-<build>.<ext>").
    static bool getVersionFromFile(std::string fileName, ZorvVersion& version);

    static std::string getVendorName(uint16_t vendor);
    static std::string getHWName(uint16_t vendor, uint16_t hwType, bool busCompAlias, bool upperCase);
    static std::string getHWDescription(uint16_t vendor, uint16_t hwType);
    static std::vector<uint16_t> getUpgradableHwTypes(uint16_t vendor);
    static std::map<uint16_t, std::vector<uint16_t>> getUpgradableHwTypes();
    // Processor kind: 0 unknown, 1 atxmega256a3u, 2 atsam3x8c.
    static int32_t getDevType(uint16_t vendor, uint16_t hwType);
};

}  // namespace Qiv
