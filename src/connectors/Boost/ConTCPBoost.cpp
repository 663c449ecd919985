#include "connectors/Boost/ConTCPBoost.h"

#include <algorithm>

namespace Qiv {

bool ConTCPBoost::initialize(Resolved entry, bool ignoreBlackList) {
    return connectTo(entry->endpoint(), entry->host_name(), ignoreBlackList);
}

unsigned int ConTCPBoost::sendInternal(char* data, unsigned int length,
                                       boost::system::error_code& error) {
    error.clear();
    unsigned int written = 0;
    try {
        while (written < length) {
            const unsigned int piece = std::min(length - written, kPieceSize);
            written += static_cast<unsigned int>(
                _socket.write_some(boost::asio::buffer(data + written, piece), error));
            if (error) {
                break;
            }
        }
    } catch (const std::exception& e) {
        QIV_LOG_ERROR("Exception: " << e.what());
        written = 0;
    } catch (...) {
        QIV_LOG_ERROR("UNKNOWN Exception!");
        written = 0;
    }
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
    error.clear();
    unsigned int received = 0;
    try {
        while (received < size) {
            const unsigned int piece = std::min(size - received, kPieceSize);
            received += static_cast<unsigned int>(
                _socket.read_some(boost::asio::buffer(buffer + received, piece), error));
            if (error) {
                break;
            }
        }
    } catch (const std::exception& e) {
        QIV_LOG_ERROR("Exception: " << e.what());
        received = 0;
    } catch (...) {
        QIV_LOG_ERROR("UNKNOWN Exception!");
        received = 0;
    }
    unsigned int result = received;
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
    QIV_LOG_TRACE("Received: " << result);
    return result;
}

}  // namespace Qiv
