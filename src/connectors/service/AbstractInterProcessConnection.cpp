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
            if (!running) {
                break;
            }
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
            if (n < ZORV_HEADER_SIZE) {
                QIV_LOG_WARNING("Datagram of " << n << " bytes is shorter than a frame header, dropped.");
                continue;
            }
            processZorv(buffer.data(), n);
            std::shared_ptr<char> copy(new char[n], std::default_delete<char[]>());
            std::memcpy(copy.get(), buffer.data(), n);
            pushToRemote(copy, n);
            exceptionCounter = 0;
        } catch (const std::exception& e) {
            QIV_LOG_ERROR("Exception in receiver: " << e.what() << ", exception counter: " << exceptionCounter);
            if (++exceptionCounter >= kMaxExceptions) {
                QIV_LOG_ERROR("Connection failed - receive thread will quit.");
                failed = true;
                running = false;
            }
        }
    }
}

void AbstractInterProcessConnection::processZorv(unsigned char* frame, uint32_t length) {
    if (frame == nullptr || length < ZORV_HEADER_SIZE || frame[1] != ZORV_MSG_PAIR) {
        return;
    }
    if (frame[0] < ZORV_IF_VERSION_2) {
        QIV_LOG_WARNING("ZORV VERSION 1 pair message is not supported anymore!");
        return;
    }
    const uint16_t payload = static_cast<uint16_t>(frame[2] | (frame[3] << 8));
    if (payload == 0) {
        return;
    }
    // A request too short to carry a virtual id pairs the whole unit.
    const uint8_t virtualId =
        (payload >= 4 && length > kVirtualIdOffset) ? frame[kVirtualIdOffset] : ZORV_VID_NONE;
    const uint32_t receiver = word(frame + 4);
    const uint32_t sender = word(frame + 8);
    QIV_LOG_INFO("Adding pair info: sender: " << sender << ", receiver: " << receiver
                                              << ", virtualId: " << static_cast<unsigned>(virtualId));
    std::lock_guard<std::mutex> guard(lock);
    auto known = pairs.find(sender);
    if (known != pairs.end() && known->second.count(receiver) != 0) {
        known->second[receiver] = virtualId;
        return;
    }
    // A client may make up any number of ids; the unit hears of the first ones.
    if (notedPairs >= kMaxNotedPairs) {
        if (!pairLimitLogged) {
            pairLimitLogged = true;
            QIV_LOG_WARNING("Bridge of client " << clientId << ": " << kMaxNotedPairs
                                                << " pairs noted already, further ones are not.");
        }
        return;
    }
    pairs[sender][receiver] = virtualId;
    ++notedPairs;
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
        for (const auto& [receiver, virtualId] : receivers) {
            QIV_LOG_INFO("Trying to disconnect, sender: " << sender << ", receiver: " << receiver
                                                          << ", virtualId: " << static_cast<unsigned>(virtualId));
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
        running = false;
        wakeReceiver();
        disconnectZorv();
        if (proxy) {
            // After this no unit frame reaches forward any more.
            proxy->unregisterMediator(this);
        }
        clientSeen = false;
        if (thread.joinable()) {
            thread.join();
        }
    } catch (const std::exception& e) {
        QIV_LOG_ERROR("Something went wrong during connector stop: " << e.what());
    }
}

bool AbstractInterProcessConnection::isValid() {
    if (!proxy || (proxy->isValid() && !failed)) {
        return running;
    }
    QIV_LOG_ERROR("Proxy isn't valid: " << controllerId << ", or thread was requested to close: "
                                        << (failed ? 1 : 0) << ", interprocess connector will be closed");
    return false;
}

}  // namespace Qiv
