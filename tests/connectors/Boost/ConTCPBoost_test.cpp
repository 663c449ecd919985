/*
 * Tests the TCP connector against a real socket peer on loopback: framing of reads, large
 * transfers, the ways a link ends, and connects that are refused, hang or are cut short. The
 * fixture connects the connector to the peer before each test and closes it afterwards. Blocking
 * calls that need a partner run through std::async, so that the test thread can write, close or
 * measure meanwhile. A lost link shows up as a connection_lost exception, and log lines confirm
 * which path was taken.
 */
#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "NetTestSupport.h"
#include "connectors/Boost/ConTCPBoost.h"
#include "proxy/QivExceptions.h"
#include "support/StalledListener.h"
#include "support/Wait.h"

using boost::asio::ip::tcp;
using Qiv::ConTCPBoost;
using namespace std::chrono_literals;

namespace {

// A listening peer on 127.0.0.1 with one accepted stream.
class TcpPeer {
public:
    // Port 0 lets the system choose a free port, which port() then reports. The io_context is
    // declared first because the acceptor and the stream are built on it and must be destroyed
    // before it.
    TcpPeer() : acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)), stream(io) {}

    unsigned short port() const { return acceptor.local_endpoint().port(); }
    void accept() { acceptor.accept(stream); }

    boost::asio::io_context io;
    tcp::acceptor acceptor;
    tcp::socket stream;
};

class ConTCPBoostTest : public ::testing::Test {
protected:
    void SetUp() override {
        nettest::logRoot();
        // Connecting before accepting works on one thread, because the system completes the
        // connection in the listen queue. The assertion leaves SetUp on failure, so accept() is
        // not left blocking with nobody to accept.
        ASSERT_TRUE(connector.initialize(nettest::resolve<tcp>("127.0.0.1", peer.port()), true));
        peer.accept();
    }
    void TearDown() override { connector.closeConnection(); }

    // Asks for exactly as many bytes as the buffer holds, so a test chooses the frame length by
    // sizing its vector.
    unsigned int receive(std::vector<char>& buffer) {
        return connector.receive(static_cast<unsigned>(buffer.size()), buffer.data());
    }

    TcpPeer peer;
    // Declared after the peer and so destroyed before it.
    ConTCPBoost connector{Qiv::SocketSettings{}};
};

TEST_F(ConTCPBoostTest, HeaderWrittenInThreePiecesIsReadByOneReceive) {
    std::vector<char> header(20);
    for (int i = 0; i < 20; ++i) header[i] = static_cast<char>(i + 1);
    auto writer = std::async(std::launch::async, [&] {
        // Pieces of 3, 8 and 9 bytes. The pauses let the connector see them separately, so a
        // receive that returned after its first read would give 3 instead of 20.
        for (auto [from, to] : {std::pair{0, 3}, std::pair{3, 11}, std::pair{11, 20}}) {
            boost::asio::write(peer.stream, boost::asio::buffer(header.data() + from, to - from));
            std::this_thread::sleep_for(30ms);
        }
    });
    std::vector<char> buffer(20);
    EXPECT_EQ(receive(buffer), 20u);
    EXPECT_EQ(buffer, header);
    writer.get();
}

TEST_F(ConTCPBoostTest, LargeFrameArrivesIntactBothWays) {
    std::vector<char> big(200 * 1024);
    // i * 31 alone repeats every 256 bytes; the slower second term breaks that, so a shifted block
    // shows up. Byte 0 is 0, while byte 256 is 1.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + i / 251);
    // The echo needs its own thread: 200 KB may exceed what the socket buffers hold, and then
    // send() can only finish while somebody reads.
    auto echo = std::async(std::launch::async, [&] {
        std::vector<char> got(big.size());
        boost::asio::read(peer.stream, boost::asio::buffer(got));
        boost::asio::write(peer.stream, boost::asio::buffer(got));
        return got;
    });
    EXPECT_TRUE(connector.send(static_cast<unsigned>(big.size()), big.data()));
    std::vector<char> back(big.size());
    EXPECT_EQ(receive(back), big.size());
    EXPECT_EQ(echo.get(), big);
    EXPECT_EQ(back, big);
}

