/*
 * Turns calls meant for one unit into ZORV messages and casts the answers to typed replies.
 * Parameter pushes need the client id from initialize, and their result tells only whether the
 * proxy took the message, not whether the unit acted on it. Requests built here go out under the
 * service id, so they work before initialize, and they block until an answer comes or the wait
 * runs out. pair records the virtual id by which later pushes are addressed. The proxy may be
 * null, so the public methods that use it test it first.
 */
#include "proxy/ConnectionExecutor.h"

#include <string>
#include <utility>

#include "core/LoggerQiv.h"
#include "core/ScopeLogger.h"
#include "core/ZorvVersion.h"
#include "proxy/ControllerExecutor.h"
#include "proxy/IConnectionProxy.h"
#include "proxy/MultiChannelManager.h"
#include "proxy/SyncRequest.h"
#include "proxy/messages/ReplyMessages.h"
#include "proxy/messages/SendMessages.h"

namespace Qiv {

namespace {

// The chassis; its variants of other hardware types have no switches here.
constexpr uint16_t kChassisHWType = 1;
// Configuration writes wait this long whatever the caller asks.
constexpr uint32_t kConfigSetWaitMs = 1000;

// A frame buffer of exactly size bytes, zero-filled, with the header written.
std::shared_ptr<char> headerFrame(uint32_t size, uint8_t type, uint32_t receiver, uint32_t sender) {
    // The buffer comes from new[], so the shared_ptr needs the array deleter; its default would
    // call plain delete. The trailing () zeroes the bytes, so body bytes a caller leaves alone go
    // out as 0.
    std::shared_ptr<char> frame(new char[size](), std::default_delete<char[]>());
    // size counts the whole frame while the header stores the body length alone, so a size below
    // ZORV_HEADER_SIZE would wrap to a large length. The receiver comes before the sender here,
    // the reverse of the order in which the message classes below are given their ids.
    zorv_header_str header{ZORV_IF_VERSION_1, type, static_cast<uint16_t>(size - ZORV_HEADER_SIZE), receiver,
                           sender, 0};
    zorv_write_header(frame.get(), header);
    return frame;
}

// The pointer shares no ownership: it holds only while the frame lives, and the caller keeps its
// writes within the size the frame was made with.
uint8_t* bodyOf(const std::shared_ptr<char>& frame) {
    return reinterpret_cast<uint8_t*>(frame.get()) + ZORV_HEADER_SIZE;
}

}  // namespace

// Starts unpaired and without a client: ZORV_ID_DEFAULT_CONTROLLER is the marker clientIdSet looks
// for, ZORV_VID_NONE the one pushVid looks for.
ConnectionExecutor::ConnectionExecutor(uint32_t elementId_, std::shared_ptr<IConnectionProxy> proxy_,
                                       uint32_t timeoutMs_)
    : elementId(elementId_),
      clientId(ZORV_ID_DEFAULT_CONTROLLER),
      virtualId(ZORV_VID_NONE),
      proxy(std::move(proxy_)),
      timeoutMs(timeoutMs_) {}

uint32_t ConnectionExecutor::getElementId() { return elementId; }

uint8_t ConnectionExecutor::getVirtualId() { return virtualId; }

// Any id other than ZORV_ID_DEFAULT_CONTROLLER opens the parameter pushes and pair; passing that
// one closes them again.
void ConnectionExecutor::initialize(uint32_t id) {
    QIV_LOG_INFO("Setting id: " << id);
    clientId = id;
}

bool ConnectionExecutor::discover(bool) { return true; }

bool ConnectionExecutor::clientIdSet() const {
    if (clientId == ZORV_ID_DEFAULT_CONTROLLER) {
        QIV_LOG_ERROR("Plugin ID is not set!");
        return false;
    }
    return true;
}

// While virtualId is ZORV_VID_NONE, a push for channel 3 still goes out with ZORV_VID_NONE. Once
// paired with channel 1, the requested 3 is kept: the caller's channel wins over the paired one.
uint8_t ConnectionExecutor::pushVid(uint8_t requested) const {
    return virtualId == ZORV_VID_NONE ? ZORV_VID_NONE : requested;
}

// ---- pushes ----

bool ConnectionExecutor::pushParameter(uint8_t paramId, uint8_t value, uint8_t vid, uint8_t msgType) {
    if (!clientIdSet()) return false;
    if (!proxy) {
        QIV_LOG_WARNING("Proxy in NULL!");
        return false;
    }
    ParamChangeMsg msg(clientId, elementId, pushVid(vid), paramId, value);
    // Replaces the type the constructor gave the message. This has to happen before the push,
    // because the proxy takes the frame from the message there.
    msg.updateMsgType(msgType);
    return proxy->pushMessage(msg);
}

// Sends all count entries in one message, so params must point to at least that many. A missing
// client id leaves an error line, a missing proxy gives false without one.
bool ConnectionExecutor::pushParameters(zorv_parameter_str* params, uint8_t count, uint8_t vid, uint8_t msgType) {
    if (!clientIdSet() || !proxy) return false;
    ParamChangeMsg msg(clientId, elementId, pushVid(vid), params, count);
    msg.updateMsgType(msgType);
    return proxy->pushMessage(msg);
}

// Takes no message type, unlike pushParameter: the message keeps the one its constructor chose.
bool ConnectionExecutor::pushParameterHigh(uint8_t paramId, uint16_t value, uint8_t vid) {
    if (!clientIdSet()) return false;
    if (!proxy) {
        QIV_LOG_WARNING("Proxy in NULL!");
        return false;
    }
    ParamChangeMsg msg(clientId, elementId, pushVid(vid), paramId, value);
    return proxy->pushMessage(msg);
}

bool ConnectionExecutor::pushParametersHigh(zorv_parameter_high_str* params, uint8_t count, uint8_t vid) {
    if (!clientIdSet() || !proxy) return false;
    ParamChangeMsg msg(clientId, elementId, pushVid(vid), params, count);
    return proxy->pushMessage(msg);
}

bool ConnectionExecutor::pushParameterEvent(uint8_t paramId, uint16_t event, uint8_t vid) {
    if (!clientIdSet()) return false;
    if (!proxy) {
        QIV_LOG_WARNING("Proxy in NULL!");
        return false;
    }
    ParameterEventMsg msg(clientId, elementId, pushVid(vid), paramId, event);
    return proxy->pushMessage(msg);
}

// ---- frames built here ----

bool ConnectionExecutor::setMaintenanceMode(bool on) {
    // No client id is required here: before initialize the frame carries
    // ZORV_ID_DEFAULT_CONTROLLER as its sender.
    ScopeLogger scope(__FILE__, __LINE__, "setMaintenanceMode", ILoggerLevel::INFO_LEVEL);
    if (!proxy) return false;
    constexpr uint32_t size = 14;
    std::shared_ptr<char> frame = headerFrame(size, ZORV_MSG_MAINTENANCE_MODE, elementId, clientId);
    bodyOf(frame)[0] = on ? 1 : 0;
    DefaultSendMsg msg(frame, size);
    return proxy->pushMessage(msg);
}

bool ConnectionExecutor::setMaintenanceOperation(uint16_t operation, uint16_t value) {
    ScopeLogger scope(__FILE__, __LINE__, "setMaintenanceOperation", ILoggerLevel::INFO_LEVEL);
    if (!proxy) return false;
    // Four body bytes, three more than the single one of setMaintenanceMode, hence 17 against its
    // 14: operation fills bytes 0 and 1, value bytes 2 and 3.
    constexpr uint32_t size = 17;
    std::shared_ptr<char> frame = headerFrame(size, ZORV_MSG_MAINTENANCE_OPERATION, elementId, clientId);
    zorv_put_u16(bodyOf(frame), operation);
    zorv_put_u16(bodyOf(frame) + 2, value);
    DefaultSendMsg msg(frame, size);
    return proxy->pushMessage(msg);
}

// The second argument is ignored: the channel is the one recorded by pair, not one chosen per call
// as in the other pushes.
bool ConnectionExecutor::setParametersSetup(uint8_t setup, uint8_t) {
    if (!clientIdSet()) return false;
    if (!proxy) {
        QIV_LOG_WARNING("Proxy in NULL!");
        return false;
    }
    std::shared_ptr<char> frame;
    uint32_t size = 0;
    if (virtualId == ZORV_VID_NONE) {
        size = 14;
        frame = headerFrame(size, ZORV_MSG_PARAMETERS_SET_SETUP, elementId, clientId);
        bodyOf(frame)[0] = setup;
    } else {
        // The channel form wraps the command: the header carries ZORV_MSG_VIRTUAL_HEADER and the
        // real type moves into the body. For virtualId 3 and setup 2 the body is 3,
        // ZORV_MSG_PARAMETERS_SET_SETUP, 2, which is two bytes more than the plain form.
        size = 16;
        frame = headerFrame(size, ZORV_MSG_VIRTUAL_HEADER, elementId, clientId);
        bodyOf(frame)[0] = virtualId;
        bodyOf(frame)[1] = ZORV_MSG_PARAMETERS_SET_SETUP;
        bodyOf(frame)[2] = setup;
    }
    DefaultSendMsg msg(frame, size);
    return proxy->pushMessage(msg);
}

// ---- requests ----

std::shared_ptr<IReplyMessage> ConnectionExecutor::request(uint8_t type, uint8_t vid, uint32_t waitMs) {
    // The proxy is dereferenced below without a test, so each caller checks it first. The vid goes
    // out as given and does not pass through pushVid, so a channel can be queried without being
    // paired.
    DefaultSendMsg msg(ZORV_ID_SERVICE, elementId, vid, type, ZORV_IF_VERSION_1, true);
    return requestReply(*proxy, msg, waitMs);
}

// Null can mean no proxy, no answer within timeoutMs, or an answer of another class, which the
// final cast turns into null. Only the missing answer is logged.
std::shared_ptr<IGetConfigExtReply> ConnectionExecutor::getConfigExt() {
    ScopeLogger scope(__FILE__, __LINE__, "getConfigExt id: " + std::to_string(elementId), ILoggerLevel::INFO_LEVEL);
    if (!proxy) return nullptr;
    std::shared_ptr<IReplyMessage> reply = request(ZORV_MSG_CONFIG_EXT_GET, ZORV_VID_NONE, timeoutMs);
    if (!reply) {
        QIV_LOG_INFO("Element " << elementId << " didn't responde with config_ext_reply");
        return nullptr;
    }
    return std::dynamic_pointer_cast<ConfigExtGetReply>(reply);
}

// Sends the caller's own message, so its ids and sequence number are the caller's business. The
// wait argument is ignored in favour of kConfigSetWaitMs.
std::shared_ptr<ISetConfigExtReply> ConnectionExecutor::setConfigExt(IMessage& msg, uint32_t) {
    ScopeLogger scope(__FILE__, __LINE__, "setConfigExt", ILoggerLevel::INFO_LEVEL);
    if (!proxy) return nullptr;
    std::shared_ptr<IReplyMessage> reply = proxy->send(msg, kConfigSetWaitMs);
    if (!reply) {
        QIV_LOG_ERROR("No reply has been received.");
        return nullptr;
    }
    // send pairs an answer with its request by sequence number, which says nothing about its kind,
    // so the type is checked before the cast.
    if (reply->getMsgType() != ZORV_MSG_CONFIG_EXT_SET_REPLY) {
        QIV_LOG_ERROR("Wrong msg type received: " << static_cast<unsigned>(reply->getMsgType()));
        return nullptr;
    }
    auto result = std::dynamic_pointer_cast<SetConfigExtReply>(reply);
    if (!result) {
        QIV_LOG_ERROR("Dynamic cast failed!");
        return nullptr;
    }
    return result;
}

std::shared_ptr<IParametersConfig> ConnectionExecutor::getParametersConfig() {
    ScopeLogger scope(__FILE__, __LINE__, "getParametersConfig id: " + std::to_string(elementId),
                      ILoggerLevel::INFO_LEVEL);
    if (!proxy) return nullptr;
    std::shared_ptr<IReplyMessage> reply = request(ZORV_MSG_PARAMETERS_CONFIG, ZORV_VID_NONE, timeoutMs);
    if (!reply) {
        QIV_LOG_INFO("Element " << elementId << " didn't responde with ParametersConfigReply");
        return nullptr;
    }
    return std::dynamic_pointer_cast<ParametersConfigReply>(reply);
}

// Asks for one channel, or for the whole unit with ZORV_VID_NONE. The pairing state has no
// influence on what is asked.
std::shared_ptr<IParametersState> ConnectionExecutor::getParametersState(uint8_t vid) {
    ScopeLogger scope(__FILE__, __LINE__, "getParametersState id: " + std::to_string(elementId),
                      ILoggerLevel::INFO_LEVEL);
    if (!proxy) return nullptr;
    std::shared_ptr<IReplyMessage> reply = request(ZORV_MSG_PARAMETERS_STATE_GET, vid, timeoutMs);
    if (!reply) {
        QIV_LOG_INFO("Element " << elementId << " didn't responde with ParametersStateReply");
        return nullptr;
    }
    return std::dynamic_pointer_cast<ParametersStateReply>(reply);
}

std::shared_ptr<IHWConfigReply> ConnectionExecutor::getHWConfig(uint8_t vid, bool high) {
    ScopeLogger scope(__FILE__, __LINE__, "getHWConfig", ILoggerLevel::INFO_LEVEL);
    if (!proxy) return nullptr;
    // The flag changes only the request type; both kinds of answer are read through the same
    // interface.
    std::shared_ptr<IReplyMessage> reply =
        request(high ? ZORV_MSG_HW_CONFIG_HIGH_GET : ZORV_MSG_HW_CONFIG_GET, vid, timeoutMs);
    if (!reply) {
        QIV_LOG_INFO("Element " << elementId << " didn't reply with HWConfigReply");
        return nullptr;
    }
    return std::dynamic_pointer_cast<IHWConfigReply>(reply);
}

std::shared_ptr<IHWConfigReply> ConnectionExecutor::getPluginHWConfig(uint8_t vid) {
    ScopeLogger scope(__FILE__, __LINE__, "getPluginHWConfig", ILoggerLevel::INFO_LEVEL);
    if (!proxy) return nullptr;
    // The plug-in asks while its editor opens: a third of the usual wait.
    std::shared_ptr<IReplyMessage> reply = request(ZORV_MSG_PLUGIN_HW_CONFIG_GET, vid, timeoutMs / 3);
    if (!reply) {
        QIV_LOG_INFO("Element " << elementId << " didn't reply with HWConfigReply for plugin config");
        return nullptr;
    }
    return std::dynamic_pointer_cast<IHWConfigReply>(reply);
}

// Tells the unit which software version to take, namely the one VersionKeeper reports, and returns
// the unit's verdict. cause is written only when an answer with a cause arrives, so callers should
// preset it to tell a refusal from silence.
bool ConnectionExecutor::startSWUpgrade(uint16_t& cause) {
    ScopeLogger scope(__FILE__, __LINE__, "startSWUpgrade", ILoggerLevel::DEBUG_LEVEL);
    if (!proxy) return false;
    const ZorvVersion version = VersionKeeper::getVersion();
    std::unique_ptr<SWSetMsg> msg(
        SendMsgFactory::createSWSet(ZORV_ID_SERVICE, elementId, version.major, version.minor, version.build));
    std::shared_ptr<IReplyMessage> reply = requestReply(*proxy, *msg, timeoutMs);
    if (!reply) {
        QIV_LOG_INFO("There was no reply for SWSet for remote " << elementId << ".");
        return false;
    }
    auto status = std::dynamic_pointer_cast<DefaultReplyCauseRecv>(reply);
    if (!status) return false;
    // Stored before the status is looked at, so cause is filled on success as well as on refusal.
    cause = status->getReplyCause();
    if (status->getReplyStatus()) {
        QIV_LOG_INFO("SW set MSG successful for remote: " << elementId);
        return true;
    }
    QIV_LOG_ERROR("SW set MSG failed for remote: " << elementId << " , cause: " << cause << ".");
    return false;
}

// Borrows msg for the length of the call; the caller keeps ownership. The wait is the caller's
// own, not timeoutMs.
std::shared_ptr<IUpgradeReply> ConnectionExecutor::sendSWUpgradeMsg(IMessage* msg, uint32_t waitMs) {
    ScopeLogger scope(__FILE__, __LINE__, "sendSWUpgradeMsg", ILoggerLevel::INFO_LEVEL);
    if (!proxy || msg == nullptr) return nullptr;
    std::shared_ptr<IReplyMessage> reply = proxy->send(*msg, waitMs);
    if (!reply) return nullptr;
    auto result = std::dynamic_pointer_cast<IUpgradeReply>(reply);
    if (!result) {
        QIV_LOG_WARNING("Dynamic pointer cast failed for UPGRADE REPLY!");
        return nullptr;
    }
    return result;
}

// ---- pairing and what passes through to the proxy ----

uint16_t ConnectionExecutor::pair(zorv_priority_code_e priority, bool firstFlag, bool secondFlag, uint8_t vid,
                                  uint8_t lastByte) {
    ScopeLogger scope(__FILE__, __LINE__, "pair", ILoggerLevel::INFO_LEVEL);
    // 0 is success. 4 means no client id, 5 no proxy, and ConnectionProxy also answers 5 when the
    // unit stays silent; other values are the cause sent by the unit. virtualId is not put back
    // when the pairing fails.
    if (!clientIdSet()) return 4;
    // Set before the request goes out: it decides how later pushes are addressed.
    virtualId = vid;
    if (!proxy) return 5;
    return proxy->pair(clientId, elementId, priority, firstFlag, secondFlag, vid, lastByte);
}

// Leaves virtualId as it is, so later pushes are still addressed as before.
bool ConnectionExecutor::unpair() {
    ScopeLogger scope(__FILE__, __LINE__, "unpair", ILoggerLevel::INFO_LEVEL);
    return proxy && proxy->unpair(clientId, elementId);
}

void ConnectionExecutor::restartUnit() {
    ScopeLogger scope(__FILE__, __LINE__, "restartUnit", ILoggerLevel::INFO_LEVEL);
    if (proxy) proxy->restartUnit(elementId);
}

bool ConnectionExecutor::isValid() { return proxy && proxy->isValid(); }

// Asks about the unit, not about this client: the answer is also true when another client of the
// same proxy holds the pairing.
bool ConnectionExecutor::isPaired(uint8_t vid) { return proxy && proxy->isPaired(elementId, vid); }

// ConnectionProxy hands out a copy, so the entry is a snapshot that does not follow later changes.
// Null means no proxy or a unit that is no longer listed.
std::shared_ptr<ConnectionEntry> ConnectionExecutor::getInfo() {
    return proxy ? proxy->getElement(elementId) : nullptr;
}

std::shared_ptr<IConnectionProxy> ConnectionExecutor::getConnectionProxy() { return proxy; }

void ConnectionExecutor::registerParamListener(IParameterChangeListener* listener) {
    ScopeLogger scope(__FILE__, __LINE__, "registerParamListener", ILoggerLevel::INFO_LEVEL);
    // The unit addresses a client's changes to its client id.
    if (proxy) proxy->registerParamListener(listener, clientId);
}

// The listener pointer alone identifies the registration, so this works even if initialize has
// changed the client id since.
void ConnectionExecutor::unregisterParamListener(IParameterChangeListener* listener) {
    ScopeLogger scope(__FILE__, __LINE__, "unregisterParamListener", ILoggerLevel::INFO_LEVEL);
    if (proxy) proxy->unregisterParamListener(listener);
}

// ---- extensions ----

std::shared_ptr<IControllerExecutor> ConnectionExecutor::getControllerExtension() {
    ScopeLogger scope(__FILE__, __LINE__, "getControllerExtension", ILoggerLevel::INFO_LEVEL);
    if (!proxy) return nullptr;
    // The hardware type is known only from the proxy's element list, so a unit missing from it
    // gets no extension either.
    std::shared_ptr<ConnectionEntry> record = proxy->getElement(elementId);
    if (!record || record->getHWType() != kChassisHWType) return nullptr;
    return std::make_shared<ControllerExecutor>(elementId, proxy);
}

std::shared_ptr<IMultiChannelManager> ConnectionExecutor::getMultiChannelManager() {
    ScopeLogger scope(__FILE__, __LINE__, "getMultiChannelManager", ILoggerLevel::INFO_LEVEL);
    // Offered only after pair was called with a real channel. Each call builds a new manager, so
    // call it after initialize and pair for it to get the right client id.
    if (!proxy || virtualId == ZORV_VID_NONE) return nullptr;
    // Unit-mode changes go out in the name of the paired client.
    return std::make_shared<MultiChannelManager>(elementId, proxy, timeoutMs, clientId);
}

}  // namespace Qiv
