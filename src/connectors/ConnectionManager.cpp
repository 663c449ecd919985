/*
 * Keeps a runtime's unit connections alive, either directly over USB and UDP or through the
 * inter-process link to a service. The first initialize starts a monitor thread and a master
 * thread; later calls only add a reference, and the terminate that drops the last one stops
 * everything in a fixed order. The monitor re-reads the settings on each pass, checks the existing
 * handlers, then turns new connectors into handlers owned by handlerManager, which the queries
 * read. The master thread keeps calling ServiceUDP::start. Separate mutexes guard start and stop,
 * the endpoint settings, the id lists, the server pointer and the monitor's wake-up.
 */
#include "connectors/ConnectionManager.h"

#include <algorithm>
#include <chrono>

#include "connectors/Boost/ASIOBoost.h"
#include "connectors/Boost/ConnectorFactory.h"
#include "connectors/ConnectionHandler.h"
#include "connectors/ServiceUDP.h"
#include "connectors/service/InterProcessHooks.h"
#include "core/LoggerFactoryQiv.h"
#include "core/LoggerQiv.h"
#include "core/QivAlarmManager.h"
#include "core/QivConfigManager.h"
#include "core/ScopeLogger.h"
#include "core/file/ConfigReader.h"
#include "core/file/DefaultConfig.h"
#include "proxy/ConnectionExecutor.h"
#include "proxy/messages/ZorvTypes.h"
#include "utilities/StringHelper.h"

