/*
 * Runs the connector factory against loopback sockets, a scripted inter-process link and a fake
 * libusb, and judges it by the connectors it returns and by what the logs gained during the test.
 * The fixture writes a fresh configuration before it builds the factory; a test then calls
 * initialize, asks create for one kind, and closes the connectors it got. Client maker and
 * interface provider are set through static calls, so they are put back to null once a test is
 * done with them. Work on the factory's own threads is awaited by polling a log line or a counter.
 */
#include "connectors/Boost/ConnectorFactory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>
#include <future>

#include "ManagerTestSupport.h"
#include "connectors/Boost/InterfaceList.h"
#include "connectors/libusb/InterfaceLibUSBFactory.h"
#include "core/LoggerFactoryQiv.h"
#include "core/LoggerQiv.h"
#include "support/FakeLibUSB.h"
#include "support/StalledListener.h"

namespace {

using namespace managertest;
using Qiv::ConnectorFactory;
using Qiv::IConnector;
using boost::asio::ip::udp;

// A loopback datagram socket that stands for a unit or a bridge.
struct Peer {
    // Port 0 lets the system pick a free port, which port() reads back, so a test needs no fixed
    // number.
    Peer() : socket(io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {}
    uint16_t port() const { return socket.local_endpoint().port(); }
    // Declared before the socket: members are built in this order and destroyed in reverse, and
    // the socket needs a live context for its whole life.
    boost::asio::io_context io;
    udp::socket socket;
};

// The client side of the link to the service, as a test drives it.
struct FakeClientLink : Qiv::IInterProcessClientLink {
    // Kept apart from the link and shared with the test, because the factory owns the link and
    // destroys it in terminate, while the test still has to read the counters afterwards.
    struct State {
        std::mutex mutex;
        std::vector<uint32_t> ports;
        bool udp = true;
        bool connected = false;
        int requests = 0;
        int stops = 0;
        // Links constructed minus links destroyed; 0 after terminate shows that the factory let go
        // of its link.
        int alive = 0;
        uint32_t links = 0;
    };
    explicit FakeClientLink(std::shared_ptr<State> s) : state(std::move(s)) {
        std::lock_guard<std::mutex> lock(state->mutex);
        ++state->alive;
    }
    ~FakeClientLink() override {
        std::lock_guard<std::mutex> lock(state->mutex);
        --state->alive;
    }
    void getConnections() override {
        std::lock_guard<std::mutex> lock(state->mutex);
        ++state->requests;
    }
    std::vector<uint32_t> getIDs(Qiv::InterProcessMode::MODE& mode) override {
        std::lock_guard<std::mutex> lock(state->mutex);
        // With udp off the mode is the raw value 1, which the factory is expected to turn down
        // even though the ports are still returned.
        mode = state->udp ? Qiv::InterProcessMode::MODE_UDP : static_cast<Qiv::InterProcessMode::MODE>(1);
        return state->ports;
    }
    bool isConnected(bool) override {
        std::lock_guard<std::mutex> lock(state->mutex);
        return state->connected;
    }
    uint32_t linkCount() override {
        std::lock_guard<std::mutex> lock(state->mutex);
        return state->links;
    }
    void stop() override {
        std::lock_guard<std::mutex> lock(state->mutex);
        ++state->stops;
    }
    std::shared_ptr<State> state;
};

class FactoryTest : public ::testing::Test {
protected:
    // Runs before the members are destroyed, also after a failed ASSERT. Some tests have already
    // called terminate, so a second call must do no harm. Without the reset of the maker, a later
    // test would be handed a link bound to this test's state.
    void TearDown() override {
        factory.terminate();
        Qiv::InterProcessHooks::setClientMaker(nullptr);
    }

