/*
 * Delivers decoded records to the listeners registered for them. Each container selects by its own
 * key: sequence number for waiting requests, message type for general listeners, receiver for
 * parameter listeners, and sender followed by message type for the wrapper. The result tells the
 * caller whether the record found a taker. Listeners run on the calling thread with the
 * container's mutex held, so a slow callback holds up everything else that needs that container.
 */
#include "proxy/ListenerContainers.h"

#include <string>

#include "core/LoggerQiv.h"
#include "core/ScopeLogger.h"
#include "proxy/messages/IReplyMessage.h"
#include "proxy/messages/ReplyMessages.h"

namespace Qiv {

namespace {

// Passed to clients as the kind argument of their callbacks, so the values must not be renumbered.
enum ParamKind : uint8_t { PLAIN_PARAMS = 0, BULK_PARAMS = 1, VID_BULK_EXT_PARAMS = 2 };

// One parameter goes out on its own, more as a list; an empty bulk still
// counts as delivered.
void deliverBulk(IParameterChangeListener* listener, ParameterBulkRecv& bulk, uint8_t recordVid, uint8_t kind) {
    uint8_t count = 0;
    ZorvGenericParam* params = bulk.getParams(count);
    if (count == 0 || params == nullptr) {
        return;
    }
    if (count == 1) {
        // The parameter's own virtual id wins over the record's: an entry with vid 3 is reported
        // as 3, one with ZORV_VID_NONE under the record's id.
        const uint8_t vid = params[0].vid != ZORV_VID_NONE ? params[0].vid : recordVid;
        listener->parameterChanged(params[0].id, params[0].value, vid, kind);
        return;
    }
    // Entries of a list keep their own virtual ids; the argument carries only the record's.
    listener->parametersChanged(params, count, recordVid, kind);
}

// Hands the record to one parameter listener; true when it counts as fired.
bool deliverParam(IParameterChangeListener* listener, IReplyMessage& record) {
    const uint8_t vid = record.getVirtualId();
    switch (record.getMsgType()) {
        case ZORV_MSG_PARAMETER_CHANGE:
        case ZORV_MSG_PARAMETER_CHANGE_HIGH:
        case ZORV_MSG_PARAMETER_BULK:
        case ZORV_MSG_PARAMETER_VID_BULK:
        case ZORV_MSG_PARAMETER_VID_BULK_EXT: {
            // Single changes and bulks share this class, so one cast serves all five types. A
            // record whose class does not fit its type is not delivered.
            auto* bulk = dynamic_cast<ParameterBulkRecv*>(&record);
            if (bulk == nullptr) return false;
            const uint8_t type = record.getMsgType();
            const uint8_t kind = type == ZORV_MSG_PARAMETER_VID_BULK_EXT ? VID_BULK_EXT_PARAMS
                                 : (type == ZORV_MSG_PARAMETER_BULK || type == ZORV_MSG_PARAMETER_VID_BULK)
                                     ? BULK_PARAMS
                                     : PLAIN_PARAMS;
            deliverBulk(listener, *bulk, vid, kind);
            return true;
        }
        case ZORV_MSG_PARAMETER_EVENT: {
            auto* event = dynamic_cast<ParamterEventRecv*>(&record);
            if (event == nullptr) return false;
            // The callback takes references, so it gets local copies; what one listener writes
            // into them reaches neither the record nor the next listener.
            uint8_t paramId = event->getEventParamId();
            uint16_t value = event->getParamEvent();
            listener->parameterEvent(paramId, value, vid);
            return true;
        }
        case ZORV_MSG_PARAMETERS_SET_SETUP: {
            auto* setup = dynamic_cast<ParametersSetSetup*>(&record);
            if (setup == nullptr) return false;
            listener->setupChanged(setup->getStateId(), vid);
            return true;
        }
        case ZORV_MSG_PAIR_STATUS: {
            auto* status = dynamic_cast<PairStatusRecv*>(&record);
            if (status == nullptr) return false;
            listener->pairStatusChanged(status->getReceiver(), status->getReplyStatus(), status->getReplyCause());
            return true;
        }
        case ZORV_MSG_SET_UNIT_MODE: {
            auto* mode = dynamic_cast<UnitModeSetRecv*>(&record);
            if (mode == nullptr) return false;
            listener->unitModeChanged(mode->getMode(), mode->getSubMode());
            return true;
        }
        case ZORV_MSG_COPY_REQUEST: {
            auto* copy = dynamic_cast<CopyRequestRecv*>(&record);
            // Only requests whose first field is 0 are passed on; others are dropped silently.
            if (copy != nullptr && copy->msg && copy->msg->request1 == 0) {
                listener->copyRequested(copy->msg->request2, copy->msg->request3, vid);
            }
            return false;  // never stops delivery
        }
        default:
            return false;
    }
}

}  // namespace

bool ReplyListenerContainer::triggerListener(std::shared_ptr<IReplyMessage> record) {
    // Sequence number 0 belongs to no request, so such a record never reaches a waiter, even one
    // registered under 0.
    if (!record || record->getSequenceNumber() == 0) {
        return false;
    }
    ScopeLogger scope(__FILE__, __LINE__, "ReplyListenerContainer::triggerListener()", ILoggerLevel::DEBUG_LEVEL);
    std::lock_guard<std::mutex> lock(mutex);
    // the first of equal keys is the oldest waiter
    auto first = listeners.lower_bound(record->getSequenceNumber());
    // lower_bound may stop at a larger key: with waiters 5 and 9, a record numbered 7 lands on 9
    // and has to be turned away.
    if (first == listeners.end() || first->first != record->getSequenceNumber()) {
        return false;
    }
    // Only this one waiter gets the record, and it stays registered afterwards; a second reply
    // with the same number would reach it again while it is still there.
    first->second->reply(record);
    return true;
}

void ReplyListenerContainer::cancel() {
    std::lock_guard<std::mutex> lock(mutex);
    // Wakes every waiter with a null record but leaves the entries in place.
    for (auto& entry : listeners) {
        entry.second->reply(nullptr);
    }
}

bool UpdateListenerContainer::triggerListener(std::shared_ptr<IReplyMessage> record) {
    if (!record) return false;
    ScopeLogger scope(__FILE__, __LINE__, "UpdateListenerContainer::triggerListener()", ILoggerLevel::DEBUG_LEVEL);
    std::lock_guard<std::mutex> lock(mutex);
    // All listeners of the message type get the same shared record, whoever sent it.
    auto range = listeners.equal_range(record->getMsgType());
    bool fired = false;
    for (auto it = range.first; it != range.second; ++it) {
        it->second->reply(record);
        fired = true;
    }
    return fired;
}

bool ReceiveListenerContainer::triggerListener(std::shared_ptr<IReplyMessage> record) {
    if (!record) return false;
    ScopeLogger scope(__FILE__, __LINE__, "ReceiveListenerContainer::triggerListener()", ILoggerLevel::DEBUG_LEVEL);
    std::lock_guard<std::mutex> lock(mutex);
    auto range = listeners.equal_range(record->getMsgType());
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second != nullptr) {
            it->second->reply(record);
        }
    }
    // Reports whether the type has entries at all; a null entry is skipped above but still counts.
    return range.first != range.second;
}

