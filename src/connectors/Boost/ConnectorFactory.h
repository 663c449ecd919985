#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connectors/Boost/IConnectorFactory.h"
#include "connectors/Boost/UDPDiscovery.h"
#include "connectors/libusb/InterfaceLibUSBFactory.h"
#include "connectors/service/InterProcessHooks.h"

namespace Qiv {

// Makes connectors of every kind: USB bulk for matching devices, UDP to
// discovered units and static endpoints, TCP to a static host, and UDP to the
// service's bridges. Runs UDP discovery on a thread of its own.
class ConnectorFactory : public IConnectorFactory {
public:
    ConnectorFactory();
    ~ConnectorFactory() override;
    ConnectorFactory(const ConnectorFactory&) = delete;
    ConnectorFactory& operator=(const ConnectorFactory&) = delete;

    std::vector<std::shared_ptr<IConnector>> create(IConnector::CONTYPE kind) override;
    void setState(IConnector::CONTYPE kind, bool on) override;
    void terminate() override;
    void refreshNetworkData(std::string hosts, uint32_t port) override;
    void initialize(bool noInterProcessClient, std::string hosts, uint16_t port) override;
    bool isInterProcessActive() override;
    uint32_t interProcessLinkCount() override;

    // Appends the static hosts ("," separated) that the list lacks.
    static void consolidateHosts(const std::string& hosts, std::list<std::string>& list);

protected:
    void createBoostUdp(const std::string& host, uint16_t port, std::vector<std::shared_ptr<IConnector>>& result,
                        bool ignoreBlackList);
    void createBoostTcp(const std::string& host, uint16_t port, std::vector<std::shared_ptr<IConnector>>& result);
    void createInterProcess(std::vector<std::shared_ptr<IConnector>>& result);
    void createLibUSBBulk(uint32_t inEndpoint, uint32_t outEndpoint,
                          std::vector<std::shared_ptr<IConnector>>& result);
    void discoveryThreadRun();

private:
    template <typename Connector>
    void createBoost(const std::string& host, uint16_t port, std::vector<std::shared_ptr<IConnector>>& result,
                     bool ignoreBlackList, bool logAttempt);
    std::vector<std::shared_ptr<IConnector>> createKind(IConnector::CONTYPE kind);
    void setInProgress(std::shared_ptr<IConnector> connector);
    // Clears the connector in progress; true when it was made and may be kept.
    bool finishInProgress(const std::shared_ptr<IConnector>& connector, bool made);
    bool discoveryOn();

    // Guards _connectorInProgress, which terminate may close from another
    // thread, and orders terminate's clearing of _active against create.
    std::mutex _progressMutex;
    std::shared_ptr<IConnector> _connectorInProgress;
    std::atomic<bool> _active{true};
    // Guards _usbFactory: a reset on a client's thread ends and makes its
    // context again while create on the monitor thread lists the devices.
    std::mutex _usbMutex;
    InterfaceLibUSBFactory _usbFactory;
    // Guards the static hosts and the port (initialize may run on another
    // thread than the monitor's create).
    std::mutex _hostsMutex;
    std::string _staticHosts;
    uint16_t _port = 9020;
    UDPDiscovery _discovery;
    std::thread _discoveryThread;
    std::atomic<bool> _discoveryRunning{false};
    std::mutex _clientMutex;
    std::unique_ptr<IInterProcessClientLink> _interProcessClient;
    uint32_t _refreshPeriod = 0;
    std::mutex _waitMutex;
    std::condition_variable _waitCondition;
    std::mutex _stateMutex;
    std::map<IConnector::CONTYPE, bool> _states;
};

}  // namespace Qiv
