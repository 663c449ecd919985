#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

struct inet_diag_msg;

namespace Qiv {

// Who is at the other end of a local TCP connection, or sent a local UDP
// datagram. Neither has peer credentials of its own; the kernel's socket
// tables hold the owner of the peer's socket.
class PeerCredentials {
public:
    // What one look-up of a TCP peer found.
    struct TcpPeer {
        enum class Outcome {
            Owned,       // the peer's socket is still its program's: uid holds its user
            Closed,      // the peer's socket is closed or gone: its user can't be told any more
            LookupFailed, // the kernel could not be asked
            Unmatched    // the kernel answered with a socket of another address pair
        };
        Outcome outcome = Outcome::LookupFailed;
        std::optional<uint32_t> uid;
    };

    // The peer of our end `local` at `remote`, by one exact socket-diagnostics
    // request for that address pair; no table is read. Only a socket that its
    // program still holds tells its user: once closed, the kernel lists it as
    // root's. When the kernel has no socket diagnostics, /proc/net/tcp is read
    // instead (logged once). IPv4 only on our side; a peer's IPv6 socket
    // connected to our IPv4 address is found too.
    static TcpPeer lookUpTcpPeer(const boost::asio::ip::tcp::endpoint& local,
                                 const boost::asio::ip::tcp::endpoint& remote);

    // The peer's user when it can be told (see lookUpTcpPeer).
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

    // One socket-diagnostics answer as the kernel sends it: a run of netlink
    // messages.
    struct SockDiagReply {
        enum class Kind {
            Socket,     // `socket` holds the one socket asked for
            Error,      // the kernel refused: `error` holds the errno (ENOENT: no such socket)
            Malformed   // neither: truncated, inconsistent, or nothing of ours
        };
        Kind kind = Kind::Malformed;
        int error = 0;
        std::string problem;  // what was wrong with a malformed answer
    };
    // Decodes `size` bytes of an answer to the request with sequence number
    // `sequence`; the socket's description goes to `socket` (may be null).
    static SockDiagReply decodeSockDiagReply(const uint8_t* data, std::size_t size, uint32_t sequence,
                                             inet_diag_msg* socket);
};

}  // namespace Qiv
