#pragma once

#include <cstdint>
#include <vector>

#include "connectors/service/InterProcessTypes.h"

namespace Qiv {

// Builders of inter-process messages. Each returns a new array of exactly the
// message's length (also stored in size); the caller hands it back to
// releaseBuffer.
class InterProcessMsgFactory {
public:
    static uint32_t getHeaderSize();
    static uint32_t getNotificationSize();
    static uint32_t getRemoteIDsSize(uint32_t count);
    static uint32_t getRemoteIDsSizePayload(uint32_t count);

    static unsigned char* getNotification(uint32_t type, uint32_t& size);
    static unsigned char* getClientGeneric(uint32_t type, uint32_t& size);
    static unsigned char* getConnectionsRequest(uint32_t& size);
    static unsigned char* getClientEnd(uint32_t& size);
    static unsigned char* getSWIncompatibilityRequest(uint32_t& size);
    static unsigned char* getSWIncompatibilityReply(bool flag, uint32_t& size);
    static unsigned char* getAlarmNotification(uint32_t alarmId, bool state, uint32_t& size);
    // A UDP_INFO_MSG when udp, else a QUEUE_INFO_MSG: the count, then the ids.
    static unsigned char* getServiceRemoteIDs(const std::vector<uint32_t>& ids, uint32_t& size, bool udp);

    // A message of the given total length (at least the header's); payload
    // receives its first payload byte, or null when there is none.
    static unsigned char* createMsg(uint32_t type, uint32_t length, unsigned char** payload);
    // Writes a header into the caller's buffer of at least 20 bytes; the
    // position after it, or null when payloadSize is 0.
    static unsigned char* createHeader(uint32_t type, uint32_t payloadSize, unsigned char* out);
    static void releaseBuffer(unsigned char* buffer);
};

}  // namespace Qiv
