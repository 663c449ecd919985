/*
 * Carries a local client's datagrams to a controller unit and remembers which pairings the client
 * has opened. The receive thread takes a datagram, lets processZorv update the pair list, and
 * queues a copy on the unit's proxy unless the pair was refused. At stop the remaining pairs are
 * turned into disconnect messages for the unit. The pair list and its counter are shared between
 * the receive thread and the stopping thread under one lock, while atomic flags tell the thread to
 * end and isValid what to answer. A derived bridge supplies receive and wakeReceiver.
 */
#include "connectors/service/AbstractInterProcessConnection.h"

#include <cstring>
#include <exception>
#include <vector>

#include "core/LoggerQiv.h"
#include "core/ScopeLogger.h"
#include "proxy/IConnectionProxy.h"
#include "proxy/messages/SendMessages.h"
#include "proxy/messages/ZorvTypes.h"

namespace Qiv {

namespace {

// Reads four bytes, lowest first, whatever the machine's byte order: 0x01 0x02 0x00 0x00 gives
// 513. The casts come before the shifts so that a high byte of 0x80 or more never lands in the
// sign bit of an int.
uint32_t word(const unsigned char* at) {
    return static_cast<uint32_t>(at[0]) | (static_cast<uint32_t>(at[1]) << 8) |
           (static_cast<uint32_t>(at[2]) << 16) | (static_cast<uint32_t>(at[3]) << 24);
}

// A pair request carries its virtual id in the fourth payload byte.
constexpr uint32_t kVirtualIdOffset = ZORV_HEADER_SIZE + 3;

}  // namespace

AbstractInterProcessConnection::~AbstractInterProcessConnection() {
    // A derived bridge stops in its own destructor; this only makes sure no
    // thread outlives the object.
    if (thread.joinable()) {
        running = false;
        thread.join();
    }
}

std::string AbstractInterProcessConnection::config() const {
    return ": config: " + std::to_string(clientId) + ", controller id: " + std::to_string(controllerId);
}

// Ids and proxy are stored before the thread starts, because the thread uses them without a lock.
// A null proxy is accepted: frames are then read and noted, but pushToRemote answers false.
void AbstractInterProcessConnection::initialize(uint32_t client, uint32_t controller,
                                                std::shared_ptr<IConnectionProxy> unitProxy) {
    ScopeLogger scope(__FILE__, __LINE__,
                      "initialize: config: " + std::to_string(client) + ", controller id: " + std::to_string(controller),
                      ILoggerLevel::INFO_LEVEL);
    clientSeen = false;
    proxy = std::move(unitProxy);
    clientId = client;
    controllerId = controller;
    // Running before the thread exists, so that a stop right after this call
    // is not overtaken by the thread setting it.
    running = true;
    thread = std::thread(&AbstractInterProcessConnection::receiveThread, this);
    if (proxy) {
        proxy->registerMediator(this);
    }
}

void AbstractInterProcessConnection::receiveThread() {
    ScopeLogger scope(__FILE__, __LINE__, "receiveThread" + config(), ILoggerLevel::INFO_LEVEL);
    std::vector<unsigned char> buffer(kReceiveBufferSize);
    while (running) {
        try {
            const uint32_t n = receive(buffer.data(), kReceiveBufferSize);
            // The receive may have returned only because stop woke it, so whatever it delivered is
            // discarded.
            if (!running) {
                break;
            }
            // An empty datagram neither marks the client as seen nor counts as a failure.
            if (n == 0) {
                QIV_LOG_INFO("Len 0 received, should we disconnect? - currently no action will be performed.");
                continue;
            }
            clientSeen = true;
            if (n == 1) {
                QIV_LOG_ERROR("Disconnect called from HOST client. This message won't be forwarded so the connection "
                              "will remain active for the service.");
                continue;
            }
            // The pair handling reads ids up to header byte 11, so shorter datagrams must not get
            // that far.
            if (n < ZORV_HEADER_SIZE) {
                QIV_LOG_WARNING("Datagram of " << n << " bytes is shorter than a frame header, dropped.");
                continue;
            }
            if (!processZorv(buffer.data(), n)) {
                continue;
            }
            // The buffer is overwritten by the next receive while the queued message may still
            // need its bytes, so the message gets its own copy. The array deleter matches the
            // new[].
            std::shared_ptr<char> copy(new char[n], std::default_delete<char[]>());
            std::memcpy(copy.get(), buffer.data(), n);
            pushToRemote(copy, n);
            // Reached only when a datagram went through to the push; skipped ones leave the count
            // of failures as it was.
            exceptionCounter = 0;
        } catch (const std::exception& e) {
            QIV_LOG_ERROR("Exception in receiver: " << e.what() << ", exception counter: " << exceptionCounter);
            // Failures of the push count as well as those of the receive. With a limit of 21, the
            // exception that finds the counter at 20 ends the thread, and failed then makes
            // isValid answer false.
            if (++exceptionCounter >= kMaxExceptions) {
                QIV_LOG_ERROR("Connection failed - receive thread will quit.");
                failed = true;
                running = false;
            }
        }
    }
}

// Byte 1 of the header selects the action. Only a refused pair request yields false; unknown types
// and frames too short to examine are passed on without being noted.
bool AbstractInterProcessConnection::processZorv(unsigned char* frame, uint32_t length) {
    if (frame == nullptr || length < ZORV_HEADER_SIZE) {
        return true;
    }
    switch (frame[1]) {
        case ZORV_MSG_PAIR:
            return notePair(frame, length);
        case ZORV_MSG_UNPAIR:
            endPair(frame, length);
            return true;
        case ZORV_MSG_CLIENT_DISCONNECT:
            endSender(frame);
            return true;
        default:
            return true;
    }
}

// Notes a pair under sender, receiver and virtual id, and answers whether the request may go to
// the unit. Requests of an older version or without payload are forwarded but not noted, so stop
// sends nothing for them.
bool AbstractInterProcessConnection::notePair(const unsigned char* frame, uint32_t length) {
    if (frame[0] < ZORV_IF_VERSION_2) {
        QIV_LOG_WARNING("ZORV VERSION 1 pair message is not supported anymore!");
        return true;
    }
    // The payload length is stored low byte first: bytes 4 and 0 mean 4, the smallest payload that
    // holds a virtual id here.
    const uint16_t payload = static_cast<uint16_t>(frame[2] | (frame[3] << 8));
    if (payload == 0) {
        return true;
    }
    // A request too short to carry a virtual id pairs the whole unit.
    const uint8_t virtualId =
        (payload >= 4 && length > kVirtualIdOffset) ? frame[kVirtualIdOffset] : ZORV_VID_NONE;
    const uint32_t receiver = word(frame + 4);
    const uint32_t sender = word(frame + 8);
    std::lock_guard<std::mutex> guard(lock);
    bool live = false;
    // Searches with find, because operator[] would leave empty entries behind for a request that
    // is then refused.
    if (auto known = pairs.find(sender); known != pairs.end()) {
        auto withReceiver = known->second.find(receiver);
        live = withReceiver != known->second.end() && withReceiver->second.count(virtualId) != 0;
    }
    // Repeating a live pair is still allowed at the limit, as it adds nothing: with 256 pairs
    // held, a known one passes and a new one is refused.
    if (!live && livePairs >= kMaxLivePairs) {
        // The unit must not hold a pair that the stop could not undo.
        if (!pairLimitLogged) {
            pairLimitLogged = true;
            QIV_LOG_WARNING("Pair of sender " << sender << " with " << receiver << " refused: the bridge of client "
                                              << clientId << " holds " << kMaxLivePairs << " live pairs already.");
        }
        return false;
    }
    QIV_LOG_INFO("Adding pair info: sender: " << sender << ", receiver: " << receiver
                                              << ", virtualId: " << static_cast<unsigned>(virtualId));
    if (!live) {
        // Inserted and counted together, so livePairs stays equal to the number of virtual ids in
        // the nested maps.
        pairs[sender][receiver].insert(virtualId);
        ++livePairs;
    }
    return true;
}

void AbstractInterProcessConnection::endPair(const unsigned char* frame, uint32_t length) {
    if (frame[0] < ZORV_IF_VERSION_2) {
        return;
    }
    const uint16_t payload = static_cast<uint16_t>(frame[2] | (frame[3] << 8));
    // An unpair frame carries the virtual id in its first payload byte, not in the fourth like a
    // pair request.
    const uint8_t virtualId = (payload >= 1 && length > ZORV_HEADER_SIZE) ? frame[ZORV_HEADER_SIZE] : ZORV_VID_NONE;
    const uint32_t receiver = word(frame + 4);
    const uint32_t sender = word(frame + 8);
    std::lock_guard<std::mutex> guard(lock);
    auto known = pairs.find(sender);
    if (known == pairs.end()) {
        return;
    }
    auto withReceiver = known->second.find(receiver);
    // Erasing nothing means the pair was never noted, so the counter must not go down.
    if (withReceiver == known->second.end() || withReceiver->second.erase(virtualId) == 0) {
        return;
    }
    QIV_LOG_INFO("Pair ended: sender: " << sender << ", receiver: " << receiver
                                        << ", virtualId: " << static_cast<unsigned>(virtualId));
    // Empty levels are removed because disconnectZorv sends a message for each receiver entry it
    // finds, even one without virtual ids.
    if (withReceiver->second.empty()) {
        known->second.erase(withReceiver);
    }
    if (known->second.empty()) {
        pairs.erase(known);
    }
    --livePairs;
    // There is room again, so the next refusal is worth logging once more.
    pairLimitLogged = false;
}

// Drops the sender's pairs with whichever receivers; the receiver field of the frame is not
// consulted.
void AbstractInterProcessConnection::endSender(const unsigned char* frame) {
    if (frame[0] < ZORV_IF_VERSION_2) {
        return;
    }
    const uint32_t sender = word(frame + 8);
    std::lock_guard<std::mutex> guard(lock);
    auto known = pairs.find(sender);
    if (known == pairs.end()) {
        return;
    }
    QIV_LOG_INFO("Pairs of sender " << sender << " ended by the client.");
    // Virtual ids are what is counted, not receivers: one receiver with two ids and another with
    // one take 3 off livePairs.
    for (const auto& [receiver, virtualIds] : known->second) {
        livePairs -= static_cast<uint32_t>(virtualIds.size());
    }
    pairs.erase(known);
    pairLimitLogged = false;
}

bool AbstractInterProcessConnection::pushToRemote(std::shared_ptr<char> frame, uint32_t length) {
    if (!proxy) {
        return false;
    }
    DefaultSendMsg message(std::move(frame), length);
    return proxy->pushMessage(message);
}

void AbstractInterProcessConnection::disconnectZorv() {
    ScopeLogger scope(__FILE__, __LINE__, "disconnectZorv" + config(), ILoggerLevel::INFO_LEVEL);
    std::lock_guard<std::mutex> guard(lock);
    for (const auto& [sender, receivers] : pairs) {
        for (const auto& [receiver, virtualIds] : receivers) {
            std::string listed;
            for (uint8_t virtualId : virtualIds) {
                listed += (listed.empty() ? "" : " ") + std::to_string(virtualId);
            }
            QIV_LOG_INFO("Trying to disconnect, sender: " << sender << ", receiver: " << receiver
                                                          << ", virtualId: " << listed);
            // The message names the sender and the default receiver; the virtual ids gathered
            // above serve the log only.
            DefaultSendMsg message(sender, ZORV_ID_DEFAULT_RECEIVER, ZORV_MSG_CLIENT_DISCONNECT, ZORV_IF_VERSION_2,
                                   false);
            if (proxy) {
                QIV_LOG_INFO("MSG sent.");
                proxy->pushMessage(message);
            }
        }
    }
}

void AbstractInterProcessConnection::stop() {
    // The server stops a bridge and its destructor stops it again; the unit
    // must hear of each client's end once.
    if (stopped.exchange(true)) {
        return;
    }
    try {
        ScopeLogger scope(__FILE__, __LINE__, "stop" + config(), ILoggerLevel::INFO_LEVEL);
        // Cleared before the wake-up, so that the woken thread finds it false and leaves instead
        // of blocking in receive again.
        running = false;
        wakeReceiver();
        // Has to come before the proxy is left, while the noted pairs can still be reported to the
        // unit.
        disconnectZorv();
        if (proxy) {
            // After this no unit frame reaches forward any more.
            proxy->unregisterMediator(this);
        }
        clientSeen = false;
        // If an earlier step threw, this join is skipped and the thread stays joinable for the
        // destructor to deal with.
        if (thread.joinable()) {
            thread.join();
        }
    } catch (const std::exception& e) {
        QIV_LOG_ERROR("Something went wrong during connector stop: " << e.what());
    }
}

// With a proxy, both its own validity and the failed flag matter; without one, only whether the
// bridge is running.
bool AbstractInterProcessConnection::isValid() {
    if (!proxy || (proxy->isValid() && !failed)) {
        return running;
    }
    QIV_LOG_ERROR("Proxy isn't valid: " << controllerId << ", or thread was requested to close: "
                                        << (failed ? 1 : 0) << ", interprocess connector will be closed");
    return false;
}

}  // namespace Qiv
