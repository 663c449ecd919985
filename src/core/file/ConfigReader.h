#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "IQiv/SingletonQiv.h"

namespace Qiv {

class XMLParser;

// Process-wide access to the three configuration files. Reads fall back from
// the user file to the main file to the built-in defaults.
class ConfigReader : public SingletonQiv<ConfigReader> {
    friend class SingletonQiv<ConfigReader>;

public:
    enum ConfigVault : int32_t {
        MAIN_VAULT = 0,
        USER_VAULT = 1,
        GUI_VAULT = 2,
    };

    struct XML_PATHS;  // key constants, defined in core/file/DefaultConfig.h

    virtual ~ConfigReader();

    std::string getStringValue(const std::string& key, bool fromFile, ConfigVault vault);
    int32_t getNumericValue(const std::string& key, bool fromFile, ConfigVault vault);
    bool setStringValue(const std::string& key, const std::string& value, ConfigVault vault);
    bool removeNode(const std::string& key, ConfigVault vault);
    std::map<std::string, std::string> getConfig(ConfigVault vault);
    std::string getFullPath(const std::string& key) const;
    // The leading decimal number of text as atoi reads it; none when it is
    // outside the 32-bit range.
    static std::optional<int32_t> leadingNumber(const std::string& text);
    // True when the main file can be opened for reading right now.
    bool isConfigured() const;

private:
    ConfigReader();

    const std::string keyPrefix;
    std::mutex mutex;
    std::map<ConfigVault, std::pair<std::string, std::shared_ptr<XMLParser>>> vaults;
};

}  // namespace Qiv
