#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "connectors/Boost/TCPServer.h"
#include "connectors/service/InterProcessTypes.h"

namespace Qiv {

// A TCP server on 127.0.0.1 that speaks the inter-process header: hands
// header-only messages and messages with a payload to a derived class, and
// broadcasts header-only messages to every client.
//
// The server accepts from construction on, before a derived class is
// complete: messages wait until the derived class calls openRequests().
class InterProcessServerBase {
public:
    // The largest payload a client may announce; a larger announcement
    // closes that connection.
    static constexpr uint32_t kMaxPayloadSize = 65536;

    // Binds (throws when the port cannot be bound) and writes the port into
    // portFilePath.
    InterProcessServerBase(uint32_t port, std::string portFilePath, bool startThread);
    virtual ~InterProcessServerBase();
    InterProcessServerBase(const InterProcessServerBase&) = delete;
    InterProcessServerBase& operator=(const InterProcessServerBase&) = delete;

    // Closes every connection and the listening socket and removes the port
    // file; once only, later calls do nothing.
    virtual void stopTCPServer();
    // Drops the connections whose peer has gone.
    virtual void run();
    virtual void receive(uint8_t* data, uint32_t length, TCPConnectionProxy* connection, uint32_t connectionId,
                         ITCPReceiver* receiver);
    virtual uint32_t getHeaderSize();
    // The header-only message of that type to every connected client.
    virtual void notifyAll(InterProcessTypes::MSG_TYPE type);
    virtual void parseMsg(const InterProcessTypes::MsgHeader& header, uint8_t* payload, uint32_t size,
                          TCPConnectionProxy* connection, uint32_t connectionId) = 0;
    virtual void parseNotification(const InterProcessTypes::MsgHeader& header, TCPConnectionProxy* connection,
                                   uint32_t connectionId) = 0;
    virtual void disconnectClient(uint32_t connectionId) = 0;

    uint16_t getPort() const;
    // How many connections the server holds now.
    std::size_t connectionCount();

protected:
    // Lets waiting and later messages through; call once the derived object
    // is complete.
    void openRequests();

private:
    class Acceptor;
    class Listener;

    // False when the server stopped before requests were opened.
    bool waitForRequests();

    std::mutex gateMutex;
    std::condition_variable gateChanged;
    bool requestsOpen = false;
    bool stopped = false;
    std::unique_ptr<Listener> listener;
    // Last: its connections call into everything above.
    std::unique_ptr<Acceptor> tcp;
};

}  // namespace Qiv