namespace Qiv {

namespace {

// Marks a list bound that is not configured. The same constant is what a handler's start returns
// for a unit that was not accepted, so it can't serve as a real bound or as a real root id.
constexpr uint32_t kUnset = ZORV_ID_DEFAULT_RECEIVER;
constexpr auto kInitPoll = std::chrono::milliseconds(25);
// One more than the useful polls: waitForConnectionInit ignores the flag after the last sleep.
// That gives 200 checks, 200 x 25 ms = 5 s of real waiting, and failure is reported after about
// 5025 ms.
constexpr int kInitPolls = 201;
constexpr auto kMasterPause = std::chrono::milliseconds(50);

int32_t number(const std::string& key, bool fromFile) {
    return ConfigReader::GetInstance()->getNumericValue(key, fromFile, ConfigReader::USER_VAULT);
}

std::string text(const std::string& key, bool fromFile) {
    return ConfigReader::GetInstance()->getStringValue(key, fromFile, ConfigReader::USER_VAULT);
}

// Copies records into one array that clients free with CustomArrayDeleter.
std::shared_ptr<ConnectionEntry> toArray(const std::vector<ConnectionEntry>& records, uint16_t* count) {
    // The result points at the first of count elements, so callers reach the others by offset and
    // must keep the shared pointer for as long as they read them. count is 16 bits wide, which
    // limits one array to 65535 records.
    auto* array = new ConnectionEntry[records.size()];
    // Ownership is taken before the copying starts, so a record whose assignment throws does not
    // leak the array.
    std::shared_ptr<ConnectionEntry> result(array, CustomArrayDeleter());
    for (std::size_t i = 0; i < records.size(); ++i) {
        array[i] = records[i];
    }
    *count = static_cast<uint16_t>(records.size());
    return result;
}

}  // namespace

ConnectionManager::ConnectionManager() : ConnectionManager(std::make_unique<ConnectorFactory>()) {}

// Takes ownership of the factory but doesn't use it until initialize. With the four bounds unset
// and both lists empty, shouldProcessId accepts every id until the first monitor pass has loaded
// the lists.
ConnectionManager::ConnectionManager(std::unique_ptr<IConnectorFactory> factory)
    : connectorFactory(std::move(factory)),
      blackLower(kUnset),
      blackUpper(kUnset),
      whiteLower(kUnset),
      whiteUpper(kUnset) {}

// Gives back references that clients did not. With refCount at 3 the loop calls terminate three
// times and the third call stops the threads; a false from terminate ends the loop early.
ConnectionManager::~ConnectionManager() {
    ScopeLogger scope(__FILE__, __LINE__, "ConnectionManager::~ConnectionManager()", ILoggerLevel::INFO_LEVEL);
    if (refCount != 0) {
        QIV_LOG_ERROR("Connection manager still holds references, but DTOR called!");
        // Every reference goes: destroying running threads would end the process.
        while (refCount != 0 && terminate()) {
        }
    }
    // The alarm manager outlives this object; it must not call into it afterwards.
    if (alarmExecutorRegistered && !QivAlarmManager::IsDestroyed()) {
        QivAlarmManager::GetInstance()->registerAlarmExecutor(nullptr);
    }
}

// Client start-up that goes through the service only: throughService is true, so getConnectionType
// answers 2 whatever the client switches say. The tag is only tested for null; its content has no
// effect.
bool ConnectionManager::initialize(const char* tag, const char* clientName) {
    if (tag == nullptr) {
        return false;
    }
    return initialize(false, true, clientName, nullptr);
}

// Loads the settings that the threads start with; the monitor re-reads them later. Only the two
// protocol switches have a fallback, so a failure to read one of the others leaves as an
// exception.
void ConnectionManager::readSettings() {
    {
        std::string freshEndpoint = text(ConfigReader::XML_PATHS::NETWORK_ENDPOINT, true);
        const auto freshPort = static_cast<uint16_t>(number(ConfigReader::XML_PATHS::NETWORK_PORT, true));
        // Taken after both reads, so the lock is not held during configuration access, and it
        // covers both assignments so that nobody pairs a new endpoint with an old port.
        std::lock_guard<std::mutex> lock(settingsMutex);
        endpoint = std::move(freshEndpoint);
        port = freshPort;
    }
    clientService = number(ConfigReader::XML_PATHS::NETWORK_CLIENT_SERVICE, true) != 0;
    clientDirect = number(ConfigReader::XML_PATHS::NETWORK_CLIENT_DIRECT, true) != 0;
    // Locals collect both switches before the members change. If UDP reads as off and the USB read
    // then throws, the handler sets both back to true, and other threads never see the half-read
    // state.
    bool udp = true;
    bool usb = true;
    try {
        udp = number(ConfigReader::XML_PATHS::PROTO_UDP_ID, true) != 0;
        usb = number(ConfigReader::XML_PATHS::PROTO_USB_ID, true) != 0;
    } catch (const std::exception&) {
        QIV_LOG_ERROR("Exception - let's assume that USB & UDP is enabled!");
        udp = true;
        usb = true;
    }
    udpEnabled = udp;
    usbEnabled = usb;
}

// Common start-up for service and clients. The log name is built first because everything below
// logs: a service with client name "abc" logs as "qiv_runtime_service_abc". False means that
// start-up failed, was undone and took no reference; true must be matched by one terminate.
bool ConnectionManager::initialize(bool service, bool throughService, const char* clientName,
                                   IApplicationHook* hook) {
    serviceMode = service;
    throughServiceOnly = throughService;
    std::string logName = "qiv_runtime";
    if (service) {
        LoggerFactoryQiv::GetInstance()->setSuffix("service");
        logName += "_service";
    }
    if (clientName != nullptr) {
        logName += "_" + std::string(clientName);
        LoggerFactoryQiv::GetInstance()->setSuffix(clientName);
    }
    LoggerQiv::GetInstance()->initialize(logName);
    ScopeLogger scope(__FILE__, __LINE__, "ConnectionManager::initialize()", ILoggerLevel::INFO_LEVEL);

    // Held to the end, as in terminate, so a start and a stop can't overlap and the refCount test
    // stays true while the threads are being created.
    std::lock_guard<std::mutex> lock(mainMutex);
    readSettings();
    {
        std::lock_guard<std::mutex> settings(settingsMutex);
        QIV_LOG_INFO("Starting ConnectionManager for: " << endpoint << ":" << port << ", UDP: "
                                                         << (udpEnabled ? 1 : 0) << ", USB: " << (usbEnabled ? 1 : 0));
    }
    // The runtime is already up: the settings were refreshed above, and this caller only adds a
    // reference.
    if (refCount != 0) {
        QIV_LOG_INFO("Initialization won't happen, ref_count: " << refCount << ". Incrementing refCount");
        ++refCount;
        return true;
    }

    bool result = true;
    try {
        QivAlarmManager::GetInstance()->registerAlarmExecutor(this);
        // Remembered for the destructor, which withdraws this object from the alarm manager only
        // if it was registered.
        alarmExecutorRegistered = true;
        QIV_LOG_INFO("Config: ");
        for (const auto& [key, value] : ConfigReader::GetInstance()->getConfig(ConfigReader::MAIN_VAULT)) {
            QIV_LOG_INFO(key << ":" << value);
        }
        QIV_LOG_INFO("Config (User): ");
        for (const auto& [key, value] : ConfigReader::GetInstance()->getConfig(ConfigReader::USER_VAULT)) {
            QIV_LOG_INFO(key << ":" << value);
        }
        // Cleared before the monitor starts, so that waitForConnectionInit waits for a pass of
        // this start-up.
        connectionInitialized = false;
        handlerManager.initialize();
        std::string hosts;
        uint16_t unitPort = 0;
        {
            std::lock_guard<std::mutex> settings(settingsMutex);
            hosts = endpoint;
            unitPort = port;
        }
        connectorFactory->initialize(serviceMode, hosts, unitPort);
        // Must be set before the thread exists: a monitor that found it false would leave its loop
        // at once, without a single pass.
        monitorRunning = true;
        monitorThread = std::thread(&ConnectionManager::monitorConnections, this);
        if (serviceMode) {
            QIV_LOG_INFO("Service mode - let's tart inter process communication...");
            std::shared_ptr<IInterProcessServerLink> server = InterProcessHooks::makeServer(this, hook);
            if (server) {
                {
                    // The monitor is already running and may be reading this pointer in
                    // createConnections. A pass that finds it still null skips the server, and a
                    // later one picks it up.
                    std::lock_guard<std::mutex> serverLock(serverMutex);
                    interProcessServer = server;
                }
                // Goes straight to handlerManager because refCount is still 0 here and this
                // class's own registerTopologyListener would refuse. The raw pointer stays valid
                // because stopRuntime terminates handlerManager before it lets the server go.
                handlerManager.registerTopologyListener(server.get());
            } else {
                QIV_LOG_WARNING("No inter process server in this runtime, clients can't reach the service.");
            }
            QIV_LOG_INFO("Service mode - inter process communication... started.");
        }
        // A shut-down before has left the shared service stopped; nobody runs
        // it at this point.
        if (ASIOBoost::getService().stopped()) {
            // A stopped service returns from its run calls at once until it is restarted, so
            // without this the new master thread would do no work on it.
            ASIOBoost::getService().restart();
        }
        masterRunning = true;
        masterThread = std::thread(&ConnectionManager::connectionMaster, this);
    } catch (const std::exception& e) {
        QIV_LOG_ERROR("Exception: " << e.what());
        result = false;
    }
    if (!result) {
        // Not counted: nobody terminates a start-up that failed, and the next
        // initialize must try again rather than report success.
        try {
            // Copes with a start-up that broke off halfway: a thread that was never created is not
            // joinable and is skipped, and a missing server is tested for.
            stopRuntime();
        } catch (const std::exception& e) {
            QIV_LOG_ERROR("Exception: " << e.what());
        }
        return false;
    }
    // Counted last, once both threads exist. Until then registerTopologyListener and terminate
    // treat the manager as not initialized.
    ++refCount;
    return true;
}

// Gives back one reference; after three initializes the first two calls only count down to 1 and
// the third stops the runtime. False means that there was nothing to give back or that stopping
// threw. The threads are joined while mainMutex is held, so code running on the monitor or master
// thread must not call initialize or terminate.
bool ConnectionManager::terminate() {
    ScopeLogger scope(__FILE__, __LINE__, "ConnectionManager::terminate()", ILoggerLevel::INFO_LEVEL);
    std::unique_lock<std::mutex> lock(mainMutex);
    try {
        if (refCount == 0) {
            QIV_LOG_ERROR("Trying to terminate connection manager which isn't initialized!");
            return false;
        }
        const uint32_t left = --refCount;
        if (left > 0) {
            QIV_LOG_INFO("Termination won't happen, ref_count: " << left);
            return true;
        }
        stopRuntime();
        if (serviceMode) {
            QIV_LOG_INFO("Service will kill logging system externally.");
        } else {
            QIV_LOG_INFO("Logging system will be disabled after this entry.");
            LoggerQiv::GetInstance()->destroy();
        }
        return true;
    } catch (const std::exception& e) {
        // Released by hand before logging, which is why this is a unique_lock and not a
        // lock_guard.
        lock.unlock();
        QIV_LOG_ERROR("Exception: " << e.what());
        // The runtime is left half stopped; the caller must not take that for success.
        return false;
    }
}

// Stops, in order, what a start-up started; threads that were not started
// are not joined.
void ConnectionManager::stopRuntime() {
    QIV_LOG_INFO("Terminating Service.");
    // Comes before the join below: the master thread may be inside ServiceUDP::start, and the join
    // lasts until it has come out.
    ServiceUDP::stop();
    QIV_LOG_INFO("Terminating master connection thread.");
    masterRunning = false;
    if (masterThread.joinable()) {
        masterThread.join();
    }
    QIV_LOG_INFO("Terminating master connection thread. DONE.");
    QIV_LOG_INFO("Terminating USB related data.");
    QIV_LOG_INFO("Terminating USB related data. DONE.");
    QIV_LOG_INFO("Terminating Service. DONE.");

    QIV_LOG_INFO("Terminating Connection monitor thread.");
    {
        // The flag changes under the mutex that the monitor's wait uses. Without it, the change
        // and the notify could fall between the monitor's test of the flag and its sleep; the
        // wake-up would be lost and the join would last for the rest of the period, up to 10 s
        // with the default.
        std::lock_guard<std::mutex> monitorLock(monitorMutex);
        monitorRunning = false;
    }
    monitorWake.notify_all();
    if (monitorThread.joinable()) {
        // Waits for a pass in progress. createConnections looks at monitorRunning before each
        // connector, so a long list does not have to be worked through first.
        monitorThread.join();
    }
    // Only now: a pass that was still running has marked the first cycle done.
    connectionInitialized = false;
    QIV_LOG_INFO("Terminating Connection monitor thread. DONE.");

    QIV_LOG_INFO("Terminating Handler Manager.");
    // Follows the monitor's join, since a running pass could still add handlers. The factory is
    // terminated only after the handlers that use its connectors.
    handlerManager.terminate();
    QIV_LOG_INFO("Terminating Handler Manager. DONE.");

    QIV_LOG_INFO("Terminating Connection Factory.");
    connectorFactory->terminate();
    QIV_LOG_INFO("Terminating Connection Factory. DONE.");
    QIV_LOG_INFO("ConnectionManager Termination DONE.");

    if (serviceMode) {
        QIV_LOG_INFO("Terminating inter process comunication...");
        std::shared_ptr<IInterProcessServerLink> server;
        {
            std::lock_guard<std::mutex> serverLock(serverMutex);
            // Moved out under the lock and stopped outside it, so that updateAlarmState is not
            // held up meanwhile. A caller that has already copied the pointer keeps the object
            // alive until its call returns.
            server = std::move(interProcessServer);
            interProcessServer.reset();
        }
        if (server) {
            server->stopTCPServer();
            server.reset();
        }
        QIV_LOG_INFO("Terminating inter process comunication...DONE.");
    }
}

// Blocks until the first monitor pass has completed. True does not mean that a unit was found,
// since a pass without units sets the flag too; a pass that throws leaves it unset and the wait
// goes on.
bool ConnectionManager::waitForConnectionInit() {
    if (connectionInitialized) {
        return true;
    }
    for (int sleeps = 1; sleeps <= kInitPolls; ++sleeps) {
        std::this_thread::sleep_for(kInitPoll);
        if (sleeps < kInitPolls && connectionInitialized) {
            return true;
        }
    }
    QIV_LOG_ERROR("Something went wrong during initialization, can't Initialize CONNECTIONS!");
    return false;
}

// ---- monitor cycle and connection creation ----

int32_t ConnectionManager::usablePeriod(int32_t configured) {
    // The comparison is signed, so zero and negative settings are raised to the minimum as well.
    if (configured < kMinRefreshPeriodMs) {
        // Without a pause the cycle would spin on the configuration files.
        QIV_LOG_WARNING("Monitor Connections frequency: " << configured << " is too short, using "
                                                          << kMinRefreshPeriodMs << " instead.");
        return kMinRefreshPeriodMs;
    }
    return configured;
}

// Body of the monitor thread. The first pass runs before any pause, so units are looked for right
// after start-up. Exceptions are caught per pass, and one failure does not end the thread.
void ConnectionManager::monitorConnections() {
    ScopeLogger scope(__FILE__, __LINE__, "ConnectionManager::monitorConnections()", ILoggerLevel::INFO_LEVEL);
    // Used when the setting can't be read, so the thread still runs, with a pass about every 10 s.
    int32_t configured = 10000;
    try {
        configured = number(ConfigReader::XML_PATHS::NETWORK_REFRESH_CONNECTION, false);
    } catch (const std::exception& e) {
        QIV_LOG_ERROR("Exception: " << e.what());
    }
    QIV_LOG_TO(DefaultLogger::DISCOVERY_LOGGER, ILoggerLevel::INFO_LEVEL,
               "Starting monitor connections thread with frequency: " << configured);
    QIV_LOG_INFO("Starting monitor connections thread with frequency: " << configured);
    int32_t period = usablePeriod(configured);

    while (monitorRunning) {
        try {
            std::string hosts = text(ConfigReader::XML_PATHS::NETWORK_ENDPOINT, true);
            const auto unitPort = static_cast<uint16_t>(number(ConfigReader::XML_PATHS::NETWORK_PORT, true));
            {
                std::lock_guard<std::mutex> lock(settingsMutex);
                endpoint = hosts;
                port = unitPort;
            }
            // Called with the local copies, after settingsMutex has been released.
            connectorFactory->refreshNetworkData(hosts, unitPort);

            const int32_t fresh = number(ConfigReader::XML_PATHS::NETWORK_REFRESH_CONNECTION, true);
            udpEnabled = number(ConfigReader::XML_PATHS::PROTO_UDP_ID, true) != 0;
            usbEnabled = number(ConfigReader::XML_PATHS::PROTO_USB_ID, true) != 0;
            // configured keeps the raw setting and period the usable one. Comparing with period
            // instead would log a change and a warning on every pass while the setting is below
            // the minimum.
            if (fresh != configured) {
                QIV_LOG_INFO("Monitor Connections frequency changed to: " << fresh);
                configured = fresh;
                period = usablePeriod(fresh);
            }
            // Existing handlers are checked first, because createConnections compares each new
            // unit with the connection points that handlerManager still holds.
            handlerManager.checkConnections();
            createConnections();
            if (!connectionInitialized) {
                // Set only after createConnections has returned, so a client released by
                // waitForConnectionInit can already query the units of the first pass.
                connectionInitialized = true;
                QIV_LOG_INFO("Setting connection initialized as TRUE.");
            }
        } catch (const std::exception& e) {
            QIV_LOG_ERROR("Mostly unhandled exception in master monitor thread: " << e.what());
        }
        // Paused also after a failed pass, so that a failure that repeats does
        // not spin.
        std::unique_lock<std::mutex> lock(monitorMutex);
        // A fixed deadline on the steady clock: a spurious wake-up resumes the same wait rather
        // than starting a full period again, and changes to the system time have no effect.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(period);
        monitorWake.wait_until(lock, deadline, [this] { return !monitorRunning; });
    }
}

// One pass of connection building: refresh the id lists, close handlers whose transport is no
// longer the right one, let the factory create connectors for the current type, then wrap each in
// a handler and keep those whose unit is accepted. Exceptions before the wrapping step go to the
// monitor loop, which retries on the next pass.
void ConnectionManager::createConnections() {
    // The lists filter what getElements, getElement and getConnection hand out. They are not
    // consulted below, so a unit on the black list still gets a handler.
    updateBlackList();
    updateWhiteList();

    if (!serviceMode) {
        const bool service = number(ConfigReader::XML_PATHS::NETWORK_CLIENT_SERVICE, true) != 0;
        const bool direct = number(ConfigReader::XML_PATHS::NETWORK_CLIENT_DIRECT, true) != 0;
        if (service != clientService || direct != clientDirect) {
            QIV_LOG_INFO("SERVICE or DIRECT attributes in settings have been modified. Connection will be "
                         "re-established.");
            clientService = service;
            clientDirect = direct;
            // The new switches may select another connection type, so the old handlers are dropped
            // here and replaced further down in the same pass.
            handlerManager.closeConnections();
        }
    }

    std::shared_ptr<IInterProcessServerLink> server;
    {
        std::lock_guard<std::mutex> lock(serverMutex);
        server = interProcessServer;
    }
    if (server) {
        // Called on every pass, not once at start-up, and outside serverMutex.
        server->run();
    }

    if (!serviceMode) {
        if (clientService && connectorFactory->isInterProcessActive()) {
            if (!serviceLinkActive) {
                // Remembers that the link was seen, so only the change from down to up closes the
                // handlers and later passes leave them alone.
                serviceLinkActive = true;
                // Recorded here so that the count test under type 2 below finds no difference and
                // does not close the handlers a second time in this pass.
                serviceLinks = connectorFactory->interProcessLinkCount();
                QIV_LOG_WARNING("Connection to ZorvService is established! - all connectors will be disconnected "
                                "and re-established.");
                handlerManager.closeConnections();
            }
        } else if (clientDirect && !connectorFactory->isInterProcessActive() && serviceLinkActive) {
            // Reached only when direct connections are allowed. Without that fallback the flag
            // stays set, and a returning link is noticed through its changed count instead.
            serviceLinkActive = false;
            QIV_LOG_WARNING("Connection to ZorvService is broken! - all connectors will be disconnected and "
                            "re-established.");
            handlerManager.closeConnections();
        }
    }

    std::vector<std::shared_ptr<IConnector>> connectors;
    switch (getConnectionType()) {
        case 2: {
            // A service that went and came back (or a link that was remade)
            // serves this runtime through new bridges, often on the ports the
            // old ones had: a connector to an old bridge would hold its port,
            // keep the new bridge's connector from being made, and reach
            // whatever unit the new bridge on that port serves.
            const uint32_t links = connectorFactory->interProcessLinkCount();
            // A stored 0 means that no link has been used yet, so a first count of 1 is just
            // recorded. If 1 is stored and the factory reports 2, the link was remade and the
            // handlers are closed before new connectors are created.
            if (links != serviceLinks) {
                if (serviceLinks != 0) {
                    QIV_LOG_WARNING("Connection to ZorvService has been re-established! - all connectors will be "
                                    "disconnected and re-established.");
                    handlerManager.closeConnections();
                }
                serviceLinks = links;
            }
            // UDP is switched off in the factory while units are reached through the service; type
            // 1 sets it again according to udpEnabled.
            connectorFactory->setState(IConnector::CON_UDP, false);
            connectors = connectorFactory->create(IConnector::CON_INTER_PROCESS);
            break;
        }
        case 1:
            if (!serviceMode && clientService) {
                QIV_LOG_TRACE("Connection to service isn't active, we will use direct connection...");
            }
            if (usbEnabled) {
                connectors = connectorFactory->create(IConnector::CON_USB_BULK);
            }
            if (udpEnabled) {
                connectorFactory->setState(IConnector::CON_UDP, true);
                std::vector<std::shared_ptr<IConnector>> udp = connectorFactory->create(IConnector::CON_UDP);
                connectors.insert(connectors.end(), udp.begin(), udp.end());
            } else {
                connectorFactory->setState(IConnector::CON_UDP, false);
            }
            break;
        default:
            break;
    }

    try {
        // Last first: with both transports on, UDP connectors are wrapped
        // before USB ones, and of two reaching the same unit the first stays.
        while (!connectors.empty()) {
            // Shutdown has begun. The connectors left in the list have no handler whose
            // destruction would close them, so they are closed by hand.
            if (!monitorRunning) {
                for (auto it = connectors.rbegin(); it != connectors.rend(); ++it) {
                    (*it)->closeConnection();
                }
                connectors.clear();
                break;
            }
            std::shared_ptr<IConnector> connector = std::move(connectors.back());
            connectors.pop_back();
            auto handler = std::make_shared<ConnectionHandler>(serviceMode);
            handler->initialize(connector);
            // The connection points are fetched anew for each connector, so a unit accepted a
            // moment ago already counts when the next connector turns out to reach the same one.
            const uint32_t id = handler->start(handlerManager.getConnectionPoints());
            if (id == ZORV_ID_DEFAULT_RECEIVER) {
                continue;  // the handler's destruction closes the connector
            }
            if (!handlerManager.addHandler(id, handler)) {
                QIV_LOG_ERROR("Handler already exists, this should never happen!");
            }
        }
        if (serviceMode) {
            // Runs once per pass and after the new handlers were added; clients skip it.
            QivAlarmManager::GetInstance()->run();
        }
    } catch (const std::exception& e) {
        QIV_LOG_ERROR("createConnections exception caught: " << e.what());
    }
}

// Body of the master thread. When it returns early the thread object stays joinable, so
// stopRuntime joins it in either case.
void ConnectionManager::connectionMaster() {
    ScopeLogger scope(__FILE__, __LINE__, "ConnectionManager::connectionMaster()", ILoggerLevel::INFO_LEVEL);
    // The service's inter-process server works on the shared service too, so
    // the service runs it whatever the UDP switch says.
    if (!serviceMode && !udpEnabled) {
        return;
    }
    while (masterRunning) {
        try {
            ServiceUDP::start();
        } catch (const std::exception& e) {
            QIV_LOG_ERROR("Exception: " << e.what());
        }
        // Spaces out the calls when ServiceUDP::start returns or throws immediately, which would
        // otherwise make this a busy loop.
        std::this_thread::sleep_for(kMasterPause);
    }
}

// 1 means direct, 2 through the service and 0 no connectors in this pass. The order of the tests
// decides: a client with both switches on gets 2 while the link is up and 1 once createConnections
// has noticed that it broke. With only clientService on and no link yet it gets 0.
int32_t ConnectionManager::getConnectionType() {
    if (serviceMode) {
        return 1;
    }
    if (throughServiceOnly) {
        return 2;
    }
    if (clientService && serviceLinkActive) {
        return 2;
    }
    if (clientDirect) {
        return 1;
    }
    return 0;
}

// Drops all connections and gives the factory the current endpoint; the next monitor pass builds
// them again. The settings are read first, so a read that throws leaves the existing connections
// untouched.
void ConnectionManager::resetConnections() {
    std::string hosts = text(ConfigReader::XML_PATHS::NETWORK_ENDPOINT, true);
    const auto unitPort = static_cast<uint16_t>(number(ConfigReader::XML_PATHS::NETWORK_PORT, true));
    {
        std::lock_guard<std::mutex> lock(settingsMutex);
        endpoint = hosts;
        port = unitPort;
    }
    handlerManager.closeConnections();
    connectorFactory->terminate();
    connectorFactory->initialize(serviceMode, hosts, unitPort);
}

// ---- id lists, queries, version report ----

std::vector<uint32_t> ConnectionManager::getIDsFromStrings(std::string listText, uint32_t& upper, uint32_t& lower) {
    // Both bounds are reset before parsing, so one that was removed from the setting disappears on
    // the next refresh, and an empty text clears everything. The text "100,200,+500,-50" gives the
    // ids 100 and 200, lower 500 and upper 50.
    upper = kUnset;
    lower = kUnset;
    std::vector<uint32_t> ids;
    if (listText.empty()) {
        return ids;
    }
    for (std::string token : StringHelper::split(listText, ',')) {
        try {
            // Signs are looked for and then removed, so "-50" is parsed as 50 and becomes a bound,
            // not a negative number. If a token holds both signs, plus wins; if several tokens
            // carry the same sign, the last one counts.
            const bool plus = token.find('+') != std::string::npos;
            token.erase(std::remove(token.begin(), token.end(), '+'), token.end());
            const bool minus = token.find('-') != std::string::npos;
            token.erase(std::remove(token.begin(), token.end(), '-'), token.end());
            // Throws when no digits are left or the value doesn't fit an int. Only that token is
            // lost, because the try block sits inside the loop.
            const auto value = static_cast<uint32_t>(std::stoi(token, nullptr, 10));
            if (plus) {
                lower = value;
            } else if (minus) {
                upper = value;
            } else {
                ids.push_back(value);
            }
        } catch (const std::exception& e) {
            QIV_LOG_WARNING("Can't parse properly White/Black list ID! Ex: " << e.what());
        }
    }
    return ids;
}

void ConnectionManager::updateBlackList() {
    // Read before locking, so queries don't wait for configuration access, and a read that throws
    // keeps the old list. The ids and both bounds are then replaced under one lock, so
    // shouldProcessId can't mix old and new.
    const std::string listText = text(ConfigReader::XML_PATHS::ZORV_BLACK_LIST, true);
    std::lock_guard<std::mutex> lock(listMutex);
    blackList = getIDsFromStrings(listText, blackUpper, blackLower);
}

void ConnectionManager::updateWhiteList() {
    const std::string listText = text(ConfigReader::XML_PATHS::ZORV_WHITE_LIST, true);
    std::lock_guard<std::mutex> lock(listMutex);
    whiteList = getIDsFromStrings(listText, whiteUpper, whiteLower);
}

// The black list wins over the white list, and an empty white list admits everyone. With black
// "+500" and white "100,600", id 100 passes, 600 is refused as black and 200 because it is not
// white.
bool ConnectionManager::shouldProcessId(uint32_t id) {
    std::lock_guard<std::mutex> lock(listMutex);
    // The bounds are two open ranges joined by "or", not one interval: lower 500 and upper 50
    // match ids from 500 up and from 50 down, while "+100,-200" would match every id. The kUnset
    // tests matter because an unset upper bound would otherwise match every id up to that
    // constant.
    const bool black = (blackLower != kUnset && id >= blackLower) || (blackUpper != kUnset && id <= blackUpper) ||
                       std::find(blackList.begin(), blackList.end(), id) != blackList.end();
    if (black) {
        QIV_LOG_WARNING("ELEMENT: " << id << " is on black list.");
        return false;
    }
    if (whiteList.empty() && whiteLower == kUnset && whiteUpper == kUnset) {
        return true;
    }
    const bool white = (whiteLower != kUnset && id >= whiteLower) || (whiteUpper != kUnset && id <= whiteUpper) ||
                       std::find(whiteList.begin(), whiteList.end(), id) != whiteList.end();
    if (!white) {
        QIV_LOG_WARNING("ELEMENT: " << id << " is not on white list - it will be ignored.");
        return false;
    }
    return true;
}

// Filters the matching records through both lists before copying them. When none is left, the
// result is null and count is 0.
std::shared_ptr<ConnectionEntry> ConnectionManager::getElements(uint16_t vendorId, uint16_t hwType,
                                                                uint16_t hwVersion, uint16_t* count) {
    std::vector<ConnectionEntry> records = handlerManager.getElements(vendorId, hwType, hwVersion);
    std::vector<ConnectionEntry> shown;
    for (const ConnectionEntry& record : records) {
        if (shouldProcessId(record.getId())) {
            shown.push_back(record);
        }
    }
    if (shown.empty()) {
        *count = 0;
        return nullptr;
    }
    return toArray(shown, count);
}

std::shared_ptr<ConnectionEntry> ConnectionManager::getElement(uint32_t id) {
    if (!shouldProcessId(id)) {
        return nullptr;
    }
    // Owned by the unique_ptr until the lookup succeeds, so a miss frees it. Afterwards ownership
    // passes to a shared pointer with CustomDeleter, the counterpart for one record of the array
    // deleter in toArray.
    std::unique_ptr<ConnectionEntry> record(new ConnectionEntry());
    if (!handlerManager.getElement(id, *record)) {
        return nullptr;
    }
    return std::shared_ptr<ConnectionEntry>(record.release(), CustomDeleter());
}

// The lists are checked before the lookup, so a refused id yields null even while its handler is
// connected.
std::shared_ptr<IConnectionProxy> ConnectionManager::getConnection(uint32_t id) {
    if (!shouldProcessId(id)) {
        return nullptr;
    }
    return handlerManager.getConnection(id);
}

// Goes through getConnection and so obeys the id lists as well. Each call makes a new executor
// around the proxy it found.
std::shared_ptr<IConnectionExecutor> ConnectionManager::getConnectionExecutor(uint32_t id) {
    std::shared_ptr<IConnectionProxy> proxy = getConnection(id);
    if (!proxy) {
        QIV_LOG_DEBUG("No active proxy for ID: " << id);
        return nullptr;
    }
    return std::make_shared<ConnectionExecutor>(id, proxy, kExecutorTimeoutMs);
}

// Collects the units that need new firmware: those in the bootloader, and those with an
// incompatible version for which a different one is available. The records come straight from
// handlerManager and are not filtered by the id lists.
std::shared_ptr<ConnectionEntry> ConnectionManager::getVersionMismatch(uint16_t* count, uint16_t vendorId) {
    std::vector<ConnectionEntry> reported;
    for (const ConnectionEntry& record : handlerManager.getElements(vendorId, 255, 65535)) {
        const uint32_t id = record.getId();
        if (record.getSWStatus() == 0) {
            QIV_LOG_INFO("Unit is in bootloader state, ID: " << id);
            // Reported without looking at versions or firmware files, which is why the loop moves
            // on here.
            reported.push_back(record);
            continue;
        }
        if (QivConfigManager::isVersionValid(record, true)) {
            continue;
        }
        QIV_LOG_INFO("Unit has incompatible version, ID: " << id << ", but let's check first if proper version is "
                                                                     "available");
        std::string firmwarePath;
        std::string conditionalPath;
        std::vector<std::string> lines;
        if (!QivConfigManager::getDefaultSWFile(record.getVendorId(), record.getHWType(), record.getHWVersion(),
                                                firmwarePath, conditionalPath, lines)) {
            QIV_LOG_ERROR("Can't find any firmware file for unit: "
                          << id << ", there is no point in doing upgrade, so it will be marked as upgrade correctly.");
            continue;
        }
        ZorvVersion available;
        // A file whose version can't be read is treated like a missing one: the unit is not
        // reported.
        if (!QivConfigManager::getVersionFromFile(firmwarePath, available)) {
            continue;
        }
        const ZorvVersion running = record.getVersion();
        // Any difference counts, older or newer: with 2.1.5 available and 2.2.0 running the unit
        // is reported. If all three parts match it is left out, since the file would bring no
        // other version.
        if (available.major != running.major || available.minor != running.minor || available.build != running.build) {
            QIV_LOG_WARNING("Version of element: " << id << " is not proper, upgrade is needed.");
            reported.push_back(record);
        }
    }
    if (reported.empty()) {
        return nullptr;
    }
    return toArray(reported, count);
}

void ConnectionManager::disconnectClient(uint32_t clientId) { handlerManager.disconnectClient(clientId); }

// Refused while no reference is held, so clients must have called initialize first.
void ConnectionManager::registerTopologyListener(IUpdateListener* listener) {
    if (refCount == 0) {
        QIV_LOG_ERROR("TRYING to register listener when Connection manager is dead.");
        return;
    }
    handlerManager.registerTopologyListener(listener);
}

void ConnectionManager::unregisterTopologyListener(IUpdateListener* listener) {
    if (refCount == 0) {
        QIV_LOG_ERROR("TRYING to register listener when Connection manager is dead.");
        return;
    }
    handlerManager.unregisterTopologyListener(listener);
}

// Passes an alarm change on to the inter-process server; clients have none and ignore it. The
// pointer is copied under the lock and used outside it, so a shutdown can take the server away at
// the same time without destroying it during this call.
void ConnectionManager::updateAlarmState(IAlarmDefs::ALARM_TYPE alarm, bool raised) {
    if (!serviceMode) {
        return;
    }
    std::shared_ptr<IInterProcessServerLink> server;
    {
        std::lock_guard<std::mutex> lock(serverMutex);
        server = interProcessServer;
    }
    if (server) {
        server->updateAlarmState(static_cast<uint32_t>(alarm), raised);
    }
}

}  // namespace Qiv
