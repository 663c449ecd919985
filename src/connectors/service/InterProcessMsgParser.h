#pragma once

#include <cstdint>
#include <vector>

#include "connectors/service/InterProcessTypes.h"

namespace Qiv {

// Readers of inter-process messages. None reads past the length it is given.
class InterProcessMsgParser {
public:
    // What checkMessage finds wrong with one whole message.
    enum CHECK {
        MSG_OK = 0,
        MSG_SHORT_HEADER,
        MSG_BAD_VERSION,
        MSG_UNKNOWN_TYPE,
        MSG_LENGTH_MISMATCH,
    };

    // False, header untouched, for fewer than 20 bytes; otherwise copies the
    // five words. Bytes after the header are not looked at.
    static bool parseHeader(const unsigned char* buffer, uint32_t length, InterProcessTypes::MsgHeader& header);
    // One whole message (header and payload, nothing more): its header is
    // stored whenever there are 20 bytes of it.
    static CHECK checkMessage(const unsigned char* buffer, uint32_t length, InterProcessTypes::MsgHeader& header);
    static bool isKnownType(uint32_t type);
    static const char* toString(CHECK check);

    // The ids of a UDP_INFO_MSG or QUEUE_INFO_MSG payload; empty, with an
    // error line, when the count does not match the length exactly.
    static std::vector<uint32_t> parseServiceRemoteIdsPayload(const unsigned char* payload, uint32_t length);
    // False, outputs untouched, for a payload shorter than 8 bytes.
    static bool parseAlarmNotification(const unsigned char* payload, uint32_t length, uint32_t& alarmId,
                                       bool& state);
};

}  // namespace Qiv
