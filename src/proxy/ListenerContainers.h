#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "IQiv/core/Container.h"
#include "proxy/IParameterChangeListener.h"
#include "proxy/IReplyListener.h"

namespace Qiv {

// Listener callbacks run under the registry's mutex: they must return
// quickly and never register or unregister on the same registry.

// By sequence number: replies to requests.
class ReplyListenerContainer : public Container<std::multimap, uint8_t, IReplyListener> {
public:
    using Container::Container;
    // Only the oldest listener of the record's sequence number gets it, and
    // stays registered; sequence number 0 reaches nobody.
    bool triggerListener(std::shared_ptr<IReplyMessage> record);
    // Wakes every registered listener with a null record; entries stay.
    void cancel();
};

// By message type, whatever the sender.
class UpdateListenerContainer : public Container<std::multimap, uint8_t, IReplyListener> {
public:
    using Container::Container;
    bool triggerListener(std::shared_ptr<IReplyMessage> record);
};

// By message type, for one sender element (inside the wrapper).
class ReceiveListenerContainer : public Container<std::multimap, uint8_t, IReplyListener> {
public:
    using Container::Container;
    bool triggerListener(std::shared_ptr<IReplyMessage> record);
};

// By the element id of the client a parameter message is addressed to.
class ParamListenerContainer : public Container<std::multimap, uint32_t, IParameterChangeListener> {
public:
    using Container::Container;
    bool triggerListener(std::shared_ptr<IReplyMessage> record);
};

// Message listeners by sender element, then by message type.
class ReceiveListenerContainerWrapper {
public:
    void add(IReplyListener* listener, uint32_t element, uint8_t msgType);
    // Drops every message listener of the element, of every type.
    void removeElement(uint32_t element);
    // Drops the listener's registrations for the element only; other
    // listeners of that element stay.
    void remove(IReplyListener* listener, uint32_t element);
    // Number of elements that have message listeners.
    std::size_t elementCount();
    bool triggerListener(std::shared_ptr<IReplyMessage> record);

private:
    std::map<uint32_t, ReceiveListenerContainer> containers;
    std::mutex mutex;
};

}  // namespace Qiv
