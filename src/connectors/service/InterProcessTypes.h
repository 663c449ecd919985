#pragma once

#include <cstdint>

namespace Qiv {

// The control messages between the service (or the supervisor) and its local
// clients over TCP: a 20-byte header of five little-endian words, then
// payloadSize bytes.
struct InterProcessTypes {
    enum MSG_TYPE : uint32_t {
        CONNECTIONS_REQUEST_MSG = 0,
        QUEUE_INFO_MSG = 1,
        UDP_INFO_MSG = 2,
        CLIENT_END_MSG = 4,
        SW_INCOMPATIBILITY_MSG = 5,
        MONITOR_MSG = 6,
        TERMINATE_SERVICE_MSG = 7,
        SHUTDOWN_SERVICE_MSG = 8,
        START_SERVICE_MSG = 9,
        RESTART_SERVICE_MSG = 10,
        TERMINATE_CONTROL_MSG = 11,
        ALARM_MSG = 12,
        RESTART_MIDI_ENGINE_MSG = 13,
    };

    struct MsgHeader {
        uint32_t ifVersion = 0;
        uint32_t payloadSize = 0;
        uint32_t msgType = 0;
        uint32_t reserved1 = 0;
        uint32_t reserved2 = 0;
    };

    static constexpr uint32_t IF_VERSION = 1;
    static constexpr uint32_t RESERVED = 0xFFFFFFFFu;
};

// How a client reaches the units: the ids of a UDP_INFO_MSG are UDP bridge
// ports on the local host.
struct InterProcessMode {
    enum MODE : uint32_t {
        MODE_UDP = 0,
    };
};

}  // namespace Qiv
