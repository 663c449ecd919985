/*
 * Turns asynchronous receiving into a blocking call with a time limit. A receive and a timer wait
 * share one private I/O context, which receive runs one handler at a time until its own result has
 * come. When the time is up the timer's handler closes the socket, and that ends the pending
 * receive with an error. Nothing opens the socket again, so a client that has timed out is used
 * up.
 */
#include "connectors/Boost/UDPClient.h"

#include <boost/asio/post.hpp>

#include "core/LoggerFactoryQiv.h"
#include "core/LoggerQiv.h"
#include "core/ScopeLogger.h"

namespace Qiv {

namespace {

constexpr auto kDiscovery = DefaultLogger::DISCOVERY_LOGGER;

}  // namespace

UDPClient::UDPClient(const boost::asio::ip::udp::endpoint& local)
    : socket(ioContext), deadline(ioContext), bindEndpoint(local) {
    ScopeLogger scope(kDiscovery, __FILE__, __LINE__, "UDPClient", ILoggerLevel::TRACE_LEVEL);
    boost::system::error_code ignored;
    // A failed open is not lost: set_option on a socket that is not open throws, so the
    // constructor throws then.
    socket.open(boost::asio::ip::udp::v4(), ignored);
    socket.set_option(boost::asio::socket_base::reuse_address(true));
    socket.set_option(boost::asio::socket_base::broadcast(true));
    socket.bind(local);
    // The wait started below stays pending; the expiry at max keeps it from closing anything
    // before receive sets a real limit.
    deadline.expires_at(boost::asio::steady_timer::time_point::max());
    checkDeadline();
}

UDPClient::~UDPClient() = default;

std::size_t UDPClient::sendTo(const boost::asio::const_buffer& buffer,
                              const boost::asio::ip::udp::endpoint& destination) {
    ScopeLogger scope(kDiscovery, __FILE__, __LINE__, "sendTo", ILoggerLevel::TRACE_LEVEL);
    if (!active) {
        return 0;
    }
    return socket.send_to(buffer, destination);
}

std::size_t UDPClient::receive(const boost::asio::mutable_buffer& buffer,
                               std::chrono::steady_clock::duration timeout,
                               boost::system::error_code& error,
                               boost::asio::ip::udp::endpoint& sender) {
    ScopeLogger scope(kDiscovery, __FILE__, __LINE__, "receive", ILoggerLevel::TRACE_LEVEL);
    // Moving the expiry cancels the pending wait; its handler runs in the loop below, finds the
    // new expiry still ahead and waits again for that.
    deadline.expires_after(timeout);
    // Stands for no result yet; a receive cut short by destroy can return with this value, which
    // also counts as an error.
    error = boost::asio::error::would_block;
    std::size_t length = 0;
    if (active) {
        socket.async_receive_from(buffer, sender,
                                  [this, &error, &length](const boost::system::error_code& result,
                                                          std::size_t count) {
                                      handleReceive(result, count, &error, &length);
                                  });
        while (error == boost::asio::error::would_block && active) {
            if (ioContext.run_one() == 0) {
                break;
            }
        }
    }
    return length;
}

void UDPClient::handleReceive(const boost::system::error_code& error, std::size_t length,
                              boost::system::error_code* outError, std::size_t* outLength) {
    ScopeLogger scope(kDiscovery, __FILE__, __LINE__, "handleReceive", ILoggerLevel::TRACE_LEVEL);
    *outError = error;
    *outLength = length;
}

void UDPClient::checkDeadline() {
    if (deadline.expiry() <= boost::asio::steady_timer::clock_type::now()) {
        try {
            socket.close();
        } catch (const std::exception& e) {
            QIV_LOG_ERROR("EXCEPTION: " << e.what());
        }
        // Without this the expired timer would complete each new wait at once and close the socket
        // over and over.
        deadline.expires_at(boost::asio::steady_timer::time_point::max());
    }
    deadline.async_wait([this](const boost::system::error_code&) { checkDeadline(); });
}

void UDPClient::destroy() {
    ScopeLogger scope(kDiscovery, __FILE__, __LINE__, "destroy", ILoggerLevel::TRACE_LEVEL);
    active = false;
    // The socket belongs to the thread that runs the private context: the
    // close runs there, and the post wakes a receive in progress.
    boost::asio::post(ioContext, [this] {
        boost::system::error_code ignored;
        socket.close(ignored);
    });
}

boost::asio::ip::udp::endpoint UDPClient::getBindEndpoint() {
    ScopeLogger scope(kDiscovery, __FILE__, __LINE__, "getBindEndpoint", ILoggerLevel::TRACE_LEVEL);
    return bindEndpoint;
}

}  // namespace Qiv
