#pragma once

#include <cstdint>
#include <memory>

namespace Qiv {

class ConnectionEntry;
class IConnectionProxy;
class IConnectionExecutor;
class IUpdateListener;

// What clients see of the runtime's connections. Programs built against the
// runtime library call these through the virtual table: keep the order.
class IConnectionManager {
public:
    virtual ~IConnectionManager() = default;
    // Client-mode start-up through the service; a null tag does nothing.
    virtual bool initialize(const char* tag, const char* clientName) = 0;
    // Drops one reference; the last one shuts the runtime down.
    virtual bool terminate() = 0;
    // Vendor 0xFFFE and hardware type 255 match any; hwVersion is a bit mask.
    // An array of *count records, or empty.
    virtual std::shared_ptr<ConnectionEntry> getElements(uint16_t vendorId, uint16_t hwType, uint16_t hwVersion,
                                                         uint16_t* count) = 0;
    virtual std::shared_ptr<ConnectionEntry> getElement(uint32_t id) = 0;
    virtual std::shared_ptr<IConnectionProxy> getConnection(uint32_t id) = 0;
    virtual std::shared_ptr<IConnectionExecutor> getConnectionExecutor(uint32_t id) = 0;
    // True once the first monitor cycle has completed; waits about five seconds.
    virtual bool waitForConnectionInit() = 0;
    virtual void disconnectClient(uint32_t clientId) = 0;
    virtual void registerTopologyListener(IUpdateListener* listener) = 0;
    virtual void unregisterTopologyListener(IUpdateListener* listener) = 0;
    virtual void resetConnections() = 0;
    // 0 none, 1 direct, 2 through the service.
    virtual int32_t getConnectionType() = 0;
    // Units that need a firmware upgrade; *count untouched when there is none.
    virtual std::shared_ptr<ConnectionEntry> getVersionMismatch(uint16_t* count, uint16_t vendorId) = 0;
};

}  // namespace Qiv
