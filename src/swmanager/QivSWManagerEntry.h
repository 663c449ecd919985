#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "connectors/ConnectionPoint.h"
#include "helpers/IProgressMonitor.h"

namespace Qiv {

class IConnectionManagerExt;
class IConnectionProxy;

// The firmware tool's operation layer: a client of the runtime library for
// as long as it lives, finding units by element id and carrying out the
// unit operations. Everything it does is reported through the progress
// monitor it publishes. One object per run, used from one thread.
class QivSWManagerEntry {
public:
    // Connects to the runtime (client mode); with upgrade, under the client
    // name "upgrade" and with a further pause for the units to settle.
    QivSWManagerEntry(IProgressMonitor* monitor, bool upgrade);
    ~QivSWManagerEntry();
    QivSWManagerEntry(const QivSWManagerEntry&) = delete;
    QivSWManagerEntry& operator=(const QivSWManagerEntry&) = delete;

    void start(bool upgrade);
    void stop();
    // False when the runtime gave no connection manager.
    bool isConnected() const { return manager != nullptr; }

    // Polls once a second until the element is reachable or the time is up.
    bool waitForElement(uint32_t id, uint32_t timeoutMs);
    // Gives the unit a new element id, restarts it and waits for it under the new id.
    bool changeId(uint32_t id, uint32_t newId);
    bool restart(uint32_t id);
    // Sends a hardware configuration; true once the unit has gone down for its
    // reboot and come back.
    bool setHWConfig(uint32_t id, uint8_t vid, const std::map<uint32_t, uint32_t>& parameters, bool highRes);
    // Sends parameter values (types 76/77); true when queued for the unit.
    bool setParam(uint32_t id, uint8_t vid, const std::map<uint32_t, uint32_t>& parameters, bool highRes);
    // Copies of every connected element's record, without children.
    std::vector<ConnectionPoint> getQivDevices();
    // The ids upgraded in this run and the upgrade summary.
    void printResults();

    // Waits of the operations, in milliseconds.
    static constexpr uint32_t kChangeIdWaitMs = 50000;
    static constexpr uint32_t kComeBackAfterIdChangeMs = 35000;
    static constexpr uint32_t kFindUnitMs = 14000;
    static constexpr uint32_t kComeBackMs = 25000;

private:
    // False (after a report) when more parameters are given than one message carries.
    static bool fitsOneMessage(std::size_t count);
    // The proxy of a unit that is to take `count` parameters in one message;
    // null (with the reason told) when they don't fit or the unit can't be reached.
    std::shared_ptr<IConnectionProxy> parameterTarget(uint32_t id, std::size_t count);
    // Until the unit's connection has ended or the unit has left it.
    bool waitForDrop(uint32_t id, const std::shared_ptr<IConnectionProxy>& proxy, uint32_t timeoutMs);

    IConnectionManagerExt* manager = nullptr;
};

}  // namespace Qiv
