#pragma once

// Wire-level names of the device protocol: reserved ids, message types, the
// frame header and the parameter records. Plain C-style, global namespace.

#include <cstdint>

#include <boost/endian/conversion.hpp>

// Reserved element ids.
inline constexpr uint32_t ZORV_ID_DEFAULT_CONTROLLER = 0xFFFA;  // also "no id"
inline constexpr uint32_t ZORV_ID_DEFAULT_RECEIVER = 0xFFFB;
inline constexpr uint32_t ZORV_ID_SERVICE = 0xFFFC;
inline constexpr uint32_t ZORV_ID_HUI = 0xFFFE;

// Virtual channel ids.
inline constexpr uint8_t ZORV_VID_NONE = 250;  // the whole unit
inline constexpr uint8_t ZORV_VID_ALL = 249;   // every channel

inline constexpr uint8_t ZORV_IF_VERSION_1 = 1;
inline constexpr uint8_t ZORV_IF_VERSION_2 = 2;

inline constexpr uint32_t ZORV_HEADER_SIZE = 13;

// Message types (byte 1 of the header).
inline constexpr uint8_t ZORV_MSG_PARAMETER_CHANGE = 1;
inline constexpr uint8_t ZORV_MSG_CONNECTION_INIT = 3;
inline constexpr uint8_t ZORV_MSG_CONNECTION_INIT_REPLY = 4;
inline constexpr uint8_t ZORV_MSG_CONNECTION_CHANGE_NOTIF = 5;
inline constexpr uint8_t ZORV_MSG_PAIR = 6;
inline constexpr uint8_t ZORV_MSG_PAIR_REPLY = 7;
inline constexpr uint8_t ZORV_MSG_UNPAIR = 8;
inline constexpr uint8_t ZORV_MSG_HEARTBEAT = 9;
inline constexpr uint8_t ZORV_MSG_HEARTBEAT_REPLY = 10;
inline constexpr uint8_t ZORV_MSG_CUSTOM_PAYLOAD = 11;
inline constexpr uint8_t ZORV_MSG_AUDIO_DATA = 12;
inline constexpr uint8_t ZORV_MSG_PARAMETER_EVENT = 14;
inline constexpr uint8_t ZORV_MSG_SW_SET = 15;
inline constexpr uint8_t ZORV_MSG_SW_SET_REPLY = 16;
inline constexpr uint8_t ZORV_MSG_SW_UPGRADE_START = 17;
inline constexpr uint8_t ZORV_MSG_SW_UPGRADE_START_REPLY = 18;
inline constexpr uint8_t ZORV_MSG_DFU_UPGRADE = 19;
inline constexpr uint8_t ZORV_MSG_DFU_UPGRADE_REPLY = 21;
inline constexpr uint8_t ZORV_MSG_SW_UPGRADE_STOP = 22;
inline constexpr uint8_t ZORV_MSG_CONFIG_EXT_SET = 23;
inline constexpr uint8_t ZORV_MSG_CONFIG_EXT_SET_REPLY = 24;
inline constexpr uint8_t ZORV_MSG_CONFIG_EXT_GET = 25;
inline constexpr uint8_t ZORV_MSG_CONFIG_EXT_GET_REPLY = 26;
inline constexpr uint8_t ZORV_MSG_RESTART_UNIT = 27;
inline constexpr uint8_t ZORV_MSG_SET_SWITCH_STATE = 29;
inline constexpr uint8_t ZORV_MSG_GET_SWITCHES_STATE = 30;
inline constexpr uint8_t ZORV_MSG_GET_SWITCHES_STATE_REPLY = 31;
inline constexpr uint8_t ZORV_MSG_PARAMETER_CHANGE_HIGH = 32;
inline constexpr uint8_t ZORV_MSG_PARAMETERS_STATE_GET = 33;
inline constexpr uint8_t ZORV_MSG_PARAMETERS_STATE = 34;
inline constexpr uint8_t ZORV_MSG_PARAMETERS_CONFIG = 35;
inline constexpr uint8_t ZORV_MSG_PARAMETERS_CONFIG_REPLY = 36;
inline constexpr uint8_t ZORV_MSG_PARAMETERS_SET_SETUP = 37;
inline constexpr uint8_t ZORV_MSG_CONTAINER = 38;
inline constexpr uint8_t ZORV_MSG_PAIR_STATUS = 39;
inline constexpr uint8_t ZORV_MSG_CLIENT_DISCONNECT = 40;
inline constexpr uint8_t ZORV_MSG_VIRTUAL_HEADER = 41;
inline constexpr uint8_t ZORV_MSG_CONNECTION_INFO_EXT_NOTIF = 43;
inline constexpr uint8_t ZORV_MSG_SET_UNIT_MODE = 44;
inline constexpr uint8_t ZORV_MSG_UNIT_MODE_STATUS_GET = 45;
inline constexpr uint8_t ZORV_MSG_UNIT_MODE_STATUS = 46;
inline constexpr uint8_t ZORV_MSG_COPY_REQUEST = 47;
inline constexpr uint8_t ZORV_MSG_HW_CONFIG_GET = 48;
inline constexpr uint8_t ZORV_MSG_HW_CONFIG = 49;
inline constexpr uint8_t ZORV_MSG_MINOR_UPGRADE_WRITE = 50;  // code inside a type-52 body
inline constexpr uint8_t ZORV_MSG_GENERIC_REPLY = 51;
inline constexpr uint8_t ZORV_MSG_MINOR_UPGRADE = 52;
inline constexpr uint8_t ZORV_MSG_MINOR_UPGRADE_READ = 53;  // code inside a type-52 body
inline constexpr uint8_t ZORV_MSG_MINOR_UPGRADE_READ_REPLY = 54;
inline constexpr uint8_t ZORV_MSG_MINOR_UPGRADE_ACTIVATE = 55;
inline constexpr uint8_t ZORV_MSG_HUI_PARAMETER_CHANGE = 56;
inline constexpr uint8_t ZORV_MSG_HUI_PARAMETER_CHANGE_HIGH = 57;
inline constexpr uint8_t ZORV_MSG_HUI_PARAMETER_EVENT = 58;
inline constexpr uint8_t ZORV_MSG_PARAMETER_BULK = 59;
inline constexpr uint8_t ZORV_MSG_HW_CONFIG_HIGH = 60;
inline constexpr uint8_t ZORV_MSG_HW_CONFIG_HIGH_GET = 61;
inline constexpr uint8_t ZORV_MSG_PARAMETER_VID_BULK = 62;
inline constexpr uint8_t ZORV_MSG_MULTI_VID_METERS = 63;
inline constexpr uint8_t ZORV_MSG_HUI_HEARTBEAT = 64;
inline constexpr uint8_t ZORV_MSG_HUI_HEARTBEAT_DAW = 65;
inline constexpr uint8_t ZORV_MSG_CHANNEL_DESCRIPTION_EXT_NOTIF = 66;
inline constexpr uint8_t ZORV_MSG_CLIENT_STATE = 67;
inline constexpr uint8_t ZORV_MSG_MAINTENANCE_MODE = 68;
inline constexpr uint8_t ZORV_MSG_MAINTENANCE_OPERATION = 69;
inline constexpr uint8_t ZORV_MSG_EXTERNAL_SOLO = 71;
inline constexpr uint8_t ZORV_MSG_PARAMETER_VID_BULK_EXT = 73;
inline constexpr uint8_t ZORV_MSG_PLUGIN_HW_CONFIG_GET = 74;
inline constexpr uint8_t ZORV_MSG_PLUGIN_HW_CONFIG = 75;
inline constexpr uint8_t ZORV_MSG_SET_PARAMETERS = 76;
inline constexpr uint8_t ZORV_MSG_SET_PARAMETERS_HIGH = 77;
inline constexpr uint8_t ZORV_MSG_SETTINGS_CHANGED = 78;

