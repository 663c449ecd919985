/*
 * Turns switch commands for one chassis into raw frames and passes the chassis's reported changes
 * to a single client listener. A command is queued through the proxy and not waited for, while a
 * query blocks in the proxy's send until the reply or the time-out. In the other direction,
 * registering a listener also registers this object with the proxy under the chassis id, so that
 * changes arrive in reply. The listener pointer is the state these paths share, guarded by the
 * mutex.
 */
#include "proxy/ControllerExecutor.h"

#include <utility>

#include "core/ScopeLogger.h"
#include "proxy/IConnectionProxy.h"
#include "proxy/IControllerSwitchStateListener.h"
#include "proxy/messages/ReplyMessages.h"
#include "proxy/messages/SendMessages.h"

namespace Qiv {

namespace {
// The chassis answers the switch query within this, whatever the connection's time-outs.
constexpr uint32_t kSwitchesWaitMs = 1000;
}  // namespace

ControllerExecutor::ControllerExecutor(uint32_t elementId_, std::shared_ptr<IConnectionProxy> proxy_)
    : elementId(elementId_), proxy(std::move(proxy_)) {}

ControllerExecutor::~ControllerExecutor() {
    // Once the proxy has let go of this executor no delivery to it is under way.
    unregisterSwitchListener();
}

uint32_t ControllerExecutor::getElementId() { return elementId; }

uint8_t ControllerExecutor::getVirtualId() { return ZORV_VID_NONE; }

void ControllerExecutor::setSwitchState(zorv_switch_type_enum type, uint8_t switchId, bool on) {
    ScopeLogger scope(__FILE__, __LINE__, "setSwitchState", ILoggerLevel::INFO_LEVEL);
    if (!proxy) return;
    // The three payload bytes sit at offsets 13 to 15, so the frame is 16 bytes long and the
    // header carries 3; change these together.
    constexpr uint32_t size = 16;
    // The array deleter is needed because shared_ptr<char> would otherwise release the array with
    // plain delete.
    std::shared_ptr<char> frame(new char[size](), std::default_delete<char[]>());
    // The last field is the sequence number; 0 means that no reply is matched to this frame.
    zorv_write_header(frame.get(), zorv_header_str{ZORV_IF_VERSION_1, ZORV_MSG_SET_SWITCH_STATE, 3, elementId,
                                                   ZORV_ID_SERVICE, 0});
    frame.get()[13] = static_cast<char>(static_cast<uint8_t>(type));
    frame.get()[14] = static_cast<char>(switchId);
    frame.get()[15] = on ? 1 : 0;
    DefaultSendMsg msg(frame, size);
    proxy->pushMessage(msg);
}

std::shared_ptr<IGetSwitchesReply> ControllerExecutor::getSwitchesState() {
    ScopeLogger scope(__FILE__, __LINE__, "getSwitchesState", ILoggerLevel::INFO_LEVEL);
    if (!proxy) return nullptr;
    std::shared_ptr<char> frame(new char[ZORV_HEADER_SIZE](), std::default_delete<char[]>());
    // A fresh sequence number lets the reply be matched to this waiting request.
    zorv_write_header(frame.get(), zorv_header_str{ZORV_IF_VERSION_1, ZORV_MSG_GET_SWITCHES_STATE, 0, elementId,
                                                   ZORV_ID_SERVICE, DefaultMessage::generator.generate()});
    DefaultSendMsg msg(frame, ZORV_HEADER_SIZE);
    // The cast turns both a missing reply and a record of another class into an empty result.
    return std::dynamic_pointer_cast<IGetSwitchesReply>(proxy->send(msg, kSwitchesWaitMs));
}

bool ControllerExecutor::registerSwitchListener(IControllerSwitchStateListener* wanted) {
    ScopeLogger scope(__FILE__, __LINE__, "registerSwitchListener", ILoggerLevel::INFO_LEVEL);
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (listener != nullptr) return false;
        listener = wanted;
    }
    // Called after the lock is released: a delivery holds the proxy's listener lock when it enters
    // reply and takes this mutex, so the opposite order here could deadlock.
    if (proxy) proxy->registerMsgListener(this, elementId, ZORV_MSG_SET_SWITCH_STATE);
    return true;
}

void ControllerExecutor::unregisterSwitchListener() {
    ScopeLogger scope(__FILE__, __LINE__, "unregisterSwitchListener", ILoggerLevel::INFO_LEVEL);
    {
        // Waits for a running callback to finish; once the pointer is cleared, reply calls the old
        // listener no more.
        std::lock_guard<std::mutex> lock(mutex);
        listener = nullptr;
    }
    if (proxy) proxy->unregisterMsgListener(this, elementId);
}

void ControllerExecutor::reply(std::shared_ptr<IReplyMessage> record) {
    ScopeLogger scope(__FILE__, __LINE__, "reply", ILoggerLevel::INFO_LEVEL);
    std::lock_guard<std::mutex> lock(mutex);
    if (listener == nullptr || !record || record->getMsgType() != ZORV_MSG_SET_SWITCH_STATE) return;
    auto* change = dynamic_cast<SetSwitchState*>(record.get());
    if (change == nullptr) return;
    // Runs with the mutex held, so the callback must not register or unregister on this executor.
    listener->switchStateChanged(change->getSwitchType(), change->getSwitchId(),
                                 change->getSwitchStatus() ? 1 : 0);
}

}  // namespace Qiv
