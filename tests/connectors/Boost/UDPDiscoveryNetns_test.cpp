// Discovery between two hosts: two network namespaces joined by a veth pair,
// the simulated unit in the second. Skipped where namespaces cannot be made.
#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/ip/udp.hpp>

#include "DiscoveryPeer.h"
#include "NetTestSupport.h"
#include "connectors/Boost/ConUDPBoost.h"
#include "connectors/Boost/UDPDiscovery.h"

using Qiv::UDPDiscovery;
using boost::asio::ip::udp;

namespace {

// The simulated unit and the discovery object must use the same port, because the request is sent
// to it and a reply carries its time stamp modulo this port.
constexpr uint16_t kDiscoveryPort = 9021;

class TwoHostDiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        nettest::logRoot();
        // The process id keeps the names of parallel runs apart. Interface names built from it
        // must fit the 15 characters Linux allows: "qh" with a seven-digit id takes 9.
        const std::string id = std::to_string(::getpid());
        host = "qivnet_h" + id;
        unitHost = "qivnet_u" + id;
        // The first command also probes for the needed rights: its failure skips the test, while a
        // failure of a later command fails it.
        if (nettest::run("ip netns add " + host) != 0) {
            GTEST_SKIP() << "cannot create network namespaces (ip netns add needs root); test skipped";
        }
        // googletest calls TearDown even after a skip or a failed ASSERT in SetUp, so each name is
        // recorded once its namespace exists and a half-built setup is still removed.
        created.push_back(host);
        ASSERT_EQ(nettest::run("ip netns add " + unitHost), 0);
        created.push_back(unitHost);
        const std::string ha = "qh" + id, ua = "qu" + id;
        for (const std::string& command : {
                 "ip link add " + ha + " netns " + host + " type veth peer name " + ua + " netns " + unitHost,
                 "ip -n " + host + " link set lo up", "ip -n " + unitHost + " link set lo up",
                 "ip -n " + host + " addr add 10.99.0.1/24 brd + dev " + ha,
                 "ip -n " + unitHost + " addr add 10.99.0.2/24 dev " + ua,
                 "ip -n " + unitHost + " addr add 10.99.0.3/24 dev " + ua,
                 "ip -n " + host + " link set " + ha + " up", "ip -n " + unitHost + " link set " + ua + " up"}) {
            ASSERT_EQ(nettest::run(command), 0) << command;
        }
    }

    void TearDown() override {
        for (const auto& name : created) nettest::run("ip netns del " + name);
    }

    // The peer is returned by pointer so that a test can end it early with reset() and start
    // another on the same port.
    std::unique_ptr<nettest::PeerProcess> unit(std::vector<std::string> options) {
        options.insert(options.begin(), {"--port", std::to_string(kDiscoveryPort)});
        return std::make_unique<nettest::PeerProcess>(
            std::vector<std::string>{"ip", "netns", "exec", unitHost}, options);
    }

    // A discovery object living on the host's side.
    void onHost(const std::function<void(UDPDiscovery&)>& body) {
        // A socket belongs to the network namespace in which it is opened, so the discovery object
        // lives wholly inside the callback. Its pool is gone when the callback ends; queries that
        // must share a pool belong in one body.
        nettest::inNamespace(host, [&] {
            UDPDiscovery discovery;
            discovery.setSettingReader([](const std::string& key, bool) -> std::string {
                if (key == "network/udp-discovery-status") return "1";
                if (key == "network/udp-discovery-timeout") return "300";
                return "";
            });
            discovery.initialize(kDiscoveryPort);
            body(discovery);
        });
    }

    std::string host, unitHost;
    std::vector<std::string> created;
};

TEST_F(TwoHostDiscoveryTest, FindsTheUnitByTheInterfaceBroadcast) {
    auto peer = unit({"--announce", "10.99.0.2", "--mac", "00:1A:2B:03:4C:5D"});
    nettest::LogWatch log;
    onHost([](UDPDiscovery& discovery) {
        EXPECT_TRUE(discovery.discover(false, "10.99.0.1"));
        EXPECT_EQ(discovery.getIPAddrs(), (std::list<std::string>{"10.99.0.2"}));
    });
    EXPECT_TRUE(log.contains("Sending broadcast: 10.99.0.255"));
    EXPECT_TRUE(log.contains("Adding : 10.99.0.2, mac: 0:1A:2B:3:4C:5D"));
}

