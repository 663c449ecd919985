#include "connectors/service/InterProcessConnectionUDP.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "connectors/service/PeerCredentials.h"
#include "core/LoggerQiv.h"
#include "core/ScopeLogger.h"
#include "proxy/messages/ZorvTypes.h"

namespace Qiv {

namespace {

std::string endpointText(const sockaddr_in& address) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

bool sameEndpoint(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

}  // namespace

InterProcessConnectionUDP::InterProcessConnectionUDP(boost::asio::io_context& service, unsigned int bridgePort)
    : InterProcessConnectionUDP(service, bridgePort, static_cast<uint32_t>(::geteuid())) {}

InterProcessConnectionUDP::InterProcessConnectionUDP(boost::asio::io_context& service, unsigned int bridgePort,
                                                     std::optional<uint32_t> user)
    : socket(service), clientUser(user), port(bridgePort) {
    const boost::asio::ip::udp::endpoint endpoint(boost::asio::ip::address_v4::loopback(),
                                                  static_cast<uint16_t>(bridgePort));
    socket.open(endpoint.protocol());
    socket.bind(endpoint);
}

InterProcessConnectionUDP::~InterProcessConnectionUDP() {
    ScopeLogger scope(__FILE__, __LINE__,
                      "~InterProcessConnectionUDP ClientID: " + std::to_string(getClientId()) +
                          ", controllerId: " + std::to_string(getControllerId()),
                      ILoggerLevel::INFO_LEVEL);
    stop();
}

uint32_t InterProcessConnectionUDP::receive(unsigned char* buffer, uint32_t size) {
    for (;;) {
        sockaddr_in from{};
        iovec part{buffer, size};
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof from;
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        const ssize_t n = ::recvmsg(socket.native_handle(), &message, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "receive_from");
        }
        if (message.msg_namelen == 0 || !running) {
            return 0;  // woken by stop: no sender
        }
        if (clientLocked) {
            if (!sameEndpoint(from, client)) {
                // Only the client this bridge was made for may talk to the unit.
                dropOnce(from, "the bridge serves " + endpointText(client) + " only");
                continue;
            }
            if (n == 1) {
                // The client's disconnect notice: its connector has closed, and
                // the same client comes back through a connector of its own
                // with another local port. Its old port may be anyone's now:
                // the unit's frames go nowhere until the client is back.
                {
                    std::lock_guard<std::mutex> guard(lock);
                    clientLocked = false;
                    client = sockaddr_in{};
                }
                strangerLogged = false;
                QIV_LOG_INFO("Bridge " << port << " released by its client at " << endpointText(from));
            }
        } else if (n != 1) {
            // A notice locks nothing: it may be the last word of a connector
            // that served an earlier bridge on this port. Anyone may send to
            // a bridge port: only a frame from the client's user takes it.
            if (!maySpeakFor(from, buffer, static_cast<std::size_t>(n))) {
                continue;
            }
            std::lock_guard<std::mutex> guard(lock);
            client = from;
            clientLocked = true;
            QIV_LOG_INFO("Bridge " << port << " serves client at " << endpointText(from));
        }
        if (message.msg_flags & MSG_TRUNC) {
            QIV_LOG_ERROR("Bridge " << port << ": datagram larger than " << size << " bytes dropped.");
            continue;
        }
        return static_cast<uint32_t>(n);
    }
}

bool InterProcessConnectionUDP::maySpeakFor(const sockaddr_in& from, const unsigned char* datagram,
                                            std::size_t length) {
    const bool frame = length >= ZORV_HEADER_SIZE &&
                       (datagram[0] == ZORV_IF_VERSION_1 || datagram[0] == ZORV_IF_VERSION_2) &&
                       ZORV_HEADER_SIZE + (datagram[2] | (datagram[3] << 8)) == length;
    if (!frame) {
        dropOnce(from, "no frame, the bridge waits for its client's first");
        return false;
    }
    if (!clientUser) {
        dropOnce(from, "the user of the bridge's client is not known");
        return false;
    }
    const boost::asio::ip::udp::endpoint local(boost::asio::ip::address_v4::loopback(), static_cast<uint16_t>(port));
    const boost::asio::ip::udp::endpoint sender(boost::asio::ip::address_v4(ntohl(from.sin_addr.s_addr)),
                                                ntohs(from.sin_port));
    const std::optional<uint32_t> owner = PeerCredentials::udpSenderUid(local, sender);
    if (owner != clientUser) {
        dropOnce(from, "its socket is not of the client's user " + std::to_string(*clientUser));
        return false;
    }
    return true;
}

void InterProcessConnectionUDP::dropOnce(const sockaddr_in& from, const std::string& why) {
    if (!strangerLogged) {
        strangerLogged = true;
        QIV_LOG_WARNING("Bridge " << port << ": datagram from " << endpointText(from) << " dropped, " << why << ".");
    }
}

bool InterProcessConnectionUDP::forward(char* frame, uint32_t length) {
    if (length == 0 || !clientSeen) {
        return true;
    }
    // Held over the send, so that once the client's notice has been taken
    // not one more frame goes to the port it had.
    std::lock_guard<std::mutex> guard(lock);
    if (!clientLocked) {
        return true;  // no client to send to: none yet, or it has left
    }
    std::shared_lock<std::shared_mutex> io(socketMutex);
    if (!socket.is_open()) {
        return true;
    }
    const ssize_t sent =
        ::sendto(socket.native_handle(), frame, length, 0, reinterpret_cast<const sockaddr*>(&client), sizeof client);
    if (sent >= 0) {
        return sent != 0;
    }
    const std::system_error error(errno, std::generic_category(), "send_to");
    QIV_LOG_ERROR("Exception during send - we need to reminate..." << error.what());
    // The caller holds the proxy's mediator lock, which leaving the proxy
    // needs: only end the traffic here; the server's next refresh finds the
    // bridge invalid and stops it.
    running = false;
    ::shutdown(socket.native_handle(), SHUT_RDWR);
    return true;
}

void InterProcessConnectionUDP::wakeReceiver() {
    std::shared_lock<std::shared_mutex> io(socketMutex);
    if (socket.is_open()) {
        // An unconnected datagram socket reports ENOTCONN, but a blocked
        // receive returns all the same.
        ::shutdown(socket.native_handle(), SHUT_RDWR);
    }
}

void InterProcessConnectionUDP::stop() {
    AbstractInterProcessConnection::stop();
    // The receive thread is joined and forward is no longer called: nobody
    // uses the descriptor any more.
    std::unique_lock<std::shared_mutex> io(socketMutex);
    if (socket.is_open()) {
        boost::system::error_code ignored;
        socket.close(ignored);
    }
}

}  // namespace Qiv
