/*
 * Lists the supported bootloader processors by name and maps each exact name to its type value.
 */
#include "swmanager/QivDev.h"

namespace Qiv {

std::vector<std::string> QivDev::getSupportedDevices() { return {"atxmega256a3u", "atsam3x8c"}; }

QivDev::TYPE QivDev::fromName(const std::string& name) {
    if (name == "atxmega256a3u") return ATXMEGA256A3U;
    if (name == "atsam3x8c") return ATSAM3X8C;
    return NONE;
}

}  // namespace Qiv
