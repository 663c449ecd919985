#include "connectors/Boost/ConTCPBoost.h"

#include <algorithm>

namespace Qiv {

namespace {

// Moves `length` bytes in pieces of at most `pieceSize` through
// step(done, piece), which sets `error` when it fails; stops at the first
// error. The bytes moved, or 0 after an exception.
template <typename Step>
unsigned int inPieces(unsigned int length, unsigned int pieceSize, boost::system::error_code& error, Step step) {
    error.clear();
    unsigned int done = 0;
    try {
        while (done < length) {
            done += static_cast<unsigned int>(step(done, std::min(length - done, pieceSize)));
            if (error) {
                break;
            }
        }
    } catch (const std::exception& e) {
        QIV_LOG_ERROR("Exception: " << e.what());
        done = 0;
    } catch (...) {
        QIV_LOG_ERROR("UNKNOWN Exception!");
        done = 0;
    }
    return done;
}

}  // namespace

bool ConTCPBoost::initialize(Resolved entry, bool ignoreBlackList) {
    return connectTo(entry->endpoint(), entry->host_name(), ignoreBlackList);
}

unsigned int ConTCPBoost::sendInternal(char* data, unsigned int length,
                                       boost::system::error_code& error) {
    const unsigned int written = inPieces(length, kPieceSize, error, [&](unsigned int done, unsigned int piece) {
        return _socket.write_some(boost::asio::buffer(data + done, piece), error);
    });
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
    const unsigned int received = inPieces(size, kPieceSize, error, [&](unsigned int done, unsigned int piece) {
        return _socket.read_some(boost::asio::buffer(buffer + done, piece), error);
    });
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
