/*
 * Carries frames over a TCP stream that initialize connects. sendInternal and receiveInternal turn
 * a short or empty transfer into connection_reset, because a stream cut inside a frame cannot be
 * picked up again. receiveExactly serves readers whose data is not framed: it takes the I/O lock
 * and checks for shutdown itself, and reports a shortfall by throwing.
 */
#include "connectors/Boost/ConTCPBoost.h"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace Qiv {

bool ConTCPBoost::initialize(Resolved entry, bool ignoreBlackList) {
    return connectTo(entry->endpoint(), entry->host_name(), ignoreBlackList);
}

unsigned int ConTCPBoost::sendInternal(char* data, unsigned int length,
                                       boost::system::error_code& error) {
    const auto written = static_cast<unsigned int>(
        boost::asio::write(_socket, boost::asio::buffer(data, length), error));
    // write loops until every byte is out or an error stops it, so the caller gets
    // connection_reset in place of the real cause. A length of 0 also ends here, as written is
    // then 0.
    if (written == 0 || written < length) {
        // Nothing or part of a frame went out: the peer can no longer find
        // the frame boundaries.
        if (written > 0) {
            QIV_LOG_ERROR("Sending stopped after " << written << " of " << length
                                                   << " bytes: " << error.message());
        }
        error = boost::asio::error::connection_reset;
    }
    return written;
}

unsigned int ConTCPBoost::receiveInternal(char* buffer, unsigned int size,
                                          boost::system::error_code& error) {
    const auto received = static_cast<unsigned int>(
        boost::asio::read(_socket, boost::asio::buffer(buffer, size), error));
    // read returns early only on an error, so with size 64 a count of 1 means the stream stopped
    // after one byte. With size 1 even a complete read counts as a disconnect; receiveExactly has
    // no such rule.
    if (received == 1) {
        QIV_LOG_ERROR("Disconnect called from module.");
        error = boost::asio::error::connection_reset;
    } else if (received == 0) {
        QIV_LOG_INFO("Len 0 received, disconnecting.");
        error = boost::asio::error::connection_reset;
    } else if (received < size) {
        // Part of a frame: the rest of the stream no longer lines up.
        QIV_LOG_ERROR("Receiving stopped after " << received << " of " << size
                                                 << " bytes: " << error.message());
        error = boost::asio::error::connection_reset;
    }
    QIV_LOG_TRACE("Received: " << received);
    return received;
}

void ConTCPBoost::receiveExactly(unsigned int size, char* buffer) {
    boost::system::error_code error;
    std::size_t received = 0;
    {
        // The check and the read share one lock, so whoever takes _ioMutex exclusively cannot get
        // in between them.
        std::shared_lock<std::shared_mutex> io(_ioMutex);
        if (_shutDown.load(std::memory_order_acquire)) {
            throw exception::connection_lost("connector is closed");
        }
        received = boost::asio::read(_socket, boost::asio::buffer(buffer, size), error);
    }
    if (received < size) {
        throw exception::connection_lost(error ? error.message()
                                               : "stream ended after " + std::to_string(received) + " of " +
                                                     std::to_string(size) + " bytes");
    }
}

}  // namespace Qiv
