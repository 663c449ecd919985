#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "IQiv/IUpdateListener.h"
#include "connectors/service/InterProcessTypes.h"

namespace Qiv {

class IConnectionManager;
class IApplicationHook;

// What the connector factory uses of the client side of the link to the
// service: a client runtime reaches units through the service's bridges.
class IInterProcessClientLink {
public:
    virtual ~IInterProcessClientLink() = default;
    // Sends one connections request; the reply arrives on the link's own thread.
    virtual void getConnections() = 0;
    // Bridge ports of the latest reply received so far, and the kind of
    // bridge they name.
    virtual std::vector<uint32_t> getIDs(InterProcessMode::MODE& mode) = 0;
    // With reconnect, re-reads the service port and tries to bring a dead link up.
    virtual bool isConnected(bool reconnect) = 0;
    // How many times the link has come up. Each time the service knows this
    // runtime as a new client with bridges of its own: the bridges of an
    // earlier link are gone, even where a new one has the same port.
    virtual uint32_t linkCount() = 0;
    // Closes the link and joins its thread; may throw.
    virtual void stop() = 0;
};

// What the connection manager uses of the service's inter-process server; as
// a topology listener it refreshes its bridges when the units change.
class IInterProcessServerLink : public IUpdateListener {
public:
    // Refreshes the client connections and their bridges; once per pass.
    virtual void run() = 0;
    virtual void updateAlarmState(uint32_t alarm, bool raised) = 0;
    virtual void stopTCPServer() = 0;
};

// Where the inter-process link plugs in. Without a maker the runtime has no
// such link: a service serves no out-of-process client, a client runtime
// never sees the service.
class InterProcessHooks {
public:
    using ClientMaker = std::function<std::unique_ptr<IInterProcessClientLink>()>;
    using ServerMaker =
        std::function<std::unique_ptr<IInterProcessServerLink>(IConnectionManager*, IApplicationHook*)>;

    static void setClientMaker(ClientMaker maker);
    static void setServerMaker(ServerMaker maker);
    // Null when no maker is set.
    static std::unique_ptr<IInterProcessClientLink> makeClient();
    static std::unique_ptr<IInterProcessServerLink> makeServer(IConnectionManager* manager,
                                                               IApplicationHook* hook);
};

}  // namespace Qiv
