/*
 * Accepts local TCP clients and turns their byte streams into whole messages for a derived class.
 * The nested server calls a listener on a connection's thread, which waits at a gate until the
 * derived object opens it, then forwards to the endpoint. There one call reads one header and any
 * payload, and hands them to the notification or the message handler. Stopping also releases the
 * gate, so messages that never got through are dropped. Broadcasts go the other way, to the
 * connections held at that moment.
 */
#include "connectors/service/InterProcessServerBase.h"

#include <sys/socket.h>

#include <algorithm>
#include <vector>

#include "connectors/Boost/ASIOBoost.h"
#include "connectors/service/InterProcessMsgFactory.h"
#include "connectors/service/InterProcessMsgParser.h"
#include "connectors/service/InterProcessStream.h"
#include "core/LoggerQiv.h"

namespace Qiv {

class InterProcessServerBase::Acceptor : public TCPServer {
public:
    using TCPServer::getConnections;
    using TCPServer::TCPServer;
    void run() override { refreshTCPConnections(); }
};

// What the TCP server calls; a separate object, so that no connection thread
// ever reads the virtual table of the endpoint while it is being built or torn down.
class InterProcessServerBase::Listener : public TCPConnectionListener {
public:
    explicit Listener(InterProcessServerBase& owner) : owner(owner) {}
    uint32_t getHeaderSize() override { return InterProcessMsgFactory::getHeaderSize(); }
    void receive(uint8_t* data, uint32_t length, TCPConnectionProxy* proxy, uint32_t connectionId,
                 ITCPReceiver* receiver) override {
        if (owner.waitForRequests()) {
            owner.receive(data, length, proxy, connectionId, receiver);
        }
    }
    void disconnectClient(uint32_t connectionId) override {
        if (owner.waitForRequests()) {
            owner.disconnectClient(connectionId);
        }
    }

private:
    InterProcessServerBase& owner;
};

InterProcessServerBase::InterProcessServerBase(uint32_t port, std::string portFilePath, bool startThread)
    : listener(std::make_unique<Listener>(*this)) {
    // Made in the body, after the listener and the gate members exist, because a client may
    // connect and deliver a message before this constructor returns.
    tcp = std::make_unique<Acceptor>(listener.get(), ASIOBoost::getService(), port, true, std::move(portFilePath),
                                     startThread);
}

InterProcessServerBase::~InterProcessServerBase() { stopTCPServer(); }

void InterProcessServerBase::openRequests() {
    std::lock_guard<std::mutex> lock(gateMutex);
    requestsOpen = true;
    gateChanged.notify_all();
}

bool InterProcessServerBase::waitForRequests() {
    std::unique_lock<std::mutex> lock(gateMutex);
    // The predicate is checked before sleeping, so a message arriving after openRequests() passes
    // straight through. A stop wakes the waiters too; the result then tells whether the gate had
    // been opened, and the callers drop the message if not.
    gateChanged.wait(lock, [this] { return requestsOpen || stopped; });
    return requestsOpen;
}

void InterProcessServerBase::stopTCPServer() {
    {
        std::lock_guard<std::mutex> lock(gateMutex);
        if (stopped) {
            return;
        }
        // Set and announced before the server is stopped: stopping joins the receive threads, and
        // one still parked at the gate would never finish. The lock is released first, since a
        // woken thread needs it to leave its wait.
        stopped = true;
        gateChanged.notify_all();
    }
    if (tcp) {
        tcp->stopTCPServer();
    }
}

void InterProcessServerBase::run() {
    if (tcp) {
        tcp->run();
    }
}

uint16_t InterProcessServerBase::getPort() const { return tcp ? tcp->getPort() : 0; }

std::size_t InterProcessServerBase::connectionCount() { return tcp ? tcp->getConnections().size() : 0; }

uint32_t InterProcessServerBase::getHeaderSize() { return InterProcessMsgFactory::getHeaderSize(); }

void InterProcessServerBase::receive(uint8_t* data, uint32_t length, TCPConnectionProxy* connection,
                                     uint32_t connectionId, ITCPReceiver* receiver) {
    if (data == nullptr || length == 0 || receiver == nullptr) {
        return;
    }
    // Exactly one message per call, so the next read starts at the next
    // header however the bytes were split.
    InterProcessTypes::MsgHeader parsed;
    if (!InterProcessStream::readHeader(data, length, receiver, parsed)) {
        return;  // the connection failed and has reported it
    }
    // A header without payload is the whole message, so nothing more may be read here; further
    // bytes belong to the next header.
    if (parsed.payloadSize == 0) {
        parseNotification(parsed, connection, connectionId);
        return;
    }
    // Checked before the buffer is allocated, so a client's announced size cannot make it larger
    // than the limit: 65536 bytes pass, 65537 end the stream.
    if (!InterProcessStream::acceptPayload(parsed, kMaxPayloadSize, connection, connectionId)) {
        return;
    }
    // The buffer lives only for this call, so parseMsg must copy whatever it wants to keep.
    std::vector<uint8_t> payload(parsed.payloadSize);
    if (!InterProcessStream::readExactly(receiver, payload.data(), parsed.payloadSize)) {
        return;
    }
    parseMsg(parsed, payload.data(), parsed.payloadSize, connection, connectionId);
}

void InterProcessServerBase::notifyAll(InterProcessTypes::MSG_TYPE type) {
    if (!tcp) {
        return;
    }
    // A stopped server's table is empty. Sends go out without the table's
    // lock, so a broadcast never holds up a stop.
    for (const auto& [id, connection] : tcp->getConnections()) {
        uint32_t size = 0;
        // Built and released within one pass of the loop. A failed send is only logged, so the
        // remaining clients still get their message.
        unsigned char* message = InterProcessMsgFactory::getNotification(type, size);
        if (!connection->send(message, size)) {
            QIV_LOG_ERROR("Something went wrong during send packet for connection: " << id);
        }
        InterProcessMsgFactory::releaseBuffer(message);
    }
}

}  // namespace Qiv
