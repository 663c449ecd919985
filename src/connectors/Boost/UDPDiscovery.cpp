/*
 * Broadcasts a stamped query from the local IPv4 addresses of an interface and keeps the units
 * that answer in a pool of hosts. discover resolves the interface, queryEndpoint sends one query
 * per address through a UDPClient of its own, receiveReplies sifts what comes back, and addHosts
 * merges the result into the pool and drops hosts that have been silent too long. poolMutex guards
 * the pool; clientMutex guards the pointer through which disconnectClients cuts a running receive
 * short. initialize comes first, as it sets the port and the running flag and reads the settings.
 */
#include "connectors/Boost/UDPDiscovery.h"

#include <boost/asio/ip/host_name.hpp>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <thread>

#include "connectors/Boost/ASIOBoost.h"
#include "connectors/Boost/ConUDPBoost.h"
#include "connectors/Boost/InterfaceList.h"
#include "connectors/Boost/UDPClient.h"
#include "core/LoggerFactoryQiv.h"
#include "core/LoggerQiv.h"
#include "core/ScopeLogger.h"
#include "core/file/ConfigReader.h"
#include "utilities/StringHelper.h"

namespace Qiv {

namespace {

constexpr auto kDiscovery = DefaultLogger::DISCOVERY_LOGGER;

#define DLOG_ERROR(expr) QIV_LOG_TO(kDiscovery, ILoggerLevel::ERROR_LEVEL, expr)
#define DLOG_WARNING(expr) QIV_LOG_TO(kDiscovery, ILoggerLevel::WARNING_LEVEL, expr)
#define DLOG_INFO(expr) QIV_LOG_TO(kDiscovery, ILoggerLevel::INFO_LEVEL, expr)
#define DLOG_TRACE(expr) QIV_LOG_TO(kDiscovery, ILoggerLevel::TRACE_LEVEL, expr)

// Reads a little-endian number whatever the host's byte order: 10 27 00 00 (hex) gives 10000. The
// casts come before the shifts because a byte is promoted to int, and a high top byte shifted by
// 24 would run into its sign bit.
uint32_t readLittle32(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

void writeLittle32(uint8_t* bytes, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

std::string endpointText(const boost::asio::ip::udp::endpoint& endpoint) {
    return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

// Why a reply is ignored; a version mismatch only draws a warning.
enum class Complaint { Size, Stamp, Version, Echo, Address, Port, NoMac, TooMany };

const char* complaintName(Complaint kind) {
    switch (kind) {
        case Complaint::Size: return "size does not match";
        case Complaint::Stamp: return "stamp pair does not match";
        case Complaint::Version: return "discovery version mismatch";
        case Complaint::Echo: return "not an answer to this query";
        case Complaint::Address: return "not from the announced address";
        case Complaint::Port: return "not from the discovery port";
        case Complaint::NoMac: return "no MAC address";
        case Complaint::TooMany: return "too many replies";
    }
    return "";
}

// The complaints about the datagrams of one query. The first of a kind from
// one sender is logged when it comes; its repeats are counted and reported
// in one line when the query ends, so that no sender can flood the log.
class Complaints {
public:
    // Takes the text as a callable, so that the string is built only when the line is logged.
    // Repeats only raise the count: three bad datagrams of one kind from one sender give one full
    // line now and one line saying 3 in report.
    template <typename Text>
    void add(const boost::asio::ip::address& sender, Complaint kind, ILoggerLevel::Level level, Text text) {
        const auto key = std::make_pair(sender.to_string(), kind);
        auto found = entries.find(key);
        if (found != entries.end()) {
            ++found->second.count;
            return;
        }
        // Bounds the memory one query can use. Past the limit a new pair of sender and kind is
        // neither stored nor logged, only counted, and its repeats are counted here too.
        if (entries.size() >= UDPDiscovery::kMaxPoolHosts) {
            ++untracked;
            return;
        }
        entries.emplace(key, Entry{level, 1});
        QIV_LOG_TO(kDiscovery, level, text());
    }

    void report() const {
        for (const auto& [key, entry] : entries) {
            if (entry.count > 1) {
                QIV_LOG_TO(kDiscovery, entry.level,
                           "UDP DISCOVERY: " << entry.count << " datagrams from " << key.first
                                             << " in this query: " << complaintName(key.second) << ".");
            }
        }
        if (untracked > 0) {
            DLOG_ERROR("UDP DISCOVERY: " << untracked << " more datagrams from other senders ignored in this query.");
        }
    }

private:
    struct Entry {
        ILoggerLevel::Level level;
        unsigned count;
    };
    std::map<std::pair<std::string, Complaint>, Entry> entries;
    unsigned untracked = 0;
};

void logPortRefused() {
    DLOG_ERROR("UDP discovery port 0 is not usable (\"network/port\" 65535?), discovery is skipped.");
    QIV_LOG_ERROR("UDP discovery port 0 is not usable (\"network/port\" 65535?), discovery is skipped.");
}

}  // namespace

std::string UDPDiscovery::HOST::getMACAddrStr() const {
    std::ostringstream text;
    text << std::uppercase << std::hex;
    for (std::size_t i = 0; i < mac.size(); ++i) {
        if (i != 0) {
            text << ":";
        }
        // The cast makes the stream print a number instead of a character. Nothing pads it: the
        // bytes 00 0A 5C come out as 0:A:5C.
        text << static_cast<unsigned>(mac[i]);
    }
    return text.str();
}

bool UDPDiscovery::HOST::hasMac() const {
    for (uint8_t byte : mac) {
        if (byte != 0) {
            return true;
        }
    }
    return false;
}

UDPDiscovery::UDPDiscovery() : clock([] { return std::chrono::steady_clock::now(); }) {}

UDPDiscovery::~UDPDiscovery() = default;

void UDPDiscovery::setClock(Clock newClock) { clock = std::move(newClock); }

void UDPDiscovery::setSettingReader(SettingReader reader) { settingReader = std::move(reader); }

std::string UDPDiscovery::readText(const std::string& key, bool fromFile) {
    if (settingReader) {
        return settingReader(key, fromFile);
    }
    return ConfigReader::GetInstance()->getStringValue(key, fromFile, ConfigReader::USER_VAULT);
}

int32_t UDPDiscovery::readNumber(const std::string& key, bool fromFile) {
    if (settingReader) {
        // atoi gives 0 for text that is no number, which initialize takes as an unusable timeout
        // or as discovery switched off.
        return static_cast<int32_t>(std::atoi(settingReader(key, fromFile).c_str()));
    }
    return ConfigReader::GetInstance()->getNumericValue(key, fromFile, ConfigReader::USER_VAULT);
}

void UDPDiscovery::initialize(uint16_t discoveryPort) {
    port = discoveryPort;
    running = true;
    if (discoveryPort == 0) {
        logPortRefused();
    }
    try {
        const int32_t timeout = readNumber("network/udp-discovery-timeout", false);
        if (timeout > 0) {
            receiveTimeout = static_cast<uint32_t>(timeout);
        } else {
            // A zero or negative wait would end every query at once or never.
            QIV_LOG_WARNING("network/udp-discovery-timeout " << timeout << " is not usable, using "
                                                             << kDefaultReceiveTimeout);
            receiveTimeout = kDefaultReceiveTimeout;
        }
        // Catches its own exceptions, so a black list that can't be read doesn't keep the status
        // below from being read.
        refreshBlackList();
        discoveryEnabled = readNumber("network/udp-discovery-status", false) != 0;
    } catch (const std::exception& e) {
        QIV_LOG_ERROR("Exception: " << e.what());
    }
}

// Moves later queries to another port. The new port is stored before the query in progress is cut
// short, so that the next one started reads it; an unchanged port leaves a running query alone.
void UDPDiscovery::setPort(uint16_t discoveryPort) {
    if (discoveryPort == port) {
        return;
    }
    port = discoveryPort;
    if (discoveryPort == 0) {
        logPortRefused();
    }
    disconnectClients();
    running = true;
}

// Ends the query in progress, also from another thread. The flag stops the loops over addresses
// and replies, and destroy wakes a receive that is waiting. The flag stays down until initialize
// or setPort raises it again.
void UDPDiscovery::disconnectClients() {
    ScopeLogger scope(kDiscovery, __FILE__, __LINE__, "disconnectClients", ILoggerLevel::INFO_LEVEL);
    running = false;
    // Held across destroy: queryEndpoint withdraws the pointer under the same mutex before its
    // client is freed, so the client can't vanish during the call.
    std::lock_guard<std::mutex> lock(clientMutex);
    if (currentClient != nullptr) {
        QIV_LOG_INFO("Destroying current client");
        currentClient->destroy();
    }
}

void UDPDiscovery::destroy() {
    ScopeLogger scope(__FILE__, __LINE__, "destroy", ILoggerLevel::INFO_LEVEL);
    disconnectClients();
}

void UDPDiscovery::setCurrentClient(UDPClient* client) {
    std::lock_guard<std::mutex> lock(clientMutex);
    currentClient = client;
}

void UDPDiscovery::clearIpAddrs() {
    ScopeLogger scope(kDiscovery, __FILE__, __LINE__, "clearIpAddrs", ILoggerLevel::INFO_LEVEL);
    std::lock_guard<std::mutex> lock(poolMutex);
    hostPool.clear();
}

std::list<std::string> UDPDiscovery::getIPAddrs() {
    ScopeLogger scope(kDiscovery, __FILE__, __LINE__, "getIPAddrs", ILoggerLevel::INFO_LEVEL);
    // Waits for the first query to finish, at most 100 sleeps of 20 ms, so 2 s, and then returns
    // whatever the pool holds. The wait comes before the lock, as addHosts needs poolMutex to
    // bring the first hosts in.
    for (int sleeps = 0; !initialized; ++sleeps) {
        if (sleeps == 100) {
            QIV_LOG_WARNING("For some reason UDP discovery thread hasn't initialized yet!");
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::list<std::string> result;
    std::lock_guard<std::mutex> lock(poolMutex);
    for (const HOST& host : hostPool) {
        result.push_back(host.ip);
    }
    return result;
}

std::vector<UDPDiscovery::HOST> UDPDiscovery::getHosts() {
    std::lock_guard<std::mutex> lock(poolMutex);
    return {hostPool.begin(), hostPool.end()};
}

void UDPDiscovery::refreshBlackList() {
    try {
        // All three settings are read before the first is stored, so a read that throws leaves the
        // previous lists and switch in force together.
        const std::string local = readText("network/udp-discovery-bl-local", true);
        const std::string remote = readText("network/udp-discovery-bl-remote", true);
        const bool active = readNumber("network/udp-discovery-bl-remote-state", true) != 0;
        DLOG_TRACE("BlackList: " << local << ", BlackListAuto: " << remote
                                 << ", blackListAutoState: " << (active ? 1 : 0));
        remoteBlackListActive = active;
        localBlackList = StringHelper::split(local, ',');
        remoteBlackList = StringHelper::split(remote, ',');
    } catch (const std::exception& e) {
        DLOG_ERROR("Exception : " << e.what());
    }
}

// Takes out hosts that came onto the remote black list after they had been pooled; addHosts keeps
// listed newcomers out. discover calls it after refreshBlackList, so it works on the lists just
// read.
void UDPDiscovery::refreshIPList() {
    std::lock_guard<std::mutex> lock(poolMutex);
    try {
        if (!remoteBlackListActive) {
            return;
        }
        for (const std::string& entry : remoteBlackList) {
            for (auto it = hostPool.begin(); it != hostPool.end();) {
                if (it->ip == entry) {
                    DLOG_INFO("Remove entry from list: " << it->ip << " based on remote black list");
                    it = hostPool.erase(it);
                } else {
                    ++it;
                }
            }
        }
    } catch (const std::exception& e) {
        QIV_LOG_ERROR("Exception :" << e.what());
    }
}

// The local list names addresses of our own interfaces from which no query is sent, not units.
// Entries are compared as text, so only the exact dotted address matches.
bool UDPDiscovery::isOnBlackList(const std::string& address) {
    for (const std::string& entry : localBlackList) {
        if (entry == address) {
            DLOG_TRACE("Address: " << address << ", is on BlackList.");
            return true;
        }
    }
    return false;
}

// Layout of a query: byte 0 the version, bytes 1 to 4 a stamp, bytes 5 to 8 the stamp modulo the
// port, the rest as the caller left it. With port 50000 and stamp 1234567 the second number is
// 34567, and judgeReply checks the pair again in the reply.
void UDPDiscovery::createMsg(uint8_t* buffer) {
    ScopeLogger scope(kDiscovery, __FILE__, __LINE__, "createMsg", ILoggerLevel::TRACE_LEVEL);
    const uint16_t divisor = port;
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // Keeps the low 32 bits of the microseconds, which start over after about 71.6 minutes; the
    // stamp only has to tell a query from those shortly before it.
    const uint32_t stamp = static_cast<uint32_t>(micros.count());
    buffer[0] = 1;
    writeLittle32(buffer + 1, stamp);
    writeLittle32(buffer + 5, divisor == 0 ? 0 : stamp % divisor);
}

bool UDPDiscovery::parseMsg(const uint8_t* data, std::size_t length, HOST& host) {
    return parseReply(data, length, port, host);
}

namespace {

constexpr const char* kSizeText = "UDP DISCOVERY: Size of the message doesn't match!";
constexpr const char* kVersionText = "UDP DISCOVERY VERSION MISMATCH!";
constexpr const char* kStampText = "UDP DISCOVERY: Error during parsing! This entry will be ignored.";

// OtherVersion is a pass as well: the host is filled and only a warning follows. The two Bad
// verdicts leave the host untouched.
enum class Verdict { Accepted, OtherVersion, BadSize, BadStamp };

// The accept test without its log lines; fills host when the reply passes.
Verdict judgeReply(const uint8_t* data, std::size_t length, uint16_t discoveryPort, UDPDiscovery::HOST& host) {
    if (length != UDPDiscovery::kMessageSize || data == nullptr) {
        return Verdict::BadSize;
    }
    // Zero is ruled out first, as it can't divide. A reply that echoes the query's stamp pair
    // passes, since createMsg reckoned it the same way.
    if (discoveryPort == 0 || readLittle32(data + 1) % discoveryPort != readLittle32(data + 5)) {
        return Verdict::BadStamp;
    }
    host.ip = std::to_string(data[9]) + "." + std::to_string(data[10]) + "." +
              std::to_string(data[11]) + "." + std::to_string(data[12]);
    std::memcpy(host.mac.data(), data + 13, host.mac.size());
    return data[0] == 1 ? Verdict::Accepted : Verdict::OtherVersion;
}

}  // namespace

bool UDPDiscovery::parseReply(const uint8_t* data, std::size_t length, uint16_t discoveryPort,
                              HOST& host) {
    // Warns before the verdict, so a reply of another version with a bad stamp draws both lines.
    // receiveReplies calls judgeReply itself instead, because it logs through Complaints.
    if (length == kMessageSize && data != nullptr && data[0] != 1) {
        DLOG_WARNING(kVersionText);
    }
    switch (judgeReply(data, length, discoveryPort, host)) {
        case Verdict::BadSize:
            DLOG_ERROR(kSizeText);
            return false;
        case Verdict::BadStamp:
            DLOG_ERROR(kStampText);
            return false;
        case Verdict::Accepted:
        case Verdict::OtherVersion:
            break;
    }
    DLOG_TRACE("Received message, IP: " << host.ip << ", MAC: " << host.getMACAddrStr());
    return true;
}

// Finds where to send so that the subnet of a local address is reached. The first entry with that
// address decides; without a broadcast address or a usable netmask there is none, and
// queryEndpoint then skips the address.
std::optional<boost::asio::ip::address_v4> UDPDiscovery::interfaceBroadcast(
    const boost::asio::ip::address_v4& local) {
    const auto list = InterfaceList::get();
    if (!list) {
        return std::nullopt;
    }
    for (const InterfaceAddress& entry : *list) {
        if (entry.address != local) {
            continue;
        }
        // An address configured without a broadcast reports itself or nothing here.
        if (entry.broadcast && !entry.broadcast->is_unspecified() && *entry.broadcast != local) {
            return entry.broadcast;
        }
        // No broadcast address (loopback, or none configured): the top of
        // the interface's subnet.
        if (entry.netmask && entry.netmask->to_uint() != 0xFFFFFFFFu) {
            return boost::asio::ip::address_v4(local.to_uint() | ~entry.netmask->to_uint());
        }
        return std::nullopt;
    }
    return std::nullopt;
}

// Runs one round on the calling thread and blocks until its queries have ended. The result tells
// whether a valid reply came, not whether the pool changed: a host already known gives true as
// well.
bool UDPDiscovery::discover(bool broadcast, std::string interface) {
    ScopeLogger scope(kDiscovery, __FILE__, __LINE__, "discover", ILoggerLevel::TRACE_LEVEL);
    if (!discoveryEnabled) {
        return false;
    }
    if (port == 0) {
        // Nothing can be found, so the query counts as done (callers of
        // getIPAddrs need not wait) and the pool still ages.
        DLOG_TRACE("UDP discovery port is 0, nothing is sent.");
        addHosts({});
        initialized = true;
        return false;
    }
    refreshBlackList();
    refreshIPList();
    std::list<HOST> found;
    try {
        DLOG_TRACE("Starting discovery for interface: " << interface);
        if (interface.empty()) {
            interface = boost::asio::ip::host_name();
            DLOG_TRACE("Interface name is empty, let's get it boost::asio::ip::host_name: " << interface);
        }
        DLOG_TRACE("Starting to query interface: " << interface);
        DLOG_TRACE("Trying to resolve interface: " << interface);
        boost::asio::ip::udp::resolver resolver(ASIOBoost::getService());
        const auto results = resolver.resolve(interface, "",
                                              boost::asio::ip::resolver_base::address_configured);
        DLOG_TRACE("Resolved success for interface: " << interface);
        for (const auto& entry : results) {
            if (!running) {
                break;
            }
            queryEndpoint(entry.endpoint(), broadcast, interface, found);
        }
    } catch (const std::exception& e) {
        // What earlier addresses found is kept and merged below. A name that can't be resolved
        // gives an empty list, so the pool ages as after a round without answers.
        DLOG_ERROR("Exception occured: " << e.what() << ", interface name: " << interface);
    } catch (...) {
        DLOG_ERROR("Unknown exception!");
    }
    const bool result = !found.empty();
    addHosts(found);
    initialized = true;
    return result;
}

// Handles one local address from socket to last reply. An exception caught here ends this address
// only, and discover goes on with the next.
void UDPDiscovery::queryEndpoint(const boost::asio::ip::udp::endpoint& endpoint, bool broadcast,
                                 const std::string& interface, std::list<HOST>& found) {
    DLOG_TRACE("Trying to query following interface: "
               << endpointText(endpoint) << ", family: " << (endpoint.address().is_v4() ? 2 : 30)
               << ", time out: " << receiveTimeout);
    if (!endpoint.address().is_v4()) {
        DLOG_TRACE("This is not IPV4 endpoint, ignoring...");
        return;
    }
    if (isOnBlackList(endpoint.address().to_string())) {
        return;
    }
    // Declared outside the try block, so that after an exception too it lives until the pointer
    // has been withdrawn at the end.
    std::unique_ptr<UDPClient> client;
    try {
        const uint16_t queryPort = port;
        if (queryPort == 0) {
            return;
        }
        boost::asio::ip::address_v4 destination = boost::asio::ip::address_v4::broadcast();
        if (!broadcast) {
            const auto found = interfaceBroadcast(endpoint.address().to_v4());
            if (!found) {
                DLOG_TRACE("No broadcast address known for: " << endpoint.address().to_string()
                                                               << ", ignoring...");
                return;
            }
            destination = *found;
        }
        client = std::make_unique<UDPClient>(boost::asio::ip::udp::endpoint(endpoint.address(), 0));
        DLOG_TRACE("Starting query for interface: " << interface);
        setCurrentClient(client.get());
        std::array<uint8_t, kMessageSize> request{};
        createMsg(request.data());
        DLOG_TRACE("Sending broadcast: " << destination.to_string());
        client->sendTo(boost::asio::buffer(request), boost::asio::ip::udp::endpoint(destination, queryPort));
        receiveReplies(*client, endpoint, queryPort, readLittle32(request.data() + 1), found);
    } catch (const std::exception& e) {
        DLOG_TRACE("Exception: " << e.what());
    }
    // Has to come before the client is freed on return: from here on disconnectClients finds null
    // and leaves it alone.
    setCurrentClient(nullptr);
}

// Collects replies under two limits: the wait for the next datagram and the time for the whole
// query. The second one ends the query even when datagrams keep coming and no single wait runs
// out.
void UDPDiscovery::receiveReplies(UDPClient& client, const boost::asio::ip::udp::endpoint& endpoint,
                                  uint16_t queryPort, uint32_t requestStamp, std::list<HOST>& found) {
    const auto timeout = std::chrono::milliseconds(receiveTimeout.load());
    const auto queryEnd = std::chrono::steady_clock::now() + kQueryTimeouts * timeout;
    bool receivedAny = false;
    Complaints complaints;
    while (running) {
        ScopeLogger scope(kDiscovery, __FILE__, __LINE__, "Trying to receive...", ILoggerLevel::TRACE_LEVEL);
        const auto left = queryEnd - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            DLOG_TRACE("Query time limit reached for endpoint: " << endpointText(endpoint)
                                                                 << ", stop receiving.");
            client.destroy();
            break;
        }
        std::array<uint8_t, kMessageSize> reply{};
        boost::asio::ip::udp::endpoint sender;
        boost::system::error_code error;
        // The last wait is cut to what remains: with a timeout of 500 ms and 200 ms left it waits
        // 200 ms.
        const std::size_t length =
            client.receive(boost::asio::buffer(reply), std::min<std::chrono::steady_clock::duration>(timeout, left),
                           error, sender);
        // Any error ends the query, since after a deadline or a destroy the client's socket is
        // closed and can't receive again.
        if (error) {
            if (receivedAny) {
                DLOG_TRACE("Time out, but at least one message has been received.");
            } else {
                DLOG_TRACE("TIME OUT for endpoint: " << endpointText(endpoint)
                                                     << ", nothing has been received...");
            }
            client.destroy();
            break;
        }
        receivedAny = true;
        const auto from = sender.address();
        HOST host;
        host.graceSeconds = kGraceSeconds;
        const Verdict verdict = judgeReply(reply.data(), length, queryPort, host);
        if (verdict == Verdict::BadSize) {
            complaints.add(from, Complaint::Size, ILoggerLevel::ERROR_LEVEL, [] { return kSizeText; });
            continue;
        }
        if (verdict == Verdict::BadStamp) {
            complaints.add(from, Complaint::Stamp, ILoggerLevel::ERROR_LEVEL, [] { return kStampText; });
            continue;
        }
        if (verdict == Verdict::OtherVersion) {
            complaints.add(from, Complaint::Version, ILoggerLevel::WARNING_LEVEL, [] { return kVersionText; });
        }
        DLOG_TRACE("Received message, IP: " << host.ip << ", MAC: " << host.getMACAddrStr());
        // A reply counts only as the answer to this request, from the
        // discovery port of the unit it announces.
        if (readLittle32(reply.data() + 1) != requestStamp) {
            // A late answer to an earlier query gets this far, because its own stamp pair agrees,
            // and is dropped here.
            complaints.add(from, Complaint::Echo, ILoggerLevel::ERROR_LEVEL, [&] {
                return "UDP DISCOVERY: Reply from " + endpointText(sender) +
                       " does not answer this query, it will be ignored.";
            });
            continue;
        }
        boost::system::error_code invalid;
        const auto announced = boost::asio::ip::make_address_v4(host.ip, invalid);
        if (invalid || from != boost::asio::ip::address(announced)) {
            complaints.add(from, Complaint::Address, ILoggerLevel::ERROR_LEVEL, [&] {
                return "UDP DISCOVERY: Reply from " + from.to_string() + " announces " + host.ip +
                       ", it will be ignored.";
            });
            continue;
        }
        if (sender.port() != queryPort) {
            complaints.add(from, Complaint::Port, ILoggerLevel::ERROR_LEVEL, [&] {
                return "UDP DISCOVERY: Reply from " + endpointText(sender) + " does not come from the discovery port " +
                       std::to_string(queryPort) + ", it will be ignored.";
            });
            continue;
        }
        if (!host.hasMac()) {
            complaints.add(from, Complaint::NoMac, ILoggerLevel::ERROR_LEVEL, [&] {
                return "Element didn't send MAC addrress, it will be ignored: " + host.ip;
            });
            continue;
        }
        // Counts over all addresses of one discover, as they share the list. A unit that answers
        // on two of them stands in it twice; addHosts pools it once.
        if (found.size() >= kMaxPoolHosts) {
            complaints.add(from, Complaint::TooMany, ILoggerLevel::WARNING_LEVEL,
                           [&] { return "UDP DISCOVERY: Too many replies, ignoring: " + host.ip; });
            continue;
        }
        found.push_back(host);
    }
    complaints.report();
}

// Merges a round into the pool, then ages the pool against the same round. An empty list adds
// nothing and still ages, which is how silent units leave. The lock is held throughout, so readers
// see the pool before or after, not in between.
void UDPDiscovery::addHosts(std::list<HOST> hosts) {
    std::lock_guard<std::mutex> lock(poolMutex);
    for (const HOST& newcomer : hosts) {
        bool add = true;
        for (auto it = hostPool.begin(); it != hostPool.end();) {
            const bool sameIp = it->ip == newcomer.ip;
            const bool sameMac = it->sameMac(newcomer);
            if (sameIp && sameMac) {
                add = false;
                DLOG_TRACE("UDP DISCOVERY: HOST already exists: " << newcomer.ip << "/"
                                                                   << newcomer.getMACAddrStr() << ", ignoring...");
            } else if (sameIp) {
                // The entry already pooled wins; the newcomer can get in only once that entry has
                // left.
                add = false;
                const char* text =
                    "IP ADDR is equall, but MAC address is different, IP ADDRESS DUPLICATION on the network!";
                DLOG_ERROR(text);
                QIV_LOG_ERROR(text);
            } else if (sameMac) {
                DLOG_WARNING("MAC address is equal, but there are two different IP addresses!");
                DLOG_WARNING("This probably means, that IP address of element has changed, and we shall remove older.");
                DLOG_WARNING("IP Address to remove: " << it->ip << ", with MAC addr: " << it->getMACAddrStr());
                QIV_LOG_WARNING("IP Address to remove: " << it->ip << ", with MAC addr: " << it->getMACAddrStr());
                DLOG_WARNING("OLD IP address is already connected, it shall be disconnected!");
                ConUDPBoost::killUDPConnection(it->ip);
                it = hostPool.erase(it);
                continue;
            }
            ++it;
        }
        if (!add) {
            continue;
        }
        bool blocked = false;
        // Checked after the scan, so a listed newcomer has by then already displaced an older
        // entry with its MAC.
        if (remoteBlackListActive && !remoteBlackList.empty()) {
            for (const std::string& entry : remoteBlackList) {
                if (entry == newcomer.ip) {
                    DLOG_TRACE("Address is already on automatic black list: "
                               << newcomer.ip << "(BL Entry: " << entry << ")" << ", won't be added, ignoring...");
                    blocked = true;
                }
            }
        }
        if (blocked) {
            continue;
        }
        // A full pool refuses newcomers and displaces none. Ageing comes later, so the room it
        // frees serves the next round.
        if (hostPool.size() >= kMaxPoolHosts) {
            DLOG_WARNING("UDP DISCOVERY: Host pool is full, not adding: " << newcomer.ip);
            continue;
        }
        HOST entry = newcomer;
        entry.missingSince.reset();
        hostPool.push_back(entry);
        DLOG_INFO("Adding : " << entry.ip << ", mac: " << entry.getMACAddrStr());
    }

    const auto now = clock();
    for (auto it = hostPool.begin(); it != hostPool.end();) {
        bool seen = false;
        for (const HOST& host : hosts) {
            if (host == *it) {
                seen = true;
                break;
            }
        }
        if (seen) {
            // One answer clears the mark, so only unbroken silence counts towards removal.
            it->missingSince.reset();
        } else if (!it->missingSince) {
            // The first miss only notes the time. With a grace of 30 s and a first miss at 100 s,
            // a miss at 130 s still keeps the host, as the comparison is strict, and one at 131 s
            // removes it.
            it->missingSince = std::make_shared<std::chrono::steady_clock::time_point>(now);
        } else if (now > *it->missingSince + std::chrono::seconds(it->graceSeconds)) {
            DLOG_INFO("HOST: " << it->ip << " no longer available - it will be removed from the pool.");
            it = hostPool.erase(it);
            continue;
        }
        ++it;
    }
}

}  // namespace Qiv
