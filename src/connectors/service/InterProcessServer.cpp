/*
 * Runs the service's end of the inter-process link: a TCP server takes requests from client
 * runtimes, and a UDP bridge joins each served pair of client and controller. receive reads one
 * message and parseNotification answers it, while run and notifyUpdate bring the bridges in line
 * with the present controllers and clients. The map bridges, from controller id to client id to
 * bridge, is shared by these threads under mapMutex. The TCP server is asked for its clients
 * before that mutex is taken, not under it.
 */
#include "connectors/service/InterProcessServer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "IQiv/IApplicationHook.h"
#include "connectors/Boost/ASIOBoost.h"
#include "connectors/ConnectionEntry.h"
#include "connectors/IConnectionManager.h"
#include "connectors/service/InterProcessConnectionUDP.h"
#include "connectors/service/InterProcessHelper.h"
#include "connectors/service/InterProcessMsgFactory.h"
#include "connectors/service/InterProcessMsgParser.h"
#include "connectors/service/InterProcessStream.h"
#include "core/LoggerQiv.h"
#include "core/ScopeLogger.h"
#include "midi/QivHUIEngine.h"
#include "proxy/IConnectionProxy.h"

namespace Qiv {

namespace {

constexpr uint16_t kAnyVendor = 0xFFFE;
constexpr uint16_t kAnyHwType = 255;
constexpr uint16_t kAnyHwVersion = 0xFFFF;
constexpr auto kTraceDumpPeriod = std::chrono::nanoseconds(5000000000LL);

// Every service runtime gets the server; a port that cannot be bound leaves
// the service without the link (logged) rather than without its units.
const bool registered = [] {
    // Only stores the maker while static objects are initialised; the server and its socket come
    // into being when makeServer is called.
    InterProcessHooks::setServerMaker(
        [](IConnectionManager* manager, IApplicationHook* hook) -> std::unique_ptr<IInterProcessServerLink> {
            try {
                return std::make_unique<InterProcessServer>(manager, hook);
            } catch (const std::exception& e) {
                // Null is also what makeServer gives without a maker, so its caller has a single
                // case to handle.
                QIV_LOG_ERROR("Inter process server can't start: " << e.what());
                return nullptr;
            }
        });
    return true;
}();

// Null for a null pointer as well as for a connection of another kind.
TCPConnection* tcpConnection(TCPConnectionProxy* connection) { return dynamic_cast<TCPConnection*>(connection); }

}  // namespace

// The TCP half of the server, with the base's connection lookups made callable from here. run is
// empty because InterProcessServer::run drives the refresh itself through refreshTCPConnections.
class InterProcessServer::Acceptor : public TCPServer {
public:
    using TCPServer::getConnection;
    using TCPServer::getConnections;
    using TCPServer::TCPServer;
    void run() override {}
};

InterProcessServer::InterProcessServer(IConnectionManager* manager, IApplicationHook* hook)
    : InterProcessServer(manager, hook, kFirstBridgePort, kBridgePortEnd) {}

// The port pool is shared rather than owned: the deleter of each bridge keeps a reference to it,
// so a bridge can still give its port back after this object is gone.
InterProcessServer::InterProcessServer(IConnectionManager* manager, IApplicationHook* hook, uint32_t firstBridgePort,
                                       uint32_t bridgePortEnd)
    : manager(manager),
      ports(std::make_shared<NumberHolder<unsigned int>>(firstBridgePort, bridgePortEnd)),
      hook(hook) {
    (void)registered;
    // Created in the body, after the members above are set, because it is given this as its
    // receiver and its connections call back into it.
    tcp = std::make_unique<Acceptor>(this, ASIOBoost::getService(), InterProcessHelper::getConfiguredServicePort(),
                                     true, InterProcessHelper::getServicePortFilePath(), false);
}

uint16_t InterProcessServer::getPort() const { return tcp->getPort(); }

InterProcessServer::~InterProcessServer() {
    // Connections first: their receive threads call into this object.
    stopTCPServer();
    // With the TCP side stopped, no client request can add a bridge while the remaining ones are
    // stopped and cleared.
    std::lock_guard<std::recursive_mutex> lock(mapMutex);
    for (auto& [controller, clients] : bridges) {
        for (auto& [client, bridge] : clients) {
            bridge->stop();
        }
    }
    bridges.clear();
}

void InterProcessServer::stopTCPServer() {
    // exchange lets just one caller through, so an explicit stop followed by the destructor stops
    // the TCP server once.
    if (tcp && !tcpStopped.exchange(true)) {
        tcp->stopTCPServer();
    }
}

// Refreshes the bridges but, unlike run, not the TCP connections. Without a manager there is no
// list of controllers to compare with, so nothing is done.
void InterProcessServer::notifyUpdate() {
    if (manager != nullptr) {
        refreshConnections(getControllers());
    }
}

void InterProcessServer::run() {
    const std::vector<uint32_t> controllers = getControllers();
    // Comes before the bridges, so that refreshConnections works with the client list this step
    // leaves behind.
    tcp->refreshTCPConnections();
    refreshConnections(controllers);
}

uint32_t InterProcessServer::getHeaderSize() { return InterProcessMsgFactory::getHeaderSize(); }

// ------------------------------------------------------------ client requests

void InterProcessServer::receive(uint8_t* data, uint32_t length, TCPConnectionProxy* connection,
                                 uint32_t connectionId, ITCPReceiver* reader) {
    if (data == nullptr || length == 0 || reader == nullptr) {
        return;
    }
    // Exactly one message per call, so the next read starts at the next
    // header however the bytes arrive.
    InterProcessTypes::MsgHeader parsed;
    if (!InterProcessStream::readHeader(data, length, reader, parsed)) {
        return;  // the connection failed and has reported it
    }
    // Checked before any read that relies on payloadSize, a number chosen by the peer. A refused
    // header ends the call with its payload unread.
    if (!InterProcessStream::acceptPayload(parsed, kMaxPayloadSize, connection, connectionId)) {
        return;
    }
    // Only messages without payload are dispatched. Even a known type that carries one is read
    // past and has no effect but a log line.
    if (parsed.payloadSize == 0) {
        parseNotification(parsed, connection, connectionId);
        return;
    }
    // The service reads no payload: skip it.
    const uint32_t first = std::min(length, getHeaderSize());
    // Payload bytes that came along with the header. With length 26 and a payload of 10, first is
    // 20, already is 6 and 4 bytes are left to read; with a length of 20 or less the whole payload
    // is left.
    const uint32_t already = length - first;
    uint32_t left = parsed.payloadSize > already ? parsed.payloadSize - already : 0;
    // The size is capped so that memory does not grow with the payload the peer announces: 10000
    // bytes are skipped in chunks of 4096, 4096 and 1808.
    std::vector<unsigned char> scratch(std::min(left, 4096u));
    while (left > 0) {
        const uint32_t chunk = std::min<uint32_t>(left, scratch.size());
        if (!InterProcessStream::readExactly(reader, scratch.data(), chunk)) {
            return;
        }
        left -= chunk;
    }
    QIV_LOG_DEBUG("Connection: " << connectionId << ", message type: " << parsed.msgType << " with "
                                 << parsed.payloadSize << " payload bytes ignored.");
}

// Answers one message without payload, on the receive thread of its connection. Replies carry the
// type of the request, except that a connections request is answered with the list of bridge ids.
void InterProcessServer::parseNotification(const InterProcessTypes::MsgHeader& header,
                                           TCPConnectionProxy* connection, uint32_t connectionId) {
    if (header.ifVersion != InterProcessTypes::IF_VERSION) {
        QIV_LOG_DEBUG("Connection: " << connectionId << ", message of interface version " << header.ifVersion
                                     << " ignored.");
        return;
    }
    QIV_LOG_TRACE("TCP Server, msg received: " << header.msgType);
    uint32_t size = 0;
    switch (header.msgType) {
        case InterProcessTypes::CONNECTIONS_REQUEST_MSG: {
            // Creates the missing bridges before the ids are collected, so the reply already names
            // the new ones. Only controllers that a refresh has entered in the map are covered; a
            // unit found later appears in the reply to a later request.
            createConnectionForClient(connectionId);
            const std::vector<uint32_t> ids = getCurrentIDs(connectionId);
            unsigned char* message = InterProcessMsgFactory::getServiceRemoteIDs(ids, size, udpMode);
            reply(connection, connectionId, message, size);
            break;
        }
        case InterProcessTypes::SW_INCOMPATIBILITY_MSG: {
            QIV_LOG_TRACE("SW Incopatiblity status requested...");
            // Without a manager the question cannot be answered, so no reply goes out rather than
            // a negative one.
            if (manager == nullptr) {
                break;
            }
            uint16_t count = 0;
            const bool flag = manager->getVersionMismatch(&count, kAnyVendor) != nullptr && count != 0;
            unsigned char* message = InterProcessMsgFactory::getSWIncompatibilityReply(flag, size);
            reply(connection, connectionId, message, size);
            break;
        }
        case InterProcessTypes::MONITOR_MSG: {
            unsigned char* message = InterProcessMsgFactory::getNotification(InterProcessTypes::MONITOR_MSG, size);
            reply(connection, connectionId, message, size);
            break;
        }
        case InterProcessTypes::TERMINATE_SERVICE_MSG:
            QIV_LOG_WARNING("Terminate has been requested by external process.");
            // The peer must run as the service's own user or as root. Otherwise the request has no
            // effect beyond the log and gets no answer.
            if (!isPeerTrusted(connection, connectionId)) {
                QIV_LOG_WARNING("Terminate request from connection: " << connectionId << " ignored.");
                break;
            }
            if (hook != nullptr) {
                QIV_LOG_WARNING("App hook available, let's execute...");
                // Sent before terminate, because the connection may not outlive that call. Without
                // a hook nothing ends, so nothing is acknowledged either.
                acknowledge(connection, connectionId, header.msgType);
                hook->terminate();
            }
            break;
        case InterProcessTypes::RESTART_MIDI_ENGINE_MSG: {
            QIV_LOG_WARNING("MIDI reboot has been requested by external process.");
            if (!isPeerTrusted(connection, connectionId)) {
                QIV_LOG_WARNING("MIDI reboot request from connection: " << connectionId << " ignored.");
                break;
            }
            // stop, destroy, initHUIEngine and start; not while the service
            // itself is starting or stopping the engine, nor while a call into
            // the MIDI system is slow or never returned. Answered only once
            // the engine has taken it: a refused restart gets no answer.
            const bool restarted = SingletonQiv<QivHUIEngine>::GetInstance()->restart(
                [&] { acknowledge(connection, connectionId, header.msgType); });
            if (!restarted) {
                QIV_LOG_WARNING("MIDI reboot request from connection: " << connectionId
                                                                        << " not carried out; the MIDI log says why.");
            }
            break;
        }
        default:
            QIV_LOG_DEBUG("Connection: " << connectionId << ", message type " << header.msgType << " ignored.");
            break;
    }
}

// Takes over message: the array is released here whether the send worked, failed or had no
// connection to go to. Callers must not use or release it afterwards.
void InterProcessServer::reply(TCPConnectionProxy* connection, uint32_t connectionId, unsigned char* message,
                               uint32_t size) {
    if (connection != nullptr && !connection->send(message, size)) {
        QIV_LOG_ERROR("Something went wrong during send packet for connection: " << connectionId);
    }
    InterProcessMsgFactory::releaseBuffer(message);
}

// A request that is answered by nothing else gets its own type back once
// taken, so that its client can tell it from a refused one.
void InterProcessServer::acknowledge(TCPConnectionProxy* connection, uint32_t connectionId, uint32_t type) {
    uint32_t size = 0;
    unsigned char* message = InterProcessMsgFactory::getNotification(type, size);
    reply(connection, connectionId, message, size);
}

// Leaves the decision to the overload below and adds the connection id and the reason to the log.
bool InterProcessServer::isPeerTrusted(TCPConnectionProxy* connection, uint32_t connectionId) {
    std::string why;
    if (isPeerTrusted(connection, "service's", why)) {
        return true;
    }
    QIV_LOG_WARNING("Connection: " << connectionId << ", " << why << ".");
    return false;
}

// True when the peer's user id equals the effective user id of this process or is 0. Under user
// 1000, peers 1000 and 0 pass and 1001 does not. A peer whose user is unknown is refused. why is
// written only on refusal, for the caller to log, and owner serves only to word that text.
bool InterProcessServer::isPeerTrusted(TCPConnectionProxy* connection, const std::string& owner, std::string& why) {
    TCPConnection* tcp = tcpConnection(connection);
    if (tcp == nullptr) {
        why = "it is no TCP connection, its user is unknown";
        return false;
    }
    // Taken when the connection was accepted: by now the peer may be gone.
    const std::optional<uint32_t> uid = tcp->peerUid();
    const uint32_t ours = ::geteuid();
    if (!uid) {
        why = "the user of the peer could not be identified: " + tcp->unknownPeerReason();
        return false;
    }
    if (*uid != ours && *uid != 0) {
        why = "peer user " + std::to_string(*uid) + " is not the " + owner + " user " + std::to_string(ours);
        return false;
    }
    return true;
}

void InterProcessServer::disconnectClient(uint32_t connectionId) { removeConnectionsForClient(connectionId); }

void InterProcessServer::updateAlarmState(uint32_t alarm, bool state) {
    uint32_t size = 0;
    unsigned char* message = InterProcessMsgFactory::getAlarmNotification(alarm, state, size);
    if (message == nullptr) {
        return;
    }
    // The one message goes to each connection in turn. The result of send is not looked at, so a
    // client that cannot be reached does not keep the others from being told.
    for (auto& [id, connection] : tcp->getConnections()) {
        connection->send(message, size);
    }
    InterProcessMsgFactory::releaseBuffer(message);
}

// -------------------------------------------------------------------- bridges

std::vector<uint32_t> InterProcessServer::getControllers() {
    std::vector<uint32_t> controllers;
    if (manager == nullptr) {
        return controllers;
    }
    uint16_t count = 0;
    std::shared_ptr<ConnectionEntry> elements = manager->getElements(kAnyVendor, kAnyHwType, kAnyHwVersion, &count);
    // elements points to the first of count entries, hence the indexing through get. A null result
    // ends the loop before it is dereferenced.
    for (uint16_t i = 0; elements && i < count; ++i) {
        const ConnectionEntry& element = elements.get()[i];
        if (element.isController()) {
            controllers.push_back(element.getId());
        }
    }
    return controllers;
}

void InterProcessServer::traceDump(const std::vector<uint32_t>& controllers) {
    if (!LoggerQiv::GetInstance()->isEnabled(ILoggerLevel::TRACE_LEVEL)) {
        return;
    }
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    const auto last = std::chrono::steady_clock::duration(lastTraceDump.load());
    // Keeps dumps more than 5 seconds apart: after one at 100 s, a refresh at 103 s returns here
    // and one at 106 s writes again. The clock is steady, so setting the system time does not
    // disturb this.
    if (now - last <= kTraceDumpPeriod) {
        return;
    }
    lastTraceDump = now.count();
    QIV_LOG_TRACE("Controllers passed to refresh: ");
    for (uint32_t id : controllers) {
        QIV_LOG_TRACE("Controller: " << id);
    }
    {
        std::lock_guard<std::recursive_mutex> lock(mapMutex);
        QIV_LOG_TRACE("Zorv controller to client connections:");
        for (const auto& [controller, clients] : bridges) {
            for (const auto& entry : clients) {
                QIV_LOG_TRACE("Controller ID: " << controller << ", client ID: " << entry.first);
            }
        }
    }
    QIV_LOG_TRACE("TCP clients connections: ");
    // Stands outside the block above because it asks the TCP server for its list, which must not
    // happen under mapMutex.
    for (const auto& entry : tcp->getConnections()) {
        QIV_LOG_TRACE("Client connection: " << entry.first);
    }
}

// Works in two passes: first whole controllers that the given list lacks, then single bridges that
// are no longer valid. It needs no list of TCP clients, which is why createConnectionForClient can
// call it on a receive thread. A controller that loses its last bridge in the second pass keeps
// its empty entry, and refreshConnections takes that as the sign to build new ones.
void InterProcessServer::dropGoneAndInvalid(const std::vector<uint32_t>& controllers) {
    {
        std::lock_guard<std::recursive_mutex> lock(mapMutex);
        for (auto it = bridges.begin(); it != bridges.end();) {
            if (std::find(controllers.begin(), controllers.end(), it->first) != controllers.end()) {
                ++it;
                continue;
            }
            QIV_LOG_INFO("Controller ID: " << it->first
                                           << ", no longer available, all connections will be terminated.");
            for (auto& [client, bridge] : it->second) {
                QIV_LOG_INFO("Controller ID: " << it->first
                                               << ", no longer available, this connections will be terminated: "
                                               << client);
                bridge->stop();
            }
            it->second.clear();
            // Erased last, since the log lines and the loop above still read the entry; erase
            // returns the next one to look at.
            it = bridges.erase(it);
        }
    }
    std::lock_guard<std::recursive_mutex> lock(mapMutex);
    for (auto& [controller, clients] : bridges) {
        for (auto it = clients.begin(); it != clients.end();) {
            if (it->second->isValid()) {
                ++it;
                continue;
            }
            QIV_LOG_WARNING("Connection to client: " << it->first << ", and remote: " << controller << " NOT VALID!");
            it = clients.erase(it);
        }
    }
}

void InterProcessServer::dropBridgesOfGoneClients() {
    // Read before the list: an id below it that the list lacks has gone.
    const uint32_t listedBelow = tcp->nextConnectionId();
    const auto clients = tcp->getConnections();
    std::lock_guard<std::recursive_mutex> lock(mapMutex);
    for (auto& [controller, ofController] : bridges) {
        for (auto it = ofController.begin(); it != ofController.end();) {
            const auto client = clients.find(it->first);
            // A listed client is live while its connection is valid. An unlisted one is gone if
            // its id is below listedBelow; from there on, the id was given out after that number
            // was read. With listedBelow 7, an unlisted client 5 loses its bridges, while an
            // unlisted 7 keeps them until a later pass can judge it.
            const bool live = client != clients.end() ? client->second->isValid() : it->first >= listedBelow;
            if (live) {
                ++it;
                continue;
            }
            QIV_LOG_WARNING("Connection to client: " << it->first << ", and remote: " << controller
                                                     << " has no live client, it will be removed.");
            it->second->stop();
            it = ofController.erase(it);
        }
    }
}

// Removes first and adds afterwards, because the removals are what leave a controller without
// bridges. Bridges are made here only for a controller that has none at all; a client that joins
// while others are already served gets its own through its connections request.
void InterProcessServer::refreshConnections(const std::vector<uint32_t>& controllers) {
    ScopeLogger scope(__FILE__, __LINE__, "refreshConnections", ILoggerLevel::TRACE_LEVEL);
    traceDump(controllers);
    dropGoneAndInvalid(controllers);
    dropBridgesOfGoneClients();
    for (uint32_t controller : controllers) {
        bool empty = false;
        {
            std::lock_guard<std::recursive_mutex> lock(mapMutex);
            // The index operator enters an unknown controller with no bridges, and that entry is
            // needed even when no client is connected: createConnectionForClient goes through the
            // keys of this map to learn which controllers there are.
            empty = bridges[controller].empty();
        }
        if (!empty) {
            continue;
        }
        auto clients = tcp->getConnections();
        // clients is a copy, so entries dropped here stay in the server's own list.
        std::erase_if(clients, [](const auto& entry) { return !entry.second->isValid(); });
        if (clients.empty()) {
            continue;
        }
        QIV_LOG_INFO("Connections for controller: " << controller << ", will be created");
        bool created = true;
        for (const auto& entry : clients) {
            // Checked again under the map lock: a client that is still valid
            // here has its disconnect, which removes its bridges, still ahead.
            std::lock_guard<std::recursive_mutex> lock(mapMutex);
            if (!entry.second->isValid()) {
                continue;
            }
            // The call stands to the left of created, so it is made for each remaining client even
            // after one has failed.
            created = createConnectionForId(entry.first, controller, entry.second->peerUid()) && created;
        }
        if (!created) {
            QIV_LOG_WARNING("For some reason it was not possible to create connection and refresh has been "
                            "scheduled.");
        }
    }
}

std::shared_ptr<IInterProcessConnection> InterProcessServer::makeBridge(std::optional<uint32_t> clientUser) {
    // A socket and a thread, counted against the client's user until the
    // bridge is gone, so that another user's clients can't take what the
    // owner needs.
    std::shared_ptr<const void> share = tcp->takeShare(clientUser, "Bridge");
    if (!share) {
        return nullptr;
    }
    std::unique_ptr<InterProcessConnectionUDP> bridge;
    // Binding the socket is itself the test for a free port, which leaves no gap between check and
    // use for another program to step into. False asks for another candidate; true keeps the
    // number, with the bridge already built on it.
    const std::optional<unsigned int> port = ports->take([&bridge, clientUser](unsigned int candidate) {
        try {
            bridge = std::make_unique<InterProcessConnectionUDP>(ASIOBoost::getService(), candidate, clientUser);
            return true;
        } catch (const boost::system::system_error& e) {
            if (e.code() == boost::asio::error::address_in_use) {
                return false;  // another program has it: the next one
            }
            // Other errors do not depend on the port number, so trying further ports would not
            // help. createConnectionForId catches and logs whatever leaves this method.
            throw;
        }
    });
    if (!port) {
        throw std::runtime_error("no free bridge port left");
    }
    std::shared_ptr<NumberHolder<unsigned int>> pool = ports;
    const unsigned int taken = *port;
    // The deleter holds its own references to the pool and the share, so both are given back when
    // the last user lets go of the bridge, wherever that happens.
    return std::shared_ptr<IInterProcessConnection>(bridge.release(),
                                                    [pool, taken, share](IInterProcessConnection* gone) mutable {
                                                        // The order matters: the bridge must be destroyed
                                                        // before its number returns to the pool, or a new
                                                        // bridge could be offered a port that the old socket
                                                        // still holds.
                                                        delete gone;
                                                        pool->release(taken);
                                                        share.reset();
                                                    });
}

// Looks up the client's user before any lock on the map. Callers that hold mapMutex use the
// overload that takes the user instead.
bool InterProcessServer::createConnectionForId(uint32_t clientId, uint32_t controllerId) {
    return createConnectionForId(clientId, controllerId, clientUser(clientId));
}

// Empty both for a client that is no longer listed and for one whose user could not be identified.
std::optional<uint32_t> InterProcessServer::clientUser(uint32_t clientId) {
    const std::shared_ptr<TCPConnection> client = tcp->getConnection(clientId);
    return client ? client->peerUid() : std::nullopt;
}

// True means there is nothing to try again: the bridge was made, was there already, the user's
// share is used up, or there is no manager. False means the controller has no connection or
// building the bridge failed.
bool InterProcessServer::createConnectionForId(uint32_t clientId, uint32_t controllerId,
                                               std::optional<uint32_t> user) {
    if (manager == nullptr) {
        return true;
    }
    std::shared_ptr<IConnectionProxy> proxy = manager->getConnection(controllerId);
    if (!proxy) {
        QIV_LOG_ERROR("Trying to add queues for element which doesn't have connetion to! Refresh connection should "
                      "be triggered.");
        return false;
    }
    // refreshConnections and createConnectionForClient already hold this mutex when they call, so
    // it has to be recursive.
    std::lock_guard<std::recursive_mutex> lock(mapMutex);
    auto& clients = bridges[controllerId];
    if (clients.count(clientId) != 0) {
        QIV_LOG_DEBUG("Connection for controller ID: " << controllerId << ", and Inter Process Client: " << clientId
                                                       << ", already exist");
        return true;
    }
    try {
        // Its frames may come from the client's user only.
        std::shared_ptr<IInterProcessConnection> bridge = makeBridge(user);
        if (!bridge) {
            // The user's share is used up (logged): nothing to try again
            // until the client asks once more.
            return true;
        }
        // Entered in the map only after initialize has returned. If that throws, the map holds no
        // half-started bridge, and letting go of the local pointer gives port and share back.
        bridge->initialize(clientId, controllerId, proxy);
        clients[clientId] = bridge;
        QIV_LOG_INFO("Connection for controller ID: " << controllerId << ", and Inter Process Client: " << clientId
                                                      << ", created");
    } catch (const std::exception& e) {
        // The client's reply lacks this controller; the next refresh tries again.
        QIV_LOG_ERROR("Error while createing connection: " << e.what());
        return false;
    }
    return true;
}

void InterProcessServer::createConnectionForClient(uint32_t clientId) {
    bool failed = false;
    // Before the map lock: the TCP server's lock is never taken under it.
    const std::optional<uint32_t> user = clientUser(clientId);
    {
        std::lock_guard<std::recursive_mutex> lock(mapMutex);
        std::vector<uint32_t> controllers;
        // The keys are copied first, so that the loop below does not walk the map while
        // createConnectionForId indexes into it.
        for (const auto& entry : bridges) {
            controllers.push_back(entry.first);
        }
        for (uint32_t controller : controllers) {
            // The call comes before failed, so one controller that cannot be served does not keep
            // the client from the others.
            failed = !createConnectionForId(clientId, controller, user) || failed;
        }
    }
    if (failed && manager != nullptr) {
        // This runs on the client's receive thread, which the TCP server's
        // stop joins while it holds its connection lock: only the refresh
        // steps that need no TCP connection list; the monitor cycle does the rest.
        dropGoneAndInvalid(getControllers());
    }
}

// Collects the ids of this client's own bridges. A controller without a bridge to the client is
// left out, so the list can be shorter than the number of controllers, or empty.
std::vector<uint32_t> InterProcessServer::getCurrentIDs(uint32_t clientId) {
    std::vector<uint32_t> ids;
    std::lock_guard<std::recursive_mutex> lock(mapMutex);
    for (const auto& [controller, clients] : bridges) {
        auto found = clients.find(clientId);
        if (found != clients.end()) {
            ids.push_back(found->second->getId());
        }
    }
    return ids;
}

// Takes the client's bridges out of the map under the lock and stops them after it is released.
// The entries of the controllers stay, even when emptied, so later clients and refreshes still
// find them. For a client without bridges nothing happens, so a repeated call does no harm.
void InterProcessServer::removeConnectionsForClient(uint32_t clientId) {
    std::vector<std::shared_ptr<IInterProcessConnection>> gone;
    {
        std::lock_guard<std::recursive_mutex> lock(mapMutex);
        for (auto& [controller, clients] : bridges) {
            auto found = clients.find(clientId);
            if (found != clients.end()) {
                gone.push_back(std::move(found->second));
                clients.erase(found);
            }
        }
    }
    // Out of the map, they are this thread's alone: each stop joins a
    // thread, and when many clients leave at once the others' requests must
    // not wait for all of that.
    for (auto& bridge : gone) {
        bridge->stop();
    }
}

}  // namespace Qiv
