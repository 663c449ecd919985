#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Qiv {

// The processor of a unit's bootloader.
class QivDev {
public:
    enum TYPE : int32_t {
        NONE = 0,  // no override
        ATXMEGA256A3U = 1,
        ATSAM3X8C = 2,
    };

    QivDev() = delete;

    // "atxmega256a3u", "atsam3x8c", in that order.
    static std::vector<std::string> getSupportedDevices();
    // The type of a device name; NONE for any other text (the comparison is exact).
    static TYPE fromName(const std::string& name);
};

}  // namespace Qiv
