/*
 * Makes USB, TCP, UDP and service connectors on request, while a thread of its own repeats UDP
 * discovery. create passes through createKind to one maker per kind; each maker publishes its
 * connector through setInProgress, initializes it, and keeps it only if finishInProgress agrees.
 * That lets terminate, called from another thread, close a connector that is still connecting. The
 * discovery thread and create meet only in _discovery, whose addresses the UDP case reads.
 * initialize must come before discovery or service links can work, and terminate before the
 * factory is destroyed.
 */
#include "connectors/Boost/ConnectorFactory.h"

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>

#include "connectors/Boost/ASIOBoost.h"
#include "connectors/Boost/ConTCPBoost.h"
#include "connectors/Boost/ConUDPBoost.h"
#include "connectors/Boost/InterfaceList.h"
#include "connectors/Boost/SharedStorage.h"
#include "connectors/libusb/ConLibUSBBulk.h"
#include "core/LoggerFactoryQiv.h"
#include "core/LoggerQiv.h"
#include "core/ScopeLogger.h"
#include "core/file/ConfigReader.h"
#include "core/file/DefaultConfig.h"
#include "utilities/StringHelper.h"

namespace Qiv {

namespace {

constexpr auto kDiscoveryLog = DefaultLogger::DISCOVERY_LOGGER;
// USB endpoint addresses carry the direction in bit 7: 133 is 0x85, endpoint 5 towards the host,
// and 6 is 0x06, endpoint 6 towards the device.
constexpr uint32_t kBulkInEndpoint = 133;
constexpr uint32_t kBulkOutEndpoint = 6;
const char* const kServiceHost = "127.0.0.1";
constexpr uint32_t kDefaultRefreshPeriod = 3000;

#define FACTORY_DLOG(lvl, expr) QIV_LOG_TO(kDiscoveryLog, lvl, expr)

// The host's own IPv4 addresses other than 127.0.0.1, in interface order;
// false when the list cannot be read.
bool localAddresses(std::vector<std::string>& out) {
    const auto list = InterfaceList::get();
    if (!list) {
        return false;
    }
    for (const InterfaceAddress& entry : *list) {
        if (entry.address != boost::asio::ip::address_v4::loopback()) {
            out.push_back(entry.address.to_string());
        }
    }
    return true;
}

}  // namespace

// The discovery thread idles until setState turns CON_UDP on.
ConnectorFactory::ConnectorFactory() { _states[IConnector::CON_UDP] = false; }

// Destroying a std::thread that is still joinable would end the whole process.
ConnectorFactory::~ConnectorFactory() {
    // The owner terminates first; this only guards against a thread left running.
    if (_discoveryThread.joinable()) {
        {
            std::lock_guard<std::mutex> lock(_waitMutex);
            _discoveryRunning = false;
            _discovery.destroy();
        }
        _waitCondition.notify_all();
        _discoveryThread.join();
    }
}

// Stores the settings, then starts discovery, USB and, unless noInterProcessClient is set, the
// service client. A repeated call needs a terminate in between, because assigning to a std::thread
// that is still running ends the process.
void ConnectorFactory::initialize(bool noInterProcessClient, std::string hosts, uint16_t port) {
    ScopeLogger scope(__FILE__, __LINE__, "ConnectorFactory::initialize()", ILoggerLevel::DEBUG_LEVEL);
    try {
        const int32_t period =
            ConfigReader::GetInstance()->getNumericValue(ConfigReader::XML_PATHS::NETWORK_UDP_REFRESH, false,
                                                         ConfigReader::USER_VAULT);
        if (period >= 0) {
            _refreshPeriod = static_cast<uint32_t>(period);
        } else {
            // Taken as unsigned it would be a wait of about 49 days.
            QIV_LOG_WARNING("network/udp-discovery-refresh " << period << " is not usable, using "
                                                             << kDefaultRefreshPeriod);
            _refreshPeriod = kDefaultRefreshPeriod;
        }
    } catch (const std::exception& e) {
        QIV_LOG_ERROR("Exception : " << e.what());
    }
    setInProgress(nullptr);
    // terminate leaves _active false, and create would close everything it makes until this is set
    // again.
    _active = true;
    {
        std::lock_guard<std::mutex> lock(_hostsMutex);
        _staticHosts = hosts;
        _port = port;
    }
    // Discovery uses the port after the unit port, for example 9021 for units on 9020;
    // refreshNetworkData keeps the same offset.
    _discovery.initialize(static_cast<uint16_t>(port + 1));
    // The flag has to be set before the thread starts, or its loop could see false and return at
    // once.
    _discoveryRunning = true;
    _discoveryThread = std::thread(&ConnectorFactory::discoveryThreadRun, this);
    {
        std::lock_guard<std::mutex> lock(_usbMutex);
        _usbFactory.initialize();
    }
    if (!noInterProcessClient) {
        std::lock_guard<std::mutex> lock(_clientMutex);
        _interProcessClient = InterProcessHooks::makeClient();
        if (_interProcessClient) {
            QIV_LOG_INFO("Trying to send first request about connections");
            _interProcessClient->getConnections();
        }
    }
}

void ConnectorFactory::refreshNetworkData(std::string hosts, uint32_t port) {
    if (!hosts.empty()) {
        FACTORY_DLOG(ILoggerLevel::TRACE_LEVEL, "STATIC endpoints configured: " << hosts);
    }
    // Only the low 16 bits are kept, so callers must pass a port of at most 65535.
    const auto unitPort = static_cast<uint16_t>(port);
    {
        std::lock_guard<std::mutex> lock(_hostsMutex);
        _staticHosts = std::move(hosts);
        _port = unitPort;
    }
    _discovery.setPort(static_cast<uint16_t>(unitPort + 1));
}

void ConnectorFactory::setState(IConnector::CONTYPE kind, bool on) {
    std::lock_guard<std::mutex> lock(_stateMutex);
    _states[kind] = on;
}

bool ConnectorFactory::discoveryOn() {
    std::lock_guard<std::mutex> lock(_stateMutex);
    return _states[IConnector::CON_UDP];
}

// Connecting runs without _progressMutex, because setInProgress and finishInProgress lock it
// themselves and terminate must be able to get in. Connectors already in the result are no longer
// known to terminate, which is why _active is checked once more at the end.
std::vector<std::shared_ptr<IConnector>> ConnectorFactory::create(IConnector::CONTYPE kind) {
    std::vector<std::shared_ptr<IConnector>> result = createKind(kind);
    // A terminate on another thread meanwhile: what this call made must not
    // outlive it connected.
    std::lock_guard<std::mutex> lock(_progressMutex);
    if (!_active && !result.empty()) {
        for (const auto& connector : result) {
            connector->closeConnection();
        }
        result.clear();
    }
    return result;
}

std::vector<std::shared_ptr<IConnector>> ConnectorFactory::createKind(IConnector::CONTYPE kind) {
    std::vector<std::shared_ptr<IConnector>> result;
    std::string hosts;
    uint16_t port = 0;
    {
        // Working on copies frees the lock before any connecting starts, so refreshNetworkData
        // does not have to wait for slow hosts.
        std::lock_guard<std::mutex> lock(_hostsMutex);
        hosts = _staticHosts;
        port = _port;
    }
    switch (kind) {
        case IConnector::CON_USB_BULK:
            createLibUSBBulk(kBulkInEndpoint, kBulkOutEndpoint, result);
            break;
        case IConnector::CON_TCP:
            if (hosts.empty()) {
                QIV_LOG_DEBUG("No HOST has been defined.");
            } else {
                // The whole text is taken as one host name here; only the UDP case splits it at
                // commas.
                createBoostTcp(hosts, port, result);
            }
            break;
        case IConnector::CON_UDP: {
            std::list<std::string> list = _discovery.getIPAddrs();
            consolidateHosts(hosts, list);
            for (const std::string& entry : list) {
                if (entry.empty()) {
                    QIV_LOG_DEBUG("No HOST has been defined.");
                    continue;
                }
                createBoostUdp(entry, port, result, false);
            }
            break;
        }
        case IConnector::CON_INTER_PROCESS:
            createInterProcess(result);
            break;
        default:
            break;
    }
    return result;
}

// The search covers tokens just added, so repeats within hosts collapse too: "a,b,a" with a list
// of b gives b, a. Discovered addresses keep their place in front.
void ConnectorFactory::consolidateHosts(const std::string& hosts, std::list<std::string>& list) {
    for (const std::string& token : StringHelper::split(hosts, ',')) {
        if (std::find(list.begin(), list.end(), token) == list.end()) {
            list.push_back(token);
        }
    }
}

void ConnectorFactory::setInProgress(std::shared_ptr<IConnector> connector) {
    std::lock_guard<std::mutex> lock(_progressMutex);
    _connectorInProgress = std::move(connector);
}

// Holding _progressMutex makes the outcome clear: either terminate already cleared _active and the
// connector is closed here, or it comes later and create's last check catches it. A connector that
// failed to initialize is just forgotten.
bool ConnectorFactory::finishInProgress(const std::shared_ptr<IConnector>& connector, bool made) {
    std::lock_guard<std::mutex> lock(_progressMutex);
    _connectorInProgress.reset();
    if (made && !_active) {
        // terminate came before this connector was started or after its
        // connect was done: it is closed here instead.
        connector->closeConnection();
        return false;
    }
    return made;
}

// The protocol comes from the connector's endpoint type, so one body serves TCP and UDP. A host
// may resolve to several endpoints; each one is tried, and every connector that succeeds is added,
// not just the first.
template <typename Connector>
void ConnectorFactory::createBoost(const std::string& host, uint16_t port,
                                   std::vector<std::shared_ptr<IConnector>>& result, bool ignoreBlackList,
                                   bool logAttempt) {
    using Protocol = typename Connector::endpoint_type::protocol_type;
    try {
        typename Protocol::resolver resolver(ASIOBoost::getService());
        // address_configured asks for IPv4 or IPv6 results only where the system has an address of
        // that family configured.
        const auto resolved = resolver.resolve(host, std::to_string(port),
                                               boost::asio::ip::resolver_base::address_configured);
        for (auto entry = resolved.begin(); entry != resolved.end(); ++entry) {
            if (!_active) {
                break;
            }
            const std::string text = socket_detail::endpointText(entry->endpoint());
            // create may be called again and again for the same hosts, so endpoints already in use
            // are passed over instead of being connected twice.
            if (SharedStorage<std::string>::exists(text)) {
                QIV_LOG_DEBUG("Connection to endpoint: " << text << " already exists, check others...");
                continue;
            }
            if (logAttempt) {
                QIV_LOG_DEBUG("Trying to start connection to endpoint: " << text);
            }
            auto connector = std::make_shared<Connector>();
            setInProgress(connector);
            if (finishInProgress(connector, connector->initialize(entry, ignoreBlackList))) {
                result.push_back(connector);
            }
        }
    } catch (const std::exception& e) {
        // Without this the factory would keep the failed connector alive and terminate would close
        // it later. The host's remaining endpoints are given up, but connectors already in the
        // result stay.
        setInProgress(nullptr);
        QIV_LOG_ERROR("Exception: " << e.what());
    }
}

void ConnectorFactory::createBoostUdp(const std::string& host, uint16_t port,
                                      std::vector<std::shared_ptr<IConnector>>& result, bool ignoreBlackList) {
    createBoost<ConUDPBoost>(host, port, result, ignoreBlackList, true);
}

void ConnectorFactory::createBoostTcp(const std::string& host, uint16_t port,
                                      std::vector<std::shared_ptr<IConnector>>& result) {
    createBoost<ConTCPBoost>(host, port, result, false, false);
}

// Asks the service client for its current ids and uses each as a UDP port on the local host, with
// the black list ignored. The client lock covers only the query, so connecting does not hold up
// isInterProcessActive or interProcessLinkCount.
void ConnectorFactory::createInterProcess(std::vector<std::shared_ptr<IConnector>>& result) {
    std::vector<uint32_t> ports;
    InterProcessMode::MODE mode = InterProcessMode::MODE_UDP;
    {
        std::lock_guard<std::mutex> lock(_clientMutex);
        if (!_interProcessClient) {
            return;
        }
        _interProcessClient->getConnections();
        ports = _interProcessClient->getIDs(mode);
    }
    if (mode != InterProcessMode::MODE_UDP) {
        QIV_LOG_ERROR("Only UDP mode is supported at the moment. Connection with service won't work.");
        return;
    }
    for (uint32_t port : ports) {
        createBoostUdp(kServiceHost, static_cast<uint16_t>(port), result, true);
    }
}

void ConnectorFactory::createLibUSBBulk(uint32_t inEndpoint, uint32_t outEndpoint,
                                        std::vector<std::shared_ptr<IConnector>>& result) {
    FACTORY_DLOG(ILoggerLevel::DEBUG_LEVEL, "createLibUSBBulk");
    // Held for the whole run, so terminate cannot destroy the USB factory while its devices are
    // being opened. The order is _usbMutex first, then _progressMutex inside setInProgress; taking
    // them the other way round elsewhere could deadlock.
    std::lock_guard<std::mutex> usb(_usbMutex);
    FACTORY_DLOG(ILoggerLevel::TRACE_LEVEL, "Getting devices from factory.");
    std::vector<InterfaceLibUSB*> devices = _usbFactory.createDefault();
    FACTORY_DLOG(ILoggerLevel::TRACE_LEVEL, "Getting devices from factory. OUT");
    for (InterfaceLibUSB* device : devices) {
        FACTORY_DLOG(ILoggerLevel::TRACE_LEVEL, "Initializing USB device.");
        auto connector = std::make_shared<ConLibUSBBulk>();
        setInProgress(connector);
        const bool made = connector->initialize(device, inEndpoint, outEndpoint);
        if (finishInProgress(connector, made)) {
            result.push_back(connector);
            // The device is deleted here only if initialize failed. After a successful one it is
            // left to the connector, even when finishInProgress refused and closed that connector.
            QIV_LOG_INFO("createLibUSBBulk success, device added.");
        } else if (!made) {
            device->destroy();
            delete device;
        }
        FACTORY_DLOG(ILoggerLevel::TRACE_LEVEL, "Initializing USB device. OUT");
    }
    setInProgress(nullptr);
    FACTORY_DLOG(ILoggerLevel::DEBUG_LEVEL, "createLibUSBBulk OUT");
}

bool ConnectorFactory::isInterProcessActive() {
    std::lock_guard<std::mutex> lock(_clientMutex);
    // Without a client, because none was wanted or made or terminate removed it, this is false and
    // the link count is 0.
    return _interProcessClient && _interProcessClient->isConnected(true);
}

uint32_t ConnectorFactory::interProcessLinkCount() {
    std::lock_guard<std::mutex> lock(_clientMutex);
    return _interProcessClient ? _interProcessClient->linkCount() : 0;
}

// Each pass tries discovery once with no address given and then once per local address, repeating
// a try with the flag set to true only when the first reports failure. An unreadable address list
// costs just the second part of the pass.
void ConnectorFactory::discoveryThreadRun() {
    ScopeLogger scope(__FILE__, __LINE__, "discoveryThreadRun", ILoggerLevel::INFO_LEVEL);
    while (_discoveryRunning) {
        const auto t0 = std::chrono::steady_clock::now();
        if (discoveryOn()) {
            if (!_discovery.discover(false, "")) {
                _discovery.discover(true, "");
            }
            std::vector<std::string> addresses;
            if (localAddresses(addresses)) {
                for (const std::string& address : addresses) {
                    if (!_discovery.discover(false, address)) {
                        _discovery.discover(true, address);
                    }
                }
            } else {
                FACTORY_DLOG(ILoggerLevel::TRACE_LEVEL, "Couldn't get any Linux specific addresses.");
            }
        } else {
            FACTORY_DLOG(ILoggerLevel::TRACE_LEVEL, "UDP discovery thread is disabled...");
        }
        // terminate may have come during the pass, so the thread leaves without starting another
        // wait.
        if (!_discoveryRunning) {
            break;
        }
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        const auto period = std::chrono::milliseconds(_refreshPeriod);
        // The period counts from the start of a pass: with 3000 ms and a pass of 1200 ms the wait
        // is 1800 ms. A pass longer than the period is followed by the next one at once.
        if (period > elapsed) {
            std::unique_lock<std::mutex> lock(_waitMutex);
            // The predicate keeps a terminate that lands before the wait from
            // being lost.
            _waitCondition.wait_for(lock, period - elapsed, [this] { return !_discoveryRunning; });
        }
    }
}

// Stops new connectors first, then USB, discovery and the service client, and joins the discovery
// thread last. The locks are taken one after another and never nested, which keeps clear of the
// order used in createLibUSBBulk.
void ConnectorFactory::terminate() {
    {
        // Under the same lock as create's checks, so that every connector it
        // makes is either closed here, refused, or closed by create itself.
        std::lock_guard<std::mutex> lock(_progressMutex);
        _active = false;
        if (_connectorInProgress) {
            _connectorInProgress->closeConnection();
            _connectorInProgress.reset();
        }
    }
    {
        std::lock_guard<std::mutex> lock(_usbMutex);
        _usbFactory.destroy();
    }
    {
        // The flag changes under the mutex the thread waits with. Otherwise the change and the
        // notify could fall between its predicate check and its sleep, and the join would last up
        // to a full period.
        std::lock_guard<std::mutex> lock(_waitMutex);
        _discoveryRunning = false;
        _discovery.destroy();
    }
    _waitCondition.notify_all();
    try {
        {
            std::lock_guard<std::mutex> lock(_clientMutex);
            if (_interProcessClient) {
                _interProcessClient->stop();
                _interProcessClient.reset();
            }
        }
        // An exception from stopping the client skips this join; the destructor then does it.
        if (_discoveryThread.joinable()) {
            _discoveryThread.join();
        }
    } catch (const std::exception& e) {
        QIV_LOG_ERROR("Exception: " << e.what());
    }
}

}  // namespace Qiv
