#include "connectors/service/PeerCredentials.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "core/LoggerQiv.h"

namespace Qiv {

namespace {

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// TCP states as the kernel numbers them.
constexpr uint8_t kEstablished = 1;  // TCP_ESTABLISHED
constexpr uint8_t kFinWait1 = 4;     // TCP_FIN_WAIT1
constexpr uint8_t kFinWait2 = 5;     // TCP_FIN_WAIT2
const std::string kEstablishedColumn = "01";

// The address as the kernel's tables hold it: network byte order.
uint32_t rawAddress(const boost::asio::ip::tcp::endpoint& endpoint) {
    return htonl(endpoint.address().to_v4().to_uint());
}

// "0100007F:C39E": the raw address as a host integer, then the port.
std::string procAddress(const boost::asio::ip::tcp::endpoint& endpoint) {
    char text[32];
    std::snprintf(text, sizeof text, "%08X:%04X", rawAddress(endpoint), static_cast<unsigned>(endpoint.port()));
    return text;
}

std::atomic<uint32_t> nextSequence{1};

struct DiagAnswer {
    enum class Kind { Socket, NoSuchSocket, Failed };
    Kind kind = Kind::Failed;
    inet_diag_msg socket{};
    // The kernel has no socket diagnostics at all.
    bool unsupported = false;
};

// One socket looked up by its address tuple; what the kernel says of it.
DiagAnswer askSockDiag(uint8_t protocol, const inet_diag_sockid& id) {
    DiagAnswer answer;
    Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (fd.get() < 0) {
        answer.unsupported = errno == EPROTONOSUPPORT || errno == EAFNOSUPPORT;
        return answer;
    }
    // The kernel answers at once; the limit only guards against a stuck read.
    timeval limit{1, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

    const uint32_t sequence = nextSequence.fetch_add(1, std::memory_order_relaxed);
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;  // one socket, not a dump
    message.header.nlmsg_seq = sequence;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = protocol;
    message.request.idiag_states = ~0u;
    message.request.id = id;
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        return answer;
    }
    alignas(nlmsghdr) uint8_t buffer[8192];
    for (;;) {
        sockaddr_nl from{};
        socklen_t fromSize = sizeof from;
        const ssize_t received =
            ::recvfrom(fd.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromSize);
        if (received < 0 && errno == EINTR) {
            continue;
        }
        if (received <= 0) {
            return answer;
        }
        if (from.nl_pid != 0) {
            continue;  // not the kernel's
        }
        const PeerCredentials::SockDiagReply reply =
            PeerCredentials::decodeSockDiagReply(buffer, static_cast<std::size_t>(received), sequence, &answer.socket);
        switch (reply.kind) {
            case PeerCredentials::SockDiagReply::Kind::Socket:
                answer.kind = DiagAnswer::Kind::Socket;
                return answer;
            case PeerCredentials::SockDiagReply::Kind::Error:
                answer.kind = reply.error == ENOENT ? DiagAnswer::Kind::NoSuchSocket : DiagAnswer::Kind::Failed;
                return answer;
            case PeerCredentials::SockDiagReply::Kind::Malformed:
                QIV_LOG_ERROR("Socket diagnostics answer not understood: " << reply.problem);
                return answer;
        }
    }
}

// An IPv4 address as an IPv6 socket holds it, mapped (::ffff:a.b.c.d).
bool isMapped(const uint32_t (&address)[4], uint32_t v4) {
    return address[0] == 0 && address[1] == 0 && address[2] == htonl(0xFFFFu) && address[3] == v4;
}

// The socket found is the one asked for: an IPv4 one, or an IPv6 one
// connected through IPv4 (a client that connects to ::ffff:127.0.0.1).
bool sameTuple(const inet_diag_msg& found, const inet_diag_sockid& asked) {
    const inet_diag_sockid& a = found.id;
    if (a.idiag_sport != asked.idiag_sport || a.idiag_dport != asked.idiag_dport) {
        return false;
    }
    if (found.idiag_family == AF_INET6) {
        return isMapped(a.idiag_src, asked.idiag_src[0]) && isMapped(a.idiag_dst, asked.idiag_dst[0]);
    }
    return a.idiag_src[0] == asked.idiag_src[0] && a.idiag_dst[0] == asked.idiag_dst[0];
}

// The socket at `from` connected to `to`.
inet_diag_sockid tcpTuple(const boost::asio::ip::tcp::endpoint& from, const boost::asio::ip::tcp::endpoint& to) {
    inet_diag_sockid id{};
    id.idiag_sport = htons(from.port());
    id.idiag_dport = htons(to.port());
    id.idiag_src[0] = rawAddress(from);
    id.idiag_dst[0] = rawAddress(to);
    return id;
}

// Whether the kernel's socket diagnostics answer here; learnt from the first
// answers, as a missing module is told only by "no such socket".
enum class DiagSupport { Unknown, Works, Missing };
std::atomic<DiagSupport> diagSupport{DiagSupport::Unknown};

void noteDiagMissing() {
    if (diagSupport.exchange(DiagSupport::Missing) != DiagSupport::Missing) {
        QIV_LOG_WARNING("Socket diagnostics are not available here: the users of local peers are read from "
                        "/proc/net/tcp instead.");
    }
}

// Only a socket that its program still holds tells who made it: once closed,
// the kernel lists it as root's, as it does the short-lived remains of a
// closed connection. A peer that has only shut its sending side still holds
// its socket.
bool tellsItsOwner(const inet_diag_msg& socket) {
    const bool open = socket.idiag_state == kEstablished || socket.idiag_state == kFinWait1 ||
                      socket.idiag_state == kFinWait2;
    return open && socket.idiag_inode != 0;
}

// One row of /proc/net/tcp or /proc/net/udp:
// sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
struct ProcNetRow {
    std::string local, remote, state;
    uint32_t uid = 0;
    unsigned long long inode = 0;
};

std::optional<ProcNetRow> parseProcNetRow(const std::string& line) {
    std::istringstream fields(line);
    ProcNetRow row;
    std::string slot, queues, timer, retransmits;
    unsigned long timeout = 0;
    if (!(fields >> slot >> row.local >> row.remote >> row.state >> queues >> timer >> retransmits >> row.uid >>
          timeout >> row.inode)) {
        return std::nullopt;
    }
    return row;
}

}  // namespace

PeerCredentials::TcpPeer PeerCredentials::lookUpTcpPeer(const boost::asio::ip::tcp::endpoint& local,
                                                        const boost::asio::ip::tcp::endpoint& remote) {
    TcpPeer peer;
    if (!local.address().is_v4() || !remote.address().is_v4()) {
        return peer;
    }
    if (diagSupport.load() != DiagSupport::Missing) {
        // The peer's socket: its own end is the remote endpoint of ours.
        const inet_diag_sockid id = tcpTuple(remote, local);
        const DiagAnswer answer = askSockDiag(IPPROTO_TCP, id);
        if (answer.kind == DiagAnswer::Kind::Socket) {
            diagSupport.store(DiagSupport::Works);
            if (!sameTuple(answer.socket, id)) {
                peer.outcome = TcpPeer::Outcome::Unmatched;
                return peer;
            }
            peer.outcome = TcpPeer::Outcome::Closed;
            if (tellsItsOwner(answer.socket)) {
                peer.outcome = TcpPeer::Outcome::Owned;
                peer.uid = answer.socket.idiag_uid;
            }
            return peer;
        }
        if (answer.kind == DiagAnswer::Kind::NoSuchSocket) {
            if (diagSupport.load() == DiagSupport::Works) {
                peer.outcome = TcpPeer::Outcome::Closed;
                return peer;
            }
            // Our own end surely exists: if it is not found either, the
            // kernel has no diagnostics for TCP.
            const DiagAnswer ours = askSockDiag(IPPROTO_TCP, tcpTuple(local, remote));
            if (ours.kind == DiagAnswer::Kind::Socket) {
                diagSupport.store(DiagSupport::Works);
                peer.outcome = TcpPeer::Outcome::Closed;
                return peer;
            }
            if (ours.kind == DiagAnswer::Kind::NoSuchSocket) {
                noteDiagMissing();
            }
        } else if (answer.unsupported) {
            noteDiagMissing();
        }
        if (diagSupport.load() != DiagSupport::Missing) {
            return peer;  // a failure of this one request: not worth a table walk
        }
    }
    // Kernels without the socket-diagnostics module still have the text table.
    peer.uid = fromProcNetTcp(local, remote);
    peer.outcome = peer.uid ? TcpPeer::Outcome::Owned : TcpPeer::Outcome::Closed;
    return peer;
}

std::optional<uint32_t> PeerCredentials::tcpPeerUid(const boost::asio::ip::tcp::endpoint& local,
                                                    const boost::asio::ip::tcp::endpoint& remote) {
    return lookUpTcpPeer(local, remote).uid;
}

std::optional<uint32_t> PeerCredentials::fromSockDiag(const boost::asio::ip::tcp::endpoint& local,
                                                      const boost::asio::ip::tcp::endpoint& remote) {
    if (!local.address().is_v4() || !remote.address().is_v4()) {
        return std::nullopt;
    }
    const inet_diag_sockid id = tcpTuple(remote, local);
    const DiagAnswer answer = askSockDiag(IPPROTO_TCP, id);
    if (answer.kind != DiagAnswer::Kind::Socket || !sameTuple(answer.socket, id) ||
        !tellsItsOwner(answer.socket)) {
        return std::nullopt;
    }
    return answer.socket.idiag_uid;
}

std::optional<uint32_t> PeerCredentials::fromProcNetTcp(const boost::asio::ip::tcp::endpoint& local,
                                                        const boost::asio::ip::tcp::endpoint& remote) {
    if (!local.address().is_v4() || !remote.address().is_v4()) {
        return std::nullopt;
    }
    std::ifstream table("/proc/net/tcp");
    if (!table) {
        return std::nullopt;
    }
    const std::string peerEnd = procAddress(remote);
    const std::string ourEnd = procAddress(local);
    std::string line;
    std::getline(table, line);  // column titles
    while (std::getline(table, line)) {
        const std::optional<ProcNetRow> row = parseProcNetRow(line);
        if (!row) {
            continue;
        }
        if (row->local == peerEnd && row->remote == ourEnd) {
            const bool open = row->state == kEstablishedColumn || row->state == "04" || row->state == "05";
            if (!open || row->inode == 0) {
                return std::nullopt;
            }
            return row->uid;
        }
    }
    return std::nullopt;
}

std::optional<uint32_t> PeerCredentials::udpSenderUid(const boost::asio::ip::udp::endpoint& local,
                                                      const boost::asio::ip::udp::endpoint& sender) {
    if (!local.address().is_v4() || !sender.address().is_v4()) {
        return std::nullopt;
    }
    if (auto uid = udpFromSockDiag(local, sender)) {
        return uid;
    }
    return udpFromProcNetUdp(sender);
}

std::optional<uint32_t> PeerCredentials::udpFromSockDiag(const boost::asio::ip::udp::endpoint& local,
                                                         const boost::asio::ip::udp::endpoint& sender) {
    if (!local.address().is_v4() || !sender.address().is_v4()) {
        return std::nullopt;
    }
    // The kernel finds the socket that a datagram from `src` to `dst` would
    // reach: the sender's, for one sent back from our end.
    inet_diag_sockid id{};
    id.idiag_sport = htons(local.port());
    id.idiag_src[0] = htonl(local.address().to_v4().to_uint());
    id.idiag_dport = htons(sender.port());
    id.idiag_dst[0] = htonl(sender.address().to_v4().to_uint());
    const DiagAnswer answer = askSockDiag(IPPROTO_UDP, id);
    const inet_diag_msg& socket = answer.socket;
    // Bound to the sender's address or to any address, on its port.
    if (answer.kind != DiagAnswer::Kind::Socket || socket.id.idiag_sport != id.idiag_dport ||
        (socket.id.idiag_src[0] != id.idiag_dst[0] && socket.id.idiag_src[0] != 0) || socket.idiag_inode == 0) {
        return std::nullopt;
    }
    return socket.idiag_uid;
}

std::optional<uint32_t> PeerCredentials::udpFromProcNetUdp(const boost::asio::ip::udp::endpoint& sender) {
    if (!sender.address().is_v4()) {
        return std::nullopt;
    }
    std::ifstream table("/proc/net/udp");
    if (!table) {
        return std::nullopt;
    }
    char exact[32];
    char wildcard[32];
    std::snprintf(exact, sizeof exact, "%08X:%04X", htonl(sender.address().to_v4().to_uint()),
                  static_cast<unsigned>(sender.port()));
    std::snprintf(wildcard, sizeof wildcard, "%08X:%04X", 0u, static_cast<unsigned>(sender.port()));
    std::string line;
    std::getline(table, line);  // column titles
    while (std::getline(table, line)) {
        const std::optional<ProcNetRow> row = parseProcNetRow(line);
        if (!row) {
            continue;
        }
        if ((row->local == exact || row->local == wildcard) && row->inode != 0) {
            return row->uid;
        }
    }
    return std::nullopt;
}

PeerCredentials::SockDiagReply PeerCredentials::decodeSockDiagReply(const uint8_t* data, std::size_t size,
                                                                   uint32_t sequence, inet_diag_msg* socket) {
    SockDiagReply reply;
    std::size_t at = 0;
    while (size - at >= sizeof(nlmsghdr)) {
        nlmsghdr header;
        std::memcpy(&header, data + at, sizeof header);
        if (header.nlmsg_len < sizeof header || header.nlmsg_len > size - at) {
            reply.problem = "message length " + std::to_string(header.nlmsg_len) + " at byte " + std::to_string(at) +
                            " does not fit the " + std::to_string(size) + " bytes received";
            return reply;
        }
        const uint8_t* body = data + at + NLMSG_HDRLEN;
        const std::size_t bodySize = header.nlmsg_len > NLMSG_HDRLEN ? header.nlmsg_len - NLMSG_HDRLEN : 0;
        if (header.nlmsg_seq == sequence) {
            if (header.nlmsg_type == NLMSG_ERROR) {
                nlmsgerr error;
                if (bodySize < sizeof error) {
                    reply.problem = "error message of " + std::to_string(bodySize) + " bytes";
                    return reply;
                }
                std::memcpy(&error, body, sizeof error);
                if (error.error == 0 || error.error == std::numeric_limits<int>::min()) {
                    reply.problem = "error code " + std::to_string(error.error) + " where a socket was expected";
                    return reply;
                }
                reply.kind = SockDiagReply::Kind::Error;
                reply.error = error.error < 0 ? -error.error : error.error;
                return reply;
            }
            if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY) {
                if (bodySize < sizeof(inet_diag_msg)) {
                    reply.problem = "socket description of " + std::to_string(bodySize) + " bytes";
                    return reply;
                }
                if (socket != nullptr) {
                    std::memcpy(socket, body, sizeof(inet_diag_msg));
                }
                reply.kind = SockDiagReply::Kind::Socket;
                return reply;
            }
        }
        // Messages are padded to a multiple of four bytes.
        const std::size_t step = NLMSG_ALIGN(header.nlmsg_len);
        if (step > size - at) {
            break;
        }
        at += step;
    }
    reply.problem = size == 0 ? std::string("an empty answer") : "no answer to request " + std::to_string(sequence);
    return reply;
}

}  // namespace Qiv
