#pragma once

#include <netinet/in.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <shared_mutex>

#include "connectors/service/AbstractInterProcessConnection.h"

namespace Qiv {

// A bridge over UDP on 127.0.0.1. It serves the first sender it hears from
// after its creation and nobody else: other senders' datagrams are dropped,
// and the unit's frames go to that first sender only. The client's one-byte
// disconnect notice hands the bridge on to the next sender (the client's next
// connector); a notice locks nothing.
class InterProcessConnectionUDP : public AbstractInterProcessConnection {
public:
    // Binds 127.0.0.1:port; throws boost::system::system_error when it cannot.
    InterProcessConnectionUDP(boost::asio::io_context& service, unsigned int port);
    ~InterProcessConnectionUDP() override;

    bool forward(char* frame, uint32_t length) override;
    void stop() override;
    uint32_t getId() override { return port; }
    uint32_t receive(unsigned char* buffer, uint32_t size) override;

protected:
    void wakeReceiver() override;

private:
    boost::asio::ip::udp::socket socket;
    // Shared by sends, exclusive while the socket closes.
    std::shared_mutex socketMutex;
    // Under the base's lock once clientLocked is set.
    sockaddr_in client{};
    std::atomic<bool> clientLocked{false};
    bool strangerLogged = false;  // receive thread only
    uint32_t port;
};

}  // namespace Qiv
