/*
 * Keeps one connection's outgoing queue, its element tree, its pairings and its listeners.
 * pushMessage and fragmentSendCallback put frames into the queue and wake the sender; a
 * synchronous exchange registers a waiter for the message's sequence number, pushes, then blocks
 * on the waiter. Pairings live twice: pairMap records which client holds which channels, while the
 * tree under root carries the flags shown to callers. queueMutex, elementMutex, pairMutex and
 * mediatorMutex guard separate data; where two are nested, elementMutex is taken before pairMutex,
 * and the reverse order would risk a deadlock.
 */
#include "proxy/ConnectionProxy.h"

#include <algorithm>
#include <exception>
#include <sstream>
#include <stdexcept>

#include "core/LoggerQiv.h"
#include "core/ScopeLogger.h"
#include "core/file/ConfigReader.h"
#include "core/file/DefaultConfig.h"
#include "midi/IQivHUIDelegate.h"
#include "proxy/ConnectionExecutor.h"
#include "proxy/IConnectionMediator.h"
#include "proxy/ReplyHandlerSync.h"
#include "proxy/messages/IReplyMessage.h"
#include "proxy/messages/ReplyMessages.h"
#include "proxy/messages/SendMessages.h"
#include "utilities/StringHelper.h"

namespace Qiv {

// Registers in the constructor so that the waiter is in place before the message is pushed. A fast
// answer that came between a push and a later registration would find no listener.
ConnectionProxy::SeqWait::SeqWait(ConnectionProxy& owner, uint8_t seq, uint32_t timeoutMs)
    : proxy(owner), waiter(timeoutMs) {
    proxy.registerSeqListener(&waiter, seq);
}

// Runs on every way out of the scope, exceptions included, so the listener table does not keep a
// pointer to a waiter that is gone.
ConnectionProxy::SeqWait::~SeqWait() { proxy.unregisterSeqListener(&waiter); }

std::shared_ptr<IReplyMessage> ConnectionProxy::SeqWait::reply() { return waiter.getReply(); }

namespace {

// Byte 1 of a frame, when the frame has one.
uint8_t frameType(const char* data, uint32_t size) {
    // The size test guards the read of data[1]; a null or one-byte frame gets type 0. The cast
    // keeps types above 127 from turning negative where char is signed.
    return data != nullptr && size > 1 ? static_cast<uint8_t>(data[1]) : 0;
}

}  // namespace

ConnectionProxy::ConnectionProxy()
    : msgTriggerListeners("MsgType listener Container"),
      seqListeners("Seq listener Container"),
      paramListeners("Parameter listener container") {
    // The timeouts are read once here, so a changed setting reaches only proxies built afterwards,
    // and executors get the generic value when they are created.
    connectionTimeoutMs = configuredValue(ConfigReader::XML_PATHS::NETWORK_TIMEOUT_CONNECTION);
    genericTimeoutMs = configuredValue(ConfigReader::XML_PATHS::NETWORK_TIMEOUT_GENERIC);
    pairTimeoutMs = configuredValue(ConfigReader::XML_PATHS::NETWORK_TIMEOUT_PAIR);
    QIV_LOG_INFO("Config time outs: connection: " << connectionTimeoutMs << ", generic: " << genericTimeoutMs
                                                  << ", pair: " << pairTimeoutMs);
}

ConnectionProxy::~ConnectionProxy() = default;

uint32_t ConnectionProxy::configuredValue(const std::string& key) {
    const int32_t value = ConfigReader::GetInstance()->getNumericValue(key, false, ConfigReader::USER_VAULT);
    // Zero and negative values become 0. Without the test, -1 would turn into a wait of 4294967295
    // ms.
    return value > 0 ? static_cast<uint32_t>(value) : 0;
}

// Queues the message's frame and then shows the message to the delegate. True means queued, or
// that the message had no frame and there was nothing to do; false means the connection is not
// sending or building the frame threw.
bool ConnectionProxy::pushMessage(IMessage& msg) {
    bool queued = false;
    try {
        uint32_t size = 0;
        // Fetched before queueMutex is taken, so building a frame does not hold up the sender or
        // other pushers.
        std::shared_ptr<char> frame = msg.getMessage(size);
        if (!frame || size == 0) {
            return true;
        }
        std::lock_guard<std::mutex> lock(queueMutex);
        if (active && senderRunning) {
            QIV_LOG_TRACE("Inserting message to queue, size: " << size);
            // The queue shares the frame instead of copying it, so its bytes must not be changed
            // until the sender has let go of it.
            queue.push_back(ConnectionDataBean{frame, size, msg.getTimeStamp(), msg.getSender(),
                                               frameType(frame.get(), size)});
            queueCondition.notify_one();
            queued = true;
        }
    } catch (const std::exception& ex) {
        QIV_LOG_ERROR("Exception ex: " << ex.what());
        return false;
    }
    try {
        // The delegate is called after queueMutex has been released, and also when nothing was
        // queued. Messages sent under ZORV_ID_HUI are left out so that they do not come back to
        // where they started. A throwing delegate is logged and does not change the result.
        if (delegate != nullptr && msg.getSender() != ZORV_ID_HUI) {
            delegate->pushZorvMsg(msg);
        }
    } catch (const std::exception& ex) {
        QIV_LOG_ERROR("Exception ex: " << ex.what());
    }
    return queued;
}

bool ConnectionProxy::pushMessage(IMessage&, uint32_t) {
    throw std::runtime_error("The method or operation is not implemented.");
}

std::shared_ptr<IReplyMessage> ConnectionProxy::send(IMessage& msg, uint32_t timeoutMs) {
    ScopeLogger scope(__FILE__, __LINE__, "send", ILoggerLevel::DEBUG_LEVEL);
    std::shared_ptr<IReplyMessage> record;
    {
        // The inner scope ends the registration before the method returns. The order inside it
        // matters: register, push, wait. A null result means that no answer came in time.
        SeqWait wait(*this, msg.getSeq(), timeoutMs);
        pushMessage(msg);
        record = wait.reply();
    }
    return record;
}

// Plain callback for code that sends in fragments; context must be the ConnectionProxy itself.
// These frames go straight to the queue and are not shown to the delegate.
bool ConnectionProxy::fragmentSendCallback(char* data, uint32_t size, void* context) {
    auto* proxy = static_cast<ConnectionProxy*>(context);
    if (proxy == nullptr || !proxy->active) {
        return false;
    }
    QIV_LOG_INFO("Sending fragment SIZE: " << size);
    // Takes over the buffer, which must therefore come from new char[].
    std::shared_ptr<char> frame(data, std::default_delete<char[]>());
    // A fragment has no message object to ask, so the time is the present moment and the sender is
    // the service id.
    ConnectionDataBean bean{frame, size, std::chrono::steady_clock::now(), ZORV_ID_SERVICE,
                            frameType(data, size)};
    // Drops the local reference so that the bean is the only owner, and the frame's life then
    // depends on the queue alone.
    frame.reset();
    std::lock_guard<std::mutex> lock(proxy->queueMutex);
    if (!proxy->senderRunning) {
        return false;  // the bean releases the frame
    }
    proxy->queue.push_back(std::move(bean));
    proxy->queueCondition.notify_one();
    return true;
}

// Returns a copy made under the lock; changing it does not touch the tree.
ConnectionPoint ConnectionProxy::getElements() {
    std::lock_guard<std::mutex> lock(elementMutex);
    return root;
}

// Looks among the children first and then at the root, which counts as an element only when it is
// a controller. The result is a copy, so it stays valid when a later update replaces or removes
// the entry.
std::shared_ptr<ConnectionEntry> ConnectionProxy::getElement(uint32_t elementId) {
    std::lock_guard<std::mutex> lock(elementMutex);
    if (ConnectionEntry* child = root.getChild(elementId)) {
        return std::make_shared<ConnectionEntry>(*child);
    }
    if (root.getType() == IConnectionPoint::POINT_CONTROLLER && root.getId() == elementId) {
        // The cast picks the ConnectionEntry part of root, so the copy leaves out what
        // ConnectionPoint adds, such as the children.
        return std::make_shared<ConnectionEntry>(static_cast<const ConnectionEntry&>(root));
    }
    return nullptr;
}

void ConnectionProxy::restartUnit(uint32_t elementId) {
    ScopeLogger scope(__FILE__, __LINE__, "ConnectionProxy::restartUnit", ILoggerLevel::INFO_LEVEL);
    QIV_LOG_INFO("restartUnit: " << elementId);
    {
        // Pushed before anything else changes: once active is false, pushMessage no longer queues,
        // and the restart command would be lost.
        EmptyMsg restart(ZORV_ID_SERVICE, elementId, ZORV_MSG_RESTART_UNIT);
        pushMessage(restart);
    }
    std::unique_lock<std::mutex> lock(elementMutex);
    if (elementId == root.getId()) {
        active = false;  // the whole connection is finished
        return;
    }
    root.removeChild(elementId);
    // The rest concerns pairMap alone, which has its own mutex, so the tree is free for others
    // again.
    lock.unlock();
    if (isPaired(elementId, ZORV_VID_ALL)) {
        QIV_LOG_INFO("Element disconnected when paired: " << elementId);
        clearPairEntry(elementId);
    }
}

// Only sends the names to the unit. The local tree is left alone here and takes a name when
// updateChannelInfoExt delivers one.
void ConnectionProxy::setChannelName(uint32_t elementId, uint8_t vid, char* name, uint32_t nameLength,
                                     char* shortName, uint32_t shortNameLength) {
    ScopeLogger scope(__FILE__, __LINE__, "setChannelName", ILoggerLevel::TRACE_LEVEL);
    ChannelInfoSend msg(ZORV_ID_SERVICE, elementId, vid, name, nameLength, shortName, shortNameLength);
    pushMessage(msg);
}

std::shared_ptr<IConnectionExecutor> ConnectionProxy::getConnectionExecutor(uint32_t elementId) {
    ScopeLogger scope(__FILE__, __LINE__, "getConnectionExecutor", ILoggerLevel::INFO_LEVEL);
    // Each call builds a fresh executor, without client id or pairing, that keeps this proxy alive
    // through its shared_ptr. shared_from_this requires the proxy itself to be held by a
    // shared_ptr.
    return std::make_shared<ConnectionExecutor>(elementId, shared_from_this(), genericTimeoutMs);
}

bool ConnectionProxy::isValid() { return active; }

// The list holds plain pointers, so a mediator must unregister before it is destroyed. A second
// registration is refused, which keeps each frame from reaching the same mediator twice.
void ConnectionProxy::registerMediator(IConnectionMediator* mediator) {
    std::lock_guard<std::mutex> lock(mediatorMutex);
    if (std::find(mediators.begin(), mediators.end(), mediator) != mediators.end()) {
        QIV_LOG_INFO("Mediator already registered!");
        return;
    }
    mediators.push_back(mediator);
}

void ConnectionProxy::unregisterMediator(IConnectionMediator* mediator) {
    std::lock_guard<std::mutex> lock(mediatorMutex);
    auto found = std::find(mediators.begin(), mediators.end(), mediator);
    if (found == mediators.end()) {
        QIV_LOG_ERROR("Can't find mediator to unregister!");
        return;
    }
    mediators.erase(found);
}

void ConnectionProxy::forwardToMediators(char* frame, uint32_t length) {
    // The lock is held while the mediators run. unregisterMediator therefore waits for a running
    // forward to end, and a mediator that registers or unregisters from inside forward would block
    // itself.
    std::lock_guard<std::mutex> lock(mediatorMutex);
    for (IConnectionMediator* mediator : mediators) {
        if (mediator != nullptr) {
            mediator->forward(frame, length);
        }
    }
}

// ---- listener registration ----

void ConnectionProxy::registerSeqListener(IReplyListener* listener, uint8_t seq) {
    QIV_LOG_INFO("Register listener(" << static_cast<const void*>(listener)
                                      << ") for seq: " << static_cast<unsigned>(seq));
    seqListeners.add(listener, seq);
}

void ConnectionProxy::registerMsgTriggerListener(IReplyListener* listener, uint8_t msgType) {
    QIV_LOG_INFO("Register listener(" << static_cast<const void*>(listener)
                                      << ") for msg_type: " << static_cast<unsigned>(msgType));
    msgTriggerListeners.add(listener, msgType);
}

void ConnectionProxy::registerMsgListener(IReplyListener* listener, uint32_t element, uint8_t msgType) {
    QIV_LOG_INFO("Register message listener(" << static_cast<const void*>(listener)
                                              << ") for msg type: " << static_cast<unsigned>(msgType));
    msgListeners.add(listener, element, msgType);
    QIV_LOG_TRACE("Number of listeners: " << msgListeners.elementCount());
}

// Callers choose what element means: ConnectionExecutor passes its client id here, not the id of
// the unit.
void ConnectionProxy::registerParamListener(IParameterChangeListener* listener, uint32_t element) {
    QIV_LOG_INFO("Register param listener(" << static_cast<const void*>(listener) << ") for element: " << element);
    paramListeners.add(listener, element);
}

void ConnectionProxy::unregisterSeqListener(IReplyListener* listener) {
    QIV_LOG_INFO("Unregister seq listener(" << static_cast<const void*>(listener) << ")");
    seqListeners.remove(listener);
}

void ConnectionProxy::unregisterMsgTriggerListener(IReplyListener* listener) {
    QIV_LOG_INFO(static_cast<const void*>(listener));
    msgTriggerListeners.remove(listener);
}

void ConnectionProxy::unregisterParamListener(IParameterChangeListener* listener) {
    QIV_LOG_INFO("Unregister param listener(" << static_cast<const void*>(listener) << ")");
    paramListeners.remove(listener);
}

void ConnectionProxy::unregisterMsgListener(IReplyListener* listener, uint32_t element) {
    QIV_LOG_INFO(static_cast<const void*>(listener));
    // Several clients may listen to one element (two executors on a chassis).
    msgListeners.remove(listener, element);
}

// ---- pairing ----

uint16_t ConnectionProxy::pair(uint32_t localId, uint32_t remoteId, zorv_priority_code_e priority,
                               bool firstFlag, bool secondFlag, uint8_t vid, uint8_t lastByte) {
    ScopeLogger scope(__FILE__, __LINE__, "ConnectionProxy::pair", ILoggerLevel::INFO_LEVEL);
    // The entry goes in before the request, so isPaired already answers true while the reply is
    // awaited, although the tree still shows the channel as unpaired. The failure branches take
    // the entry out again.
    addToPairList(localId, remoteId, vid);
    QIV_LOG_INFO("Pair, plug-in: " << localId << ", remote: " << remoteId
                                   << ", virtualId: " << static_cast<unsigned>(vid));
    PairMsg msg(localId, remoteId, priority, firstFlag, secondFlag, vid, lastByte);

    // Registered until the reply has been handled.
    SeqWait wait(*this, msg.getSeq(), pairTimeoutMs);
    pushMessage(msg);
    std::shared_ptr<IReplyMessage> record = wait.reply();

    uint16_t result = 0;
    if (!record) {
        QIV_LOG_WARNING("No reply to PAIR, plugin: " << localId << ", remote: " << remoteId);
        removeFromPairList(localId);
        // Own code for silence, the same 5 that ConnectionExecutor::pair returns without a proxy.
        result = 5;
    } else if (record->getReplyStatus()) {
        // Stays at the default when the answer is positive but is not a PairStatusRecv.
        zorv_priority_code_e granted = ZORV_PRIORITY_DEFAULT;
        if (auto* status = dynamic_cast<PairStatusRecv*>(record.get())) {
            granted = static_cast<zorv_priority_code_e>(status->getPriority());
        }
        {
            ScopeLogger adding(__FILE__, __LINE__, "PAIR reply success - adding...", ILoggerLevel::INFO_LEVEL);
            // Taken only after the wait is over, so the tree can still be updated while the unit
            // is answering. The element may have left meanwhile; then no flag is set, yet the
            // result is still 0.
            std::lock_guard<std::mutex> lock(elementMutex);
            if (ConnectionEntry* child = root.getChild(remoteId)) {
                child->setPairPriority(granted, vid);
                child->setPaired(true, vid);
            }
        }
        QIV_LOG_INFO("Pair SUCCESS, plugin: " << localId << ", remote: " << remoteId
                                              << ", priority: " << static_cast<int32_t>(granted));
    } else {
        result = record->getReplyCause();
        QIV_LOG_INFO("Pair FAILED, plugin: " << localId << ", remote: " << remoteId << ", cause: " << result);
        removeFromPairList(localId);
        QIV_LOG_WARNING("Pair FAILED, plugin: " << localId << ", remote: " << remoteId);
    }
    return result;
}

// A client has one entry, with one unit and a list of channels. If client 20 pairs with channel 1
// of unit 7 and then with channel 2, the entry goes from (7, [1]) to (7, [1, 2]).
void ConnectionProxy::addToPairList(uint32_t localId, uint32_t remoteId, uint8_t vid) {
    QIV_LOG_INFO("PAIR entry add: (local/remote/virtual)" << localId << "/" << remoteId << "/"
                                                          << static_cast<unsigned>(vid));
    {
        std::lock_guard<std::mutex> lock(pairMutex);
        auto found = pairMap.find(localId);
        if (found == pairMap.end()) {
            pairMap.emplace(localId, std::make_pair(remoteId, std::vector<uint8_t>{vid}));
        } else if (found->second.first == remoteId) {
            auto& vids = found->second.second;
            if (std::find(vids.begin(), vids.end(), vid) != vids.end()) {
                QIV_LOG_WARNING("THIS ENTRY ALREADY EXIST IN PAIR MAP!");
                // Leaves before the flag is reset below, so pairing again with a channel already
                // held does not make it look unpaired in the meantime.
                return;
            }
            vids.push_back(vid);
        } else {
            QIV_LOG_ERROR("Something went wrong, remoteId doesn't exist for existing entry, localId"
                          << localId << ", remoteId: " << remoteId);
        }
    }
    // pairMutex was released with the block above, so the two locks are not nested here.
    std::lock_guard<std::mutex> lock(elementMutex);
    if (ConnectionEntry* child = root.getChild(remoteId)) {
        QIV_LOG_INFO("Pair started for remoteId: " << remoteId);
        // Unpaired until pair sees a positive answer and sets the flag.
        child->setPaired(false, vid);
    }
}

// Drops the client's whole entry, with all its channels, and clears their flags in the tree. A
// client without an entry is ignored.
void ConnectionProxy::removeFromPairList(uint32_t localId) {
    QIV_LOG_INFO("remove PAIR state for localId: " << localId);
    uint32_t remoteId = 0;
    std::vector<uint8_t> vids;
    {
        std::lock_guard<std::mutex> lock(pairMutex);
        auto found = pairMap.find(localId);
        if (found == pairMap.end()) {
            return;
        }
        remoteId = found->second.first;
        // Taken out of the entry before the erase destroys it, since the flags are cleared after
        // pairMutex is released.
        vids = std::move(found->second.second);
        pairMap.erase(found);
    }
    std::lock_guard<std::mutex> lock(elementMutex);
    if (ConnectionEntry* child = root.getChild(remoteId)) {
        QIV_LOG_INFO("Pair ended for remoteId: " << remoteId);
        for (uint8_t vid : vids) {
            child->setPaired(false, vid);
        }
    }
}

// Sends one UnpairMsg for each channel the client holds, so an entry (7, [1, 2]) makes two
// messages. No answer is awaited: true means that the pairing existed and has been dropped
// locally. A remoteId other than the recorded one is refused.
bool ConnectionProxy::unpair(uint32_t localId, uint32_t remoteId) {
    ScopeLogger scope(__FILE__, __LINE__, "ConnectionProxy::unpair", ILoggerLevel::INFO_LEVEL);
    QIV_LOG_INFO("Trying to Unpair, plugin: " << localId << ", remote: " << remoteId);
    std::vector<uint8_t> vids;
    {
        std::lock_guard<std::mutex> lock(pairMutex);
        auto found = pairMap.find(localId);
        if (found == pairMap.end() || found->second.first != remoteId) {
            QIV_LOG_ERROR("Can't unpair element, because it is not PAIRED!");
            return false;
        }
        // Copied so that the pushes run without the lock. removeFromPairList takes pairMutex
        // itself, so holding it until then would deadlock.
        vids = found->second.second;
        std::ostringstream list;
        for (uint8_t vid : vids) list << static_cast<unsigned>(vid) << ' ';
        QIV_LOG_INFO("Unpair, plugin: " << localId << ", remote: " << remoteId << ", vids: " << list.str());
    }
    for (uint8_t vid : vids) {
        ScopeLogger each(__FILE__, __LINE__, "UNPAIR, vid: " + std::to_string(vid), ILoggerLevel::INFO_LEVEL);
        UnpairMsg msg(localId, remoteId, vid);
        pushMessage(msg);
    }
    removeFromPairList(localId);
    return true;
}

void ConnectionProxy::unpair(uint32_t clientId) {
    ScopeLogger scope(__FILE__, __LINE__, "ConnectionProxy::unpair for clientId", ILoggerLevel::INFO_LEVEL);
    {
        std::lock_guard<std::mutex> lock(pairMutex);
        (void)pairMap.find(clientId);
    }
    // The entry stays until the unit ends the pairing or the element goes.
    QIV_LOG_INFO("Element not paired, unpair won't be started.");
}

// Removes the entries of every client paired with this unit. updateConnectionInfo calls it with
// elementMutex held, so it must not take that lock, and the tree's flags are left alone.
void ConnectionProxy::clearPairEntry(uint32_t remoteId) {
    std::lock_guard<std::mutex> lock(pairMutex);
    for (auto it = pairMap.begin(); it != pairMap.end();) {
        if (it->second.first != remoteId) {
            ++it;
            continue;
        }
        std::ostringstream list;
        for (uint8_t vid : it->second.second) list << static_cast<unsigned>(vid) << ' ';
        QIV_LOG_INFO("Element unpaired (local/remote/virtualIds)" << it->first << "/" << remoteId << "/"
                                                                  << list.str());
        // erase returns the next valid iterator; advancing the erased one would be undefined.
        it = pairMap.erase(it);
    }
}

// Answers from pairMap, not from the flags in the tree, for whichever client holds the pairing.
// With an entry (7, [1, 2]), unit 7 gives true for channel 2, false for 3, and true for
// ZORV_VID_ALL, which matches any channel. It takes pairMutex, so callers must not hold it.
bool ConnectionProxy::isPaired(uint32_t remoteId, uint8_t vid) {
    if (!active) {
        // On a finished connection the query also cleans up: the unit's entries are dropped the
        // first time somebody asks. The call must stay outside the lock below, because
        // clearPairEntry takes the same mutex.
        clearPairEntry(remoteId);
        QIV_LOG_ERROR("Handler is innactive, return false\n\r");
        return false;
    }
    std::lock_guard<std::mutex> lock(pairMutex);
    for (const auto& [localId, entry] : pairMap) {
        if (entry.first != remoteId) continue;
        if (vid == ZORV_VID_ALL) return true;
        if (std::find(entry.second.begin(), entry.second.end(), vid) != entry.second.end()) return true;
    }
    return false;
}

// Brings the tree up to date and forgets the pairings of units that have left. With children 7 and
// 8 known and 8 and 9 arriving, the entries of 7 are cleared, those of 8 are kept, and 9 starts
// without any.
bool ConnectionProxy::updateConnectionInfo(ConnectionPoint fresh) {
    ScopeLogger scope(__FILE__, __LINE__, "updateConnectionInfo", ILoggerLevel::INFO_LEVEL);
    std::lock_guard<std::mutex> lock(elementMutex);
    const std::vector<ConnectionEntry> freshChildren = fresh.getChildren();
    // Must run before the update below, while root still lists the old children.
    for (ConnectionEntry& old : root.getChildren()) {
        const uint32_t oldId = old.getId();
        const bool stays = std::any_of(freshChildren.begin(), freshChildren.end(),
                                       [oldId](const ConnectionEntry& c) { return c.getId() == oldId; });
        if (stays) continue;
        QIV_LOG_INFO("Following element disconnected: " << oldId);
        if (isPaired(oldId, ZORV_VID_ALL)) {
            QIV_LOG_INFO("Element disconnected when paired: " << oldId);
            clearPairEntry(oldId);
        }
    }
    ConnectionPoint::update(root, fresh);
    // The root's id may have changed with the update, so the proxy's own id follows it, still
    // under the lock.
    id = root.getId();
    return true;
}

// Takes the unit's word on which channels are paired, using the position in the list as the
// channel number. Only the tree's flags change; pairMap, and with it isPaired, stays as it was.
// Units not in the tree are ignored.
void ConnectionProxy::updateConnectionInfoExt(std::shared_ptr<ConnectionInfoExt> info) {
    QIV_LOG_INFO("Connection Info Extension received - changing pair statuses!");
    if (!info) return;
    std::lock_guard<std::mutex> lock(elementMutex);
    ConnectionEntry* child = root.getChild(info->getElementId());
    if (child == nullptr) return;
    const unsigned channels = info->getChannelsNo();
    for (unsigned i = 0; i < channels; ++i) {
        const bool state = info->getPairStatus(static_cast<uint8_t>(i));
        QIV_LOG_INFO("updateConnectionInfoExt Unit: " << child->getId() << ", channel: " << i
                                                      << ", state: " << state);
        child->setPaired(state, static_cast<uint8_t>(i));
    }
}

// Stores channel names and states reported by a unit. Here each entry names its own channel, so an
// entry at index 0 with virtual id 5 changes channel 5, unlike the positions in
// updateConnectionInfoExt.
void ConnectionProxy::updateChannelInfoExt(std::shared_ptr<ChannelDescriptionExt> desc) {
    QIV_LOG_INFO("Channel Info Extension received - changing channel names and some statuses!");
    if (!desc) return;
    std::lock_guard<std::mutex> lock(elementMutex);
    ConnectionEntry* child = root.getChild(desc->getElementId());
    if (child == nullptr) return;
    const unsigned entries = desc->getChannelsNo();
    for (unsigned i = 0; i < entries; ++i) {
        const auto index = static_cast<uint8_t>(i);
        const uint8_t vid = desc->getVirtualId(index);
        const bool status = desc->getCExtStatus(index);
        uint8_t length = 0;
        auto* name = reinterpret_cast<char*>(desc->getName(index, &length));
        // An entry without a name is skipped as a whole, its status included, so the channel keeps
        // its earlier name and state.
        if (name == nullptr || length == 0) continue;
        // The name is handled by pointer and length, with no reliance on a terminating zero.
        // Control characters are escaped for the log line only; the tree gets the name as
        // received.
        QIV_LOG_INFO("updateChannelInfoExt received, element: " << child->getId() << ", channel: "
                                                                << static_cast<unsigned>(vid) << ", state: "
                                                                << (status ? 1 : 0) << ", name: "
                                                                << StringHelper::escapeControl({name, length}));
        child->setChannelCExtStatus(vid, status);
        child->setChannelName(vid, name, length);
    }
}

}  // namespace Qiv
