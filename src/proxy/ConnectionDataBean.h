#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace Qiv {

// One queued outgoing frame. The frame is shared with the message's owner
// until the sender has written it.
struct ConnectionDataBean {
    std::shared_ptr<char> data;
    uint32_t size = 0;
    std::chrono::steady_clock::time_point timeStamp;
    uint32_t sender = 0;
    uint8_t msgType = 0;  // byte 1 of the frame
};

}  // namespace Qiv
