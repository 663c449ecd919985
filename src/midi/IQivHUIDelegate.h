#pragma once

namespace Qiv {

class IMessage;

// The control-surface engine's entry for the traffic of the units it follows.
// Both pushes only copy and queue; the caller's buffers are not kept.
class IQivHUIDelegate {
public:
    virtual ~IQivHUIDelegate() = default;
    // A message a client queues to a unit.
    virtual bool pushZorvMsg(IMessage& message) = 0;
    // One frame received from a unit.
    virtual bool pushSouthZorvMsg(char* frame, unsigned size) = 0;
};

}  // namespace Qiv
