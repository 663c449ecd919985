#include "connectors/service/PeerCredentials.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdio>

#include "support/RunAs.h"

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

// A closed peer's socket lingers without an owner, listed as root's: it
// must not pass for a peer of root's.
TEST_F(LoopbackPair, APeerThatHasClosedIsNotFound) {
    tcp::socket client(context);
    client.connect(acceptor.local_endpoint());
    const auto [local, remote] = accept();
    ASSERT_TRUE(PeerCredentials::tcpPeerUid(local, remote).has_value());
    client.close();
    // Our end sees the close once the peer's socket has become an orphan.
    char byte;
    boost::system::error_code error;
    accepted.read_some(boost::asio::buffer(&byte, 1), error);
    ASSERT_EQ(error, boost::asio::error::eof);
    EXPECT_FALSE(PeerCredentials::fromSockDiag(local, remote).has_value());
    EXPECT_FALSE(PeerCredentials::fromProcNetTcp(local, remote).has_value());
    EXPECT_FALSE(PeerCredentials::tcpPeerUid(local, remote).has_value());
}

TEST_F(LoopbackPair, AClientOfAnotherUserIsSeenAsThatUser) {
    if (!QivTest::canRunAsOtherUser()) GTEST_SKIP() << "needs root and setpriv to run a client as another user";
    // The test client connects and holds the connection for a while.
    const std::string command = "setpriv --reuid=65534 --regid=65534 --clear-groups " QIV_IPC_CLIENT_PATH
                                " --port " + std::to_string(acceptor.local_endpoint().port()) + " sleep 1000";
    FILE* client = ::popen(command.c_str(), "r");
    ASSERT_NE(client, nullptr);
    const auto [local, remote] = accept();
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

}  // namespace
