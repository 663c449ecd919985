#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "connectors/ConnectionPoint.h"
#include "helpers/IProgressMonitor.h"
#include "swmanager/QivSWInterface.h"

namespace Qiv {

class IConnectionManagerExt;
class IConnectionProxy;
class DFUAgent;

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
    // Sends a hardware configuration, ends the host's link to the unit and
    // waits for the unit to answer a fresh connection; true when it did.
    bool setHWConfig(uint32_t id, uint8_t vid, const std::map<uint32_t, uint32_t>& parameters, bool highRes);
    // Sends parameter values (types 76/77); true when queued for the unit.
    bool setParam(uint32_t id, uint8_t vid, const std::map<uint32_t, uint32_t>& parameters, bool highRes);
    // Copies of every connected element's record, without children.
    std::vector<ConnectionPoint> getQivDevices();
    // The ids upgraded in this run and the upgrade summary.
    void printResults();

    // ---- upgrades; each keeps the upgrade marker while it runs ----

    // Every unit of the type, with the given firmware file.
    bool startUpgradeAll(uint16_t vendor, uint16_t hwType, uint16_t hwVersion, const std::string& file, bool minor,
                         bool forced, bool bootOnly, bool onlyUsb);
    // Every unit of the type, with the file the catalogue names.
    bool startUpgradeAll(uint16_t vendor, uint16_t hwType, uint16_t hwVersion, bool forced, bool bootOnly,
                         bool onlyUsb);
    // Every upgradable type of the maker's own units, twice when the first
    // pass leaves units whose firmware the catalogue does not accept.
    bool startUpgradeAll(bool forced);
    // One unit, with the file the catalogue names for it.
    bool startUpgrade(uint32_t id, bool forced);
    // One unit with the given file; with minor, the file goes to its
    // dependent processor.
    bool startUpgrade(uint32_t id, const std::string& file, bool forced, bool minor, bool dependencyForced);
    // Factory initialisation of a unit waiting in its bootloader.
    bool startInit(QivSWInterface::TYPE transport, uint16_t vendor, uint32_t id, uint16_t hwType, uint16_t hwVersion,
                   bool forced);
    // Asks the unit to enter its bootloader; true when it accepted.
    bool startBoot(uint32_t id);
    // Stops a running all-units loop before its next unit; safe from any
    // thread. The previous value of the flag.
    bool stopUpgrade();

    bool startUpgradeAllInternal(uint16_t vendor, uint16_t hwType, uint16_t hwVersion, const std::string& file,
                                 const std::string& conditionalFile, bool forced, const std::vector<uint32_t>& filter,
                                 bool bootOnly, bool onlyUsb);
    bool startUpgradeInternal(uint16_t vendor, uint32_t id, uint16_t hwType, uint16_t hwVersion,
                              const std::string& file, const std::string& conditionalFile, bool forced,
                              bool refuseInBootloader, bool onlyUsb);
    bool getDefaultSWFile(uint16_t vendor, uint16_t hwType, uint16_t hwVersion, std::string& file,
                          std::string& conditionalFile);
    bool startDependencyUpgradeInternal(uint16_t vendor, uint32_t id, const std::string& file, bool forced);

    // Whether the firmware file can be programmed into units of the type:
    // it exists and loads whole for their processor (a conditional file,
    // when named, must exist too). Asked before any unit is switched or
    // erased; on false, told why.
    bool firmwareUsable(uint16_t vendor, uint16_t hwType, const std::string& file,
                        const std::string& conditionalFile, std::string& why);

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

    IConnectionManagerExt* manager = nullptr;
    std::unique_ptr<DFUAgent> dfuAgent;
    std::atomic<bool> stopFlag{false};
};

}  // namespace Qiv
