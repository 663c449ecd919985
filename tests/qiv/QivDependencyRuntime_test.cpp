// A dependent processor upgraded as the firmware tool does it: the agent's
// entry, a client-mode runtime and a simulated running unit over UDP on
// loopback. A client runtime closes the main log with its last terminate, so
// this runs in a fresh process.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include "../../tools/simunit/SimUdp.h"
#include "connectors/ConnectionManager.h"
#include "core/file/ConfigReader.h"
#include "dfu/AgentScenes.h"
#include "dfu/DFUAgent.h"
#include "support/FreshProcess.h"

namespace {

using namespace dfutest;
using namespace std::chrono_literals;

constexpr uint32_t kUnit = 0x3200;

void configure(const std::string& key, const std::string& value) {
    ASSERT_TRUE(Qiv::ConfigReader::GetInstance()->setStringValue(key, value, Qiv::ConfigReader::USER_VAULT));
}

TEST_F(AgentTest, aRunningUnitsDependentProcessorTakesTheFileThroughTheRuntime) {
    QivTest::inFreshProcess([this] {
        auto unit = std::make_shared<QivSim::SimUnit>(QivTest::unitConfig(kUnit));
        QivSim::SimUdpServer server(0);
        server.addUnit(unit, "127.0.0.1", QivSim::Mac{0x02, 0, 0, 0, 0x32, 0});
        std::string error;
        ASSERT_TRUE(server.start(error)) << error;

        configure("network/endpoint", "127.0.0.1");
        configure("network/port", std::to_string(server.dataPort(0)));
        configure("network/udp-discovery-status", "0");
        configure("network/refresh-connection", "300");
        configure("network/client-direct", "1");
        configure("network/client-service", "0");
        configure("core/protocols/usb", "0");

        Qiv::ConnectionManager manager;
        ASSERT_TRUE(manager.initialize(false, false, "upgrade", nullptr));
        manager.waitForConnectionInit();
        ASSERT_TRUE(QivTest::waitUntil([&] { return manager.getConnection(kUnit) != nullptr; }, 5s));

        const Bytes image = randomBytes(200, 11);
        const fs::path file = scratchFile("dependent_v2-1-7.hex");
        writeFile(file, hexOf({{0x400, image}}));
        {
            Qiv::DFUAgent agent;
            // forced: read back before activation
            EXPECT_TRUE(agent.upgradeDependency(&manager, file.string(), kUnit, 1, 0, true));
        }
        unit->withDependent([&](QivSim::SimDependent& d) {
            EXPECT_EQ(d.memory, image);
            EXPECT_EQ(d.writeLengths, (std::vector<uint16_t>{66, 66, 66, 2}));
            EXPECT_EQ(d.readLengths, (std::vector<uint16_t>{132, 68}));
            EXPECT_EQ(d.version[0], 2);
            EXPECT_EQ(d.version[1], 1);
            EXPECT_EQ(d.version[2], 7);
            EXPECT_EQ(d.pages, 1);
            return 0;
        });
        // The activation is queued without a reply: wait for it to arrive.
        EXPECT_TRUE(QivTest::waitUntil(
            [&] { return unit->withDependent([](QivSim::SimDependent& d) { return d.activations; }) == 1u; }, 5s));

        // A unit that refuses the writes is never activated.
        unit->withDependent([](QivSim::SimDependent& d) {
            d = QivSim::SimDependent();
            d.refuseWrites = true;
            return 0;
        });
        {
            Qiv::DFUAgent agent;
            EXPECT_FALSE(agent.upgradeDependency(&manager, file.string(), kUnit, 1, 0, false));
        }
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(unit->withDependent([](QivSim::SimDependent& d) { return d.activations; }), 0u);
        EXPECT_TRUE(manager.terminate());
        server.stop();
    });
}

}  // namespace
