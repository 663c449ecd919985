// Placeholder until the receipt-based lookup lands: environment or build setting.
#include "core/PathManager.h"

#include <algorithm>
#include <cstdlib>

namespace Qiv {

PathManager::PathManager() {
    const char* env = std::getenv("QIV_INSTALL_ROOT");
    root = env && *env ? env : QIV_DEFAULT_INSTALL_ROOT;
    if (root.empty() || root.back() != '/') root += '/';
}

std::string PathManager::getConfigPath() { return root; }

std::string PathManager::getPathOf(const std::string& relative) {
    std::string copy = relative;
    OSConvert(copy);
    return root + copy;
}

std::string PathManager::getZorvManagerPath() {
    return getPathOf("ZorvManager.app/Contents/MacOS/ZorvManager");
}

std::string PathManager::getVendorBinPathOf(const std::string& file, const std::string& vendor) {
    return getPathOf("deploy/bin/" + vendor + "/" + file);
}

std::string PathManager::getVendorConfigPathOf(const std::string& file, const std::string& vendor) {
    return getPathOf("deploy/config/" + vendor + "/" + file);
}

void PathManager::OSConvert(std::string& path) { std::replace(path.begin(), path.end(), '\\', '/'); }

}  // namespace Qiv
