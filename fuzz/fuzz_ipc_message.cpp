// Feeds arbitrary bytes to the inter-process message parsers: first the whole
// input as one message, then the input read as a stream of messages the way
// a reader takes them (20-byte header, then its payload), each payload parsed
// by its type. Parsed port lists and alarms must build back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "connectors/service/InterProcessMsgFactory.h"
#include "connectors/service/InterProcessMsgParser.h"
#include "core/LoggerQiv.h"

namespace {

using Qiv::InterProcessMsgFactory;
using Qiv::InterProcessMsgParser;
using Qiv::InterProcessTypes;

void payloadOf(const InterProcessTypes::MsgHeader& header, const uint8_t* data, uint32_t size) {
    // Exact-size copy, so that any read past the payload is caught.
    std::vector<unsigned char> payload(data, data + size);
    if (header.msgType == InterProcessTypes::UDP_INFO_MSG || header.msgType == InterProcessTypes::QUEUE_INFO_MSG) {
        const std::vector<uint32_t> ids = InterProcessMsgParser::parseServiceRemoteIdsPayload(payload.data(), size);
        if (!ids.empty()) {
            uint32_t built = 0;
            unsigned char* message = InterProcessMsgFactory::getServiceRemoteIDs(
                ids, built, header.msgType == InterProcessTypes::UDP_INFO_MSG);
            if (built != size + 20 || std::memcmp(message + 20, payload.data(), size) != 0) std::abort();
            InterProcessMsgFactory::releaseBuffer(message);
        }
    } else if (header.msgType == InterProcessTypes::ALARM_MSG) {
        uint32_t alarm = 0;
        bool state = false;
        if (InterProcessMsgParser::parseAlarmNotification(payload.data(), size, alarm, state) && size == 8 &&
            payload[5] == 0 && payload[6] == 0 && payload[7] == 0 && payload[4] <= 1) {
            uint32_t built = 0;
            unsigned char* message = InterProcessMsgFactory::getAlarmNotification(alarm, state, built);
            if (built != 28 || std::memcmp(message + 20, payload.data(), 8) != 0) std::abort();
            InterProcessMsgFactory::releaseBuffer(message);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Every refused port list is an error line; keep the run quiet.
    Qiv::LoggerQiv::GetInstance()->setLevel(static_cast<Qiv::ILoggerLevel::Level>(0));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    const auto length = static_cast<uint32_t>(size);
    std::vector<unsigned char> whole(data, data + size);
    InterProcessTypes::MsgHeader header;
    (void)InterProcessMsgParser::parseHeader(whole.data(), length, header);
    (void)InterProcessMsgParser::checkMessage(whole.data(), length, header);

    size_t pos = 0;
    while (size - pos >= 20) {
        std::vector<unsigned char> head(data + pos, data + pos + 20);
        if (!InterProcessMsgParser::parseHeader(head.data(), 20, header)) std::abort();
        pos += 20;
        if (header.payloadSize > size - pos) break;  // a reader would wait for more, or refuse it
        payloadOf(header, data + pos, header.payloadSize);
        std::vector<unsigned char> message(data + pos - 20, data + pos + header.payloadSize);
        InterProcessTypes::MsgHeader again;
        if (InterProcessMsgParser::checkMessage(message.data(), static_cast<uint32_t>(message.size()), again) ==
            InterProcessMsgParser::MSG_LENGTH_MISMATCH) {
            std::abort();  // header and payload were cut to match
        }
        pos += header.payloadSize;
    }
    return 0;
}
