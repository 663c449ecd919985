/*
 * Declares the operations through which clients reach one unit: queued and synchronous messages,
 * pairing, the element tree, and registration of listeners and mediators. Listeners are handed
 * over as raw pointers and are chosen by sequence number, message type, sender or receiver of a
 * record, depending on the registration used.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "proxy/messages/ZorvTypes.h"

namespace Qiv {

class IMessage;
class IReplyMessage;
class IReplyListener;
class IParameterChangeListener;
class IConnectionMediator;
class IConnectionExecutor;
class ConnectionEntry;
// Used by value below; the forward declaration is enough to declare that, but callers need the
// full type.
class ConnectionPoint;

// The client-facing front of one connection to one unit. Clients built
// against the runtime library rely on the order of these operations.
class IConnectionProxy {
public:
    virtual ~IConnectionProxy() = default;

    virtual bool pushMessage(IMessage& msg) = 0;
    // Not implemented: always throws std::runtime_error.
    virtual bool pushMessage(IMessage& msg, uint32_t unused) = 0;
    // The message needs a non-zero sequence number, since a reply is matched to its waiter by that
    // number and 0 matches nothing.
    virtual std::shared_ptr<IReplyMessage> send(IMessage& msg, uint32_t timeoutMs) = 0;
    virtual uint16_t pair(uint32_t localId, uint32_t remoteId, zorv_priority_code_e priority,
                          bool firstFlag, bool secondFlag, uint8_t vid, uint8_t lastByte) = 0;
    virtual bool unpair(uint32_t localId, uint32_t remoteId) = 0;
    virtual void restartUnit(uint32_t id) = 0;
    virtual std::shared_ptr<ConnectionEntry> getElement(uint32_t id) = 0;
    virtual std::string getConnectionId() = 0;
    virtual bool isValid() = 0;
    virtual bool isPaired(uint32_t remoteId, uint8_t vid) = 0;
    virtual void setChannelName(uint32_t elementId, uint8_t vid, char* name, uint32_t nameLength,
                                char* shortName, uint32_t shortNameLength) = 0;
    virtual void registerSeqListener(IReplyListener* listener, uint8_t seq) = 0;
    virtual void registerMsgTriggerListener(IReplyListener* listener, uint8_t msgType) = 0;
    // Here element is the sender of the records wanted.
    virtual void registerMsgListener(IReplyListener* listener, uint32_t element, uint8_t msgType) = 0;
    // Here element is the receiver, that is the client's own id, not the unit's.
    virtual void registerParamListener(IParameterChangeListener* listener, uint32_t element) = 0;
    virtual void registerMediator(IConnectionMediator* mediator) = 0;
    virtual void unregisterMsgTriggerListener(IReplyListener* listener) = 0;
    virtual void unregisterSeqListener(IReplyListener* listener) = 0;
    virtual void unregisterParamListener(IParameterChangeListener* listener) = 0;
    // Drops the listener for this element only; registrations under other elements stay.
    virtual void unregisterMsgListener(IReplyListener* listener, uint32_t element) = 0;
    virtual void unregisterMediator(IConnectionMediator* mediator) = 0;
    virtual ConnectionPoint getElements() = 0;
    virtual std::shared_ptr<IConnectionExecutor> getConnectionExecutor(uint32_t id) = 0;
    virtual bool checkChildrenRedundancy(ConnectionPoint& point, std::vector<ConnectionPoint> others) = 0;
};

}  // namespace Qiv