// Pair priority; the values belong to the units. One byte on the wire.
enum zorv_priority_code_e : int32_t {};
// Priority of an element nobody set.
inline constexpr zorv_priority_code_e ZORV_PRIORITY_DEFAULT = zorv_priority_code_e(40);

// Switch type of the switch-state messages; the values belong to the units.
enum zorv_switch_type_enum : int32_t {};

// Frame header, 13 bytes on the wire, little-endian.
#pragma pack(push, 1)
struct zorv_header_str {
    uint8_t if_version;
    uint8_t msg_type;
    uint16_t length;
    uint32_t receiver;
    uint32_t sender;
    uint8_t seq;
};
#pragma pack(pop)
static_assert(sizeof(zorv_header_str) == ZORV_HEADER_SIZE, "frame header is 13 bytes");

// Parameter records: 2 bytes (id, value) and 3 bytes (id, value LE) on the wire.
struct zorv_parameter_str {
    uint8_t id;
    uint8_t value;
};

struct zorv_parameter_high_str {
    uint8_t id;
    uint16_t value;
};

// Per-channel 8-bit parameter: 3 bytes (vid, id, value) on the wire.
struct zorv_parameter_vid_str {
    uint8_t vid;
    uint8_t id;
    uint8_t value;
};

// Little-endian field access; frames are unaligned byte buffers.
inline uint16_t zorv_get_u16(const uint8_t* p) { return boost::endian::load_little_u16(p); }
inline uint32_t zorv_get_u32(const uint8_t* p) { return boost::endian::load_little_u32(p); }
inline void zorv_put_u16(uint8_t* p, uint16_t v) { boost::endian::store_little_u16(p, v); }
inline void zorv_put_u32(uint8_t* p, uint32_t v) { boost::endian::store_little_u32(p, v); }

// Reads the 13 header bytes of a frame (the caller makes sure they exist).
inline zorv_header_str zorv_read_header(const char* frame) {
    const auto* p = reinterpret_cast<const uint8_t*>(frame);
    zorv_header_str h;
    h.if_version = p[0];
    h.msg_type = p[1];
    h.length = zorv_get_u16(p + 2);
    h.receiver = zorv_get_u32(p + 4);
    h.sender = zorv_get_u32(p + 8);
    h.seq = p[12];
    return h;
}

// Writes a header into the first 13 bytes of a frame.
inline void zorv_write_header(char* frame, const zorv_header_str& h) {
    auto* p = reinterpret_cast<uint8_t*>(frame);
    p[0] = h.if_version;
    p[1] = h.msg_type;
    zorv_put_u16(p + 2, h.length);
    zorv_put_u32(p + 4, h.receiver);
    zorv_put_u32(p + 8, h.sender);
    p[12] = h.seq;
}
