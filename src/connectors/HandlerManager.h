#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "IQiv/AbstractNotifyHandler.h"
#include "IQiv/IUpdateListener.h"
#include "connectors/ConnectionEntry.h"
#include "connectors/ConnectionPoint.h"
#include "proxy/IReplyListener.h"

namespace Qiv {

class ConnectionHandler;

// The live connections, one handler per unit keyed by its root element id,
// and the topology listeners told of every change.
//
// Locks: the listener mutex comes before the table mutex (a listener may
// query the table); neither is held while a handler is terminated.
class HandlerManager : public AbstractNotifyHandler, public IReplyListener {
public:
    // Element-query wildcards.
    static constexpr uint16_t ANY_VENDOR = 0xFFFE;
    static constexpr uint16_t ANY_HW_TYPE = 255;

    HandlerManager() = default;
    ~HandlerManager() override;

    void update() override;
    virtual void disconnectClient(uint32_t clientId);
    virtual void registerTopologyListener(IUpdateListener* listener);
    virtual void unregisterTopologyListener(IUpdateListener* listener);
    // A unit reported a change of its element tree (receiver thread).
    void reply(std::shared_ptr<IReplyMessage> record) override;

    void initialize();
    bool addHandler(uint32_t id, std::shared_ptr<ConnectionHandler> handler);
    bool removeHandler(uint32_t id);
    void checkConnections();
    void closeConnections();
    void terminate();

    // hwVersion is a bit mask (0xFFFF: every version).
    std::vector<ConnectionEntry> getElements(uint16_t vendorId, uint16_t hwType, uint16_t hwVersion);
    bool getElement(uint32_t id, ConnectionEntry& out);
    std::vector<ConnectionPoint> getConnectionPoints();
    std::shared_ptr<ConnectionHandler> getConnection(uint32_t id);
    std::vector<uint32_t> getConnectedIds();

    void notifyListeners();

private:
    // Terminates handlers taken out of the table, in order.
    void terminateAll(std::vector<std::shared_ptr<ConnectionHandler>>& removed);

    std::mutex tableMutex;
    std::map<uint32_t, std::shared_ptr<ConnectionHandler>> table;
    std::mutex listenerMutex;
    std::vector<IUpdateListener*> listeners;
};

}  // namespace Qiv
