#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <optional>

namespace Qiv {

// Who is at the other end of a local TCP connection, or sent a local UDP
// datagram. Neither has peer credentials of its own; the kernel's socket
// tables hold the owner of the peer's socket.
class PeerCredentials {
public:
    // The user id owning the socket bound to `remote` and connected to
    // `local` (our end); none when the kernel knows no such socket, when
    // that socket is no longer established or has no owner left (closed by
    // its program), or when the table cannot be read. IPv4 only.
    static std::optional<uint32_t> tcpPeerUid(const boost::asio::ip::tcp::endpoint& local,
                                              const boost::asio::ip::tcp::endpoint& remote);

    // The user id owning the UDP socket bound to `sender`, as seen from our
    // socket at `local`; none when no such socket is found or the table
    // cannot be read. IPv4 only.
    static std::optional<uint32_t> udpSenderUid(const boost::asio::ip::udp::endpoint& local,
                                                const boost::asio::ip::udp::endpoint& sender);

    // The same through one source only (tests compare them).
    static std::optional<uint32_t> fromSockDiag(const boost::asio::ip::tcp::endpoint& local,
                                                const boost::asio::ip::tcp::endpoint& remote);
    static std::optional<uint32_t> fromProcNetTcp(const boost::asio::ip::tcp::endpoint& local,
                                                  const boost::asio::ip::tcp::endpoint& remote);
    static std::optional<uint32_t> udpFromSockDiag(const boost::asio::ip::udp::endpoint& local,
                                                   const boost::asio::ip::udp::endpoint& sender);
    static std::optional<uint32_t> udpFromProcNetUdp(const boost::asio::ip::udp::endpoint& sender);
};

}  // namespace Qiv
