// Feeds one deployment file's content to the reader and asks the resulting
// catalogue a few questions.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/file/DeploymentConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Exact-size heap copy, so reads past the input are caught.
    const std::vector<char> copy(data, data + size);
    Qiv::DeploymentConfig::Catalogue catalogue;
    Qiv::DeploymentConfig::parseDeploymentData(copy.data(), copy.size(), catalogue);

    for (const auto& [vendor, hosts] : catalogue.versions) {
        for (const auto& [host, units] : hosts) {
            for (const auto& unit : units) {
                Qiv::DeploymentConfig::FIRMWARE_VERSION found;
                catalogue.findVersion(vendor, unit.hwType, unit.hwVersion, host, found, false);
                catalogue.findVersion(vendor, unit.hwType, Qiv::HW_VERSION_WILDCARD, host, found, true);
            }
            catalogue.upgradableHWTypes(vendor, host);
        }
    }
    return 0;
}