TEST_F(ConTCPBoostTest, ShortReadsFollowTheFrameRules) {
    // 2 or 3 bytes: consumed and dropped; the stream keeps its framing.
    boost::asio::write(peer.stream, boost::asio::buffer("abcdefghi", 9));
    // The nine bytes are split by the sizes requested: "ab" and "cde" are swallowed with a result
    // of 0, and "fghi" is delivered. Had a dropped read left bytes behind, the last frame would
    // start too early.
    std::vector<char> two(2), three(3), four(4);
    nettest::LogWatch log;
    EXPECT_EQ(receive(two), 0u);
    EXPECT_EQ(receive(three), 0u);
    EXPECT_TRUE(log.contains("Wrong size of message: 3"));
    EXPECT_EQ(receive(four), 4u);
    EXPECT_EQ(std::string(four.begin(), four.end()), "fghi");
    // one byte is the disconnect
    boost::asio::write(peer.stream, boost::asio::buffer("x", 1));
    std::vector<char> one(1);
    EXPECT_THROW(receive(one), Qiv::exception::connection_lost);
    EXPECT_TRUE(log.contains("Disconnect called from module."));
}

TEST_F(ConTCPBoostTest, EmptyReadAndEmptySendEndTheLink) {
    std::vector<char> none;
    nettest::LogWatch log;
    EXPECT_THROW(connector.receive(0, none.data()), Qiv::exception::connection_lost);
    EXPECT_TRUE(log.contains("Len 0 received, disconnecting."));
    char byte = 0;
    // The pointer is valid here, so it is the length of zero alone that ends the link.
    EXPECT_THROW(connector.send(0, &byte), Qiv::exception::connection_lost);
}

TEST_F(ConTCPBoostTest, PeerClosingEndsTheLinkWholeOrPartFrame) {
    // Part of a frame, then the end: the stream has lost its framing.
    boost::asio::write(peer.stream, boost::asio::buffer("abcdef", 6));
    peer.stream.close();
    // Ten bytes are requested but the stream ends after six, so the frame can never be completed.
    std::vector<char> buffer(10);
    EXPECT_THROW(receive(buffer), Qiv::exception::connection_lost);
    // A second call has to fail in the same way instead of blocking or returning leftovers.
    EXPECT_THROW(receive(buffer), Qiv::exception::connection_lost);
}

TEST_F(ConTCPBoostTest, WritingToAClosedPeerEndsTheLink) {
    peer.stream.close();
    std::vector<char> big(256 * 1024, 'x');
    bool lost = false;
    // The first send after the peer has closed may still succeed, because the data only has to
    // reach the local socket buffer. The loop gives the peer's reset time to arrive and make a
    // later send fail.
    for (int i = 0; i < 20 && !lost; ++i) {
        try {
            connector.send(static_cast<unsigned>(big.size()), big.data());
            std::this_thread::sleep_for(10ms);
        } catch (const Qiv::exception::connection_lost&) {
            lost = true;
        }
    }
    EXPECT_TRUE(lost);
}

TEST_F(ConTCPBoostTest, CloseFromAnotherThreadEndsABlockedReceive) {
    auto receiving = std::async(std::launch::async, [&] {
        std::vector<char> buffer(20);
        try {
            receive(buffer);
        } catch (const Qiv::exception::connection_lost&) {
            return true;
        }
        return false;
    });
    // Gives the other thread time to block inside receive() before the close.
    std::this_thread::sleep_for(100ms);
    // Fetched before the close, because the registry is asked about this id afterwards.
    const std::string id = connector.getId();
    EXPECT_TRUE(connector.closeConnection());
    ASSERT_EQ(receiving.wait_for(1s), std::future_status::ready);
    EXPECT_TRUE(receiving.get());
    EXPECT_FALSE(Qiv::SharedStorage<std::string>::exists(id));
    // the peer sees the end of the stream, and nothing was sent before it
    char byte;
    boost::system::error_code error;
    // Zero bytes with eof means an orderly end of the stream; a farewell byte would make the count
    // 1.
    EXPECT_EQ(peer.stream.read_some(boost::asio::buffer(&byte, 1), error), 0u);
    EXPECT_EQ(error, boost::asio::error::eof);
}

