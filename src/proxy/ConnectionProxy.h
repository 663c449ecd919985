#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "connectors/ConnectionPoint.h"
#include "proxy/ConnectionDataBean.h"
#include "proxy/IConnectionProxy.h"
#include "proxy/ListenerContainers.h"
#include "proxy/ReplyHandlerSync.h"

namespace Qiv {

class IQivHUIDelegate;
class ConnectionInfoExt;
class ChannelDescriptionExt;

// Client-facing front of one connection: element tree, outgoing queue,
// synchronous requests, pair list, listener registries and mediators. The
// connection handler derives from it and drives the queue and the registries.
//
// Locks: elementMutex may be held while pairMutex is taken, never the other
// way round. Listener, mediator and delegate calls never run under
// queueMutex.
class ConnectionProxy : public IConnectionProxy, public std::enable_shared_from_this<ConnectionProxy> {
public:
    ConnectionProxy();
    ~ConnectionProxy() override;
    ConnectionProxy(const ConnectionProxy&) = delete;
    ConnectionProxy& operator=(const ConnectionProxy&) = delete;

    bool pushMessage(IMessage& msg) override;
    bool pushMessage(IMessage& msg, uint32_t unused) override;
    std::shared_ptr<IReplyMessage> send(IMessage& msg, uint32_t timeoutMs) override;
    uint16_t pair(uint32_t localId, uint32_t remoteId, zorv_priority_code_e priority, bool firstFlag,
                  bool secondFlag, uint8_t vid, uint8_t lastByte) override;
    bool unpair(uint32_t localId, uint32_t remoteId) override;
    void restartUnit(uint32_t id) override;
    std::shared_ptr<ConnectionEntry> getElement(uint32_t id) override;
    bool isValid() override;
    bool isPaired(uint32_t remoteId, uint8_t vid) override;
    void setChannelName(uint32_t elementId, uint8_t vid, char* name, uint32_t nameLength, char* shortName,
                        uint32_t shortNameLength) override;
    void registerSeqListener(IReplyListener* listener, uint8_t seq) override;
    void registerMsgTriggerListener(IReplyListener* listener, uint8_t msgType) override;
    void registerMsgListener(IReplyListener* listener, uint32_t element, uint8_t msgType) override;
    void registerParamListener(IParameterChangeListener* listener, uint32_t element) override;
    void registerMediator(IConnectionMediator* mediator) override;
    void unregisterMsgTriggerListener(IReplyListener* listener) override;
    void unregisterSeqListener(IReplyListener* listener) override;
    void unregisterParamListener(IParameterChangeListener* listener) override;
    void unregisterMsgListener(IReplyListener* listener, uint32_t element) override;
    void unregisterMediator(IConnectionMediator* mediator) override;
    ConnectionPoint getElements() override;
    std::shared_ptr<IConnectionExecutor> getConnectionExecutor(uint32_t id) override;

    // Client disconnect: looks the client up and logs; changes nothing.
    void unpair(uint32_t clientId);
    void addToPairList(uint32_t localId, uint32_t remoteId, uint8_t vid);
    void removeFromPairList(uint32_t localId);
    void clearPairEntry(uint32_t remoteId);
    bool updateConnectionInfo(ConnectionPoint fresh);
    void updateConnectionInfoExt(std::shared_ptr<ConnectionInfoExt> info);
    void updateChannelInfoExt(std::shared_ptr<ChannelDescriptionExt> desc);

    // Queues one complete frame as a message of the service; context is the
    // proxy. Takes ownership of data (array delete) once the proxy is open.
    static bool fragmentSendCallback(char* data, uint32_t size, void* context);

protected:
    // A synchronous waiter registered under its request's sequence number for
    // as long as it lives: it never stays registered after it is gone, also
    // when an exception passes.
    class SeqWait {
    public:
        SeqWait(ConnectionProxy& owner, uint8_t seq, uint32_t timeoutMs);
        ~SeqWait();
        SeqWait(const SeqWait&) = delete;
        SeqWait& operator=(const SeqWait&) = delete;

        std::shared_ptr<IReplyMessage> reply();

    private:
        ConnectionProxy& proxy;
        ReplyHandlerSync waiter;
    };

    // A time or size setting (user file, main file, built-in default); 0 when
    // unset or negative.
    static uint32_t configuredValue(const std::string& key);

    // Hands one raw frame to every registered mediator, in order.
    void forwardToMediators(char* frame, uint32_t length);

    std::atomic<uint32_t> id{0};
    std::mutex elementMutex;
    ConnectionPoint root;
    UpdateListenerContainer msgTriggerListeners;
    ReplyListenerContainer seqListeners;
    ParamListenerContainer paramListeners;
    ReceiveListenerContainerWrapper msgListeners;
    std::map<uint32_t, std::pair<uint32_t, std::vector<uint8_t>>> pairMap;
    std::mutex pairMutex;
    std::mutex queueMutex;
    std::deque<ConnectionDataBean> queue;
    std::atomic<bool> active{false};
    bool senderRunning = true;
    bool batchInFlight = false;  // the sender holds frames it took off the queue
    std::condition_variable queueCondition;
    IQivHUIDelegate* delegate = nullptr;  // set before the queue opens
    uint32_t genericTimeoutMs = 0;
    uint32_t connectionTimeoutMs = 0;
    uint32_t pairTimeoutMs = 0;
    std::mutex mediatorMutex;
    std::vector<IConnectionMediator*> mediators;
};

}  // namespace Qiv