bool ParamListenerContainer::triggerListener(std::shared_ptr<IReplyMessage> record) {
    if (!record) return false;
    ScopeLogger scope(__FILE__, __LINE__,
                      "ParamListenerContainer::triggerListener(), msg_type: " +
                          std::to_string(record->getMsgType()),
                      ILoggerLevel::DEBUG_LEVEL);
    std::lock_guard<std::mutex> lock(mutex);
    if (listeners.empty()) {
        return false;
    }
    // The key is the receiver, so a client sees only the parameter traffic addressed to its own
    // id.
    auto range = listeners.equal_range(record->getReceiver());
    bool fired = false;
    for (auto it = range.first; it != range.second; ++it) {
        // Every listener of the receiver is tried, and one success is enough for true. Copy
        // requests and unhandled types leave the result false.
        if (it->second != nullptr && deliverParam(it->second, *record)) {
            fired = true;
        }
    }
    return fired;
}

void ReceiveListenerContainerWrapper::add(IReplyListener* listener, uint32_t element, uint8_t msgType) {
    std::lock_guard<std::mutex> lock(mutex);
    auto found = containers.find(element);
    if (found == containers.end()) {
        // Built in place because a container holds a mutex and so cannot be copied or moved into
        // the map.
        found = containers.try_emplace(element, "Receive Listener Container").first;
    }
    found->second.add(listener, msgType);
}

// Drops all listeners of the element at once, without telling them.
void ReceiveListenerContainerWrapper::removeElement(uint32_t element) {
    std::lock_guard<std::mutex> lock(mutex);
    containers.erase(element);
}

void ReceiveListenerContainerWrapper::remove(IReplyListener* listener, uint32_t element) {
    // Delivery holds this same mutex, so once remove returns, no call to the listener for this
    // element is still running from here. For the same reason a listener must not call it from its
    // own callback.
    std::lock_guard<std::mutex> lock(mutex);
    auto found = containers.find(element);
    if (found == containers.end()) {
        return;
    }
    found->second.remove(listener);
    // An emptied container is erased, so that removing listeners one by one leaves no idle
    // elements in the count.
    if (found->second.size() == 0) {
        containers.erase(found);
    }
}

std::size_t ReceiveListenerContainerWrapper::elementCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return containers.size();
}

bool ReceiveListenerContainerWrapper::triggerListener(std::shared_ptr<IReplyMessage> record) {
    if (!record) return false;
    ScopeLogger scope(__FILE__, __LINE__, "ReceiveListenerContainer::triggerListener()", ILoggerLevel::DEBUG_LEVEL);
    // Held during the whole delivery, which keeps the found container from being erased meanwhile.
    // The inner container then takes its own mutex, so the order is wrapper first, container
    // second.
    std::lock_guard<std::mutex> lock(mutex);
    // The sender picks the container; the message type is matched inside it.
    auto found = containers.find(record->getSender());
    if (found == containers.end()) {
        return false;
    }
    return found->second.triggerListener(record);
}

}  // namespace Qiv
