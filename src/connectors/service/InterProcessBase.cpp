/*
 * Keeps a TCP link to a process on the same machine and reads framed messages from it.
 * initializeBaseCon connects and starts the receive thread, which reads a header, then the payload
 * it announces, and hands both to parseMsg. linkMutex guards the connector and the thread handle,
 * while sendMutex keeps outgoing messages whole. When the link breaks, the receive thread clears
 * the connector and ends, but its handle remains until the next connect or a stop joins it.
 * refreshConnection restores a lost link or moves to a changed port.
 */
#include "connectors/service/InterProcessBase.h"

#include <boost/asio/ip/tcp.hpp>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "connectors/Boost/ASIOBoost.h"
#include "connectors/Boost/ConTCPBoost.h"
#include "connectors/Boost/SharedStorage.h"
#include "connectors/service/InterProcessMsgFactory.h"
#include "connectors/service/InterProcessMsgParser.h"
#include "core/LoggerQiv.h"
#include "core/ScopeLogger.h"
#include "proxy/QivExceptions.h"

namespace Qiv {

namespace {

const char* const kLocalHost = "127.0.0.1";

}  // namespace

InterProcessBase::InterProcessBase() = default;

InterProcessBase::~InterProcessBase() {
    ScopeLogger scope(__FILE__, __LINE__, "~InterProcessBase", ILoggerLevel::INFO_LEVEL);
    stopIfActive();
}

// A link that went down by itself leaves running false and no connector, yet the thread handle is
// still joinable, and destroying such a handle would terminate the program. That is why three
// signs are checked.
void InterProcessBase::stopIfActive() {
    bool active = running;
    {
        // Released before stop is called, since stop locks the same non-recursive mutex.
        std::lock_guard<std::mutex> lock(linkMutex);
        active = active || connector || receiveThread.joinable();
    }
    if (active) {
        stop();
    }
}

// Hands out a shared copy, so the link stays alive for the caller even if another thread resets
// the connector meanwhile.
std::shared_ptr<ConTCPBoost> InterProcessBase::currentConnector() {
    std::lock_guard<std::mutex> lock(linkMutex);
    return connector;
}

// The connector alone is not enough: it is already set while a connect is still under way.
bool InterProcessBase::linkUp() { return running && currentConnector() != nullptr; }

// Tries the resolved endpoints in turn and answers true only if this call brought a link up. With
// a connector already present it skips them all and answers false.
bool InterProcessBase::initializeBaseCon(uint32_t newPort) {
    ScopeLogger scope(__FILE__, __LINE__, "initializeBaseCon", ILoggerLevel::INFO_LEVEL);
    port = newPort;
    bool connected = false;
    try {
        boost::asio::ip::tcp::resolver resolver(ASIOBoost::getService());
        const auto resolved = resolver.resolve(kLocalHost, std::to_string(newPort));
        for (auto entry = resolved.begin(); entry != resolved.end(); ++entry) {
            const std::string text = socket_detail::endpointText(entry->endpoint());
            if (currentConnector()) {
                QIV_LOG_INFO("Connector already established, ignored endpoint: " << text);
                continue;
            }
            // An endpoint whose text is already registered is passed over, and the next one is
            // tried.
            if (SharedStorage<std::string>::exists(text)) {
                QIV_LOG_DEBUG("Connection to endpoint: " << text << " already exists, check others...");
                continue;
            }
            QIV_LOG_DEBUG("Trying to start connection to endpoint: " << text);
            auto fresh = std::make_shared<ConTCPBoost>();
            {
                // Held while connecting, so that a stop can end the attempt.
                std::lock_guard<std::mutex> lock(linkMutex);
                connector = fresh;
            }
            if (!fresh->initialize(entry, true)) {
                QIV_LOG_ERROR("Something went wrong! Connector will be deleted...");
                std::lock_guard<std::mutex> lock(linkMutex);
                // A stop may have cleared the connector during the attempt, so only this attempt's
                // own one is removed.
                if (connector == fresh) {
                    connector.reset();
                }
                continue;
            }
            // The thread of the link that went down has ended its loop; it is
            // joined before the new one starts.
            std::thread previous;
            {
                std::lock_guard<std::mutex> lock(linkMutex);
                // Moved out under the lock but joined without it: the ending thread takes
                // linkMutex itself, and joining while holding it could block both.
                previous = std::move(receiveThread);
            }
            if (previous.joinable()) {
                try {
                    previous.join();
                } catch (const std::system_error& e) {
                    QIV_LOG_ERROR("Error while joining thread: " << e.what());
                }
            }
            // Raised before the thread starts, so the new thread already sees the new count.
            ++linksMade;
            start();
            connected = true;
        }
    } catch (const std::exception& e) {
        QIV_LOG_ERROR("Exception: " << e.what());
    }
    return connected;
}

void InterProcessBase::start() {
    ScopeLogger scope(__FILE__, __LINE__, "start", ILoggerLevel::INFO_LEVEL);
    // Set first, because run tests it at once and would otherwise end immediately.
    running = true;
    std::lock_guard<std::mutex> lock(linkMutex);
    // The old handle must have been moved out by now: assigning to a joinable std::thread
    // terminates the program.
    receiveThread = std::thread(&InterProcessBase::run, this);
}

void InterProcessBase::run() {
    ScopeLogger scope(__FILE__, __LINE__, "run", ILoggerLevel::INFO_LEVEL);
    std::vector<uint8_t> header(InterProcessMsgFactory::getHeaderSize());
    while (running && currentConnector()) {
        // Blocks until a complete header has arrived, so the loop begins each round at a message
        // boundary.
        const uint32_t count = receive(header.data(), static_cast<uint32_t>(header.size()));
        if (count == 0) {
            continue;  // the link went down; the loop ends
        }
        try {
            headerReceived(header.data(), count);
        } catch (const std::exception& e) {
            // The payload has been read: the stream is still in step.
            QIV_LOG_ERROR("Exception in receiver: " << e.what());
        }
    }
}

// Answers either the full length or 0, never a partial count. A failed read also takes the link
// down, since the position in the stream is then unknown.
uint32_t InterProcessBase::receive(uint8_t* buffer, uint32_t length) {
    std::shared_ptr<ConTCPBoost> link = currentConnector();
    if (!link || length == 0) {
        return 0;
    }
    try {
        link->receiveExactly(length, reinterpret_cast<char*>(buffer));
        return length;
    } catch (const exception::connection_lost& e) {
        // During a stop the closed connection is expected, so it is logged as information rather
        // than as an error.
        if (running) {
            QIV_LOG_ERROR("Exception: Connection lost (reset by pear) _disconnecting: " << e.what());
        } else {
            QIV_LOG_INFO("Receiving ended, the link is stopping: " << e.what());
        }
    } catch (const std::exception& e) {
        QIV_LOG_ERROR("Exception in receiver: " << e.what());
    }
    dropLink(link);
    return 0;
}

// Does not join the receive thread, because it runs on that thread when a read fails; the handle
// is left for stop or the next connect.
void InterProcessBase::dropLink(const std::shared_ptr<ConTCPBoost>& link) {
    try {
        link->closeConnection();
    } catch (const std::exception& e) {
        QIV_LOG_ERROR("Can't close the connection: " << e.what());
    }
    {
        std::lock_guard<std::mutex> lock(linkMutex);
        // Compared first, so that a newer connector is not cleared along with the old link.
        if (connector == link) {
            connector.reset();
        }
    }
    running = false;
}

void InterProcessBase::headerReceived(uint8_t* buffer, uint32_t length) {
    InterProcessTypes::MsgHeader header;
    if (!InterProcessMsgParser::parseHeader(buffer, length, header)) {
        return;
    }
    // Without a payload there is nothing more to read, and parseMsg gets a null pointer with size
    // 0.
    if (header.payloadSize == 0) {
        parseMsg(header, nullptr, 0);
        return;
    }
    if (header.payloadSize > kMaxPayloadSize) {
        // Nothing this large is ever sent: the peer is broken or the stream
        // is out of step. Skipping it would mean reading up to 4 GiB.
        QIV_LOG_ERROR("Message type: " << header.msgType << " announced a payload of " << header.payloadSize
                                       << " bytes (at most " << kMaxPayloadSize
                                       << " are accepted), the connection will be closed.");
        if (auto link = currentConnector()) {
            dropLink(link);
        }
        return;
    }
    // The nothrow form gives null instead of an exception. An exception would be caught in run,
    // which would go on and read the unread payload as the next header.
    std::unique_ptr<uint8_t[]> payload(new (std::nothrow) uint8_t[header.payloadSize]);
    if (!payload) {
        QIV_LOG_ERROR("No memory for a payload of " << header.payloadSize << " bytes, the connection will be closed.");
        if (auto link = currentConnector()) {
            dropLink(link);
        }
        return;
    }
    if (receive(payload.get(), header.payloadSize) != header.payloadSize) {
        return;  // the link went down
    }
    // The payload is freed when this method returns, so its pointer is good only for the duration
    // of the call.
    parseMsg(header, payload.get(), header.payloadSize);
}

// Without a running link the message is dropped silently, and send errors are logged instead of
// thrown, so callers learn of neither.
void InterProcessBase::send(uint8_t* buffer, uint32_t length) {
    if (!running) {
        return;
    }
    std::shared_ptr<ConTCPBoost> link = currentConnector();
    if (!link) {
        return;
    }
    // Lets one message out at a time, so bytes of two senders do not mix. linkMutex is not held
    // here, which leaves stop free to close the link during a blocked send.
    std::lock_guard<std::mutex> lock(sendMutex);
    try {
        link->send(length, reinterpret_cast<char*>(buffer));
    } catch (const exception::connection_lost& e) {
        // The receive thread sees the loss too and takes the link down.
        QIV_LOG_ERROR("Exception: Connection lost (reset by pear) _disconnecting: " << e.what());
    } catch (const std::exception& e) {
        QIV_LOG_ERROR("Exception in receiver: " << e.what());
    }
}

void InterProcessBase::sendNotification(InterProcessTypes::MSG_TYPE type) {
    uint32_t size = 0;
    unsigned char* message = InterProcessMsgFactory::getNotification(type, size);
    send(message, size);
    // The buffer came from the factory and goes back to it once the send has returned.
    InterProcessMsgFactory::releaseBuffer(message);
}

void InterProcessBase::stop() {
    ScopeLogger scope(__FILE__, __LINE__, "stop", ILoggerLevel::INFO_LEVEL);
    // Comes before the close, so that the receive thread takes the broken read for a stop and
    // leaves its loop.
    running = false;
    // Wakes a read blocked on the receive thread, or ends a connect under way.
    if (std::shared_ptr<ConTCPBoost> link = currentConnector()) {
        link->closeConnection();
    }
    QIV_LOG_INFO("Trying to close receiving thread...");
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(linkMutex);
        // Taken out under the lock and joined outside it, because the receive thread needs
        // linkMutex on its way out.
        thread = std::move(receiveThread);
    }
    if (thread.joinable()) {
        // A thread cannot join itself, and destroying the handle while joinable would terminate
        // the program, so it is detached.
        if (thread.get_id() == std::this_thread::get_id()) {
            QIV_LOG_ERROR("Error while joining thread: stop called on the receiving thread");
            thread.detach();
        } else {
            try {
                thread.join();
            } catch (const std::system_error& e) {
                QIV_LOG_ERROR("Error while joining thread: " << e.what());
            }
        }
    }
    {
        std::lock_guard<std::mutex> lock(linkMutex);
        connector.reset();
    }
    QIV_LOG_INFO("Trying to close receiving thread...DONE.");
}

// With reconnect false this only reports the state; with true it may block while a new connection
// is made.
bool InterProcessBase::isConnected(bool reconnect) {
    if (!reconnect) {
        return linkUp();
    }
    return refreshConnection();
}

bool InterProcessBase::refreshConnection() {
    const uint32_t wanted = getPort();
    // A changed port ends even a working link: if port holds 5000 and getPort answers 5001, the
    // old link is stopped and a connect to 5001 follows.
    if (wanted != port) {
        stop();
        port = wanted;
    }
    if (linkUp()) {
        return true;
    }
    return initializeBaseCon(wanted);
}

}  // namespace Qiv
