/*
 * Builds and reads the device protocol's frames as plain byte vectors for the simulated units.
 * Message builders assemble a body with put16 and put32 and end in frame(), which puts the header
 * with the computed length in front. In the other direction splitTransfer cuts a received buffer
 * into whole frames, after which headerOf, unwrap and configExtSetItems take them apart. No state
 * is kept between calls, so no order of calls is needed. Counts are narrowed to one byte and
 * lengths to two without a check, so callers must stay within 255 entries and 65535 bytes.
 */
#pragma once

// Frames a unit sends and the reading of what a host sends, written apart
// from the runtime's codec so that the two can check each other. Every
// multi-byte field is little-endian; the header is 13 bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace QivSim {

using Bytes = std::vector<uint8_t>;

// Sum of the fields on the wire: version 1, type 1, length 2, receiver 4, sender 4, sequence
// number 1. It is not sizeof(Header), which normally comes to 16 with padding, so the struct must
// not be copied to or from a buffer whole.
constexpr std::size_t kHeaderSize = 13;
constexpr uint32_t kIdService = 0xFFFC;
constexpr uint32_t kIdDefaultReceiver = 0xFFFB;
constexpr uint8_t kVidNone = 250;
constexpr uint16_t kChassisHWType = 1;  // a chassis of modules, the one unit with switches

// Message types the unit reads or writes.
enum Type : uint8_t {
    // The enum is unscoped on a uint8_t base, so its names pass straight into frame() and compare
    // with Header::type without casts. Type 52 has no name here: splitTransfer tests the bare
    // number and SimDependent keeps its own constant.
    PARAMETER_CHANGE = 1,
    CONNECTION_INIT = 3,
    CONNECTION_INIT_REPLY = 4,
    CONNECTION_CHANGE_NOTIF = 5,
    PAIR = 6,
    PAIR_REPLY = 7,
    UNPAIR = 8,
    HEARTBEAT = 9,
    HEARTBEAT_REPLY = 10,
    AUDIO_DATA = 12,
    PARAMETER_EVENT = 14,
    SW_SET = 15,
    SW_SET_REPLY = 16,
    SW_UPGRADE_START = 17,
    SW_UPGRADE_START_REPLY = 18,
    DFU_UPGRADE = 19,
    DFU_UPGRADE_REPLY = 21,
    CONFIG_EXT_SET = 23,
    CONFIG_EXT_SET_REPLY = 24,
    CONFIG_EXT_GET = 25,
    CONFIG_EXT_GET_REPLY = 26,
    RESTART_UNIT = 27,
    SET_SWITCH_STATE = 29,
    GET_SWITCHES_STATE = 30,
    GET_SWITCHES_STATE_REPLY = 31,
    PARAMETER_CHANGE_HIGH = 32,
    PARAMETERS_STATE_GET = 33,
    PARAMETERS_STATE = 34,
    PARAMETERS_CONFIG = 35,
    PARAMETERS_CONFIG_REPLY = 36,
    PARAMETERS_SET_SETUP = 37,
    CONTAINER = 38,
    PAIR_STATUS = 39,
    CLIENT_DISCONNECT = 40,
    VIRTUAL_HEADER = 41,
    CONNECTION_INFO_EXT_NOTIF = 43,
    SET_UNIT_MODE = 44,
    // From the control-surface engine (sender 0xFFFE) to a unit.
    HUI_PARAMETER_CHANGE = 56,
    HUI_PARAMETER_CHANGE_HIGH = 57,
    HUI_PARAMETER_EVENT = 58,
    UNIT_MODE_STATUS_GET = 45,
    UNIT_MODE_STATUS = 46,
    HW_CONFIG_GET = 48,
    HW_CONFIG = 49,
    GENERIC_REPLY = 51,
    HW_CONFIG_HIGH = 60,
    HW_CONFIG_HIGH_GET = 61,
    CHANNEL_DESCRIPTION_EXT_NOTIF = 66,
    MAINTENANCE_MODE = 68,
    MAINTENANCE_OPERATION = 69,
    PLUGIN_HW_CONFIG_GET = 74,
    PLUGIN_HW_CONFIG = 75,
    SET_PARAMETERS = 76,
    SET_PARAMETERS_HIGH = 77,
};

