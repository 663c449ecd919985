/*
 * Defines the text of the configuration keys and supplies a built-in value for those that have
 * one. The keys are static strings, and the default table refers to them by address, so each
 * spelling is written once and changing it also changes what the table matches. A lookup walks the
 * table and compares text; it reads no file and takes no lock. A new key with a default needs a
 * declaration in the struct, a definition here and a row in the table.
 */
#include "core/file/DefaultConfig.h"

#include <utility>

namespace Qiv {

// These strings are built during static initialisation, whose order across source files isn't
// fixed, so a static initialiser elsewhere must not depend on them.
const std::string ConfigReader::XML_PATHS::LOG_LEVEL = "logs/level";
const std::string ConfigReader::XML_PATHS::LOG_DIAGS = "logs/diagnostics";
const std::string ConfigReader::XML_PATHS::LOG_USB = "logs/usb";
const std::string ConfigReader::XML_PATHS::LOG_FORMAT = "logs/format";
// Hyphens and underscores are mixed among the keys. Matching is exact, so tidying a spelling would
// cut the key off from values already stored in configuration files.
const std::string ConfigReader::XML_PATHS::LOG_FILES = "logs/files_number";
const std::string ConfigReader::XML_PATHS::LOG_ROTATION_SIZE = "logs/rotation-size";
const std::string ConfigReader::XML_PATHS::LOG_ONE_LEVEL_MODE = "logs/one-level-mode";
const std::string ConfigReader::XML_PATHS::MAX_ELEMENT_ID = "core/max-element-id";
const std::string ConfigReader::XML_PATHS::MULTI_BUFFER = "core/multi-buffer";
const std::string ConfigReader::XML_PATHS::PROTO_USB_ID = "core/protocols/usb";
const std::string ConfigReader::XML_PATHS::PROTO_MIDI_ID = "core/protocols/midi";
const std::string ConfigReader::XML_PATHS::PROTO_UDP_ID = "core/protocols/udp";
const std::string ConfigReader::XML_PATHS::MEMORY_SYNC = "core/memory-sync";
const std::string ConfigReader::XML_PATHS::PRESET_MASTER = "core/preset-master";
// This key and "core/new_version_check" are separate settings: only the latter has a row in the
// default table, with "1".
const std::string ConfigReader::XML_PATHS::VERSION_CHECK = "core/version_check";
const std::string ConfigReader::XML_PATHS::TIMER_TYPE = "core/timer-type";
const std::string ConfigReader::XML_PATHS::NEW_VERSION_CHECK = "core/new_version_check";
const std::string ConfigReader::XML_PATHS::ZORV_BLACK_LIST = "core/zorv-black_list";
const std::string ConfigReader::XML_PATHS::ZORV_WHITE_LIST = "core/zorv-white-list";
const std::string ConfigReader::XML_PATHS::CONFIG_BANKS = "core/config-banks";
const std::string ConfigReader::XML_PATHS::HUI_SERVER_MODE_CHECK = "core/hui_server_mode";
const std::string ConfigReader::XML_PATHS::HUI_SERVER_MEDIATOR = "core/hui_server_mediator";
const std::string ConfigReader::XML_PATHS::HUI_SELECT_TO_ZORV = "core/hui_select_to_zorv";
const std::string ConfigReader::XML_PATHS::HUI_SERVER_TOGGLE_MIDI = "core/hui_server_toggle_midi";
// The text begins with cext where the neighbouring keys begin with hui, so it can't be derived
// from the constant's name.
const std::string ConfigReader::XML_PATHS::HUI_SERVER_TOGGLE_FUNC = "core/cext_server_toggle_function";
const std::string ConfigReader::XML_PATHS::HUI_SERVER_MIDI_LEARN = "core/hui_server_midi_learn";
const std::string ConfigReader::XML_PATHS::MIDI_API = "midi/api";
const std::string ConfigReader::XML_PATHS::NETWORK_ENDPOINT = "network/endpoint";
const std::string ConfigReader::XML_PATHS::NETWORK_PORT = "network/port";
const std::string ConfigReader::XML_PATHS::NETWORK_SERVICE_PORT = "network/service-port";
const std::string ConfigReader::XML_PATHS::NETWORK_CLIENT_DIRECT = "network/client-direct";
const std::string ConfigReader::XML_PATHS::NETWORK_CLIENT_SERVICE = "network/client-service";
const std::string ConfigReader::XML_PATHS::NETWORK_UDP_DISCOVERY_STATUS = "network/udp-discovery-status";
const std::string ConfigReader::XML_PATHS::NETWORK_UDP_TIMEOUT = "network/udp-discovery-timeout";
const std::string ConfigReader::XML_PATHS::NETWORK_UDP_REFRESH = "network/udp-discovery-refresh";
const std::string ConfigReader::XML_PATHS::NETWORK_UDP_BL_LOCAL = "network/udp-discovery-bl-local";
const std::string ConfigReader::XML_PATHS::NETWORK_UDP_BL_REMOTE = "network/udp-discovery-bl-remote";
const std::string ConfigReader::XML_PATHS::NETWORK_UDP_BL_REMOTE_STATE = "network/udp-discovery-bl-remote-state";
const std::string ConfigReader::XML_PATHS::NETWORK_REFRESH_CONNECTION = "network/refresh-connection";
const std::string ConfigReader::XML_PATHS::NETWORK_HEARBEATS = "network/heartbeats";
const std::string ConfigReader::XML_PATHS::NETWORK_TIMEOUT_GENERIC = "network/timeout/generic";
const std::string ConfigReader::XML_PATHS::NETWORK_TIMEOUT_CONNECTION = "network/timeout/connection";
const std::string ConfigReader::XML_PATHS::NETWORK_TIMEOUT_PAIR = "network/timeout/pair";
const std::string ConfigReader::XML_PATHS::WORKSPACE_NAME = "workspace/name";
// The three keys below "network/multibuffer" are separate from MULTI_BUFFER, which is
// "core/multi-buffer". They have no row in the default table, so their built-in value is empty.
const std::string ConfigReader::XML_PATHS::MULTIBUFFER_BYTES = "network/multibuffer/bytes";
const std::string ConfigReader::XML_PATHS::MULTIBUFFER_WINDOW = "network/multibuffer/window-ms";
const std::string ConfigReader::XML_PATHS::MULTIBUFFER_SLEEP = "network/multibuffer/sleep-ms";

// Returns a fresh copy of the text in the first row whose key equals the argument. The table is
// built on the first call and kept. For example, "network/port" gives "9020", but
// "qiv-config/network/port" matches nothing, because the constants leave out the root element.
std::string DefaultConfig::getDefaultValue(const std::string& key) {
    using P = ConfigReader::XML_PATHS;
    // Keys listed with an empty default are left out: they fall through to "".
    static const std::pair<const std::string*, const char*> defaults[] = {
        {&P::LOG_LEVEL, "3"},
        {&P::LOG_DIAGS, "0"},
        {&P::LOG_USB, "0"},
        {&P::LOG_FORMAT, "%Message%"},
        {&P::LOG_FILES, "10"},
        {&P::LOG_ROTATION_SIZE, "10485760"},
        {&P::LOG_ONE_LEVEL_MODE, "0"},
        {&P::MAX_ELEMENT_ID, "10000000"},
        {&P::MULTI_BUFFER, "0"},
        {&P::PROTO_USB_ID, "1"},
        {&P::PROTO_MIDI_ID, "1"},
        {&P::PROTO_UDP_ID, "1"},
        {&P::MEMORY_SYNC, "0"},
        {&P::PRESET_MASTER, "0"},
        {&P::NEW_VERSION_CHECK, "1"},
        {&P::HUI_SELECT_TO_ZORV, "0"},
        {&P::NETWORK_PORT, "9020"},
        {&P::NETWORK_SERVICE_PORT, "50166"},
        {&P::NETWORK_UDP_DISCOVERY_STATUS, "1"},
        {&P::NETWORK_UDP_TIMEOUT, "1500"},
        {&P::NETWORK_UDP_REFRESH, "3000"},
        {&P::NETWORK_UDP_BL_REMOTE_STATE, "1"},
        {&P::NETWORK_REFRESH_CONNECTION, "10000"},
        {&P::NETWORK_HEARBEATS, "0"},
        {&P::NETWORK_TIMEOUT_GENERIC, "1000"},
        {&P::NETWORK_TIMEOUT_CONNECTION, "1500"},
        {&P::NETWORK_TIMEOUT_PAIR, "10000"},
    };
    // No constant occurs twice in the table, so the order of the rows affects only how many
    // comparisons a lookup takes.
    for (const auto& [constant, value] : defaults) {
        if (key == *constant) return value;
    }
    // Empty stands both for an unknown key and for a known one without a default, such as
    // "midi/api", so a caller can't tell a misspelt key from an unset one.
    return std::string();
}

}  // namespace Qiv
