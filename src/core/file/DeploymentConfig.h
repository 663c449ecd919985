#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "IQiv/SingletonQiv.h"
#include "core/ZorvVersion.h"

namespace Qiv {

// Which firmware image each vendor's units must carry under each host software
// version, read once per process from the XML files below "deploy/config/".
class DeploymentConfig : public SingletonQiv<DeploymentConfig> {
    friend class SingletonQiv<DeploymentConfig>;

public:
    // Element and attribute names shared by the reader and the writer.
    static constexpr const char* STRING_ZORV_CONFIG = "zorv-vendor-config";
    static constexpr const char* STRING_VENDOR = "vendor";
    static constexpr const char* STRING_VERSIONS = "versions";
    static constexpr const char* STRING_ZORV_HOST = "zorv-host";
    static constexpr const char* STRING_UNIT = "unit";
    static constexpr const char* STRING_UNITS = "units";
    static constexpr const char* STRING_FIRMWARE = "firmware";
    static constexpr const char* STRING_ATTR_VERSION = "version";
    static constexpr const char* STRING_ATTR_ID = "id";
    static constexpr const char* STRING_ATTR_NAME = "name";
    static constexpr const char* STRING_ATTR_DESCRIPTION = "description";
    static constexpr const char* STRING_ATTR_DEV = "dev";
    static constexpr const char* STRING_ATTR_HW_TYPE = "hw-type";
    static constexpr const char* STRING_ATTR_HW_VERSION = "hw-version";
    static constexpr const char* STRING_ATTR_VER_MAJOR = "major";
    static constexpr const char* STRING_ATTR_VER_MINOR = "minor";
    static constexpr const char* STRING_ATTR_VER_BUILD = "build";
    static constexpr const char* STRING_ATTR_PATH = "path";
    static constexpr const char* STRING_ATTR_APATH = "apath";
    static constexpr const char* STRING_ATTR_RPATH = "rpath";
    static constexpr const char* STRING_ATTR_COND_PATH = "conditional-firmware-path";

    // Format version written into the root element.
    static constexpr uint32_t CONFIG_VERSION = 1;

    // One hardware type (and version) under one host version.
    struct UNIT {
        uint16_t hwType{0};
        uint16_t hwVersion{HW_VERSION_WILDCARD};
        ZorvVersion version;
        std::string path;
        ZorvVersion conditionalVersion;
        std::string conditionalPath;
    };

    struct FIRMWARE_VERSION {
        ZorvVersion version;
        std::string path;
    };

    using UnitList = std::vector<UNIT>;
    using HostVersions = std::map<ZorvVersion, UnitList>;
    using HwTypeTexts = std::map<uint16_t, std::map<uint16_t, std::string>>;

    // Everything the deployment files describe, for all vendors.
    struct Catalogue {
        std::map<uint16_t, HostVersions> versions;
        std::map<uint16_t, std::string> vendorNames;
        HwTypeTexts hwUnitNames;
        HwTypeTexts hwUnitDescriptions;
        HwTypeTexts hwUnitDevs;

        // First unit, in host-version order, matching the query; wildcards
        // count on either side.
        bool findVersion(uint16_t vendor, uint16_t hwType, uint16_t hwVersion, const ZorvVersion& version,
                         FIRMWARE_VERSION& result, bool conditional) const;
        std::vector<uint16_t> upgradableHWTypes(uint16_t vendor, const ZorvVersion& version) const;
    };

    virtual ~DeploymentConfig() = default;

    // Reads the deployment folder on the first call only.
    void initialize();

    bool getVersion(uint16_t vendor, uint16_t hwType, uint16_t hwVersion, ZorvVersion version,
                    FIRMWARE_VERSION& result, bool conditional);
    bool getVendorName(uint16_t vendor, std::string& name);
    bool getHWUnitName(uint16_t vendor, uint16_t hwType, std::string& name);
    bool getHWUnitDev(uint16_t vendor, uint16_t hwType, std::string& dev);
    bool getHWUnitDescription(uint16_t vendor, uint16_t hwType, std::string& description);
    std::vector<uint16_t> getUpgradableHWTypes(uint16_t vendor, ZorvVersion version);

    // Adds one deployment file to the catalogue; false when the file ended
    // early (what was stored before that stays).
    bool parseDeployementConfig(const std::string& file);

    // The same for a file's content already in memory, into any catalogue.
    static bool parseDeploymentData(const char* data, std::size_t size, Catalogue& into);

    // "*" is VERSION_WILDCARD; numbers must lie in 0..65535. Raise
    // std::runtime_error otherwise.
    static uint16_t parseVersionFromAttrValue(const std::string& text, bool unused = false);
    // "*" is HW_VERSION_WILDCARD; otherwise as above.
    static uint16_t parseHWVersionFromAttrValue(const std::string& text, bool unused = false);

    // Path rules of the reader. A relative path stays below the folder it is
    // resolved in: none of its steps (split at "/" or "\\") is "..".
    static bool staysInside(const std::string& path);
    // A vendor name usable as one folder name: no "/", "\\" or "..".
    static bool isFolderName(const std::string& vendorName);

    // Writes one vendor's deployment file at path; an existing file there is
    // replaced only once the new one is complete.
    static bool createDeploymentConfig(std::string path, uint16_t vendorId, std::string vendorName,
                                       HostVersions versions);

private:
    DeploymentConfig() = default;

    std::mutex mutex;
    bool initialized{false};
    Catalogue catalogue;
};

}  // namespace Qiv
