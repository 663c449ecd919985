#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connectors/HandlerManager.h"
#include "connectors/IConnectionManagerExt.h"
#include "core/IAlarmExecutor.h"

namespace Qiv {

class IConnectorFactory;
class IInterProcessServerLink;

// The runtime's connections: a monitor thread that turns new connectors into
// connection handlers every cycle, a master thread that runs the shared I/O
// service, the id lists that hide elements from queries, and the version
// report. Reference-counted: only the first initialize and the last
// terminate do work; a first start-up that fails stops what it started and
// counts no reference.
class ConnectionManager : public IConnectionManagerExt, public IAlarmExecutor {
public:
    // Pauses between monitor cycles shorter than this are raised to it.
    static constexpr int32_t kMinRefreshPeriodMs = 100;
    // Reply wait of the executors handed out.
    static constexpr uint32_t kExecutorTimeoutMs = 1500;

    ConnectionManager();
    // With a connector factory of the caller's choice (tests).
    explicit ConnectionManager(std::unique_ptr<IConnectorFactory> factory);
    ~ConnectionManager() override;
    ConnectionManager(const ConnectionManager&) = delete;
    ConnectionManager& operator=(const ConnectionManager&) = delete;

    bool initialize(const char* tag, const char* clientName) override;
    bool terminate() override;
    std::shared_ptr<ConnectionEntry> getElements(uint16_t vendorId, uint16_t hwType, uint16_t hwVersion,
                                                 uint16_t* count) override;
    std::shared_ptr<ConnectionEntry> getElement(uint32_t id) override;
    std::shared_ptr<IConnectionProxy> getConnection(uint32_t id) override;
    std::shared_ptr<IConnectionExecutor> getConnectionExecutor(uint32_t id) override;
    bool waitForConnectionInit() override;
    void disconnectClient(uint32_t clientId) override;
    void registerTopologyListener(IUpdateListener* listener) override;
    void unregisterTopologyListener(IUpdateListener* listener) override;
    void resetConnections() override;
    int32_t getConnectionType() override;
    std::shared_ptr<ConnectionEntry> getVersionMismatch(uint16_t* count, uint16_t vendorId) override;
    bool initialize(bool serviceMode, bool throughServiceOnly, const char* clientName,
                    IApplicationHook* hook) override;

    void updateAlarmState(IAlarmDefs::ALARM_TYPE alarm, bool raised) override;

    void updateBlackList();
    void updateWhiteList();
    // Parses one id list: exact ids returned, "N+" sets lower, "N-" upper;
    // 65531 means unset.
    static std::vector<uint32_t> getIDsFromStrings(std::string text, uint32_t& upper, uint32_t& lower);
    bool shouldProcessId(uint32_t id);

protected:
    void monitorConnections();
    void connectionMaster();
    void createConnections();

private:
    void readSettings();
    void stopRuntime();
    // The refresh period to use for a configured value (logs a raise).
    static int32_t usablePeriod(int32_t configured);

    HandlerManager handlerManager;
    std::unique_ptr<IConnectorFactory> connectorFactory;
    // Copied out under serverMutex by its users, so that shut-down can drop
    // it while a pass or an alarm still holds it.
    std::shared_ptr<IInterProcessServerLink> interProcessServer;
    std::mutex serverMutex;
    std::thread monitorThread;
    std::atomic<bool> monitorRunning{false};
    std::condition_variable monitorWake;
    std::mutex monitorMutex;
    std::thread masterThread;
    std::atomic<bool> masterRunning{false};
    // Guards endpoint and port, written by initialize, resetConnections and
    // the monitor cycle.
    std::mutex settingsMutex;
    std::string endpoint;
    uint16_t port = 0;
    std::mutex mainMutex;
    std::atomic<uint32_t> refCount{0};
    std::atomic<bool> connectionInitialized{false};
    std::vector<uint32_t> blackList;
    std::vector<uint32_t> whiteList;
    std::atomic<bool> usbEnabled{true};
    std::atomic<bool> udpEnabled{true};
    std::atomic<bool> serviceMode{false};
    std::atomic<bool> throughServiceOnly{false};
    std::atomic<bool> serviceLinkActive{false};
    // The factory's link count when the bridge connectors in use were made;
    // monitor thread only.
    uint32_t serviceLinks = 0;
    std::atomic<bool> clientDirect{true};
    std::atomic<bool> clientService{true};
    std::mutex listMutex;
    uint32_t blackLower;
    uint32_t blackUpper;
    uint32_t whiteLower;
    uint32_t whiteUpper;
    bool alarmExecutorRegistered = false;
};

}  // namespace Qiv
