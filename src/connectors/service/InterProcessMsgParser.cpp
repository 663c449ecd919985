/*
 * Decodes inter-process messages from little-endian bytes, checking the length before it reads.
 * checkMessage runs parseHeader and then tests version, type and size in that order, so its result
 * names the first mismatch only. The payload readers take a pointer to the bytes after the header
 * and the length of that payload alone.
 */
#include "connectors/service/InterProcessMsgParser.h"

#include "core/LoggerQiv.h"

namespace Qiv {

namespace {

constexpr uint32_t kHeaderSize = 20;

// Each byte is widened before its shift: left as a promoted int, a top byte of 0x80 or more would
// not fit after a shift by 24.
uint32_t word(const unsigned char* at) {
    return static_cast<uint32_t>(at[0]) | (static_cast<uint32_t>(at[1]) << 8) |
           (static_cast<uint32_t>(at[2]) << 16) | (static_cast<uint32_t>(at[3]) << 24);
}

}  // namespace

bool InterProcessMsgParser::parseHeader(const unsigned char* buffer, uint32_t length,
                                        InterProcessTypes::MsgHeader& header) {
    if (buffer == nullptr || length < kHeaderSize) {
        return false;
    }
    header.ifVersion = word(buffer);
    header.payloadSize = word(buffer + 4);
    header.msgType = word(buffer + 8);
    header.reserved1 = word(buffer + 12);
    header.reserved2 = word(buffer + 16);
    return true;
}

InterProcessMsgParser::CHECK InterProcessMsgParser::checkMessage(const unsigned char* buffer, uint32_t length,
                                                                 InterProcessTypes::MsgHeader& header) {
    if (!parseHeader(buffer, length, header)) {
        return MSG_SHORT_HEADER;
    }
    if (header.ifVersion != InterProcessTypes::IF_VERSION) {
        return MSG_BAD_VERSION;
    }
    if (!isKnownType(header.msgType)) {
        return MSG_UNKNOWN_TYPE;
    }
    // 64-bit sum: a payload size near 4 GiB must not wrap into a match.
    if (static_cast<uint64_t>(kHeaderSize) + header.payloadSize != length) {
        return MSG_LENGTH_MISMATCH;
    }
    return MSG_OK;
}

// Accepts 0 up to RESTART_MIDI_ENGINE_MSG except 3. A type with a higher value is refused until
// this bound moves.
bool InterProcessMsgParser::isKnownType(uint32_t type) {
    return type <= InterProcessTypes::RESTART_MIDI_ENGINE_MSG && type != 3;
}

const char* InterProcessMsgParser::toString(CHECK check) {
    switch (check) {
        case MSG_OK: return "ok";
        case MSG_SHORT_HEADER: return "short header";
        case MSG_BAD_VERSION: return "interface version other than 1";
        case MSG_UNKNOWN_TYPE: return "unknown message type";
        case MSG_LENGTH_MISMATCH: return "payload size disagrees with the bytes";
    }
    return "unknown";
}

std::vector<uint32_t> InterProcessMsgParser::parseServiceRemoteIdsPayload(const unsigned char* payload,
                                                                          uint32_t length) {
    std::vector<uint32_t> ids;
    const uint32_t count = (payload != nullptr && length >= 4) ? word(payload) : 0;
    // Two ids need exactly 12 bytes. The sum is taken in 64 bits, because in 32 a count of
    // 0x40000000 would wrap and match a length of 4. Passing this test also bounds the reserve and
    // the reads below.
    if (payload == nullptr || length < 4 || 4 + 4 * static_cast<uint64_t>(count) != length) {
        QIV_LOG_ERROR("Error during parsing, size doesn't match!");
        return ids;
    }
    ids.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        ids.push_back(word(payload + 4 + 4 * i));
    }
    return ids;
}

bool InterProcessMsgParser::parseAlarmNotification(const unsigned char* payload, uint32_t length, uint32_t& alarmId,
                                                   bool& state) {
    if (payload == nullptr || length < 8) {
        return false;
    }
    alarmId = word(payload);
    // Any nonzero word means raised. Bytes beyond the first eight are ignored.
    state = word(payload + 4) != 0;
    return true;
}

}  // namespace Qiv
