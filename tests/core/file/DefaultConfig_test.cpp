/*
 * Pins the built-in defaults and the key strings they are looked up by. A default is found only by
 * the exact key, and a key without one gives an empty string, the same answer as for an entry
 * whose default is empty. The key constants are checked against literal text because the config
 * files on disk use those spellings.
 */
#include <gtest/gtest.h>

#include <set>

#include "core/file/DefaultConfig.h"

namespace {

using Qiv::DefaultConfig;
using P = Qiv::ConfigReader::XML_PATHS;

// Callers can't tell an empty default from an unknown key. The lookup takes the relative key, so
// the full path with "/qiv-config/" in front finds nothing.
TEST(DefaultConfig, DefaultsByExactKey) {
    struct Case {
        std::string key;
        const char* expected;
    };
    const Case cases[] = {
        {"logs/level", "3"},
        {"logs/rotation-size", "10485760"},
        {"logs/format", "%Message%"},
        {"network/service-port", "50166"},
        {"network/refresh-connection", "10000"},
        {"network/heartbeats", "0"},
        {"core/new_version_check", "1"},
        {"network/udp-discovery-bl-remote-state", "1"},
        // Listed with an empty default, or not a constant at all.
        {"core/zorv-white-list", ""},
        {"network/endpoint", ""},
        {"network/client-service", ""},
        {"network/address-bl", ""},
        // No prefix handling, no case folding, no trimming.
        {"/qiv-config/logs/level", ""},
        {"Logs/Level", ""},
        {"logs/level ", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(DefaultConfig::getDefaultValue(c.key), c.expected) << c.key;
}

// The mix of '-' and '_' is part of the file format: tidying up a spelling would leave values in
// existing files unread.
TEST(DefaultConfig, KeysAsFilesSpellThem) {
    EXPECT_EQ(P::NETWORK_HEARBEATS, "network/heartbeats");
    EXPECT_EQ(P::ZORV_BLACK_LIST, "core/zorv-black_list");
    EXPECT_EQ(P::ZORV_WHITE_LIST, "core/zorv-white-list");
    EXPECT_EQ(P::HUI_SERVER_TOGGLE_FUNC, "core/cext_server_toggle_function");
    EXPECT_EQ(P::LOG_FILES, "logs/files_number");
    EXPECT_EQ(P::MULTIBUFFER_WINDOW, "network/multibuffer/window-ms");

    // The list is kept by hand, so a new key must be added here and to the count below.
    const std::set<std::string> keys{
        P::LOG_LEVEL, P::LOG_DIAGS, P::LOG_USB, P::LOG_FORMAT, P::LOG_FILES, P::LOG_ROTATION_SIZE,
        P::LOG_ONE_LEVEL_MODE, P::MAX_ELEMENT_ID, P::MULTI_BUFFER, P::PROTO_USB_ID, P::PROTO_MIDI_ID,
        P::PROTO_UDP_ID, P::MEMORY_SYNC, P::PRESET_MASTER, P::VERSION_CHECK, P::TIMER_TYPE,
        P::NEW_VERSION_CHECK, P::ZORV_BLACK_LIST, P::ZORV_WHITE_LIST, P::CONFIG_BANKS,
        P::HUI_SERVER_MODE_CHECK, P::HUI_SERVER_MEDIATOR, P::HUI_SELECT_TO_ZORV, P::HUI_SERVER_TOGGLE_MIDI,
        P::HUI_SERVER_TOGGLE_FUNC, P::HUI_SERVER_MIDI_LEARN, P::NETWORK_ENDPOINT, P::NETWORK_PORT,
        P::NETWORK_SERVICE_PORT, P::NETWORK_CLIENT_DIRECT, P::NETWORK_CLIENT_SERVICE,
        P::NETWORK_UDP_DISCOVERY_STATUS, P::NETWORK_UDP_TIMEOUT, P::NETWORK_UDP_REFRESH, P::NETWORK_UDP_BL_LOCAL,
        P::NETWORK_UDP_BL_REMOTE, P::NETWORK_UDP_BL_REMOTE_STATE, P::NETWORK_REFRESH_CONNECTION,
        P::NETWORK_HEARBEATS, P::NETWORK_TIMEOUT_GENERIC, P::NETWORK_TIMEOUT_CONNECTION, P::NETWORK_TIMEOUT_PAIR,
        P::WORKSPACE_NAME, P::MULTIBUFFER_BYTES, P::MULTIBUFFER_WINDOW, P::MULTIBUFFER_SLEEP,
    };
    // A set keeps equal strings once, so two constants with the same path would bring the size
    // down to 45.
    EXPECT_EQ(keys.size(), 46u) << "every key is distinct";
}

}  // namespace
