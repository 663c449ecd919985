#pragma once

#include <string>

#include "IQiv/SingletonQiv.h"

namespace Qiv {

// Finds the install root once and turns relative paths into absolute ones.
class PathManager : public SingletonQiv<PathManager> {
    friend class SingletonQiv<PathManager>;

public:
    virtual ~PathManager() = default;
    virtual std::string getConfigPath();
    virtual std::string getPathOf(const std::string& relative);
    virtual std::string getZorvManagerPath();
    virtual std::string getVendorBinPathOf(const std::string& file, const std::string& vendor);
    virtual std::string getVendorConfigPathOf(const std::string& file, const std::string& vendor);

    static void OSConvert(std::string& path);

private:
    PathManager();

    std::string root;
};

}  // namespace Qiv
