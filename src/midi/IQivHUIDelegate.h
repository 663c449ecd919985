#pragma once

namespace Qiv {

class IMessage;
class ICExtMessageFactory;

// The control-surface engine's entry for the traffic of the units it follows.
// Both pushes only copy and queue; the caller's buffers are not kept.
class IQivHUIDelegate {
public:
    virtual ~IQivHUIDelegate() = default;
    // A message a client queues to a unit.
    virtual bool pushZorvMsg(IMessage& message) = 0;
    // One frame received from a unit.
    virtual bool pushSouthZorvMsg(char* frame, unsigned size) = 0;
    // The message factory of the DAW (daw) or controller device of a port
    // pair; null when the pair has none.
    virtual ICExtMessageFactory* getMsgFactory(unsigned pairIndex, bool daw) {
        (void)pairIndex;
        (void)daw;
        return nullptr;
    }
};

}  // namespace Qiv
