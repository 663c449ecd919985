#pragma once

#include <netinet/in.h>

#include <atomic>
#include <optional>
#include <string>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <shared_mutex>

#include "connectors/service/AbstractInterProcessConnection.h"

namespace Qiv {

// A bridge over UDP on 127.0.0.1. It serves the first sender of a well-formed
// frame whose socket belongs to its client's user, and nobody else: other
// datagrams are dropped, and the unit's frames go to that sender only. The
// client's one-byte disconnect notice hands the bridge on to the next such
// sender (the client's next connector), and until that one comes the unit's
// frames go nowhere; a notice locks nothing.
class InterProcessConnectionUDP : public AbstractInterProcessConnection {
public:
    // Binds 127.0.0.1:port; throws boost::system::system_error when it cannot.
    // Serves a sender of this process's user.
    InterProcessConnectionUDP(boost::asio::io_context& service, unsigned int port);
    // Serves a sender of clientUser; none when the client's user is not
    // known: then nobody is served.
    InterProcessConnectionUDP(boost::asio::io_context& service, unsigned int port,
                              std::optional<uint32_t> clientUser);
    ~InterProcessConnectionUDP() override;

    bool forward(char* frame, uint32_t length) override;
    void stop() override;
    uint32_t getId() override { return port; }
    uint32_t receive(unsigned char* buffer, uint32_t size) override;

protected:
    void wakeReceiver() override;

private:
    // True when the datagram may take the bridge: a whole frame, from a
    // socket of the client's user.
    bool maySpeakFor(const sockaddr_in& from, const unsigned char* datagram, std::size_t length);
    void dropOnce(const sockaddr_in& from, const std::string& why);

    boost::asio::ip::udp::socket socket;
    const std::optional<uint32_t> clientUser;
    // Shared by sends, exclusive while the socket closes.
    std::shared_mutex socketMutex;
    // Both written by the receive thread under the base's lock; forward
    // reads them under it.
    sockaddr_in client{};
    std::atomic<bool> clientLocked{false};
    bool strangerLogged = false;  // receive thread only
    uint32_t port;
};

}  // namespace Qiv
