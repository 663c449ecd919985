/*
 * Builds the wire form of inter-process messages: a 20-byte header of five little-endian 32-bit
 * words, then the payload. The named builders go through build, which allocates both in one array
 * and fills in only the header; withWords and getServiceRemoteIDs then write the payload words.
 * createHeader alone writes into memory of the caller. The arrays come from new[], so they must go
 * back through releaseBuffer.
 */
#include "connectors/service/InterProcessMsgFactory.h"

#include <cstring>

namespace Qiv {

namespace {

constexpr uint32_t kHeaderSize = 20;

// Writes byte by byte, so the order is little-endian on every host and at needs no alignment:
// 50166 (0xC3F6) becomes F6 C3 00 00.
void putWord(unsigned char* at, uint32_t value) {
    at[0] = static_cast<unsigned char>(value);
    at[1] = static_cast<unsigned char>(value >> 8);
    at[2] = static_cast<unsigned char>(value >> 16);
    at[3] = static_cast<unsigned char>(value >> 24);
}

// The size word counts the payload only, not these 20 bytes. The offsets must stay in step with
// parseHeader, which reads the same five words.
void writeHeader(unsigned char* out, uint32_t type, uint32_t payloadSize) {
    putWord(out, InterProcessTypes::IF_VERSION);
    putWord(out + 4, payloadSize);
    putWord(out + 8, type);
    putWord(out + 12, InterProcessTypes::RESERVED);
    putWord(out + 16, InterProcessTypes::RESERVED);
}

// A header and room for payloadSize bytes.
unsigned char* build(uint32_t type, uint32_t payloadSize, uint32_t& size) {
    size = kHeaderSize + payloadSize;
    // The payload bytes stay uninitialised; the caller of build has to fill them.
    auto* message = new unsigned char[size];
    writeHeader(message, type, payloadSize);
    return message;
}

unsigned char* withWords(uint32_t type, std::initializer_list<uint32_t> words, uint32_t& size) {
    unsigned char* message = build(type, static_cast<uint32_t>(4 * words.size()), size);
    unsigned char* at = message + kHeaderSize;
    for (uint32_t word : words) {
        putWord(at, word);
        at += 4;
    }
    return message;
}

}  // namespace

uint32_t InterProcessMsgFactory::getHeaderSize() { return kHeaderSize; }

uint32_t InterProcessMsgFactory::getNotificationSize() { return kHeaderSize; }

uint32_t InterProcessMsgFactory::getRemoteIDsSize(uint32_t count) { return kHeaderSize + getRemoteIDsSizePayload(count); }

// One word for the count and one for each id: three ids give 16 payload bytes and a message of 36.
uint32_t InterProcessMsgFactory::getRemoteIDsSizePayload(uint32_t count) { return 4 + 4 * count; }

unsigned char* InterProcessMsgFactory::getNotification(uint32_t type, uint32_t& size) { return build(type, 0, size); }

unsigned char* InterProcessMsgFactory::getClientGeneric(uint32_t type, uint32_t& size) {
    return getNotification(type, size);
}

unsigned char* InterProcessMsgFactory::getConnectionsRequest(uint32_t& size) {
    return getNotification(InterProcessTypes::CONNECTIONS_REQUEST_MSG, size);
}

unsigned char* InterProcessMsgFactory::getClientEnd(uint32_t& size) {
    return getNotification(InterProcessTypes::CLIENT_END_MSG, size);
}

unsigned char* InterProcessMsgFactory::getSWIncompatibilityRequest(uint32_t& size) {
    return getNotification(InterProcessTypes::SW_INCOMPATIBILITY_MSG, size);
}

unsigned char* InterProcessMsgFactory::getSWIncompatibilityReply(bool flag, uint32_t& size) {
    return withWords(InterProcessTypes::SW_INCOMPATIBILITY_MSG, {flag ? 1u : 0u}, size);
}

unsigned char* InterProcessMsgFactory::getAlarmNotification(uint32_t alarmId, bool state, uint32_t& size) {
    return withWords(InterProcessTypes::ALARM_MSG, {alarmId, state ? 1u : 0u}, size);
}

unsigned char* InterProcessMsgFactory::getServiceRemoteIDs(const std::vector<uint32_t>& ids, uint32_t& size,
                                                           bool udp) {
    const auto count = static_cast<uint32_t>(ids.size());
    unsigned char* message = build(udp ? InterProcessTypes::UDP_INFO_MSG : InterProcessTypes::QUEUE_INFO_MSG,
                                   getRemoteIDsSizePayload(count), size);
    unsigned char* at = message + kHeaderSize;
    putWord(at, count);
    for (uint32_t id : ids) {
        // Moving on before writing steps over the count first, then over the id written last.
        at += 4;
        putWord(at, id);
    }
    return message;
}

unsigned char* InterProcessMsgFactory::createMsg(uint32_t type, uint32_t length, unsigned char** payload) {
    // A shorter length would wrap in the subtraction below; raised to 20, it gives a message
    // without payload.
    if (length < kHeaderSize) {
        length = kHeaderSize;
    }
    uint32_t size = 0;
    unsigned char* message = build(type, length - kHeaderSize, size);
    if (payload != nullptr) {
        *payload = length > kHeaderSize ? message + kHeaderSize : nullptr;
    }
    return message;
}

unsigned char* InterProcessMsgFactory::createHeader(uint32_t type, uint32_t payloadSize, unsigned char* out) {
    writeHeader(out, type, payloadSize);
    return payloadSize == 0 ? nullptr : out + kHeaderSize;
}

void InterProcessMsgFactory::releaseBuffer(unsigned char* buffer) { delete[] buffer; }

}  // namespace Qiv
