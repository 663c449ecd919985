#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "connectors/Boost/TCPServer.h"
#include "connectors/service/IInterProcessConnection.h"
#include "connectors/service/InterProcessHooks.h"
#include "connectors/service/InterProcessTypes.h"
#include "connectors/service/NumberHolder.h"

namespace Qiv {

class IConnectionManager;
class IApplicationHook;

// The service's end of the inter-process link: local clients connect over
// TCP on 127.0.0.1, ask for the units and get one UDP bridge per controller
// unit; alarms go to every client. Runs on the threads that call it (monitor,
// topology changes, each client's receive thread); it has none of its own.
//
// The TCP server is held, not inherited: it accepts from its constructor on,
// and a connection's first message must find this object whole.
class InterProcessServer : public IInterProcessServerLink, public TCPConnectionListener {
public:
    static constexpr uint32_t kFirstBridgePort = 40001;
    static constexpr uint32_t kBridgePortEnd = 49999;  // not included
    // The largest payload a client may announce; the system's own messages
    // are far smaller.
    static constexpr uint32_t kMaxPayloadSize = 65536;

    // Listens on the configured service port and writes the service port
    // file; throws when the port cannot be bound.
    InterProcessServer(IConnectionManager* manager, IApplicationHook* hook);
    // With a bridge port range of the caller's choice (tests).
    InterProcessServer(IConnectionManager* manager, IApplicationHook* hook, uint32_t firstBridgePort,
                       uint32_t bridgePortEnd);
    ~InterProcessServer() override;

    void notifyUpdate() override;
    void run() override;
    void updateAlarmState(uint32_t alarm, bool state) override;
    void stopTCPServer() override;

    uint32_t getHeaderSize() override;
    void receive(uint8_t* data, uint32_t length, TCPConnectionProxy* connection, uint32_t connectionId,
                 ITCPReceiver* reader) override;
    void disconnectClient(uint32_t connectionId) override;

    void parseNotification(const InterProcessTypes::MsgHeader& header, TCPConnectionProxy* connection,
                           uint32_t connectionId);
    std::vector<uint32_t> getControllers();
    void refreshConnections(const std::vector<uint32_t>& controllers);
    bool createConnectionForId(uint32_t clientId, uint32_t controllerId);
    void createConnectionForClient(uint32_t clientId);
    std::vector<uint32_t> getCurrentIDs(uint32_t clientId);
    void removeConnectionsForClient(uint32_t clientId);

    // True when the client at the other end ran as the service's user or as root
    // when its connection was accepted.
    static bool isPeerTrusted(TCPConnectionProxy* connection, uint32_t connectionId);
    // The same without a log line: `why` tells, in words, why the peer is
    // not trusted; `owner` names whose user it would have to be.
    static bool isPeerTrusted(TCPConnectionProxy* connection, const std::string& owner, std::string& why);
    // The TCP port it listens on.
    uint16_t getPort() const;

private:
    class Acceptor;

    using Bridges = std::map<uint32_t, std::map<uint32_t, std::shared_ptr<IInterProcessConnection>>>;

    void traceDump(const std::vector<uint32_t>& controllers);
    // Refresh steps that need the bridge map only: bridges of controllers no
    // longer listed and invalid bridges go.
    void dropGoneAndInvalid(const std::vector<uint32_t>& controllers);
    // Bridges whose client has no live TCP connection any more.
    void dropBridgesOfGoneClients();
    // The user of a client's connection when it was accepted; none when the
    // client has gone or its user was not known.
    std::optional<uint32_t> clientUser(uint32_t clientId);
    bool createConnectionForId(uint32_t clientId, uint32_t controllerId, std::optional<uint32_t> user);
    // A bridge that serves senders of clientUser only.
    std::shared_ptr<IInterProcessConnection> makeBridge(std::optional<uint32_t> clientUser);
    void reply(TCPConnectionProxy* connection, uint32_t connectionId, unsigned char* message, uint32_t size);
    void acknowledge(TCPConnectionProxy* connection, uint32_t connectionId, uint32_t type);

    std::recursive_mutex mapMutex;
    Bridges bridges;
    IConnectionManager* manager;
    bool udpMode = true;
    // Shared with the bridges' deleters, which give their ports back.
    std::shared_ptr<NumberHolder<unsigned int>> ports;
    std::atomic<std::chrono::steady_clock::rep> lastTraceDump{0};
    IApplicationHook* hook;
    std::atomic<bool> tcpStopped{false};
    // Last: made once everything a connection calls into exists, and gone
    // first.
    std::unique_ptr<Acceptor> tcp;
};

}  // namespace Qiv
