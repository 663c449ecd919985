// The agent through the runtime as the firmware tool runs it: a client-mode
// connection manager reaching a simulated unit in its bootloader over UDP on
// loopback. A client runtime closes the main log with its last terminate,
// so this runs in a fresh process.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "../../tools/simunit/SimUdp.h"
#include "AgentScenes.h"
#include "connectors/ConnectionManager.h"
#include "core/file/ConfigReader.h"
#include "support/FreshProcess.h"

namespace {

using namespace dfutest;
using namespace std::chrono_literals;

constexpr uint32_t kUnit = 0x3100;
constexpr uint16_t kType = 3;

void configure(const std::string& key, const std::string& value) {
    ASSERT_TRUE(Qiv::ConfigReader::GetInstance()->setStringValue(key, value, Qiv::ConfigReader::USER_VAULT));
}

TEST_F(AgentTest, aUnitReachedThroughTheRuntimeIsInitialisedAndUpgraded) {
    QivTest::inFreshProcess([this] {
        QivSim::UnitConfig config = QivTest::unitConfig(kUnit);
        config.root.hwType = kType;
        config.root.fwMajor = 0xFFFF;
        config.root.fwMinor = 0xFFFF;
        config.root.swStatus = 0;
        auto unit = std::make_shared<QivSim::SimUnit>(config);
        auto core = std::make_shared<QivSimBoot::SimBoot>();
        unit->enterBootloader(core);
        QivSim::SimUdpServer server(0);
        server.addUnit(unit, "127.0.0.1", QivSim::Mac{0x02, 0, 0, 0, 0x31, 0});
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
        ASSERT_TRUE(QivTest::waitUntil([&] { return manager.getConnectionExecutor(kUnit) != nullptr; }, 5s));

        {
            Qiv::DFUAgent agent;
            const auto leaves = [&] { return QivSim::SimUnit::leaves(*core); };
            const std::size_t leavesBefore = leaves();
            ASSERT_TRUE(agent.initElementZORVDFU(&manager, 1, 4321, kType, 1, false));
            // The init ends with a start the unit may take only later; taken after the unit is
            // told its version after an upgrade, it would bring the unit up as upgraded.
            ASSERT_TRUE(QivTest::waitUntil([&] { return leaves() > leavesBefore; }, 30s));
            // Still in its bootloader; the application started by the upgrade shows up running.
            unit->enterBootloader(core);
            unit->setVersionAfterUpgrade({2, 0, 0});
            unit->setRebootTime(300);
            Bytes image;
            const std::string file = applicationFile("app256.hex", 0, 256 * 1024, 41, &image);
            // The upgrade looks at the pool once: the unit must be listed there, in its
            // bootloader, by then (its connection may be being made anew after the init).
            ASSERT_TRUE(QivTest::waitUntil(
                [&] {
                    uint16_t count = 0;
                    const auto elements = manager.getElements(1, kType, 1, &count);
                    return elements && count == 1 && elements.get()[0].getSWStatus() == 0;
                },
                30s));
            std::vector<uint32_t> ids;
            EXPECT_TRUE(agent.upgradeAllBoot(1, &manager, {"_orvel"}, file, kType, 1, ids, false, false));
            EXPECT_EQ(ids, std::vector<uint32_t>{4321});
            const Bytes flash = core->memory(QivSimBoot::FLASH);
            EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
            EXPECT_EQ(results.all(), (std::map<uint32_t, ResultRecorder::Entry>{{4321, {true, ""}}}));
        }
        EXPECT_TRUE(manager.terminate());
        server.stop();
    });
}

}  // namespace