// Serves describe(). The switch runs over a plain uint8_t, so a compiler does not warn about a
// missing enumerator: a type added above without a case here is logged with the default name.
inline const char* typeName(uint8_t type) {
    switch (type) {
        case PARAMETER_CHANGE: return "PARAMETER_CHANGE";
        case CONNECTION_INIT: return "CONNECTION_INIT";
        case CONNECTION_INIT_REPLY: return "CONNECTION_INIT_REPLY";
        case CONNECTION_CHANGE_NOTIF: return "CONNECTION_CHANGE_NOTIF";
        case PAIR: return "PAIR";
        case PAIR_REPLY: return "PAIR_REPLY";
        case UNPAIR: return "UNPAIR";
        case HEARTBEAT: return "HEARTBEAT";
        case HEARTBEAT_REPLY: return "HEARTBEAT_REPLY";
        case AUDIO_DATA: return "AUDIO_DATA";
        case PARAMETER_EVENT: return "PARAMETER_EVENT";
        case SW_SET: return "SW_SET";
        case SW_SET_REPLY: return "SW_SET_REPLY";
        case SW_UPGRADE_START: return "SW_UPGRADE_START";
        case SW_UPGRADE_START_REPLY: return "SW_UPGRADE_START_REPLY";
        case DFU_UPGRADE: return "DFU_UPGRADE";
        case DFU_UPGRADE_REPLY: return "DFU_UPGRADE_REPLY";
        case CONFIG_EXT_SET: return "CONFIG_EXT_SET";
        case CONFIG_EXT_SET_REPLY: return "CONFIG_EXT_SET_REPLY";
        case CONFIG_EXT_GET: return "CONFIG_EXT_GET";
        case CONFIG_EXT_GET_REPLY: return "CONFIG_EXT_GET_REPLY";
        case RESTART_UNIT: return "RESTART_UNIT";
        case SET_SWITCH_STATE: return "SET_SWITCH_STATE";
        case GET_SWITCHES_STATE: return "GET_SWITCHES_STATE";
        case GET_SWITCHES_STATE_REPLY: return "GET_SWITCHES_STATE_REPLY";
        case PARAMETER_CHANGE_HIGH: return "PARAMETER_CHANGE_HIGH";
        case PARAMETERS_STATE_GET: return "PARAMETERS_STATE_GET";
        case PARAMETERS_STATE: return "PARAMETERS_STATE";
        case PARAMETERS_CONFIG: return "PARAMETERS_CONFIG";
        case PARAMETERS_CONFIG_REPLY: return "PARAMETERS_CONFIG_REPLY";
        case PARAMETERS_SET_SETUP: return "PARAMETERS_SET_SETUP";
        case CONTAINER: return "CONTAINER";
        case PAIR_STATUS: return "PAIR_STATUS";
        case CLIENT_DISCONNECT: return "CLIENT_DISCONNECT";
        case VIRTUAL_HEADER: return "VIRTUAL_HEADER";
        case CONNECTION_INFO_EXT_NOTIF: return "CONNECTION_INFO_EXT_NOTIF";
        case SET_UNIT_MODE: return "SET_UNIT_MODE";
        case HUI_PARAMETER_CHANGE: return "HUI_PARAMETER_CHANGE";
        case HUI_PARAMETER_CHANGE_HIGH: return "HUI_PARAMETER_CHANGE_HIGH";
        case HUI_PARAMETER_EVENT: return "HUI_PARAMETER_EVENT";
        case UNIT_MODE_STATUS_GET: return "UNIT_MODE_STATUS_GET";
        case UNIT_MODE_STATUS: return "UNIT_MODE_STATUS";
        case HW_CONFIG_GET: return "HW_CONFIG_GET";
        case HW_CONFIG: return "HW_CONFIG";
        case GENERIC_REPLY: return "GENERIC_REPLY";
        case HW_CONFIG_HIGH: return "HW_CONFIG_HIGH";
        case HW_CONFIG_HIGH_GET: return "HW_CONFIG_HIGH_GET";
        case CHANNEL_DESCRIPTION_EXT_NOTIF: return "CHANNEL_DESCRIPTION_EXT_NOTIF";
        case MAINTENANCE_MODE: return "MAINTENANCE_MODE";
        case MAINTENANCE_OPERATION: return "MAINTENANCE_OPERATION";
        case PLUGIN_HW_CONFIG_GET: return "PLUGIN_HW_CONFIG_GET";
        case PLUGIN_HW_CONFIG: return "PLUGIN_HW_CONFIG";
        case SET_PARAMETERS: return "SET_PARAMETERS";
        case SET_PARAMETERS_HIGH: return "SET_PARAMETERS_HIGH";
        // Callers print the number next to the name, so an unknown type stays identifiable: type
        // 52 is logged as TYPE(52).
        default: return "TYPE";
    }
}

