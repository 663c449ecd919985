/*
 * Checks that the user owning the far end of a loopback TCP connection, or the socket behind a UDP
 * datagram, is found correctly, both by each lookup source on its own and by the combined calls.
 * The TCP tests share a fixture that listens; a client connects first, then the test accepts and
 * passes the two endpoints of the accepted socket to the lookups while the client still holds its
 * socket. The last test needs no sockets: it feeds hand-built netlink bytes to the reply decoder.
 * Parts that need a client of a second user are left out where the process can't run one.
 */
#include "connectors/service/PeerCredentials.h"

#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <arpa/inet.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "support/OtherUser.h"
#include "support/RunAs.h"

namespace {

using boost::asio::ip::tcp;
using Qiv::PeerCredentials;

// A listener on 127.0.0.1 and the accepted end of one connection to it.
class LoopbackPair : public ::testing::Test {
protected:
    // Port 0 lets the kernel pick a free port, so tests running side by side don't collide. Tests
    // read the chosen port back from `acceptor.local_endpoint()`.
    void SetUp() override {
        acceptor.open(tcp::v4());
        acceptor.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        acceptor.listen();
    }

    // The accepted socket's view: (our end, the peer's end).
    std::pair<tcp::endpoint, tcp::endpoint> accept() {
        // Blocks until a client has connected, so a test must connect or start its client before
        // calling this. A single thread can do both: the kernel completes the connection in the
        // listen backlog before it is accepted.
        acceptor.accept(accepted);
        return {accepted.local_endpoint(), accepted.remote_endpoint()};
    }

