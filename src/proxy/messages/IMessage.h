#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "proxy/messages/ZorvTypes.h"

namespace Qiv {

// Every outgoing message. The order of the virtual operations is part of the
// runtime library's interface.
class IMessage {
public:
    virtual ~IMessage() = default;
    // The frame, shared; size receives its size in bytes.
    virtual std::shared_ptr<char> getMessage(uint32_t& size) = 0;
    virtual std::chrono::steady_clock::time_point getTimeStamp() = 0;
    virtual uint8_t getMsgType() = 0;
    virtual uint32_t getReceiver() = 0;
    virtual uint32_t getSender() = 0;
    virtual uint8_t getSeq() = 0;
    // Fills every header field except length, which keeps what out held.
    virtual void getHeader(zorv_header_str* out) = 0;
};

}  // namespace Qiv
