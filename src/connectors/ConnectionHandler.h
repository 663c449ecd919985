#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connectors/ConnectionPoint.h"
#include "connectors/IConnector.h"
#include "proxy/ConnectionProxy.h"
#include "stats/MsgStatistics.h"

namespace Qiv {

class IQivHUIDelegate;
class IReplyMessage;

// One transport connection to one unit: the unit's connection proxy plus a
// sender thread that drains the outgoing queue onto the connector and a
// receiver thread that decodes what the unit sends and delivers it.
//
// Calling order: constructor, initialize, start; proxy operations from any
// thread; terminate (also run by the destructor).
class ConnectionHandler : public ConnectionProxy {
public:
    // The control-surface engine's delegate, handed to units that it follows
    // (service mode only). Null until the engine installs its source.
    using HuiDelegateSource = IQivHUIDelegate* (*)();
    static void setHuiDelegateSource(HuiDelegateSource source);

    explicit ConnectionHandler(bool serviceMode);
    ~ConnectionHandler() override;

    // Stores the connector and starts both threads. False when a thread could
    // not be started: then nothing runs and the queue stays closed.
    bool initialize(std::shared_ptr<IConnector> connector);

    // Identifies the unit; its root element id, or 0xFFFB when the unit is
    // not accepted. connected: the element trees of the units already held.
    uint32_t start(std::vector<ConnectionPoint> connected);

    bool checkId(ConnectionPoint& point);
    bool checkIdRedundancy(uint32_t id, std::vector<ConnectionPoint> connected);
    bool checkChildrenRedundancy(ConnectionPoint& point, std::vector<ConnectionPoint> connected) override;

    // Stops the threads and closes the connector; safe to call again.
    void terminate();
    void removeListeners();

    uint32_t getId();
    std::string getConnectionId() override;
    uint32_t getMaxSendSize();
    bool isValid() override;

    // Withdraws a client from the unit (client-disconnect frame).
    void disconnectClient(uint32_t clientId);
    // In service mode, hands one frame to every mediator of the unit.
    void sendToMediators(char* frame, uint32_t length);

    void sendHeartbeat();

protected:
    // Runs a thread body; a test may replace it to make a start fail.
    virtual std::thread startThread(void (ConnectionHandler::*body)());

    void sender();
    void receiver();
    void triggerListener(std::shared_ptr<IReplyMessage> record);

private:
    using Clock = std::chrono::steady_clock;

    struct SenderState;
    void sendOne(SenderState& state, std::deque<ConnectionDataBean>& batch);
    bool sendSingle(SenderState& state, const ConnectionDataBean& bean);
    void throttle(SenderState& state, uint32_t bytes);
    void dispatch(const std::shared_ptr<IReplyMessage>& record);

    // Set once, by the first initialize, before the threads start; never
    // changed afterwards, so it is read without a lock once connectorSet is.
    std::shared_ptr<IConnector> connector;
    std::atomic<bool> connectorSet{false};
    std::atomic<bool> multiBuffer{false};
    std::atomic<bool> connectionInitialized{false};
    std::thread senderThread;
    std::thread receiverThread;
    std::atomic<bool> runSender{false};
    std::atomic<bool> runReceiver{false};
    std::mutex stateMutex;
    bool initialized = false;
    MsgStatistics statistics;
    std::atomic<bool> dataReceived{false};
    const bool serviceMode;
    const std::vector<uint16_t> huiHwTypes{11, 20};
    uint32_t throttleBytes = 0;
    uint32_t throttleWindowMs = 0;
    uint32_t throttleSleepMs = 0;

    static std::atomic<HuiDelegateSource> huiDelegateSource;
};

}  // namespace Qiv
