#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>

namespace Qiv {

// A broadcast-capable UDP socket bound to one local address, with a receive
// that gives up after a deadline. Runs its own I/O context, only inside
// receive, on the discovery thread. destroy may come from any thread.
class UDPClient {
public:
    explicit UDPClient(const boost::asio::ip::udp::endpoint& local);
    ~UDPClient();
    UDPClient(const UDPClient&) = delete;
    UDPClient& operator=(const UDPClient&) = delete;

    std::size_t sendTo(const boost::asio::const_buffer& buffer,
                       const boost::asio::ip::udp::endpoint& destination);
    // One datagram (error clear), or the deadline / a destroy (error set).
    std::size_t receive(const boost::asio::mutable_buffer& buffer,
                        std::chrono::steady_clock::duration timeout, boost::system::error_code& error,
                        boost::asio::ip::udp::endpoint& sender);
    void handleReceive(const boost::system::error_code& error, std::size_t length,
                       boost::system::error_code* outError, std::size_t* outLength);
    void checkDeadline();
    void destroy();
    boost::asio::ip::udp::endpoint getBindEndpoint();

private:
    boost::asio::io_context ioContext;
    boost::asio::ip::udp::socket socket;
    boost::asio::steady_timer deadline;
    std::atomic<bool> active{true};
    boost::asio::ip::udp::endpoint bindEndpoint;
};

}  // namespace Qiv
