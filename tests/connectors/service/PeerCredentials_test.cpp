#include "connectors/service/PeerCredentials.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace {

using boost::asio::ip::tcp;
using Qiv::PeerCredentials;

// A listener on 127.0.0.1 and the accepted end of one connection to it.
class LoopbackPair : public ::testing::Test {
protected:
    void SetUp() override {
        acceptor.open(tcp::v4());
        acceptor.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        acceptor.listen();
    }

    // The accepted socket's view: (our end, the peer's end).
    std::pair<tcp::endpoint, tcp::endpoint> accept() {
        acceptor.accept(accepted);
        return {accepted.local_endpoint(), accepted.remote_endpoint()};
    }

    boost::asio::io_context context;
    tcp::acceptor acceptor{context};
    tcp::socket accepted{context};
};

TEST_F(LoopbackPair, OurOwnClientIsFoundByBothSources) {
    tcp::socket client(context);
    client.connect(acceptor.local_endpoint());
    const auto [local, remote] = accept();
    EXPECT_EQ(remote.port(), client.local_endpoint().port());

    const auto diag = PeerCredentials::fromSockDiag(local, remote);
    const auto proc = PeerCredentials::fromProcNetTcp(local, remote);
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
    const tcp::endpoint v6(boost::asio::ip::address_v6::loopback(), remote.port());
    EXPECT_FALSE(PeerCredentials::tcpPeerUid(local, v6).has_value());
}

TEST_F(LoopbackPair, AClientOfAnotherUserIsSeenAsThatUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    const uint16_t port = acceptor.local_endpoint().port();
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // System calls only: this process was forked from a threaded one.
        ::close(ready[0]);
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ::_exit(4);
        char byte = 1;
        (void)!::write(ready[1], &byte, 1);
        (void)!::read(fd, &byte, 1);  // until the parent closes
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    const auto [local, remote] = accept();
    const auto uid = PeerCredentials::tcpPeerUid(local, remote);
    const auto diag = PeerCredentials::fromSockDiag(local, remote);
    const auto proc = PeerCredentials::fromProcNetTcp(local, remote);
    accepted.close();
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_TRUE(uid.has_value());
    EXPECT_EQ(*uid, 65534u);
    ASSERT_TRUE(diag.has_value());
    EXPECT_EQ(*diag, 65534u);
    ASSERT_TRUE(proc.has_value());
    EXPECT_EQ(*proc, 65534u);
}

}  // namespace
