#pragma once

#include <string>

#include "core/file/ConfigReader.h"

namespace Qiv {

// Configuration keys: element paths below the root element "qiv-config".
struct ConfigReader::XML_PATHS {
    // Logging
    static const std::string LOG_LEVEL;
    static const std::string LOG_DIAGS;
    static const std::string LOG_USB;
    static const std::string LOG_FORMAT;
    static const std::string LOG_FILES;
    static const std::string LOG_ROTATION_SIZE;
    static const std::string LOG_ONE_LEVEL_MODE;

    // Core
    static const std::string MAX_ELEMENT_ID;
    static const std::string MULTI_BUFFER;
    static const std::string PROTO_USB_ID;
    static const std::string PROTO_MIDI_ID;
    static const std::string PROTO_UDP_ID;
    static const std::string MEMORY_SYNC;
    static const std::string PRESET_MASTER;
    static const std::string VERSION_CHECK;
    static const std::string TIMER_TYPE;
    static const std::string NEW_VERSION_CHECK;
    static const std::string ZORV_BLACK_LIST;
    static const std::string ZORV_WHITE_LIST;
    static const std::string CONFIG_BANKS;
    static const std::string HUI_SERVER_MODE_CHECK;
    static const std::string HUI_SERVER_MEDIATOR;
    static const std::string HUI_SELECT_TO_ZORV;
    static const std::string HUI_SERVER_TOGGLE_MIDI;
    static const std::string HUI_SERVER_TOGGLE_FUNC;
    static const std::string HUI_SERVER_MIDI_LEARN;

    // MIDI system: "alsa" or "jack"; empty chooses by the machine.
    static const std::string MIDI_API;

    // Network and workspace
    static const std::string NETWORK_ENDPOINT;
    static const std::string NETWORK_PORT;
    static const std::string NETWORK_SERVICE_PORT;
    static const std::string NETWORK_CLIENT_DIRECT;
    static const std::string NETWORK_CLIENT_SERVICE;
    static const std::string NETWORK_UDP_DISCOVERY_STATUS;
    static const std::string NETWORK_UDP_TIMEOUT;
    static const std::string NETWORK_UDP_REFRESH;
    static const std::string NETWORK_UDP_BL_LOCAL;
    static const std::string NETWORK_UDP_BL_REMOTE;
    static const std::string NETWORK_UDP_BL_REMOTE_STATE;
    static const std::string NETWORK_REFRESH_CONNECTION;
    static const std::string NETWORK_HEARBEATS;
    static const std::string NETWORK_TIMEOUT_GENERIC;
    static const std::string NETWORK_TIMEOUT_CONNECTION;
    static const std::string NETWORK_TIMEOUT_PAIR;
    static const std::string WORKSPACE_NAME;
    static const std::string MULTIBUFFER_BYTES;
    static const std::string MULTIBUFFER_WINDOW;
    static const std::string MULTIBUFFER_SLEEP;
};

// Built-in values that apply when neither the user nor the main file has a key.
class DefaultConfig {
public:
    // The default of a key equal to one of the constants; empty for any other key.
    static std::string getDefaultValue(const std::string& key);
};

}  // namespace Qiv
