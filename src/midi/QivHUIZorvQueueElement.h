#pragma once

#include <cstdint>
#include <memory>

#include "midi/QivCExtSource.h"
#include "proxy/messages/ZorvTypes.h"

namespace Qiv {

// A copy of one unit frame for the engine's unit queue: the frame itself
// (unwrapped when it came in a virtual-id wrapper) and the ids read from its
// header. Copies of an element share the frame copy; destroy() lets go of it,
// and the last copy to go frees it, so that a batch dropped on an exception
// leaks nothing.
class QivHUIZorvQueueElement {
public:
    explicit QivHUIZorvQueueElement(QivCExtSource source = SOURCE_SOUTH) : source(source) {}
    virtual ~QivHUIZorvQueueElement() = default;

    // A frame received from a unit: the unit is the frame's sender.
    bool createSouthbound(char* frame, unsigned size);
    // A frame a client sends to a unit: the unit is the frame's receiver.
    bool createNorthbound(char* frame, unsigned size);
    void destroy();

    char* getMsg() const { return msg.get(); }
    uint32_t getMsgSize() const { return msgSize; }
    // The unit the frame concerns, whichever way it travels.
    uint32_t getReceiver() const { return receiver; }
    uint32_t getSender() const { return sender; }
    uint8_t getVirtualId() const { return virtualId; }
    uint8_t getMsgType() const { return msgType; }
    QivCExtSource getSource() const { return source; }

    // Frames shorter than these are refused: a header, a wrapper with its
    // two bytes, a parameter event with its id and value.
    static constexpr unsigned MIN_FRAME = 13;
    static constexpr unsigned MIN_WRAPPER = 15;
    static constexpr unsigned MIN_EVENT = 16;

private:
    bool create(char* frame, unsigned size, bool fromUnit);

    std::shared_ptr<char[]> msg;
    uint32_t msgSize{0};
    uint32_t receiver{ZORV_ID_DEFAULT_CONTROLLER};
    uint32_t sender{ZORV_ID_DEFAULT_CONTROLLER};
    uint8_t virtualId{ZORV_VID_NONE};
    uint8_t msgType{0};
    QivCExtSource source;
};

}  // namespace Qiv
