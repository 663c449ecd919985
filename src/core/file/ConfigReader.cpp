/*
 * Serves configuration values from three XML files, the GUI, user and main vaults, each held with
 * its path and parser in the vaults map. The constructor loads them and copies selected main
 * settings into the user vault; later calls prefix the key and pass it to the parser of the chosen
 * vault. Reads of the user vault fall back to the main one and then to the built-in defaults,
 * while writes and removals affect only the vault named. One mutex serialises the calls that reach
 * a parser.
 */
#include "core/file/ConfigReader.h"

#include <optional>

#include "core/LoggerQiv.h"
#include "core/PathManager.h"
#include "core/file/DefaultConfig.h"
#include "core/file/XMLParser.h"
#include "utilities/FileHelper.h"
#include "utilities/StringHelper.h"

namespace Qiv {

namespace {

// Keys copied from the main file into a user file that lacks them, in this order.
const std::string* const kSeededKeys[] = {
    &ConfigReader::XML_PATHS::LOG_LEVEL,
    &ConfigReader::XML_PATHS::LOG_DIAGS,
    &ConfigReader::XML_PATHS::LOG_FILES,
    &ConfigReader::XML_PATHS::NETWORK_ENDPOINT,
    &ConfigReader::XML_PATHS::NETWORK_PORT,
    &ConfigReader::XML_PATHS::NETWORK_SERVICE_PORT,
    &ConfigReader::XML_PATHS::PROTO_UDP_ID,
    &ConfigReader::XML_PATHS::NETWORK_UDP_DISCOVERY_STATUS,
    &ConfigReader::XML_PATHS::NETWORK_UDP_BL_LOCAL,
    &ConfigReader::XML_PATHS::NETWORK_UDP_TIMEOUT,
    &ConfigReader::XML_PATHS::PROTO_USB_ID,
    &ConfigReader::XML_PATHS::PROTO_MIDI_ID,
    &ConfigReader::XML_PATHS::MEMORY_SYNC,
    &ConfigReader::XML_PATHS::PRESET_MASTER,
    &ConfigReader::XML_PATHS::VERSION_CHECK,
    &ConfigReader::XML_PATHS::TIMER_TYPE,
    &ConfigReader::XML_PATHS::NEW_VERSION_CHECK,
    &ConfigReader::XML_PATHS::HUI_SERVER_MODE_CHECK,
    &ConfigReader::XML_PATHS::HUI_SERVER_MEDIATOR,
    &ConfigReader::XML_PATHS::HUI_SELECT_TO_ZORV,
    &ConfigReader::XML_PATHS::HUI_SERVER_TOGGLE_MIDI,
    &ConfigReader::XML_PATHS::HUI_SERVER_TOGGLE_FUNC,
    &ConfigReader::XML_PATHS::HUI_SERVER_MIDI_LEARN,
    &ConfigReader::XML_PATHS::NETWORK_UDP_REFRESH,
    &ConfigReader::XML_PATHS::NETWORK_UDP_BL_REMOTE,
    &ConfigReader::XML_PATHS::NETWORK_UDP_BL_REMOTE_STATE,
    &ConfigReader::XML_PATHS::NETWORK_CLIENT_DIRECT,
    &ConfigReader::XML_PATHS::NETWORK_CLIENT_SERVICE,
    &ConfigReader::XML_PATHS::WORKSPACE_NAME,
    &ConfigReader::XML_PATHS::CONFIG_BANKS,
    &ConfigReader::XML_PATHS::ZORV_BLACK_LIST,
    &ConfigReader::XML_PATHS::ZORV_WHITE_LIST,
};

}  // namespace

// Exceptions end here, so a failed load still leaves a usable object: the vaults loaded before the
// failure stay, and the other methods treat an absent vault as having no value.
ConfigReader::ConfigReader() : keyPrefix("/qiv-config/") {
    try {
        const std::pair<ConfigVault, const char*> files[] = {
            {GUI_VAULT, "config\\qivconfig_gui.xml"},
            {USER_VAULT, "config\\qivconfig_user.xml"},
            {MAIN_VAULT, "config\\qivconfig.xml"},
        };
        PathManager* paths = PathManager::GetInstance();
        for (const auto& [vault, name] : files) {
            const std::string path = paths->getPathOf(name);
            // The parser is created before the map entry, so an entry that exists has a parser and
            // the lookups need only test for the entry.
            vaults[vault] = std::make_pair(path, std::make_shared<XMLParser>(path));
        }

        // User-tunable settings of the main file that the user file lacks.
        XMLParser& user = *vaults[USER_VAULT].second;
        // Runs after all three files are loaded, since it reads the main vault and writes to the
        // user one.
        for (const auto& [path, text] : vaults[MAIN_VAULT].second->getCache()) {
            for (const std::string* key : kSeededKeys) {
                // This is a substring match on the full path, so a key also selects longer paths
                // that contain it.
                if (path.find(*key) != std::string::npos) user.addNodeWithValue(path, text);
            }
        }
        // One reload after the whole loop covers all the nodes handed over.
        user.reload();
    } catch (const std::exception& e) {
        QIV_LOG_ERROR("Exception: " << e.what());
    }
}

ConfigReader::~ConfigReader() = default;

std::string ConfigReader::getStringValue(const std::string& key, bool fromFile, ConfigVault vault) {
    std::lock_guard<std::mutex> lock(mutex);
    const std::string path = keyPrefix + key;
    std::string text;
    // Tries one vault and fills text on success; it relies on the lock already taken above.
    auto found = [&](ConfigVault which) {
        const auto it = vaults.find(which);
        return it != vaults.end() && it->second.second->getStringValue(path, text, fromFile);
    };
    switch (vault) {
        case USER_VAULT:
            // The user's value wins over the main file's, and the short-circuit leaves the main
            // vault unread when the user vault has the key.
            if (found(USER_VAULT) || found(MAIN_VAULT)) return text;
            // The defaults are looked up by the bare key, without the "/qiv-config/" prefix the
            // parsers get.
            return DefaultConfig::getDefaultValue(key);
        case MAIN_VAULT:
            if (found(MAIN_VAULT)) return text;
            return DefaultConfig::getDefaultValue(key);
        case GUI_VAULT:
            // GUI values have no fallback: a missing one comes back as an empty string.
            return found(GUI_VAULT) ? text : std::string();
    }
    // Reached only for a vault value outside the three cases.
    return std::string();
}

int32_t ConfigReader::getNumericValue(const std::string& key, bool fromFile, ConfigVault vault) {
    // getStringValue() takes the mutex itself. Locking it here as well would deadlock, because
    // std::mutex is not recursive.
    const std::string text = getStringValue(key, fromFile, vault);
    const std::optional<int32_t> value = leadingNumber(text);
    if (!value) {
        QIV_LOG_WARNING("Value of " << key << " out of range: " << text);
        // Callers cannot tell this 0 from a stored 0; only the log shows the difference.
        return 0;
    }
    return *value;
}

std::optional<int32_t> ConfigReader::leadingNumber(const std::string& text) {
    return StringHelper::leadingNumber(text);
}

bool ConfigReader::setStringValue(const std::string& key, const std::string& value, ConfigVault vault) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = vaults.find(vault);
    // Only the named vault changes, so a value written to the user vault is not seen by reads of
    // the main one. An absent vault gives false.
    return it != vaults.end() && it->second.second->setStringValue(keyPrefix + key, value);
}

bool ConfigReader::removeNode(const std::string& key, ConfigVault vault) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = vaults.find(vault);
    return it != vaults.end() && it->second.second->removeNode(keyPrefix + key);
}

std::map<std::string, std::string> ConfigReader::getConfig(ConfigVault vault) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = vaults.find(vault);
    // The map is returned by value, so the caller can walk it after the lock is released. An
    // absent vault gives an empty map.
    return it != vaults.end() ? it->second.second->getCache() : std::map<std::string, std::string>();
}

std::string ConfigReader::getFullPath(const std::string& key) const { return keyPrefix + key; }

// Tests the main file on disk at the time of the call, not the values loaded earlier. No mutex is
// needed for the lookup, as the methods here add or remove no vault entries after construction.
bool ConfigReader::isConfigured() const {
    const auto it = vaults.find(MAIN_VAULT);
    if (it == vaults.end()) return false;
    return FileHelper::isReadableRegularFile(it->second.first);
}

}  // namespace Qiv
