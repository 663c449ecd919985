// The connection manager with its real connector factory and a simulated
// unit over UDP on loopback (the suite runs in a namespace with only
// loopback).

#include <gtest/gtest.h>

#include "../../../tools/simunit/SimUdp.h"
#include "ManagerTestSupport.h"
#include "connectors/ConnectionEntry.h"
#include "connectors/ConnectionManager.h"
#include "proxy/IConnectionProxy.h"
#include "support/FreshProcess.h"

namespace {

using namespace managertest;

constexpr QivSim::Mac kMac{0x02, 0x00, 0x00, 0x00, 0x10, 0x00};

std::vector<uint32_t> shownIds(Qiv::ConnectionManager& manager) {
    uint16_t count = 0;
    auto all = manager.getElements(0xFFFE, 255, 0xFFFF, &count);
    std::vector<uint32_t> ids;
    for (uint16_t i = 0; all && i < count; ++i) ids.push_back(all.get()[i].getId());
    return ids;
}

std::unique_ptr<QivSim::SimUdpServer> startUnit(uint16_t port) {
    auto server = std::make_unique<QivSim::SimUdpServer>(port);
    server->addUnit(std::make_shared<QivSim::SimUnit>(unitConfig(4096, {{4097, 3}})), "127.0.0.1", kMac);
    std::string error;
    if (!server->start(error)) {
        ADD_FAILURE() << error;
        return nullptr;
    }
    return server;
}

TEST(ManagerOverUdp, StaticEndpointIsConnectedInTheFirstCycleDroppedWhenKilledAndBackAfterARestart) {
    auto unit = startUnit(0);
    ASSERT_NE(unit, nullptr);
    const uint16_t port = unit->dataPort(0);
    Root root({{"network/endpoint", "127.0.0.1"},
               {"network/port", std::to_string(port)},
               {"network/refresh-connection", "300"}});
    Qiv::ConnectionManager manager;
    ASSERT_TRUE(manager.initialize(true, false, nullptr, nullptr));
    ASSERT_TRUE(manager.waitForConnectionInit());
    // The first cycle has connected it.
    EXPECT_EQ(shownIds(manager), (std::vector<uint32_t>{4096, 4097}));
    std::shared_ptr<Qiv::IConnectionProxy> proxy = manager.getConnection(4097);
    ASSERT_NE(proxy, nullptr);
    EXPECT_EQ(proxy->getConnectionId(), "127.0.0.1:" + std::to_string(port));
    EXPECT_NE(manager.getConnectionExecutor(4096), nullptr);

    // Killed: its socket is gone, so the next heartbeat ends the handler and
    // the cycle after that removes it.
    unit->stop();
    ASSERT_TRUE(waitUntil([&] { return !proxy->isValid(); }, 5s));
    const auto ended = Clock::now();
    EXPECT_TRUE(shownIds(manager).empty());  // invalid connections are never shown
    ASSERT_TRUE(waitUntil([&] { return root.contains("Handler with ID: 4096 REMOVED."); }, 6s));
    // Within one cycle: the pause, the discovery pool's wait, a connect attempt.
    EXPECT_LT(Clock::now() - ended, 3500ms);
    proxy.reset();

    unit = startUnit(port);
    ASSERT_NE(unit, nullptr);
    EXPECT_TRUE(waitUntil([&] { return shownIds(manager).size() == 2; }, 8s));
    EXPECT_TRUE(manager.terminate());
    unit->stop();
}

// A client runtime closes the main log with its last terminate: in a fresh
// process.
TEST(ManagerOverUdp, UdpSwitchedOffInAClientLeavesTheUnitAlone) {
    QivTest::inFreshProcess([] {
        auto unit = startUnit(0);
        ASSERT_NE(unit, nullptr);
        Root root({{"network/endpoint", "127.0.0.1"},
                   {"network/port", std::to_string(unit->dataPort(0))},
                   {"network/client-direct", "1"},
                   {"core/protocols/udp", "0"}},
                  false);
        Qiv::ConnectionManager manager;
        ASSERT_TRUE(manager.initialize(false, false, "tool", nullptr));
        ASSERT_TRUE(manager.waitForConnectionInit());
        EXPECT_TRUE(shownIds(manager).empty());
        EXPECT_TRUE(root.contains(", UDP: 0, USB: 0"));
        EXPECT_TRUE(manager.terminate());
    });
}

}  // namespace