TEST(ConTCPBoostConnect, RefusedConnectFailsAtOnce) {
    nettest::logRoot();
    const unsigned short port = nettest::freePort<tcp>();
    ConTCPBoost connector{Qiv::SocketSettings{}};
    nettest::LogWatch log;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(connector.initialize(nettest::resolve<tcp>("127.0.0.1", port), false));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_TRUE(log.contains("Connection to endpoint: 127.0.0.1:" + std::to_string(port) + " failed: "));
    // A failed connect must leave neither an id nor a registry entry, or a later attempt at this
    // endpoint would find it taken.
    EXPECT_EQ(connector.getId(), "");
    EXPECT_FALSE(Qiv::SharedStorage<std::string>::exists("127.0.0.1:" + std::to_string(port)));
}

TEST(ConTCPBoostConnect, HangingConnectIsGivenUpAfterThreeSeconds) {
    nettest::logRoot();
    QivTest::StalledListener listener;
    ConTCPBoost connector{Qiv::SocketSettings{}};
    nettest::LogWatch log;
    const auto start = std::chrono::steady_clock::now();
    const bool connected = connector.initialize(nettest::resolve<tcp>("127.0.0.1", listener.port()), false);
    const auto took = std::chrono::steady_clock::now() - start;
    // The test depends on the listener's full queue holding the connect up. Where the kernel lets
    // it through there is no timeout to measure, so the link is closed and the test skipped.
    if (connected) {
        connector.closeConnection();
        GTEST_SKIP() << "the kernel accepted the connection despite the full backlog";
    }
    // Allows 100 ms below the three seconds for timer tolerance; the upper bound shows that the
    // connector's own limit ended the wait.
    EXPECT_GE(took, 2900ms);
    EXPECT_LT(took, 4s);
    EXPECT_TRUE(log.contains(" failed: "));
}

// A close (the factory's terminate) must end a connect in progress, and the
// connector must not come back connected once room is made at the peer.
TEST(ConTCPBoostConnect, CloseFromAnotherThreadEndsAConnectInProgress) {
    nettest::logRoot();
    QivTest::StalledListener listener;
    const std::string id = "127.0.0.1:" + std::to_string(listener.port());
    ConTCPBoost connector{Qiv::SocketSettings{}};
    // Connects already waiting at the listener before ours; a higher count later means that the
    // connector's attempt is under way.
    const std::size_t fillers = listener.waitingConnects();
    auto connecting = std::async(std::launch::async, [&] {
        return connector.initialize(nettest::resolve<tcp>("127.0.0.1", listener.port()), false);
    });
    ASSERT_TRUE(QivTest::waitUntil([&] { return listener.waitingConnects() > fillers; }, 30s));
    // Still unfinished, so the close below really hits a pending connect and not one that has
    // already failed.
    ASSERT_EQ(connecting.wait_for(0s), std::future_status::timeout) << "the connect did not hang";
    const auto closing = std::chrono::steady_clock::now();
    EXPECT_TRUE(connector.closeConnection());
    listener.release();
    ASSERT_EQ(connecting.wait_for(4s), std::future_status::ready);
    // Far below the three-second connect limit, so the close and not the timeout must have ended
    // the attempt.
    EXPECT_LT(std::chrono::steady_clock::now() - closing, 500ms);
    EXPECT_FALSE(connecting.get());
    EXPECT_FALSE(Qiv::SharedStorage<std::string>::exists(id));
    EXPECT_EQ(connector.getId(), "");
}

}  // namespace
