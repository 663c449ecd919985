#include "connectors/service/PeerCredentials.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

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

// Only a socket that is connected and still has an owner tells who made it;
// once its owner has closed it, the kernel lists the orphan as root's.
constexpr uint8_t kEstablished = 1;  // TCP_ESTABLISHED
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

// One socket looked up by its address tuple; what the kernel says of it.
std::optional<inet_diag_msg> askSockDiag(uint8_t protocol, const inet_diag_sockid& id) {
    Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (fd.get() < 0) {
        return std::nullopt;
    }
    // The kernel answers at once; the limit only guards against a stuck read.
    timeval limit{1, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;  // one socket, not a dump
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = protocol;
    message.request.idiag_states = ~0u;
    message.request.id = id;
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        return std::nullopt;
    }
    alignas(nlmsghdr) char buffer[8192];
    ssize_t received = 0;
    do {
        received = ::recv(fd.get(), buffer, sizeof buffer, 0);
    } while (received < 0 && errno == EINTR);
    if (received <= 0) {
        return std::nullopt;
    }
    auto left = static_cast<unsigned>(received);
    for (auto* reply = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(reply, left); reply = NLMSG_NEXT(reply, left)) {
        if (reply->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            reply->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            continue;  // an error answer or something we did not ask for
        }
        inet_diag_msg socket;
        std::memcpy(&socket, NLMSG_DATA(reply), sizeof socket);
        return socket;
    }
    return std::nullopt;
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

std::optional<uint32_t> PeerCredentials::tcpPeerUid(const boost::asio::ip::tcp::endpoint& local,
                                                    const boost::asio::ip::tcp::endpoint& remote) {
    if (!local.address().is_v4() || !remote.address().is_v4()) {
        return std::nullopt;
    }
    if (auto uid = fromSockDiag(local, remote)) {
        return uid;
    }
    // Kernels without the socket-diagnostics module still have the text table.
    return fromProcNetTcp(local, remote);
}

std::optional<uint32_t> PeerCredentials::fromSockDiag(const boost::asio::ip::tcp::endpoint& local,
                                                      const boost::asio::ip::tcp::endpoint& remote) {
    if (!local.address().is_v4() || !remote.address().is_v4()) {
        return std::nullopt;
    }
    // The peer's socket: its own end is the remote endpoint of ours.
    inet_diag_sockid id{};
    id.idiag_sport = htons(remote.port());
    id.idiag_dport = htons(local.port());
    id.idiag_src[0] = rawAddress(remote);
    id.idiag_dst[0] = rawAddress(local);
    const std::optional<inet_diag_msg> socket = askSockDiag(IPPROTO_TCP, id);
    if (!socket || socket->id.idiag_sport != id.idiag_sport || socket->id.idiag_dport != id.idiag_dport ||
        socket->id.idiag_src[0] != id.idiag_src[0] || socket->id.idiag_dst[0] != id.idiag_dst[0]) {
        return std::nullopt;
    }
    if (socket->idiag_state != kEstablished || socket->idiag_inode == 0) {
        return std::nullopt;  // closing or orphaned: listed as root's, whoever made it
    }
    return socket->idiag_uid;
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
            if (row->state != kEstablishedColumn || row->inode == 0) {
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
    const std::optional<inet_diag_msg> socket = askSockDiag(IPPROTO_UDP, id);
    // Bound to the sender's address or to any address, on its port.
    if (!socket || socket->id.idiag_sport != id.idiag_dport ||
        (socket->id.idiag_src[0] != id.idiag_dst[0] && socket->id.idiag_src[0] != 0) || socket->idiag_inode == 0) {
        return std::nullopt;
    }
    return socket->idiag_uid;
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

}  // namespace Qiv