    // Declared before the factory, so the configuration is written and the log sizes are taken
    // before the factory exists.
    Root root;
    ConnectorFactory factory;
};

TEST(ConsolidateHosts, StaticHostsJoinTheDiscoveredOnes) {
    struct Case {
        std::string hosts;
        std::list<std::string> found;
        std::list<std::string> merged;
    };
    const std::vector<Case> cases = {
        {"", {}, {}},
        {"", {"10.0.0.2"}, {"10.0.0.2"}},
        {"10.0.0.2,,10.0.0.2", {"10.0.0.2"}, {"10.0.0.2", ""}},
        {"a,b,", {}, {"a", "b"}},
        {"a, b", {}, {"a", " b"}},
        {"B,b", {"b"}, {"b", "B"}},
    };
    for (const Case& c : cases) {
        std::list<std::string> list = c.found;
        ConnectorFactory::consolidateHosts(c.hosts, list);
        EXPECT_EQ(list, c.merged) << "\"" << c.hosts << "\"";
    }
}

TEST_F(FactoryTest, KindsWithoutEndpoints) {
    factory.initialize(true, "", 9020);
    // A kind cast from the raw number 7 must give an empty list, not throw.
    EXPECT_TRUE(factory.create(static_cast<IConnector::CONTYPE>(7)).empty());
    EXPECT_TRUE(factory.create(IConnector::CON_TCP).empty());
    EXPECT_TRUE(root.contains("No HOST has been defined."));
    EXPECT_TRUE(factory.create(IConnector::CON_INTER_PROCESS).empty());
    EXPECT_FALSE(factory.isInterProcessActive());
    EXPECT_TRUE(factory.create(IConnector::CON_USB_BULK).empty());  // no USB bus here
    EXPECT_EQ(root.count("createLibUSBBulk OUT", "qiv_discovery"), 1u);
    // Two hosts are one name for the TCP kind, which does not resolve.
    factory.refreshNetworkData("127.0.0.1,127.0.0.1", 9020);
    // The exception raised for the unusable name stays inside the factory: it shows up in the log,
    // and the caller just gets an empty list.
    EXPECT_TRUE(factory.create(IConnector::CON_TCP).empty());
    EXPECT_TRUE(root.contains("Exception: "));
}

TEST_F(FactoryTest, StaticEndpointGivesOneConnectorUntilItCloses) {
    Peer unit;
    factory.initialize(true, "", 9020);
    factory.refreshNetworkData("127.0.0.1,,127.0.0.1", unit.port());
    EXPECT_EQ(root.count("STATIC endpoints configured: 127.0.0.1,,127.0.0.1", "qiv_discovery"), 1u);
    const std::string id = "127.0.0.1:" + std::to_string(unit.port());
    auto first = factory.create(IConnector::CON_UDP);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0]->getId(), id);
    EXPECT_EQ(root.count("No HOST has been defined."), 1u);
    EXPECT_TRUE(root.contains("Trying to start connection to endpoint: " + id));

    EXPECT_TRUE(factory.create(IConnector::CON_UDP).empty());
    EXPECT_TRUE(root.contains("Connection to endpoint: " + id + " already exists, check others..."));

    // After the close and the release of the last reference held here, the endpoint must count as
    // free again, so the next create returns one connector.
    first[0]->closeConnection();
    first.clear();
    auto again = factory.create(IConnector::CON_UDP);
    ASSERT_EQ(again.size(), 1u);
    again[0]->closeConnection();
}

TEST_F(FactoryTest, UnresolvableHostDoesNotStopTheOthers) {
    Peer unit;
    factory.initialize(true, "", 9020);
    factory.refreshNetworkData("no-such-host.invalid,127.0.0.1", unit.port());
    auto made = factory.create(IConnector::CON_UDP);
    ASSERT_EQ(made.size(), 1u);
    EXPECT_TRUE(root.contains("Exception: "));
    made[0]->closeConnection();
}

TEST_F(FactoryTest, TerminatedFactoryMakesNoNetworkConnectorsUntilInitializedAgain) {
    Peer unit;
    factory.initialize(true, "127.0.0.1", unit.port());
    factory.terminate();
    // The host is still configured, so the empty list comes from terminate alone; the next
    // initialize has to lift that state.
    EXPECT_TRUE(factory.create(IConnector::CON_UDP).empty());
    factory.initialize(true, "127.0.0.1", unit.port());
    auto made = factory.create(IConnector::CON_UDP);
    ASSERT_EQ(made.size(), 1u);
    made[0]->closeConnection();
}

TEST_F(FactoryTest, DiscoveryRestsWhileSwitchedOff) {
    factory.initialize(true, "", 9020);
    // Two messages, not one, show that the thread keeps cycling while the switch is off instead of
    // ending.
    EXPECT_TRUE(waitUntil([&] { return root.count("UDP discovery thread is disabled...", "qiv_discovery") >= 2; },
                          3s));
    factory.terminate();
    // Several idle cycles leave one such line, so it belongs to the run of the thread and not to a
    // cycle.
    EXPECT_EQ(root.count("discoveryThreadRun, TIME: "), 1u);
}