    // Declared first because the acceptor and the socket are built on it and must be destroyed
    // before it.
    boost::asio::io_context context;
    tcp::acceptor acceptor{context};
    tcp::socket accepted{context};
};

// Both ends belong to this process here, so this test alone would not notice a lookup that
// returned the owner of the wrong end. The tests with another user's client tell the two apart.
TEST_F(LoopbackPair, OurOwnClientIsFoundByBothSources) {
    tcp::socket client(context);
    client.connect(acceptor.local_endpoint());
    const auto [local, remote] = accept();
    EXPECT_EQ(remote.port(), client.local_endpoint().port());

    // The endpoints are given as our end sees them. The peer's own socket has them the other way
    // round: its local address is our `remote`.
    const auto diag = PeerCredentials::fromSockDiag(local, remote);
    const auto proc = PeerCredentials::fromProcNetTcp(local, remote);
    // The presence checks are ASSERTs because the next line dereferences the optional, which is
    // undefined when it is empty.
    ASSERT_TRUE(proc.has_value());
    EXPECT_EQ(*proc, ::geteuid());
    ASSERT_TRUE(diag.has_value());
    EXPECT_EQ(*diag, ::geteuid());
    ASSERT_TRUE(PeerCredentials::tcpPeerUid(local, remote).has_value());
    EXPECT_EQ(*PeerCredentials::tcpPeerUid(local, remote), ::geteuid());

    // A tuple nobody holds gives nothing; IPv6 is not looked up.
    const tcp::endpoint nobody(boost::asio::ip::address_v4::loopback(), 1);
    EXPECT_FALSE(PeerCredentials::tcpPeerUid(local, nobody).has_value());
    EXPECT_FALSE(PeerCredentials::fromSockDiag(local, nobody).has_value());
    EXPECT_FALSE(PeerCredentials::fromProcNetTcp(local, nobody).has_value());
    // Keeps the real peer's port, so that the address family is what sets this lookup apart from
    // the successful one.
    const tcp::endpoint v6(boost::asio::ip::address_v6::loopback(), remote.port());
    EXPECT_FALSE(PeerCredentials::tcpPeerUid(local, v6).has_value());
}

// A closed peer's socket lingers without an owner, listed as root's: it
// must not pass for a peer of root's.
TEST_F(LoopbackPair, APeerThatHasClosedIsNotFound) {
    tcp::socket client(context);
    client.connect(acceptor.local_endpoint());
    const auto [local, remote] = accept();
    // Shows that the peer is found while it is open, so the empty results further down come from
    // the close and not from a wrong tuple.
    ASSERT_TRUE(PeerCredentials::tcpPeerUid(local, remote).has_value());
    client.close();
    // Our end sees the close once the peer's socket has become an orphan.
    char byte;
    // The overload with an error code reports the end of the stream as `eof` instead of throwing.
    // The read blocks until the peer's FIN has arrived, which fixes the order of close and lookup.
    boost::system::error_code error;
    accepted.read_some(boost::asio::buffer(&byte, 1), error);
    ASSERT_EQ(error, boost::asio::error::eof);
    EXPECT_FALSE(PeerCredentials::fromSockDiag(local, remote).has_value());
    EXPECT_FALSE(PeerCredentials::fromProcNetTcp(local, remote).has_value());
    EXPECT_FALSE(PeerCredentials::tcpPeerUid(local, remote).has_value());
    // `tcpPeerUid` can only say that there is no owner; `lookUpTcpPeer` also gives the reason, and
    // a closed peer has an outcome of its own.
    EXPECT_EQ(PeerCredentials::lookUpTcpPeer(local, remote).outcome, PeerCredentials::TcpPeer::Outcome::Closed);
}

// A peer that has only shut its sending side still holds its socket: it is
// still its user's, as a client that half-closes after its request expects.
TEST_F(LoopbackPair, APeerThatOnlyShutItsSendingSideIsStillFound) {
    // Our end reads the same `eof` as after a full close, so the end of the stream can't serve as
    // a sign that the peer is gone. What differs is that `client` still holds its socket.
    tcp::socket client(context);
    client.connect(acceptor.local_endpoint());
    const auto [local, remote] = accept();
    client.shutdown(tcp::socket::shutdown_send);
    char byte;
    boost::system::error_code error;
    accepted.read_some(boost::asio::buffer(&byte, 1), error);
    ASSERT_EQ(error, boost::asio::error::eof);
    const auto peer = PeerCredentials::lookUpTcpPeer(local, remote);
    EXPECT_EQ(peer.outcome, PeerCredentials::TcpPeer::Outcome::Owned);
    // Comparing optionals makes a missing uid a plain test failure, with no dereference of an
    // empty value.
    EXPECT_EQ(peer.uid, std::optional<uint32_t>(::geteuid()));
    EXPECT_EQ(PeerCredentials::fromProcNetTcp(local, remote), std::optional<uint32_t>(::geteuid()));
}

// This is where the peer's uid differs from ours, so an answer taken from our own end of the
// connection would fail.
TEST_F(LoopbackPair, AClientOfAnotherUserIsSeenAsThatUser) {
    if (!QivTest::canRunAsOtherUser()) GTEST_SKIP() << "needs root and setpriv to run a client as another user";
    // The test client connects and holds the connection for a while.
    const std::string command = QivTest::commandAs(65534, QIV_IPC_CLIENT_PATH " --port " +
                                                              std::to_string(acceptor.local_endpoint().port()) +
                                                              " sleep 1000");
    // `popen` returns without waiting for the command; the blocking accept below is what waits for
    // the client's connection.
    FILE* client = ::popen(command.c_str(), "r");
    ASSERT_NE(client, nullptr);
    const auto [local, remote] = accept();
    // All three lookups come before `pclose`, which waits for the client to exit and so for its
    // socket to be gone. The ASSERTs follow `pclose`, so a failed one doesn't leave the child
    // unreaped.
    const auto uid = PeerCredentials::tcpPeerUid(local, remote);
    const auto diag = PeerCredentials::fromSockDiag(local, remote);
    const auto proc = PeerCredentials::fromProcNetTcp(local, remote);
    EXPECT_EQ(::pclose(client), 0);
    ASSERT_TRUE(uid.has_value());
    EXPECT_EQ(*uid, 65534u);
    ASSERT_TRUE(diag.has_value());
    EXPECT_EQ(*diag, 65534u);
    ASSERT_TRUE(proc.has_value());
    EXPECT_EQ(*proc, 65534u);
}

// A client may connect from an IPv6 socket to 127.0.0.1 as ::ffff:127.0.0.1;
// the kernel then lists its socket as an IPv6 one. It is still found, and as
// its own user.
TEST_F(LoopbackPair, AClientOnAnIpv6SocketIsFoundAsItsUser) {
    // Crosses the socket family with the owner, so a failure shows whether the family or the
    // change of user broke the lookup.
    struct Case {
        const char* name;
        int family;
        bool otherUser;
    };
    const std::vector<Case> cases = {
        {"IPv4, ours", AF_INET, false},
        {"IPv6 to a mapped address, ours", AF_INET6, false},
        {"IPv4, another user's", AF_INET, true},
        {"IPv6 to a mapped address, another user's", AF_INET6, true},
    };
    const uint16_t port = acceptor.local_endpoint().port();
    // Connects from a socket of the family; -1 when it can't.
    auto connectFrom = [port](int family) {
        const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        int ok = -1;
        if (family == AF_INET6) {
            // The mapped address makes an IPv6 socket speak IPv4 on the wire, which is how it
            // reaches a listener that is IPv4 only.
            sockaddr_in6 to{};
            to.sin6_family = AF_INET6;
            to.sin6_port = htons(port);
            ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &to.sin6_addr);
            ok = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
        } else {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(port);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ok = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
        if (ok != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Leaves out only this case, so the cases with our own user still run where no second user
        // is available.
        if (c.otherUser && !QivTest::OtherUserTasks::available()) continue;
        // Nothing is ever written to this pipe. The other user's task sits in a read on it to keep
        // its socket open, and the write end is closed only after the lookups.
        int release[2];
        ASSERT_EQ(::pipe(release), 0);
        QivTest::OtherUserTasks other;
        int fd = -1;
        if (c.otherUser) {
            other.spawn([&] {
                const int held = connectFrom(c.family);
                char byte;
                (void)::read(release[0], &byte, 1);  // held until looked up
                if (held >= 0) ::close(held);
                // The task's result is whether it connected, checked by `waitAll` below.
                return held >= 0;
            });
            other.start();
        } else {
            fd = connectFrom(c.family);
            ASSERT_GE(fd, 0) << std::strerror(errno);
        }
        const auto [local, remote] = accept();
        const auto peer = PeerCredentials::lookUpTcpPeer(local, remote);
        const auto diag = PeerCredentials::fromSockDiag(local, remote);
        ::close(release[1]);
        // Also runs in the cases with our own user, where no task was spawned and the result must
        // be 0 as well.
        EXPECT_EQ(other.waitAll(), 0);
        ::close(release[0]);
        if (fd >= 0) ::close(fd);
        // Needed before the next pass: Asio refuses to accept into a socket that is still open.
        accepted.close();
        const uint32_t expected = c.otherUser ? QivTest::kOtherUser : ::geteuid();
        EXPECT_EQ(peer.outcome, PeerCredentials::TcpPeer::Outcome::Owned);
        EXPECT_EQ(peer.uid, std::optional<uint32_t>(expected));
        EXPECT_EQ(diag, std::optional<uint32_t>(expected));
    }
}

// The owner of the socket a datagram came from, as a bridge asks for it.
TEST(UdpSender, IsFoundByBothSourcesAsItsUser) {
    using boost::asio::ip::udp;
    boost::asio::io_context context;
    udp::socket ours(context, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    udp::socket sender(context, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    const udp::endpoint local = ours.local_endpoint();
    const udp::endpoint from = sender.local_endpoint();
    // No datagram is sent in this part; a bound socket is enough for the lookup. The first source
    // takes both endpoints, the second only the sender's.
    EXPECT_EQ(PeerCredentials::udpFromSockDiag(local, from), std::optional<uint32_t>(::geteuid()));
    EXPECT_EQ(PeerCredentials::udpFromProcNetUdp(from), std::optional<uint32_t>(::geteuid()));
    // A socket bound to any address sends from 127.0.0.1 too.
    udp::socket wildcard(context, udp::endpoint(udp::v4(), 0));
    const udp::endpoint fromAny(boost::asio::ip::address_v4::loopback(), wildcard.local_endpoint().port());
    EXPECT_EQ(PeerCredentials::udpFromSockDiag(local, fromAny), std::optional<uint32_t>(::geteuid()));
    EXPECT_EQ(PeerCredentials::udpFromProcNetUdp(fromAny), std::optional<uint32_t>(::geteuid()));
    // A port nobody holds.
    const uint16_t gone = sender.local_endpoint().port();
    sender.close();
    const udp::endpoint nobody(boost::asio::ip::address_v4::loopback(), gone);
    EXPECT_FALSE(PeerCredentials::udpSenderUid(local, nobody).has_value());

    // A plain return, not a skip, since the checks above have already run and should count.
    if (!QivTest::OtherUserTasks::available()) return;
    int release[2];
    ASSERT_EQ(::pipe(release), 0);
    QivTest::OtherUserTasks other;
    other.spawn([&] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(local.port());
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const char byte = 'x';
        // The socket was never bound, so the kernel gives it a port on this first send. The test
        // can learn that port only from the received datagram.
        const bool sent = fd >= 0 && ::sendto(fd, &byte, 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == 1;
        char ignored;
        (void)::read(release[0], &ignored, 1);  // the socket lives until the test is done
        if (fd >= 0) ::close(fd);
        return sent;
    });
    other.start();
    char byte;
    udp::endpoint otherEnd;
    // Blocks until the datagram arrives and fills `otherEnd` with its source, the endpoint both
    // lookups below ask about.
    ours.receive_from(boost::asio::buffer(&byte, 1), otherEnd);
    const auto diag = PeerCredentials::udpFromSockDiag(local, otherEnd);
    const auto proc = PeerCredentials::udpFromProcNetUdp(otherEnd);
    ::close(release[1]);
    EXPECT_EQ(other.waitAll(), 0);
    ::close(release[0]);
    EXPECT_EQ(diag, std::optional<uint32_t>(65534));
    EXPECT_EQ(proc, std::optional<uint32_t>(65534));
}

// Answers of the kernel are read with care: whatever arrives, a clear verdict.
TEST(SockDiagReply, EachAnswerGetsAClearVerdict) {
    using Kind = PeerCredentials::SockDiagReply::Kind;
    constexpr uint32_t kSeq = 7;
    // Builds one netlink message: header, body, then zeros up to the 4-byte alignment. A 3-byte
    // body gives a length field of 16 + 3 = 19 in a buffer of 20 bytes. A nonzero `claimed`
    // replaces the true length, to produce headers that lie about their size.
    auto message = [](uint16_t type, uint32_t seq, const std::vector<uint8_t>& body, uint32_t claimed = 0) {
        nlmsghdr header{};
        header.nlmsg_len = claimed != 0 ? claimed : static_cast<uint32_t>(NLMSG_HDRLEN + body.size());
        header.nlmsg_type = type;
        header.nlmsg_seq = seq;
        std::vector<uint8_t> bytes(NLMSG_HDRLEN, 0);
        std::memcpy(bytes.data(), &header, sizeof header);
        bytes.insert(bytes.end(), body.begin(), body.end());
        bytes.resize(NLMSG_ALIGN(bytes.size()), 0);
        return bytes;
    };
    auto error = [](int code) {
        nlmsgerr e{};
        // Netlink carries an error as a negative errno, while the decoder is expected to report it
        // as a positive one: `ENOENT` goes in negated and comes out as `ENOENT`. Code 0 is an
        // acknowledgement.
        e.error = -code;
        std::vector<uint8_t> body(sizeof e);
        std::memcpy(body.data(), &e, sizeof e);
        return body;
    };
    inet_diag_msg found{};
    found.idiag_state = 1;
    found.idiag_uid = 1234;
    found.idiag_inode = 99;
    std::vector<uint8_t> socketBody(sizeof found);
    std::memcpy(socketBody.data(), &found, sizeof found);

    // Two messages in one buffer, with sequence numbers 8 and 7. The decoder has to step over the
    // first, which answers another request, and take its verdict from the second.
    std::vector<uint8_t> otherThenOurs = message(SOCK_DIAG_BY_FAMILY, kSeq + 1, socketBody);
    const auto ours = message(NLMSG_ERROR, kSeq, error(ENOENT));
    otherThenOurs.insert(otherThenOurs.end(), ours.begin(), ours.end());

    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        Kind kind;
        int error;
    };
    // The malformed cases cover a buffer too short for a header, a length field that is too large
    // (4096 claimed for 88 bytes) or too small (4, below the 16-byte header), a body cut short,
    // and messages that don't answer this request. An acknowledgement counts as malformed too,
    // since it brings neither a socket nor an error.
    const std::vector<Case> cases = {
        {"empty", {}, Kind::Malformed, 0},
        {"shorter than a header", std::vector<uint8_t>(NLMSG_HDRLEN - 1, 0), Kind::Malformed, 0},
        {"length past the end", message(SOCK_DIAG_BY_FAMILY, kSeq, socketBody, 4096), Kind::Malformed, 0},
        {"length below a header", message(SOCK_DIAG_BY_FAMILY, kSeq, {}, 4), Kind::Malformed, 0},
        {"socket cut short", message(SOCK_DIAG_BY_FAMILY, kSeq, {1, 2, 3}), Kind::Malformed, 0},
        {"error cut short", message(NLMSG_ERROR, kSeq, {1, 2}), Kind::Malformed, 0},
        {"acknowledgement", message(NLMSG_ERROR, kSeq, error(0)), Kind::Malformed, 0},
        {"answer to another request", message(SOCK_DIAG_BY_FAMILY, kSeq + 1, socketBody), Kind::Malformed, 0},
        {"no such socket", message(NLMSG_ERROR, kSeq, error(ENOENT)), Kind::Error, ENOENT},
        {"another request's answer first", otherThenOurs, Kind::Error, ENOENT},
        {"the socket", message(SOCK_DIAG_BY_FAMILY, kSeq, socketBody), Kind::Socket, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        inet_diag_msg socket{};
        const auto reply = PeerCredentials::decodeSockDiagReply(c.bytes.data(), c.bytes.size(), kSeq, &socket);
        EXPECT_EQ(reply.kind, c.kind);
        EXPECT_EQ(reply.error, c.error);
        // The problem text must be present exactly when the reply is malformed; an error reported
        // by the kernel is a valid answer and has none.
        EXPECT_EQ(reply.problem.empty(), c.kind != Kind::Malformed) << reply.problem;
        if (c.kind == Kind::Socket) {
            EXPECT_EQ(socket.idiag_uid, 1234u);
            EXPECT_EQ(socket.idiag_inode, 99u);
        }
    }
}

}  // namespace
