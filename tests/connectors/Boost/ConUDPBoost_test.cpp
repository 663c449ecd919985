/*
 * Tests the UDP connector against plain loopback sockets that play the remote unit: datagram
 * sizes, sender filtering, the disconnect byte, the blacklist and closing. Two shared records run
 * through the tests: the set of open endpoints, keyed by "address:port", which refuses a second
 * connector to the same endpoint, and a registry by address alone, which killUDPConnection uses.
 * Both outlive a single connector, so a test has to close what it opened or later ones are refused
 * or ignored. Connectors handed to own() are closed by the fixture; the others are closed inside
 * their test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "NetTestSupport.h"
#include "connectors/Boost/ConUDPBoost.h"
#include "proxy/QivExceptions.h"

using boost::asio::ip::udp;
using Qiv::ConUDPBoost;
using namespace std::chrono_literals;

namespace {

// A bound socket standing in for a unit; it learns the connectors' ports
// from what they send.
class UdpPeer {
public:
    // Port 0 makes the system pick a free port, so that tests do not collide.
    UdpPeer() : socket(io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {}

    unsigned short port() const { return socket.local_endpoint().port(); }

    // Polls a non-blocking socket every 2 ms and treats any error as nothing there yet. When the
    // wait runs out it throws, so a missing datagram fails the test instead of hanging it.
    std::vector<char> receive(udp::endpoint& from, std::chrono::milliseconds wait = 2000ms) {
        std::vector<char> data(4096);
        socket.non_blocking(true);
        const auto until = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < until) {
            boost::system::error_code error;
            const std::size_t n = socket.receive_from(boost::asio::buffer(data), from, 0, error);
            if (!error) {
                data.resize(n);
                return data;
            }
            std::this_thread::sleep_for(2ms);
        }
        throw std::runtime_error("peer received nothing");
    }

    // Turns the timeout exception of receive() into success, so a true result takes the whole
    // wait. A datagram that does arrive is consumed and lost to later calls.
    bool nothingArrives(std::chrono::milliseconds wait = 200ms) {
        udp::endpoint from;
        try {
            receive(from, wait);
            return false;
        } catch (const std::runtime_error&) {
            return true;
        }
    }

    void sendTo(const udp::endpoint& to, std::vector<char> data) {
        socket.send_to(boost::asio::buffer(data), to);
    }

    boost::asio::io_context io;
    udp::socket socket;
};

// The EXPECT does not stop the test, so the connector is returned even if the connect failed. It
// is left to the caller to close it or pass it to own().
std::shared_ptr<ConUDPBoost> connectTo(unsigned short port, Qiv::SocketSettings settings = {}) {
    auto connector = std::make_shared<ConUDPBoost>(settings);
    EXPECT_TRUE(connector->initialize(nettest::resolve<udp>("127.0.0.1", port), false));
    return connector;
}

// Fills a payload with a fixed pattern, starting 3, 10, 17, so that content as well as length can
// be compared after a round trip.
std::vector<char> frame(std::size_t size) {
    std::vector<char> data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7 + 3);
    return data;
}

class ConUDPBoostTest : public ::testing::Test {
protected:
    void SetUp() override { nettest::logRoot(); }
    std::vector<std::shared_ptr<ConUDPBoost>> owned;

    void TearDown() override {
        // Runs even when an assertion has left the test early, and so frees the endpoint for the
        // next test. Closing one that the test has already closed does no harm.
        for (auto& connector : owned) connector->closeConnection();
    }

    std::shared_ptr<ConUDPBoost> own(std::shared_ptr<ConUDPBoost> connector) {
        owned.push_back(connector);
        return connector;
    }
};

TEST_F(ConUDPBoostTest, FramesRoundTripThroughTwoConnectors) {
    // a <-> relayA ... relayB <-> b: each connector talks to its own port.
    UdpPeer relayA;
    UdpPeer relayB;
    auto a = own(connectTo(relayA.port()));
    auto b = own(connectTo(relayB.port()));
    EXPECT_EQ(a->getId(), "127.0.0.1:" + std::to_string(relayA.port()));
    // Only the port comes from the connector; the address is set to loopback, where the relays can
    // reach it.
    const udp::endpoint aEnd(boost::asio::ip::make_address("127.0.0.1"), a->getLocalEndpoint().port());
    const udp::endpoint bEnd(boost::asio::ip::make_address("127.0.0.1"), b->getLocalEndpoint().port());

    // 4 is the smallest size that is delivered, as 2 and 3 are dropped, and 1300 is the
    // connector's stated maximum.
    for (std::size_t size : {4u, 1300u}) {
        SCOPED_TRACE(size);
        auto sent = frame(size);
        ASSERT_TRUE(a->send(static_cast<unsigned>(size), sent.data()));
        udp::endpoint from;
        auto atRelay = relayA.receive(from);
        // The datagram has to leave from the very port the connector reports, because the replies
        // are sent there.
        EXPECT_EQ(from, aEnd);
        // relayB forwards it, since b takes datagrams only from the endpoint it is connected to;
        // sent by relayA it would be ignored.
        relayB.sendTo(bEnd, atRelay);

        std::vector<char> buffer(b->getReceiveMaxSize());
        ASSERT_EQ(b->receive(static_cast<unsigned>(buffer.size()), buffer.data()), size);
        buffer.resize(size);
        EXPECT_EQ(buffer, sent);

        // and back, through the shared-buffer form
        std::shared_ptr<char> back(new char[size], std::default_delete<char[]>());
        std::copy(sent.begin(), sent.end(), back.get());
        ASSERT_TRUE(b->send(static_cast<unsigned>(size), back));
        // The datagram is taken from relayB first, as an argument, and then passed on to a by the
        // relay that a knows.
        relayA.sendTo(aEnd, relayB.receive(from));
        std::vector<char> reply(a->getReceiveMaxSize());
        ASSERT_EQ(a->receive(static_cast<unsigned>(reply.size()), reply.data()), size);
        reply.resize(size);
        EXPECT_EQ(reply, sent);
    }
}

TEST_F(ConUDPBoostTest, ShortAndOversizedDatagramsAreDroppedAndTheLinkStays) {
    UdpPeer peer;
    auto connector = own(connectTo(peer.port()));
    const udp::endpoint to(boost::asio::ip::make_address("127.0.0.1"), connector->getLocalEndpoint().port());
    std::vector<char> buffer(connector->getReceiveMaxSize());

    struct Case {
        std::size_t size;
        const char* line;
    };
    // 1301 and 4000 are both above the limit of 1300 but are reported with different lines, so
    // each size carries its own expected text.
    for (const Case& c : {Case{2, "Wrong size of message: 2"}, Case{3, "Wrong size of message: 3"},
                          Case{1301, "Datagram of 1301 bytes is longer than 1300 bytes, dropped."},
                          Case{4000, "Wrong size of message: 4000"}}) {
        SCOPED_TRACE(c.size);
        nettest::LogWatch log;
        peer.sendTo(to, frame(c.size));
        // A result of 0 without an exception means that the datagram was dropped and the link goes
        // on.
        EXPECT_EQ(connector->receive(static_cast<unsigned>(buffer.size()), buffer.data()), 0u);
        EXPECT_TRUE(log.contains(c.line));
    }
    // A valid frame after the four bad ones proves that the link is still usable.
    peer.sendTo(to, frame(4));
    EXPECT_EQ(connector->receive(static_cast<unsigned>(buffer.size()), buffer.data()), 4u);
}

TEST_F(ConUDPBoostTest, EmptyOrOneByteDatagramEndsTheLink) {
    struct Case {
        std::size_t size;
        const char* line;
    };
    // The single byte sent is 3, not the 0xFA that a closing connector sends, so it is the length
    // and not the value that ends the link.
    for (const Case& c : {Case{1, "Disconnect called from module."}, Case{0, "Len 0 received, disconnecting."}}) {
        SCOPED_TRACE(c.size);
        // A new peer and connector for each case, as the previous link is gone.
        UdpPeer peer;
        auto connector = own(connectTo(peer.port()));
        const udp::endpoint to(boost::asio::ip::make_address("127.0.0.1"), connector->getLocalEndpoint().port());
        nettest::LogWatch log;
        peer.sendTo(to, frame(c.size));
        std::vector<char> buffer(connector->getReceiveMaxSize());
        try {
            connector->receive(static_cast<unsigned>(buffer.size()), buffer.data());
            ADD_FAILURE() << "no connection_lost";
        } catch (const Qiv::exception::connection_lost& e) {
            // rfind with position 0 can only match at the very start, so this checks the prefix of
            // the message.
            EXPECT_EQ(std::string(e.what()).rfind("connection_lost: ", 0), 0u) << e.what();
        }
        EXPECT_TRUE(log.contains(c.line));
    }
}

TEST_F(ConUDPBoostTest, DatagramsFromOtherSendersAreNotDelivered) {
    UdpPeer peer;
    UdpPeer stranger;
    auto connector = own(connectTo(peer.port()));
    const udp::endpoint to(boost::asio::ip::make_address("127.0.0.1"), connector->getLocalEndpoint().port());
    stranger.sendTo(to, frame(1));   // would end the link if it were taken
    stranger.sendTo(to, frame(8));
    peer.sendTo(to, frame(6));
    std::vector<char> buffer(connector->getReceiveMaxSize());
    // One call has to pass over both of the stranger's datagrams, which were sent first. A result
    // of 8 or an exception would show that one of them had got through.
    EXPECT_EQ(connector->receive(static_cast<unsigned>(buffer.size()), buffer.data()), 6u);
}

TEST_F(ConUDPBoostTest, CloseSendsOneDisconnectByteAndReleasesTheEndpoint) {
    UdpPeer peer;
    // Not given to own(), because the close itself is under test here.
    auto connector = connectTo(peer.port());
    const std::string id = connector->getId();
    ASSERT_TRUE(Qiv::SharedStorage<std::string>::exists(id));

    EXPECT_TRUE(connector->closeConnection());
    udp::endpoint from;
    // The braces build a vector with one element, so this compares length and value together.
    EXPECT_EQ(peer.receive(from), std::vector<char>{static_cast<char>(0xFA)});
    // Rules out a second farewell byte; the peer watches for 200 ms.
    EXPECT_TRUE(peer.nothingArrives());
    EXPECT_FALSE(Qiv::SharedStorage<std::string>::exists(id));
    // Closing again still reports success, while sending on the closed connector throws.
    EXPECT_TRUE(connector->closeConnection());
    EXPECT_THROW(connector->send(4, frame(4).data()), Qiv::exception::connection_lost);
}

TEST_F(ConUDPBoostTest, SecondConnectorToAnOpenEndpointIsRefused) {
    UdpPeer peer;
    auto first = connectTo(peer.port());
    nettest::LogWatch log;
    // Uses a bare connector instead of connectTo(), which would record the refusal as a test
    // failure.
    auto second = std::make_shared<ConUDPBoost>(Qiv::SocketSettings{});
    EXPECT_FALSE(second->initialize(nettest::resolve<udp>("127.0.0.1", peer.port()), false));
    EXPECT_TRUE(log.contains("Connection to endpoint: 127.0.0.1:" + std::to_string(peer.port()) +
                             " already exists, check others..."));
    // Closing a connector that never connected sends nothing and releases nothing.
    EXPECT_TRUE(second->closeConnection());
    EXPECT_TRUE(Qiv::SharedStorage<std::string>::exists(first->getId()));

    first->closeConnection();
    // The same object can be initialised after a refusal once the endpoint is free.
    EXPECT_TRUE(second->initialize(nettest::resolve<udp>("127.0.0.1", peer.port()), false));
    second->closeConnection();
}

// A connector closed twice (killed by discovery, then by its handler) must
// not release the endpoint again once a new connector has taken it.
TEST_F(ConUDPBoostTest, SecondCloseLeavesTheEndpointOfItsSuccessorTaken) {
    UdpPeer peer;
    auto first = connectTo(peer.port());
    const std::string id = first->getId();
    // Closes the first connector through the registry, which frees its endpoint. The object itself
    // lives on in this test, as it would in a handler that has not noticed yet.
    EXPECT_TRUE(ConUDPBoost::killUDPConnection("127.0.0.1"));
    auto successor = own(connectTo(peer.port()));
    // Both connectors have the same id, so a release that went by id alone would hit the
    // successor.
    ASSERT_EQ(successor->getId(), id);

    first->closeConnection();
    EXPECT_TRUE(Qiv::SharedStorage<std::string>::exists(id));
    auto third = std::make_shared<ConUDPBoost>(Qiv::SocketSettings{});
    // The refusal confirms the entry from the other side: the endpoint still counts as taken.
    EXPECT_FALSE(third->initialize(nettest::resolve<udp>("127.0.0.1", peer.port()), false));
}

TEST_F(ConUDPBoostTest, BlockedReceiveReturnsPromptlyAfterCloseFromAnotherThread) {
    UdpPeer peer;
    auto connector = connectTo(peer.port());
    auto receiving = std::async(std::launch::async, [&] {
        std::vector<char> buffer(connector->getReceiveMaxSize());
        try {
            connector->receive(static_cast<unsigned>(buffer.size()), buffer.data());
        } catch (const Qiv::exception::connection_lost&) {
            return true;
        }
        return false;
    });
    // Time for the other thread to enter the blocking receive, so that the close has something to
    // interrupt.
    std::this_thread::sleep_for(100ms);
    const auto start = std::chrono::steady_clock::now();
    connector->closeConnection();
    // The close must wake the receive by itself, as the peer sends nothing in this test.
    ASSERT_EQ(receiving.wait_for(1s), std::future_status::ready);
    EXPECT_TRUE(receiving.get());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(ConUDPBoostTest, FailedSendEndsTheLink) {
    // Nothing listens there: the port-unreachable answer makes a later send fail.
    const unsigned short port = nettest::freePort<udp>();
    auto connector = own(connectTo(port));
    auto data = frame(8);
    bool lost = false;
    // The first send normally succeeds, and its error comes back only afterwards. The pauses let
    // that answer arrive, so one of up to 20 sends has to fail.
    for (int i = 0; i < 20 && !lost; ++i) {
        try {
            // A send reports either true or an exception; a plain false would fail here.
            EXPECT_TRUE(connector->send(8, data.data()));
            std::this_thread::sleep_for(10ms);
        } catch (const Qiv::exception::connection_lost&) {
            lost = true;
        }
    }
    EXPECT_TRUE(lost);
}

TEST_F(ConUDPBoostTest, BlackListRefusesListedAddressesUnlessIgnored) {
    struct Case {
        const char* text;
        std::set<std::string> expected;
    };
    for (const Case& c : {Case{"127.0.0.1,10.0.0.2", {"127.0.0.1", "10.0.0.2"}},
                          Case{"10.0.0.2, 127.0.0.1", {"10.0.0.2", " 127.0.0.1"}},
                          Case{",,,", {}}, Case{"", {}}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ConUDPBoost::parseBlackList(c.text), c.expected);
    }

    UdpPeer peer;
    // The first setting is the heartbeat flag, the second the blacklist text.
    auto refused = std::make_shared<ConUDPBoost>(Qiv::SocketSettings{false, "10.0.0.2,127.0.0.1"});
    nettest::LogWatch log;
    EXPECT_FALSE(refused->initialize(nettest::resolve<udp>("127.0.0.1", peer.port()), false));
    EXPECT_TRUE(log.contains("Element is on blacklist: 127.0.0.1:" + std::to_string(peer.port())));
    // The last argument decides whether the blacklist is ignored: with false this same address was
    // refused, with true it connects.
    EXPECT_TRUE(refused->initialize(nettest::resolve<udp>("127.0.0.1", peer.port()), true));
    refused->closeConnection();
}

TEST_F(ConUDPBoostTest, HeartbeatFlagComesFromTheSettings) {
    EXPECT_FALSE(ConUDPBoost(Qiv::SocketSettings{false, ""}).isHeartbeatActive());
    EXPECT_TRUE(ConUDPBoost(Qiv::SocketSettings{true, ""}).isHeartbeatActive());
    ConUDPBoost connector(Qiv::SocketSettings{});
    EXPECT_EQ(connector.getReceiveMaxSize(), 1300u);
    EXPECT_EQ(connector.getSendMaxSize(), 1300u);
    EXPECT_EQ(connector.getSendAudioMaxSize(), 1300u);
}

TEST_F(ConUDPBoostTest, RegistryKeepsOneConnectorPerAddressAndKillClosesIt) {
    UdpPeer peerA;
    UdpPeer peerB;
    auto first = own(connectTo(peerA.port()));
    nettest::LogWatch log;
    auto second = own(connectTo(peerB.port()));
    // Both ports belong to 127.0.0.1. The second connector still connects, as its endpoint is
    // different, but the registry keeps the first one for that address.
    EXPECT_TRUE(log.contains("This IP Address is already on the list! IGNORING!"));

    EXPECT_FALSE(ConUDPBoost::killUDPConnection("10.1.2.3"));
    EXPECT_TRUE(ConUDPBoost::killUDPConnection("127.0.0.1"));
    udp::endpoint from;
    // The farewell byte at peer A and the silence at peer B show which of the two connectors was
    // closed.
    EXPECT_EQ(peerA.receive(from), std::vector<char>{static_cast<char>(0xFA)});
    EXPECT_TRUE(peerB.nothingArrives());
    // The killed connector left the registry; the other one stays unregistered.
    EXPECT_FALSE(ConUDPBoost::killUDPConnection("127.0.0.1"));
}

TEST_F(ConUDPBoostTest, KillRacingWithTheOwnerDroppingTheConnectorIsSafe) {
    UdpPeer peer;
    // The overlap differs from run to run, so the race is repeated. Each round connects to the
    // same port again, which only succeeds if the round before released the endpoint.
    for (int round = 0; round < 20; ++round) {
        auto connector = connectTo(peer.port());
        // Holds the killer back until its thread is running, so that both closes start at nearly
        // the same moment.
        std::atomic<bool> go{false};
        std::thread killer([&] {
            while (!go) std::this_thread::yield();
            ConUDPBoost::killUDPConnection("127.0.0.1");
        });
        go = true;
        connector->closeConnection();
        // Drops the test's reference while the killer may still be closing the same connector.
        connector.reset();
        // Joined before the next round, or a late kill could hit the new connector of that round.
        killer.join();
    }
}

}  // namespace