// Decoded form of the header in host byte order, filled by readHeader. The defaults matter because
// headerOf returns them unchanged for a piece too short to hold a header.
struct Header {
    uint8_t ifVersion = 1;
    uint8_t type = 0;
    // Counts the bytes after the 13-byte header, except for type 52, where splitTransfer takes it
    // to start two bytes later. It is what the frame announces, not what has been checked to be
    // present.
    uint16_t length = 0;
    uint32_t receiver = 0;
    uint32_t sender = 0;
    uint8_t seq = 0;
};

// Appends the low byte first, so 0x1234 becomes 34 12. The first cast drops the upper half on
// purpose.
inline void put16(Bytes& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
inline void put32(Bytes& out, uint32_t v) {
    // Shifts by 0, 8, 16 and 24 give the bytes from lowest to highest, whatever the byte order of
    // the machine.
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(v >> shift));
}
// Reads byte by byte, so p needs no alignment. There is no bounds check: the caller must know that
// two bytes are present, and four for get32.
inline uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t get32(const uint8_t* p) {
    // Each byte is widened to uint32_t before its shift. Without that, p[3] would be promoted to a
    // signed int, and a value of 0x80 or more shifted by 24 would reach the sign bit.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// A header followed by the body; the length field is the body's size.
inline Bytes frame(uint8_t ifVersion, uint8_t type, uint32_t receiver, uint32_t sender, uint8_t seq,
                   const Bytes& body = {}) {
    // The length is taken from the body, so a caller cannot pass one that disagrees. A 4-byte body
    // gives a 17-byte frame with length 4. The field has 16 bits, so the body must not exceed
    // 65535 bytes.
    Bytes out;
    out.reserve(kHeaderSize + body.size());
    out.push_back(ifVersion);
    out.push_back(type);
    put16(out, static_cast<uint16_t>(body.size()));
    put32(out, receiver);
    put32(out, sender);
    out.push_back(seq);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Decodes the header alone and does not compare its length with n; splitTransfer does that. On
// false, h is left untouched.
inline bool readHeader(const uint8_t* p, std::size_t n, Header& h) {
    if (n < kHeaderSize) return false;
    h.ifVersion = p[0];
    h.type = p[1];
    h.length = get16(p + 2);
    h.receiver = get32(p + 4);
    h.sender = get32(p + 8);
    h.seq = p[12];
    return true;
}

inline Header headerOf(const Bytes& f) {
    Header h;
    // The result of readHeader is dropped, so a piece shorter than 13 bytes yields a default
    // header with type 0 rather than an error. Callers that must tell the two apart check the size
    // first.
    readHeader(f.data(), f.size(), h);
    return h;
}

// The frames of one transfer: a host may send several back to back. Stops at
// the first piece that is not a whole frame and says why in problem.
inline std::vector<Bytes> splitTransfer(const uint8_t* data, std::size_t n, std::string* problem = nullptr) {
    std::vector<Bytes> frames;
    std::size_t at = 0;
    // Each pass moves on by at least the 13 header bytes, so the loop ends even on frames whose
    // length is 0. Frames found before a bad piece are kept and returned.
    while (at < n) {
        Header h;
        if (!readHeader(data + at, n - at, h)) {
            // problem is written only when something is wrong and is never cleared, so a caller
            // that tests it should pass an empty string.
            if (problem) *problem = std::to_string(n - at) + " trailing bytes, shorter than a header";
            break;
        }
        // A dependent-processor upgrade frame counts its length from after its
        // two code bytes.
        const std::size_t size = (h.type == 52 ? kHeaderSize + 2 : kHeaderSize) + h.length;
        // For example, type 52 with length 20 takes 13 + 2 + 20 = 35 bytes, any other type with
        // that length 33. Comparing with the bytes left, not with n, keeps the copy below inside
        // the buffer for later frames too.
        if (size > n - at) {
            if (problem)
                *problem = "frame of type " + std::to_string(h.type) + " announces " + std::to_string(size) +
                           " bytes, " + std::to_string(n - at) + " present";
            break;
        }
        frames.emplace_back(data + at, data + at + size);
        at += size;
    }
    return frames;
}

// Type-41 wrapper around a frame for one virtual channel (interface version 1).
inline Bytes wrap(uint8_t vid, const Bytes& inner) {
    // The inner frame must hold at least a whole header, since its body is copied from offset 13
    // on. The inner header itself is not sent: its type moves into the body and its other fields
    // into the outer header.
    Header h = headerOf(inner);
    Bytes body{vid, h.type};
    body.insert(body.end(), inner.begin() + kHeaderSize, inner.end());
    // The outer length is the inner body plus two: a 3-byte inner body gives length 5 and an
    // 18-byte frame.
    return frame(h.ifVersion, VIRTUAL_HEADER, h.receiver, h.sender, h.seq, body);
}

// The inner frame of a type-41 wrapper and its virtual id; false when the
// wrapper is too short.
inline bool unwrap(const Bytes& wrapped, Bytes& inner, uint8_t& vid) {
    // The two extra bytes are the virtual id at offset 13 and the inner type at offset 14. On
    // false, neither inner nor vid has been written.
    if (wrapped.size() < kHeaderSize + 2) return false;
    Header h = headerOf(wrapped);
    vid = wrapped[13];
    Bytes body(wrapped.begin() + kHeaderSize + 2, wrapped.end());
    // Reverses wrap(). The inner length is computed anew from the bytes present, not from the
    // wrapper's length field, so wrapped should be exactly one frame, as splitTransfer delivers
    // it.
    inner = frame(h.ifVersion, wrapped[14], h.receiver, h.sender, h.seq, body);
    return true;
}

// One element of an element list.
struct Element {
    uint32_t id = 0;
    // Vendor, subtype, paired and fwBuild travel only in version 2 elements; elementList leaves
    // them out of a version 1 list.
    uint16_t vendor = 1;
    uint16_t hwType = 0;
    uint16_t hwVersion = 1;
    uint8_t slot = 0;
    uint8_t subtype = 0;  // 2: two virtual channels, 3: sixteen
    bool paired = false;
    uint16_t fwMajor = 1;
    uint16_t fwMinor = 0;
    uint16_t fwBuild = 0;
    uint8_t swStatus = 1;
    // Written into the element's own entry. It is separate from the ifVersion argument of
    // elementList, which picks the entry layout and goes into the header.
    uint8_t ifVersion = 2;
};

// Element list (type 4 reply or type 5 notification). Version 1 elements are
// 15 bytes, version 2 elements 22; the root comes first.
inline Bytes elementList(uint8_t ifVersion, uint8_t type, uint32_t receiver, uint8_t seq, const Element& root,
                         const std::vector<Element>& children) {
    std::vector<Element> all{root};
    all.insert(all.end(), children.begin(), children.end());
    // The count includes the root, so one byte leaves room for 254 children. A root with two
    // children makes a body of 1 + 3 * 15 = 46 bytes in version 1 and 1 + 3 * 22 = 67 in version
    // 2.
    Bytes body{static_cast<uint8_t>(all.size())};
    for (const Element& e : all) {
        if (ifVersion == 1) {
            // Entries carry no size of their own, so a reader depends on the exact field order and
            // widths. Hardware version comes before hardware type in both layouts.
            body.push_back(e.ifVersion);
            put16(body, e.hwVersion);
            put16(body, e.hwType);
            put32(body, e.id);
            body.push_back(e.slot);
            put16(body, e.fwMajor);
            put16(body, e.fwMinor);
            body.push_back(e.swStatus);
        } else {
            body.push_back(e.ifVersion);
            body.push_back(0);  // reserved
            put16(body, e.vendor);
            put16(body, e.hwVersion);
            put16(body, e.hwType);
            put32(body, e.id);
            body.push_back(e.slot);
            body.push_back(e.subtype);
            body.push_back(e.paired ? 1 : 0);
            put16(body, e.fwMajor);
            put16(body, e.fwMinor);
            put16(body, e.fwBuild);
            body.push_back(e.swStatus);
        }
    }
    // A version-1 list names its controller by the header's sender.
    return frame(ifVersion, type, receiver, root.id, seq, body);
}

// Pair reply (type 7): version 1 carries status and cause, version 2 adds
// the priority.
inline Bytes pairReply(uint8_t ifVersion, uint32_t client, uint32_t element, uint8_t seq, bool status,
                       uint16_t cause, uint8_t priority) {
    Bytes body{static_cast<uint8_t>(status ? 1 : 0)};
    put16(body, cause);
    // The priority is the only difference between the layouts: the body is 3 bytes in version 1
    // and 4 otherwise.
    if (ifVersion != 1) body.push_back(priority);
    return frame(ifVersion, PAIR_REPLY, client, element, seq, body);
}

// Pair status (type 39, version 2); with status false and sequence number 0
// it tells the client that its pairing ended.
inline Bytes pairStatus(uint32_t client, uint32_t element, uint8_t seq, bool status, uint16_t cause,
                        uint8_t priority) {
    Bytes body{static_cast<uint8_t>(status ? 1 : 0)};
    put16(body, cause);
    body.push_back(priority);
    return frame(2, PAIR_STATUS, client, element, seq, body);
}

inline Bytes heartbeatReply(uint32_t receiver, uint32_t sender) {
    return frame(1, HEARTBEAT_REPLY, receiver, sender, 0);
}

// 8-bit parameter bulk (types 1, 49, 59, 75): count, bulk flag, (id, value).
inline Bytes paramBulk(uint8_t type, uint32_t receiver, uint32_t sender, uint8_t seq,
                       const std::vector<std::pair<uint8_t, uint8_t>>& params) {
    // The bulk flag is always sent as 0. The body takes two bytes plus two per parameter, so three
    // parameters make 8 bytes.
    Bytes body{static_cast<uint8_t>(params.size()), 0};
    for (const auto& [id, value] : params) {
        body.push_back(id);
        body.push_back(value);
    }
    return frame(1, type, receiver, sender, seq, body);
}

// 16-bit parameter bulk (types 32, 60): count, bulk flag, (id, value u16).
inline Bytes paramBulkHigh(uint8_t type, uint32_t receiver, uint32_t sender, uint8_t seq,
                           const std::vector<std::pair<uint8_t, uint16_t>>& params) {
    // Same layout as paramBulk but with three bytes per entry, so a reader must know from the type
    // which of the two it has.
    Bytes body{static_cast<uint8_t>(params.size()), 0};
    for (const auto& [id, value] : params) {
        body.push_back(id);
        put16(body, value);
    }
    return frame(1, type, receiver, sender, seq, body);
}

struct ChannelName {
    uint8_t vid = 0;
    std::string name;
    std::string shortName;
    bool cext = true;
};

// Channel description (type 66) of one element.
inline Bytes channelDescription(uint32_t receiver, uint32_t sender, uint32_t elementId, uint8_t total,
                                const std::vector<ChannelName>& channels) {
    Bytes body;
    put32(body, elementId);
    // total comes from the caller and is independent of the number of entries that follow, so the
    // two may differ.
    body.push_back(total);
    body.push_back(static_cast<uint8_t>(channels.size()));
    for (const ChannelName& c : channels) {
        body.push_back(c.vid);
        // Both names are prefixed with a one-byte length and have no terminator. A name must not
        // exceed 255 bytes, or the reader loses its place in the rest of the list.
        body.push_back(static_cast<uint8_t>(c.name.size()));
        body.insert(body.end(), c.name.begin(), c.name.end());
        body.push_back(static_cast<uint8_t>(c.shortName.size()));
        body.insert(body.end(), c.shortName.begin(), c.shortName.end());
        body.push_back(c.cext ? 1 : 0);
    }
    return frame(1, CHANNEL_DESCRIPTION_EXT_NOTIF, receiver, sender, 0, body);
}

// Connection info extension (type 43): per-channel pair states of one element.
inline Bytes connectionInfoExt(uint32_t receiver, uint32_t sender, uint32_t elementId,
                               const std::vector<bool>& paired) {
    Bytes body;
    put32(body, elementId);
    body.push_back(static_cast<uint8_t>(paired.size()));
    for (bool p : paired) {
        body.push_back(p ? 1 : 0);
        // Each channel takes 12 bytes, its state and 11 zeros, and is identified by its position
        // alone. Three channels give a body of 4 + 1 + 36 = 41 bytes.
        body.insert(body.end(), 11, 0);
    }
    return frame(1, CONNECTION_INFO_EXT_NOTIF, receiver, sender, 0, body);
}

// A frame cut into container fragments (type 38) of at most fragmentSize
// data bytes each.
inline std::vector<Bytes> containerFragments(uint32_t receiver, uint32_t sender, uint32_t containerId,
                                             const Bytes& inner, std::size_t fragmentSize) {
    std::vector<Bytes> out;
    // A size of 0 would divide by zero in the next line and keep the loop from advancing.
    if (fragmentSize == 0) fragmentSize = 1;
    // Rounds up, so a short rest gets its own fragment: 30 bytes in pieces of 13 give (30 + 12) /
    // 13 = 3 fragments of 13, 13 and 4 bytes. An empty inner frame gives none.
    const std::size_t parts = (inner.size() + fragmentSize - 1) / fragmentSize;
    for (std::size_t part = 0, at = 0; at < inner.size(); ++part, at += fragmentSize) {
        const std::size_t n = std::min(fragmentSize, inner.size() - at);
        Bytes body;
        put32(body, containerId);
        // Parts are numbered from 1, so the last one equals the count sent after it. Both are
        // single bytes, which limits a frame to 255 fragments; a larger frame needs a larger
        // fragmentSize.
        body.push_back(static_cast<uint8_t>(part + 1));
        body.push_back(static_cast<uint8_t>(parts));
        // The size of the whole inner frame is repeated in each fragment, followed by the size of
        // this piece. The fields before the data take 10 bytes, so a fragment is 23 bytes longer
        // than its data.
        put16(body, static_cast<uint16_t>(inner.size()));
        put16(body, static_cast<uint16_t>(n));
        body.insert(body.end(), inner.begin() + static_cast<std::ptrdiff_t>(at),
                    inner.begin() + static_cast<std::ptrdiff_t>(at + n));
        out.push_back(frame(1, CONTAINER, receiver, sender, 0, body));
    }
    return out;
}

// Status and cause (types 16, 51, 67).
inline Bytes statusReply(uint8_t type, uint32_t receiver, uint32_t sender, uint8_t seq, bool status,
                         uint16_t cause) {
    // Cause is sent even when status is true; SimDependent passes 0 then. The body is always 3
    // bytes.
    Bytes body{static_cast<uint8_t>(status ? 1 : 0)};
    put16(body, cause);
    return frame(1, type, receiver, sender, seq, body);
}

// Configuration get reply (type 26): (id, length u16, data) entries.
inline Bytes configExtGetReply(uint32_t receiver, uint32_t sender, uint8_t seq,
                               const std::vector<std::pair<uint8_t, Bytes>>& items) {
    Bytes body{static_cast<uint8_t>(items.size())};
    for (const auto& [id, data] : items) {
        body.push_back(id);
        put16(body, static_cast<uint16_t>(data.size()));
        body.insert(body.end(), data.begin(), data.end());
    }
    return frame(1, CONFIG_EXT_GET_REPLY, receiver, sender, seq, body);
}

// Configuration set reply (type 24): (id, result) per item.
inline Bytes configExtSetReply(uint32_t receiver, uint32_t sender, uint8_t seq,
                               const std::vector<std::pair<uint8_t, bool>>& results) {
    Bytes body{static_cast<uint8_t>(results.size())};
    for (const auto& [id, ok] : results) {
        body.push_back(id);
        body.push_back(ok ? 1 : 0);
    }
    return frame(1, CONFIG_EXT_SET_REPLY, receiver, sender, seq, body);
}

// The items of a configuration set request (type 23): count, then (id,
// size u16, data) per item; false when an item runs past the body.
inline bool configExtSetItems(const uint8_t* body, std::size_t n, std::vector<std::pair<uint8_t, Bytes>>& items) {
    // The count byte must be there, but a count of 0 is valid and returns true without items.
    if (n < 1) return false;
    std::size_t at = 1;
    for (unsigned i = 0; i < body[0]; ++i) {
        // at never passes n, because each advance is checked first, so the unsigned subtraction
        // cannot wrap. Three bytes are the id and the size.
        if (n - at < 3) return false;
        const uint8_t id = body[at];
        const uint16_t size = get16(body + at + 1);
        at += 3;
        if (n - at < size) return false;
        // Items are appended as they are read: the vector is not cleared at the start, and those
        // read before a failure stay in it. The body {1, 5, 2, 0, 170, 187} gives one item with id
        // 5 and two data bytes.
        items.emplace_back(id, Bytes(body + at, body + at + size));
        at += size;
    }
    // Bytes left after the last counted item are ignored.
    return true;
}

// Upgrade-mode start reply (type 18): a status.
inline Bytes upgradeStartReply(uint32_t receiver, uint32_t sender, uint8_t seq, bool status) {
    return frame(1, SW_UPGRADE_START_REPLY, receiver, sender, seq, Bytes{static_cast<uint8_t>(status ? 1 : 0)});
}

// Tunnelled upgrade reply (type 21): status, number of parts, part id, data
// length u16, data.
inline Bytes dfuUpgradeReply(uint32_t receiver, uint32_t sender, uint8_t seq, bool status, const Bytes& data) {
    // The two ones are the number of parts and the part id: the reply always goes out as a single
    // part, however long data is.
    Bytes body{static_cast<uint8_t>(status ? 1 : 0), 1, 1};
    put16(body, static_cast<uint16_t>(data.size()));
    body.insert(body.end(), data.begin(), data.end());
    return frame(1, DFU_UPGRADE_REPLY, receiver, sender, seq, body);
}

// A switch change a chassis reports (type 29): type, id, state.
inline Bytes switchChange(uint32_t receiver, uint32_t sender, uint8_t type, uint8_t id, bool on) {
    return frame(1, SET_SWITCH_STATE, receiver, sender, 0, Bytes{type, id, static_cast<uint8_t>(on ? 1 : 0)});
}

struct Setup {
    uint8_t id = 0;
    std::vector<std::pair<uint8_t, uint8_t>> params;        // as many in every setup
    std::vector<std::pair<uint8_t, uint16_t>> paramsHigh;   // as many in every setup
};

// Parameters state (type 34).
inline Bytes parametersState(uint32_t receiver, uint32_t sender, uint8_t seq, uint8_t activeSetup,
                             const std::vector<Setup>& setups) {
    // The counts are sent once for the whole list and come from the first setup, while the loop
    // writes each setup's own lists. A setup of another size would shift everything after it for
    // the reader.
    const uint8_t p = setups.empty() ? 0 : static_cast<uint8_t>(setups.front().params.size());
    const uint8_t q = setups.empty() ? 0 : static_cast<uint8_t>(setups.front().paramsHigh.size());
    // With two setups of three 8-bit and one 16-bit parameter, the body is 5 + 2 * (1 + 6 + 3) =
    // 25 bytes. Without setups only these five bytes are sent, with zero counts.
    Bytes body{activeSetup, static_cast<uint8_t>(setups.size()), p, q, 0};
    for (const Setup& s : setups) {
        body.push_back(s.id);
        for (const auto& [id, value] : s.params) {
            body.push_back(id);
            body.push_back(value);
        }
        for (const auto& [id, value] : s.paramsHigh) {
            body.push_back(id);
            put16(body, value);
        }
    }
    return frame(1, PARAMETERS_STATE, receiver, sender, seq, body);
}

// Parameters configuration reply (type 36) without entries.
inline Bytes parametersConfigReply(uint32_t receiver, uint32_t sender, uint8_t seq) {
    return frame(1, PARAMETERS_CONFIG_REPLY, receiver, sender, seq, Bytes{0, 0});
}

// Unit-mode status (type 46): (mode, submode) pairs.
inline Bytes unitModeStatus(uint32_t receiver, uint32_t sender, uint8_t seq,
                            const std::vector<std::pair<uint8_t, uint8_t>>& modes) {
    Bytes body{static_cast<uint8_t>(modes.size())};
    for (const auto& [mode, sub] : modes) {
        body.push_back(mode);
        body.push_back(sub);
    }
    return frame(1, UNIT_MODE_STATUS, receiver, sender, seq, body);
}

struct Switch {
    uint8_t type = 0;
    uint8_t id = 0;
    bool on = false;
};

// Switches state reply (type 31).
inline Bytes switchesState(uint32_t receiver, uint32_t sender, uint8_t seq, const std::vector<Switch>& switches) {
    Bytes body{static_cast<uint8_t>(switches.size())};
    for (const Switch& s : switches) {
        // Each entry has the same type, id, state order as the body of switchChange, here after a
        // leading count.
        body.push_back(s.type);
        body.push_back(s.id);
        body.push_back(s.on ? 1 : 0);
    }
    return frame(1, GET_SWITCHES_STATE_REPLY, receiver, sender, seq, body);
}

inline std::string hex(uint32_t v) {
    // A stream of its own keeps the hexadecimal and uppercase settings from sticking to the
    // caller's, where they would change the decimal numbers that follow. 0xFFFC comes out as
    // 0xFFFC, zero as 0x0.
    std::ostringstream out;
    out << "0x" << std::hex << std::uppercase << v;
    return out.str();
}

// One line for a log: type, parties, sequence number and size.
inline std::string describe(const uint8_t* p, std::size_t n) {
    Header h;
    // A piece without a full header still gets a line, so describe() can be given whatever
    // arrived.
    if (!readHeader(p, n, h)) return "short piece of " + std::to_string(n) + " bytes";
    std::ostringstream out;
    // One-byte fields are converted to unsigned because a stream prints a uint8_t as a character.
    // Both the announced length and the real size n are shown, so a mismatch can be seen in the
    // log.
    out << typeName(h.type) << "(" << unsigned(h.type) << ") if" << unsigned(h.ifVersion) << " from "
        << hex(h.sender) << " to " << hex(h.receiver) << " seq " << unsigned(h.seq) << " len " << h.length << " ("
        << n << " bytes)";
    // The inner type sits at offset 14, so 15 bytes must be present before it is read; a shorter
    // wrapper is logged without this part.
    if (h.type == VIRTUAL_HEADER && n >= kHeaderSize + 2)
        out << " vid " << unsigned(p[13]) << " inner " << typeName(p[14]) << "(" << unsigned(p[14]) << ")";
    return out.str();
}

inline std::string describe(const Bytes& f) { return describe(f.data(), f.size()); }

}  // namespace QivSim
