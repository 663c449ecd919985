#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "connectors/service/IInterProcessConnection.h"

namespace Qiv {

// What every bridge shares: ids, the unit's proxy, the receive thread that
// queues the client's frames to the unit, and the pairings to undo at stop.
class AbstractInterProcessConnection : public IInterProcessConnection {
public:
    // The receive buffer: the largest datagram there is.
    static constexpr uint32_t kReceiveBufferSize = 65536;
    // Consecutive receive failures after which the bridge gives up.
    static constexpr uint32_t kMaxExceptions = 21;
    // Live (sender, receiver, virtual id) pairs a bridge keeps for the stop's
    // disconnect messages; a pair beyond them is refused.
    static constexpr uint32_t kMaxLivePairs = 256;

    AbstractInterProcessConnection() = default;
    ~AbstractInterProcessConnection() override;
    AbstractInterProcessConnection(const AbstractInterProcessConnection&) = delete;
    AbstractInterProcessConnection& operator=(const AbstractInterProcessConnection&) = delete;

    void initialize(uint32_t clientId, uint32_t controllerId, std::shared_ptr<IConnectionProxy> proxy) override;
    // Tells the unit the noted clients are gone, leaves the proxy, joins the
    // receive thread. Only the first call does anything.
    void stop() override;
    uint32_t getId() override { return clientId; }
    bool isValid() override;
    bool processZorv(unsigned char* frame, uint32_t length) override;
    bool pushToRemote(std::shared_ptr<char> frame, uint32_t length) override;

    uint32_t getClientId() const { return clientId; }
    uint32_t getControllerId() const { return controllerId; }

protected:
    // Wakes a receive that blocks; called by stop before the thread is joined.
    virtual void wakeReceiver() = 0;
    std::string config() const;

    std::atomic<bool> running{false};
    std::atomic<bool> failed{false};
    std::atomic<bool> clientSeen{false};
    std::atomic<bool> stopped{false};
    // Guards the pair list (and, in a derived bridge, the client's address).
    std::mutex lock;

private:
    void receiveThread();
    void disconnectZorv();
    bool notePair(const unsigned char* frame, uint32_t length);
    void endPair(const unsigned char* frame, uint32_t length);
    void endSender(const unsigned char* frame);

    std::thread thread;
    uint32_t controllerId = 0xFFFA;
    uint32_t clientId = 0xFFFF;
    std::shared_ptr<IConnectionProxy> proxy;
    // The pairs live at the client's end: sender -> receiver -> virtual ids.
    std::map<uint32_t, std::map<uint32_t, std::set<uint8_t>>> pairs;
    uint32_t livePairs = 0;        // under lock
    bool pairLimitLogged = false;  // under lock
    uint32_t exceptionCounter = 0;
};

}  // namespace Qiv
