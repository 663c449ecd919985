#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "connectors/Boost/ConBoost.h"

namespace Qiv {

// Stream connector: receive returns exactly the asked number of bytes and send
// writes the whole frame. Any failure after part of a frame ends the link, as
// the stream has lost its framing.
class ConTCPBoost : public ConIPBoost<boost::asio::ip::tcp::socket> {
public:
    using Resolved = boost::asio::ip::basic_resolver_iterator<boost::asio::ip::tcp>;

    ConTCPBoost() = default;
    explicit ConTCPBoost(const SocketSettings& settings) : ConIPBoost(settings) {}

    bool initialize(Resolved entry, bool ignoreBlackList);

    unsigned int sendInternal(char* data, unsigned int length,
                              boost::system::error_code& error) override;
    unsigned int receiveInternal(char* buffer, unsigned int size,
                                 boost::system::error_code& error) override;

    // Exactly size bytes (any size from 1 on) of a byte stream whose messages
    // are no unit frames, so none of receive's frame-size rules apply. Raises
    // connection_lost when the stream ends, fails or is closed before all of
    // them came: the reader has lost its place in the stream.
    void receiveExactly(unsigned int size, char* buffer);
};

}  // namespace Qiv
