/*
 * Numbers outgoing messages and lays out their frames: buildFrame gets a zeroed buffer from
 * allocFrame, takes the header fields from getHeader, adds the length itself and copies the body
 * in behind them.
 */
#include "proxy/messages/DefaultMessage.h"

#include <cstring>
#include <new>

namespace Qiv {

SimpleSeqGenerator DefaultMessage::generator;

uint8_t SimpleSeqGenerator::generate() {
    uint8_t current = counter.load();
    uint8_t next;
    do {
        next = static_cast<uint8_t>(current + 1);
        // Zero is skipped: 254 gives 255, while 255 wraps to 0 and becomes 1.
        if (next == 0) next = 1;
    } while (!counter.compare_exchange_weak(current, next));
    return next;
}

void DefaultMessage::getHeader(zorv_header_str* out) {
    if (out == nullptr) return;
    out->if_version = ifVersion;
    out->msg_type = msgType;
    out->receiver = receiver;
    out->sender = sender;
    out->seq = seq;
}

std::shared_ptr<char> DefaultMessage::allocFrame(uint32_t size) {
    char* raw = static_cast<char*>(std::calloc(size == 0 ? 1 : size, 1));
    if (raw == nullptr) throw std::bad_alloc();
    return std::shared_ptr<char>(raw, CustomFree());
}

std::shared_ptr<char> DefaultMessage::buildFrame(uint8_t vid, const uint8_t* body,
                                                 uint32_t bodyLength, uint32_t& size) {
    const bool wrapped = vid != ZORV_VID_NONE;
    const uint32_t offset = ZORV_HEADER_SIZE + (wrapped ? 2 : 0);
    size = offset + bodyLength;
    std::shared_ptr<char> frame = allocFrame(size);

    zorv_header_str header{};
    getHeader(&header);
    // Counts the two wrapper bytes too: a 4-byte body gives 6 when wrapped, 4 when plain.
    header.length = static_cast<uint16_t>(size - ZORV_HEADER_SIZE);
    if (wrapped) header.msg_type = ZORV_MSG_VIRTUAL_HEADER;
    zorv_write_header(frame.get(), header);
    if (wrapped) {
        // Indexes 13 and 14 meet the gap left by offset only while ZORV_HEADER_SIZE is 13; the
        // message's own type moves here because the header now says 41.
        frame.get()[13] = static_cast<char>(vid);
        frame.get()[14] = static_cast<char>(msgType);
    }
    if (bodyLength > 0 && body != nullptr) std::memcpy(frame.get() + offset, body, bodyLength);
    return frame;
}

}  // namespace Qiv
