#pragma once

#include <boost/asio/ip/udp.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "connectors/Boost/ConBoost.h"

namespace Qiv {

// One device frame per datagram to one unit (or to a bridge of the service).
// A one-byte datagram means disconnect; closing sends 0xFA to the peer.
class ConUDPBoost : public ConIPBoost<boost::asio::ip::udp::socket>,
                    public std::enable_shared_from_this<ConUDPBoost> {
public:
    using Resolved = boost::asio::ip::basic_resolver_iterator<boost::asio::ip::udp>;

    static constexpr char kDisconnectByte = static_cast<char>(0xFA);

    ConUDPBoost() = default;
    explicit ConUDPBoost(const SocketSettings& settings) : ConIPBoost(settings) {}
    ~ConUDPBoost() override;

    // Registers the connector by peer address when it is owned by a shared
    // pointer (the registry keeps only weak references).
    bool initialize(Resolved entry, bool ignoreBlackList);

    bool closeConnection() override;
    unsigned int sendInternal(char* data, unsigned int length,
                              boost::system::error_code& error) override;
    unsigned int receiveInternal(char* buffer, unsigned int size,
                                 boost::system::error_code& error) override;

    static bool addUDPConnection(const std::shared_ptr<IConnector>& connector, std::string address);
    static bool removeUDPConnection(IConnector* connector);
    // Closes the connector registered under the address; it stays alive
    // until its close has returned.
    static bool killUDPConnection(std::string address);

protected:
    void onConnected(const endpoint_type& endpoint) override;

private:
    struct Entry {
        IConnector* identity;  // compared only, never called
        std::weak_ptr<IConnector> connector;
    };

    endpoint_type _peer;

    static std::map<std::string, Entry> _connectors;
    static std::mutex _listMtx;
};

}  // namespace Qiv
