#pragma once

#include <string>

#include "IQiv/SingletonQiv.h"

namespace Qiv {

// Finds the install root once, from the installation's package receipt, and
// turns relative paths (slashes or backslashes) into absolute ones.
class PathManager : public SingletonQiv<PathManager> {
    friend class SingletonQiv<PathManager>;

public:
    virtual ~PathManager() = default;
    virtual std::string getConfigPath();
    virtual std::string getPathOf(const std::string& relative);
    virtual std::string getZorvManagerPath();
    virtual std::string getVendorBinPathOf(const std::string& file, const std::string& vendor);
    virtual std::string getVendorConfigPathOf(const std::string& file, const std::string& vendor);

    PathManager& operator=(const PathManager&) { return *this; }

    static void OSConvert(std::string& path);

    // The root a receipt (a property list naming "volume" and
    // "install-location") points at, ending with "/". Falls back to the
    // default root; throws on a receipt that is not well-formed XML.
    static std::string rootFromReceipt(std::string receipt);

    // The receipt of an installation into `folder` (made absolute).
    static std::string makeReceipt(const std::string& folder);

    // The built-in root, ending with "/".
    static std::string defaultRoot();

private:
    PathManager();

    std::string root;
};

}  // namespace Qiv