// Each pass queries the host's name and then every IPv4 interface address
// but the loopback one.
TEST_F(FactoryTest, DiscoveryPassesQueryEveryInterfaceAddressButLoopback) {
    // The destructor puts the default provider back however the test body is left.
    struct Restore {
        ~Restore() { Qiv::InterfaceList::setProvider(nullptr); }
    } restore;
    Qiv::InterfaceList::setProvider([] {
        std::vector<Qiv::InterfaceAddress> list(3);
        list[0].address = boost::asio::ip::address_v4::loopback();
        list[1].address = boost::asio::ip::make_address_v4("192.0.2.7");
        list[2].address = boost::asio::ip::make_address_v4("198.51.100.9");
        return std::optional<std::vector<Qiv::InterfaceAddress>>(list);
    });
    // The fixture's configuration has discovery off. Both the setting and the UDP state are
    // switched on before initialize, so the first pass already sees them.
    Root::set("network/udp-discovery-status", "1");
    factory.setState(IConnector::CON_UDP, true);
    factory.initialize(true, "", 9020);
    const auto queried = [&](const std::string& address) {
        return root.count("Starting discovery for interface: " + address + " (", "qiv_discovery");
    };
    EXPECT_TRUE(waitUntil([&] { return queried("198.51.100.9") > 0; }, 5s));
    factory.terminate();
    EXPECT_GT(queried("192.0.2.7"), 0u);
    EXPECT_EQ(queried("127.0.0.1"), 0u);
}

// A negative period is the default (3000 ms), not a wait of about 49 days.
// Each pass with the switch on lists the interfaces once.
TEST_F(FactoryTest, NegativeRefreshPeriodIsTheDefault) {
    struct Restore {
        ~Restore() { Qiv::InterfaceList::setProvider(nullptr); }
    } restore;
    // Atomic because the provider runs on the discovery thread while the test polls the count.
    std::atomic<int> passes{0};
    Qiv::InterfaceList::setProvider([&] {
        ++passes;
        return std::optional<std::vector<Qiv::InterfaceAddress>>(std::vector<Qiv::InterfaceAddress>{});
    });
    // Read as an unsigned 32-bit number, -5 would be 4294967291 ms.
    Root::set("network/udp-discovery-refresh", "-5");
    factory.setState(IConnector::CON_UDP, true);
    factory.initialize(true, "", 9020);
    ASSERT_TRUE(waitUntil([&] { return passes == 1; }, 1s));
    std::this_thread::sleep_for(1500ms);  // well inside the 3000 ms period: nothing to wait for
    EXPECT_EQ(passes, 1);
    // Polling for exactly 2 cannot miss the value, since the pass after it is another 3000 ms
    // away.
    EXPECT_TRUE(waitUntil([&] { return passes == 2; }, 10s));
    factory.terminate();
}

TEST_F(FactoryTest, InterProcessConnectorsGoToTheBridgePorts) {
    Peer bridge;
    auto state = std::make_shared<FakeClientLink::State>();
    state->ports = {bridge.port()};
    // The maker captures the shared pointer by value, so each link it makes reports into the same
    // state.
    Qiv::InterProcessHooks::setClientMaker([state] { return std::make_unique<FakeClientLink>(state); });

    // False asks for a client runtime, the case in which the factory makes a link and sends its
    // first request right away.
    factory.initialize(false, "", 9020);
    EXPECT_TRUE(root.contains("Trying to send first request about connections"));
    EXPECT_FALSE(factory.isInterProcessActive());
    EXPECT_EQ(factory.interProcessLinkCount(), 0u);
    state->connected = true;
    state->links = 2;
    EXPECT_TRUE(factory.isInterProcessActive());
    EXPECT_EQ(factory.interProcessLinkCount(), 2u);

    auto made = factory.create(IConnector::CON_INTER_PROCESS);
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0]->getId(), "127.0.0.1:" + std::to_string(bridge.port()));
    // One request from initialize and one from create.
    EXPECT_EQ(state->requests, 2);
    made[0]->closeConnection();

    state->udp = false;
    EXPECT_TRUE(factory.create(IConnector::CON_INTER_PROCESS).empty());
    EXPECT_TRUE(root.contains("Only UDP mode is supported at the moment. Connection with service won't work."));

    factory.terminate();
    EXPECT_EQ(state->stops, 1);
    EXPECT_EQ(state->alive, 0);
    EXPECT_FALSE(factory.isInterProcessActive());
    EXPECT_EQ(factory.interProcessLinkCount(), 0u);
}

