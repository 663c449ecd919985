/*
 * Sends unit-mode changes for one element and reads its current modes, all through the connection
 * proxy. Changes are queued without waiting for an answer, while the read waits for a reply under
 * the configured time-out. Changes carry the paired client as sender; the read goes out under the
 * service id.
 */
#include "proxy/MultiChannelManager.h"

#include <string>
#include <utility>

#include "core/LoggerQiv.h"
#include "core/ScopeLogger.h"
#include "proxy/IConnectionProxy.h"
#include "proxy/SyncRequest.h"
#include "proxy/messages/ReplyMessages.h"
#include "proxy/messages/SendMessages.h"

namespace Qiv {

MultiChannelManager::MultiChannelManager(uint32_t elementId_, std::shared_ptr<IConnectionProxy> proxy_,
                                         uint32_t timeoutMs_, uint32_t senderId_)
    : elementId(elementId_), senderId(senderId_), proxy(std::move(proxy_)), timeoutMs(timeoutMs_) {}

void MultiChannelManager::setUnitMode(uint8_t mode, uint8_t subMode) {
    ScopeLogger scope(__FILE__, __LINE__,
                      "setUnitModeMode: " + std::to_string(mode) + ", submode: " + std::to_string(subMode),
                      ILoggerLevel::INFO_LEVEL);
    // Without a proxy the change is dropped, and only the scope log shows that it was asked for.
    if (!proxy) return;
    UnitModeSetSend msg(senderId, elementId, mode, subMode);
    proxy->pushMessage(msg);
}

bool MultiChannelManager::setUnitModeSetup(uint8_t* modes, uint8_t* subModes, uint8_t count) {
    ScopeLogger scope(__FILE__, __LINE__, "setUnitModeSetup", ILoggerLevel::INFO_LEVEL);
    if (!proxy) return true;
    UnitModeSetSend msg(senderId, elementId, modes, subModes, count);
    proxy->pushMessage(msg);
    return true;
}

std::shared_ptr<IUnitModeSetup> MultiChannelManager::getUnitModeSetup() {
    ScopeLogger scope(__FILE__, __LINE__, "getUnitModeSetup id: " + std::to_string(elementId),
                      ILoggerLevel::INFO_LEVEL);
    if (!proxy) return nullptr;
    DefaultSendMsg request(ZORV_ID_SERVICE, elementId, ZORV_MSG_UNIT_MODE_STATUS_GET, ZORV_IF_VERSION_1, true);
    std::shared_ptr<IReplyMessage> reply = requestReply(*proxy, request, timeoutMs);
    if (!reply) {
        QIV_LOG_INFO("Element " << elementId << " didn't responde with UnitModeSetupReply");
        return nullptr;
    }
    // A reply of another type also ends as null, the same result as silence but without the log
    // line above.
    return std::dynamic_pointer_cast<UnitModeSetup>(reply);
}

}  // namespace Qiv
