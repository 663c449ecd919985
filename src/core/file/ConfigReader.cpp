// Placeholder until the XML-backed reader lands: built-in values only.
#include "core/file/ConfigReader.h"

#include <cstdlib>
#include <fstream>

#include "core/PathManager.h"

namespace Qiv {

ConfigReader::ConfigReader() : keyPrefix("/qiv-config/") {}
ConfigReader::~ConfigReader() = default;

std::string ConfigReader::getStringValue(const std::string& key, bool, ConfigVault) {
    if (key == "logs/level") return "3";
    if (key == "logs/files_number") return "10";
    if (key == "logs/rotation-size") return "10485760";
    return "";
}

int32_t ConfigReader::getNumericValue(const std::string& key, bool fromFile, ConfigVault vault) {
    return std::atoi(getStringValue(key, fromFile, vault).c_str());
}

bool ConfigReader::setStringValue(const std::string&, const std::string&, ConfigVault) { return false; }
bool ConfigReader::removeNode(const std::string&, ConfigVault) { return false; }
std::map<std::string, std::string> ConfigReader::getConfig(ConfigVault) { return {}; }
std::string ConfigReader::getFullPath(const std::string& key) const { return keyPrefix + key; }

bool ConfigReader::isConfigured() const {
    std::ifstream in(PathManager::GetInstance()->getPathOf("config/qivconfig.xml"));
    return in.good();
}

}  // namespace Qiv