TEST_F(TwoHostDiscoveryTest, FindsTheUnitByTheLimitedBroadcastWhereTheClassBroadcastFails) {
    auto peer = unit({"--announce", "10.99.0.2", "--mac", "00:1A:2B:03:4C:5D"});
    nettest::LogWatch log;
    onHost([](UDPDiscovery& discovery) {
        // The class A broadcast of 10.99.0.1 leads nowhere on a /24 without a default route.
        boost::asio::io_context io;
        // The probe checks the precondition of this test. It aims one port above the discovery
        // port so that the unit cannot take it for a request, and the error_code overload reports
        // the failure without throwing.
        udp::socket probe(io, udp::endpoint(boost::asio::ip::make_address("10.99.0.1"), 0));
        probe.set_option(boost::asio::socket_base::broadcast(true));
        boost::system::error_code error;
        const char byte = 0;
        probe.send_to(boost::asio::buffer(&byte, 1),
                      udp::endpoint(boost::asio::ip::make_address("10.255.255.255"), kDiscoveryPort + 1), 0, error);
        EXPECT_TRUE(error) << "class broadcast unexpectedly routable";

        EXPECT_TRUE(discovery.discover(true, "10.99.0.1"));
        EXPECT_EQ(discovery.getIPAddrs(), (std::list<std::string>{"10.99.0.2"}));
    });
    EXPECT_TRUE(log.contains("Sending broadcast: 255.255.255.255"));
    EXPECT_TRUE(log.contains("Adding : 10.99.0.2, mac: 0:1A:2B:3:4C:5D"));
}

TEST_F(TwoHostDiscoveryTest, ReplyFromAnotherSourceThanItsAddressIsDropped) {
    auto peer = unit({"--announce", "10.99.0.7", "--mac", "00:1A:2B:03:4C:5D"});
    nettest::LogWatch log;
    onHost([](UDPDiscovery& discovery) {
        EXPECT_FALSE(discovery.discover(false, "10.99.0.1"));
        EXPECT_TRUE(discovery.getIPAddrs().empty());
    });
    EXPECT_TRUE(log.contains("UDP DISCOVERY: Reply from 10.99.0.2 announces 10.99.0.7, it will be ignored."));
}

TEST_F(TwoHostDiscoveryTest, UnitMovingToANewAddressReplacesTheOldOne) {
    onHost([&](UDPDiscovery& discovery) {
        // A connector that still talks to the old address.
        auto connector = std::make_shared<Qiv::ConUDPBoost>(Qiv::SocketSettings{});
        ASSERT_TRUE(connector->initialize(nettest::resolve<udp>("10.99.0.2", 9020), false));
        {
            auto peer = unit({"--announce", "10.99.0.2", "--mac", "00:1A:2B:03:4C:5D"});
            EXPECT_TRUE(discovery.discover(false, "10.99.0.1"));
        }
        nettest::LogWatch log;
        auto moved = unit({"--announce", "10.99.0.3", "--source", "10.99.0.3", "--mac", "00:1A:2B:03:4C:5D"});
        EXPECT_TRUE(discovery.discover(false, "10.99.0.1"));
        EXPECT_EQ(discovery.getIPAddrs(), (std::list<std::string>{"10.99.0.3"}));
        EXPECT_TRUE(log.contains("MAC address is equal, but there are two different IP addresses!"));
        EXPECT_TRUE(log.contains("Killing connection for: 10.99.0.2"));
        char frame[4] = {1, 2, 3, 4};
        // Replacing the pool entry must also close connectors to the old address, so a later send
        // throws.
        EXPECT_THROW(connector->send(4, frame), Qiv::exception::connection_lost);

        // the same address answering with another MAC is a duplicate
        moved.reset();
        // discover still returns true here, since a valid reply arrived, although the merge
        // refuses the host and the entry keeps its first MAC.
        auto impostor = unit({"--announce", "10.99.0.3", "--source", "10.99.0.3", "--mac", "02:00:00:00:00:01"});
        EXPECT_TRUE(discovery.discover(false, "10.99.0.1"));
        EXPECT_TRUE(log.contains("IP ADDR is equall, but MAC address is different, IP ADDRESS DUPLICATION on the network!"));
        ASSERT_EQ(discovery.getHosts().size(), 1u);
        EXPECT_EQ(discovery.getHosts()[0].getMACAddrStr(), "0:1A:2B:3:4C:5D");
    });
}

}  // namespace
