#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "proxy/messages/IMessage.h"

namespace Qiv {

// Deleter of frame buffers, which are allocated with malloc.
struct CustomFree {
    void operator()(char* p) const { std::free(p); }
};

// Sequence numbers 1..255 shared by every outgoing message; 0 is never handed out.
class SimpleSeqGenerator {
public:
    constexpr SimpleSeqGenerator() = default;
    virtual ~SimpleSeqGenerator() = default;
    virtual uint8_t generate();

private:
    std::atomic<uint8_t> counter{1};
};

// Common base of the send messages; subclasses implement getMessage.
class DefaultMessage : public IMessage {
public:
    static SimpleSeqGenerator generator;

    DefaultMessage() : timeStamp(std::chrono::steady_clock::now()) {}

    std::chrono::steady_clock::time_point getTimeStamp() override { return timeStamp; }
    uint8_t getMsgType() override { return msgType; }
    uint32_t getReceiver() override { return receiver; }
    uint32_t getSender() override { return sender; }
    uint8_t getSeq() override { return seq; }
    void getHeader(zorv_header_str* out) override;

protected:
    // A zero-filled frame buffer; throws std::bad_alloc when none is left.
    static std::shared_ptr<char> allocFrame(uint32_t size);

    // Frame of this message around an inner body of bodyLength bytes: plain for
    // vid 250, else wrapped in a type-41 virtual header. Body bytes are copied.
    std::shared_ptr<char> buildFrame(uint8_t vid, const uint8_t* body, uint32_t bodyLength,
                                     uint32_t& size);

    uint32_t receiver = ZORV_ID_DEFAULT_RECEIVER;
    uint32_t sender = ZORV_ID_SERVICE;
    uint8_t ifVersion = ZORV_IF_VERSION_1;
    uint8_t seq = 0;
    uint8_t msgType = 0;
    std::chrono::steady_clock::time_point timeStamp;
};

}  // namespace Qiv
