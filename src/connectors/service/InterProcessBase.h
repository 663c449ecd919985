#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "connectors/service/InterProcessTypes.h"

namespace Qiv {

class ConTCPBoost;

// The client end of an inter-process link: one TCP connection to a server on
// 127.0.0.1 and a receive thread that cuts the stream into messages and hands
// each to parseMsg. It reconnects only when its owner asks (isConnected(true)
// or refreshConnection), never on a timer of its own.
//
// Any read that fails or comes up short takes the link down: the stream has
// lost its place, and reading on would take payload bytes for headers.
class InterProcessBase {
public:
    // The largest payload accepted, as the service accepts; a larger
    // announcement takes the link down.
    static constexpr uint32_t kMaxPayloadSize = 65536;

    InterProcessBase();
    virtual ~InterProcessBase();
    InterProcessBase(const InterProcessBase&) = delete;
    InterProcessBase& operator=(const InterProcessBase&) = delete;

    // Connects to 127.0.0.1:port and starts the receive thread; true only when
    // this call connected.
    virtual bool initializeBaseCon(uint32_t port);
    // Takes the link down and ends the receive thread; never on that thread.
    virtual void stop();
    // The port the link should use now.
    virtual uint32_t getPort() = 0;
    // Exactly length bytes from the link, or 0 when the link went down.
    virtual uint32_t receive(uint8_t* buffer, uint32_t length);
    // One message: a header, then its payload read from the link.
    virtual void headerReceived(uint8_t* buffer, uint32_t length);
    // Writes one whole message; nothing when the link is down.
    virtual void send(uint8_t* buffer, uint32_t length);
    // One received message, on the receive thread; payload null when length is 0.
    virtual void parseMsg(const InterProcessTypes::MsgHeader& header, uint8_t* payload, uint32_t length) = 0;

    // Without reconnect only whether the link is up. With it, follows a port
    // change and, when the link is down, tries to connect.
    bool isConnected(bool reconnect);
    bool refreshConnection();
    // How many times a connect has brought the link up.
    uint32_t linkCount() const { return linksMade; }
    void start();
    void run();
    void sendNotification(InterProcessTypes::MSG_TYPE type);

protected:
    // For the destructors: stops a link that is up or has a thread to join.
    void stopIfActive();

private:
    bool linkUp();
    // Ends the link after a failed read on the receive thread: closes and
    // releases the connector the read used, unless it has been replaced.
    void dropLink(const std::shared_ptr<ConTCPBoost>& link);
    std::shared_ptr<ConTCPBoost> currentConnector();

    std::atomic<bool> running{false};
    // Guards connector and receiveThread; never held while reading, writing,
    // connecting or joining.
    std::mutex linkMutex;
    std::shared_ptr<ConTCPBoost> connector;
    std::thread receiveThread;
    std::atomic<uint32_t> port{0};
    std::atomic<uint32_t> linksMade{0};
    // Serialises writes so that each message goes out whole.
    std::mutex sendMutex;
};

}  // namespace Qiv