TEST_F(FactoryTest, TheServiceHasNoClientLink) {
    auto state = std::make_shared<FakeClientLink::State>();
    // A link, had one been made, would report itself connected, so the inactive answer below
    // really means that there is none.
    state->connected = true;
    Qiv::InterProcessHooks::setClientMaker([state] { return std::make_unique<FakeClientLink>(state); });
    factory.initialize(true, "", 9020);
    EXPECT_EQ(state->alive, 0);
    EXPECT_FALSE(factory.isInterProcessActive());
}

// The monitor thread's create connects to a host that does not answer yet;
// a terminate on another thread must end that connect, and nothing made by
// it may come back connected once the host answers.
TEST_F(FactoryTest, TerminateEndsAConnectThatCreateIsMaking) {
    QivTest::StalledListener host;
    const std::string id = "127.0.0.1:" + std::to_string(host.port());
    factory.initialize(true, "127.0.0.1", host.port());
    // Connects that wait before create starts; a higher number later means that the factory's own
    // connect has reached the host.
    const std::size_t fillers = host.waitingConnects();
    // The async policy forces a separate thread; a deferred call would not start until get().
    auto creating = std::async(std::launch::async, [&] { return factory.create(IConnector::CON_TCP); });
    ASSERT_TRUE(waitUntil([&] { return host.waitingConnects() > fillers; }, 30s));
    ASSERT_EQ(creating.wait_for(0s), std::future_status::timeout) << "the connect did not hang";
    const auto terminating = Clock::now();
    factory.terminate();
    // Released after terminate on purpose: a connect that was left behind would now succeed and
    // show up in the returned list or in the stored ids.
    host.release();
    ASSERT_EQ(creating.wait_for(4s), std::future_status::ready);
    // Measured from before terminate, so terminate and the end of create share the 500 ms.
    EXPECT_LT(Clock::now() - terminating, 500ms);
    auto made = creating.get();
    EXPECT_TRUE(made.empty());
    for (auto& connector : made) connector->closeConnection();
    EXPECT_FALSE(Qiv::SharedStorage<std::string>::exists(id));
}

// A client's reset (terminate, then initialize) ends and makes the USB
// context again while the monitor thread lists its devices in create.
TEST_F(FactoryTest, UsbCreateRacingWithResetsNeverListsAnEndedContext) {
    QivTest::FakeLibUSB fake;
    // Devices that match no unit make each listing longer, which gives a reset more chances to
    // fall into the middle of it. They take addresses 1 to 48, clear of 60 and 61 below.
    for (int i = 0; i < 48; ++i) {
        fake.addDevice(0x0BDA, static_cast<uint16_t>(i), "other", static_cast<uint8_t>(i + 1));
    }
    // Ids come from the factory's own table, so the two units match whatever the table holds.
    const auto& row = Qiv::InterfaceLibUSBFactory::normalModeTable().at(0);
    fake.addDevice(static_cast<uint16_t>(row.vendorId), static_cast<uint16_t>(row.productId), "_vardo", 60);
    fake.addDevice(static_cast<uint16_t>(row.vendorId), static_cast<uint16_t>(row.productId), "_pesk", 61);

    factory.initialize(true, "", 9020);
    std::atomic<bool> resetting{true};
    std::atomic<int> made{0};
    std::thread monitor([&] {
        while (resetting) {
            for (auto& connector : factory.create(IConnector::CON_USB_BULK)) {
                ++made;
                // Closed at once, so that a later listing can open the same unit again.
                connector->closeConnection();
            }
        }
    });
    for (int i = 0; i < 200; ++i) {
        factory.terminate();
        factory.initialize(true, "", 9020);
    }
    resetting = false;
    // Joined before the last create, so what that call finds is not disturbed by the other thread.
    monitor.join();
    // Still a working factory: both units are found.
    for (auto& connector : factory.create(IConnector::CON_USB_BULK)) {
        ++made;
        connector->closeConnection();
    }
    factory.terminate();

    EXPECT_THAT(fake.violations(), ::testing::IsEmpty());
    // The last create alone gives 2; the racing loop may have added more.
    EXPECT_GE(made, 2);
    EXPECT_EQ(fake.listsOutstanding(), 0);
    EXPECT_EQ(fake.openHandles(), 0);
    EXPECT_EQ(fake.liveContexts(), 0);
}

}  // namespace
