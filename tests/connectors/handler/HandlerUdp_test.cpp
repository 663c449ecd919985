/*
 * Runs connection handlers and unit discovery over real UDP sockets on loopback addresses, with
 * simulated units answering. A test adds its units, starts the server and only then makes
 * connectors, because the ports are asked from the running server. The server, units and addresses
 * share one index, the order of the addUnit calls. Faults are switched on in a unit to see how a
 * handler copes with silence or absence, and the time limits leave room for scheduling delays.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include "../../../tools/simunit/SimUdp.h"
#include "HandlerTestSupport.h"
#include "connectors/Boost/ConUDPBoost.h"
#include "connectors/Boost/UDPDiscovery.h"

namespace {

using namespace handlertest;
using boost::asio::ip::udp;

// What start() returns in place of a unit id when no connection comes about, both for an id
// already in use and for a unit that does not answer.
constexpr uint32_t kRejected = 0xFFFB;

// Simulated units on loopback addresses, each reached through a UDP connector.
class HandlerUdpTest : public ::testing::Test {
protected:
    void SetUp() override { installRoot(); }
    void TearDown() override {
        // Handlers end before the server stops, so none is left talking to units that are gone. A
        // test may have terminated its handler already, so a second call must do no harm.
        for (auto& handler : handlers) handler->terminate();
        server.stop();
    }

    void addUnit(QivSim::UnitConfig config, const std::string& address) {
        auto unit = std::make_shared<QivSim::SimUnit>(std::move(config));
        unit->setLog([](const std::string& line) { QIV_LOG_DEBUG("simulated " << line); });
        // The size is read before the unit is stored, so the first MAC ends in 1. That nonzero
        // last byte is what the discovery test looks for in a reply.
        QivSim::Mac mac{0x02, 0, 0, 0, 0, static_cast<uint8_t>(units.size() + 1)};
        server.addUnit(unit, address, mac);
        units.push_back(unit);
        addresses.push_back(address);
    }
    void start() {
        std::string error;
        ASSERT_TRUE(server.start(error)) << error;
    }
    std::shared_ptr<Qiv::ConUDPBoost> connectorTo(std::size_t unit, bool fromConfiguration = false) {
        // The resolve call is synchronous, so this context is never run; being static, it serves
        // all calls.
        static boost::asio::io_context io;
        udp::resolver resolver(io);
        auto resolved = resolver.resolve(addresses[unit], std::to_string(server.dataPort(unit))).begin();
        // The default connector reads network/heartbeats (set in the test configuration).
        auto connector = fromConfiguration ? std::make_shared<Qiv::ConUDPBoost>()
                                           : std::make_shared<Qiv::ConUDPBoost>(Qiv::SocketSettings{});
        EXPECT_TRUE(connector->initialize(resolved, false));
        return connector;
    }
    std::shared_ptr<Qiv::ConnectionHandler> handlerFor(std::size_t unit, bool fromConfiguration = false) {
        auto handler = std::make_shared<Qiv::ConnectionHandler>(false);
        EXPECT_TRUE(handler->initialize(connectorTo(unit, fromConfiguration)));
        // Kept here so that TearDown terminates it even when a failed ASSERT leaves the test
        // early.
        handlers.push_back(handler);
        return handler;
    }

    QivSim::SimUdpServer server{0};
    std::vector<std::shared_ptr<QivSim::SimUnit>> units;
    std::vector<std::string> addresses;
    std::vector<std::shared_ptr<Qiv::ConnectionHandler>> handlers;
};

TEST_F(HandlerUdpTest, UnitIsAcceptedAndATwinWithItsIdIsRejected) {
    addUnit(unitConfig(0x500, {{0x501, 5}}), "127.0.0.2");
    addUnit(unitConfig(0x500), "127.0.0.3");  // claims the first unit's id
    start();
    AlarmRecorder alarms;
    auto first = handlerFor(0);
    ASSERT_EQ(first->start({}), 0x500u);
    EXPECT_EQ(first->getConnectionId(), "127.0.0.2:" + std::to_string(server.dataPort(0)));
    EXPECT_EQ(alarms.raises, 0);

    auto twin = handlerFor(1);
    // The twin is handed the first unit's elements as already connected, finds its own id 0x500
    // among them and is refused, which also raises the mismatch alarm.
    EXPECT_EQ(twin->start({first->getElements()}), kRejected);
    EXPECT_GT(alarms.raises, 0);
    // A refusal is final: the twin was asked once and not tried again.
    EXPECT_EQ(units[1]->count(QivSim::CONNECTION_INIT), 1u);
}

TEST_F(HandlerUdpTest, UnitThatNeverAnswersIsGivenUp) {
    LogWatch log;
    addUnit(unitConfig(0x600), "127.0.0.2");
    units[0]->setFault(QivSim::Fault::Silence);
    start();
    auto handler = handlerFor(0);
    const auto began = Clock::now();
    EXPECT_EQ(handler->start({}), kRejected);
    // start() blocks while it waits for the reply. The lower bound tells a real wait from an
    // immediate failure, and the count below shows that the request is not repeated.
    EXPECT_GE(Clock::now() - began, 1450ms);
    EXPECT_TRUE(log.eventually("Handler 0 didn't responde with connection_init_reply"));
    EXPECT_EQ(units[0]->count(QivSim::CONNECTION_INIT), 1u);
}

TEST_F(HandlerUdpTest, IdleConnectionSendsAboutOneHeartbeatPerSecond) {
    addUnit(unitConfig(0x700), "127.0.0.2");
    start();
    auto handler = handlerFor(0);
    ASSERT_EQ(handler->start({}), 0x700u);
    // Baseline, so that heartbeats sent while connecting are not counted.
    const unsigned before = units[0]->count(QivSim::HEARTBEAT);
    std::this_thread::sleep_for(3300ms);
    const unsigned sent = units[0]->count(QivSim::HEARTBEAT) - before;
    // About three fit into 3.3 seconds; one either way allows for where the interval begins and
    // for a slow machine.
    EXPECT_GE(sent, 2u);
    EXPECT_LE(sent, 4u);
    EXPECT_TRUE(handler->isValid());
}

TEST_F(HandlerUdpTest, SilentUnitIsDroppedWhenHeartbeatsAreConfigured) {
    addUnit(unitConfig(0x800), "127.0.0.2");
    start();
    auto handler = handlerFor(0, true);
    ASSERT_EQ(handler->start({}), 0x800u);
    // Silenced only after start(), because the connection itself needs the unit's answers.
    units[0]->setFault(QivSim::Fault::Silence);
    const auto began = Clock::now();
    EXPECT_TRUE(waitUntil([&] { return !handler->isValid(); }, 11000ms));
    // The handler must not give up at the first missing answer, so the drop has to fall between 4
    // and 11 seconds.
    EXPECT_GE(Clock::now() - began, 4000ms);
}

TEST_F(HandlerUdpTest, UnitThatLeavesEndsItsHandlerAndIsAcceptedAgainWhenBack) {
    addUnit(unitConfig(0x900, {{0x901, 5}}), "127.0.0.2");
    start();
    auto handler = handlerFor(0, true);
    ASSERT_EQ(handler->start({}), 0x900u);
    server.disappear(0, 1500ms);
    // The unit is away for just 1.5 seconds, but the old handler is still expected to end; the
    // returned unit is reached through a new handler.
    EXPECT_TRUE(waitUntil([&] { return !handler->isValid(); }, 11000ms));
    handler->terminate();
    ASSERT_TRUE(waitUntil([&] { return !units[0]->isAbsent(); }, 3000ms));
    std::this_thread::sleep_for(200ms);  // the socket is bound again
    auto again = handlerFor(0);
    EXPECT_EQ(again->start({}), 0x900u);
}

TEST_F(HandlerUdpTest, DiscoveryIsAnsweredOnTheBroadcastAddressWithEachUnit) {
    addUnit(unitConfig(0xA00), "127.0.0.2");
    addUnit(unitConfig(0xB00), "127.0.0.3");
    start();
    boost::asio::io_context io;
    udp::socket socket(io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    // Without this option the system refuses to send to a broadcast address.
    socket.set_option(boost::asio::socket_base::broadcast(true));
    const uint16_t port = server.getDiscoveryPort();
    const uint32_t stamp = 1000000;
    // The request is 19 bytes: a leading 1, the stamp in bytes 1 to 4, its remainder by the port
    // in bytes 5 to 8, then zeros. With port 30000 the remainder would be 10000.
    QivSim::Bytes request{1};
    QivSim::put32(request, stamp);
    QivSim::put32(request, stamp % port);
    request.resize(19, 0);
    socket.send_to(boost::asio::buffer(request), udp::endpoint(boost::asio::ip::make_address("127.255.255.255"), port));

    std::vector<std::string> found;
    // A blocking receive could outlast the deadline if a reply were missing; this way an empty
    // socket gives an error and the loop tries again after 5 ms.
    socket.non_blocking(true);
    const auto until = Clock::now() + 2000ms;
    while (found.size() < 2 && Clock::now() < until) {
        // Larger than a reply, so that one of the wrong length shows in n instead of being cut to
        // fit.
        uint8_t reply[64];
        udp::endpoint from;
        boost::system::error_code error;
        const std::size_t n = socket.receive_from(boost::asio::buffer(reply), from, 0, error);
        if (error) {
            std::this_thread::sleep_for(5ms);
            continue;
        }
        ASSERT_EQ(n, 19u);
        EXPECT_EQ(reply[0], 1);
        // Replies carry a stamp and remainder of their own, checked by the same rule as the
        // request.
        EXPECT_EQ(QivSim::get32(reply + 1) % port, QivSim::get32(reply + 5));
        found.push_back(std::to_string(reply[9]) + "." + std::to_string(reply[10]) + "." +
                        std::to_string(reply[11]) + "." + std::to_string(reply[12]));
        EXPECT_NE(reply[18], 0);                                 // a MAC is given
        EXPECT_EQ(from.address().to_string(), found.back());  // sent from the unit's own address
    }
    // The order counts too: replies are expected in the order the units were added.
    EXPECT_EQ(found, (std::vector<std::string>{"127.0.0.2", "127.0.0.3"}));
}

TEST_F(HandlerUdpTest, TransportDiscoveryFindsTheSimulatedUnits) {
    addUnit(unitConfig(0xC00), "127.0.0.2");
    addUnit(unitConfig(0xD00), "127.0.0.3");
    start();
    Qiv::UDPDiscovery discovery;
    // The port comes from the running server, so discovery asks the simulated units and not a
    // fixed port.
    discovery.initialize(server.getDiscoveryPort());
    EXPECT_TRUE(discovery.discover(false, "127.0.0.1"));
    const std::list<std::string> found = discovery.getIPAddrs();
    // Copied into a vector so that both addresses and their order are compared at once.
    EXPECT_EQ(std::vector<std::string>(found.begin(), found.end()),
              (std::vector<std::string>{"127.0.0.2", "127.0.0.3"}));
    discovery.destroy();
}

}  // namespace
