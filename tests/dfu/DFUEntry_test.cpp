// The DFU operations and the configurator that fills them, against the
// simulated bootloader over the direct USB seam, an in-process tunnel and a
// real connection to a simulated unit in its bootloader.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "AgentScenes.h"
#include "dfu/dfuLIB/DFUEntry.h"
#include "proxy/messages/ZorvTypes.h"

namespace {

using namespace dfutest;
using namespace std::chrono_literals;
using Qiv::DFUConfigurator;
using Qiv::DFUEntry;
using Qiv::QivDeviceConfig;
using QivSimBoot::Command;
using QivTest::LogMark;

constexpr Qiv::QivDev::TYPE kXmega = Qiv::QivDev::ATXMEGA256A3U;
constexpr Qiv::QivDev::TYPE kSam = Qiv::QivDev::ATSAM3X8C;

Geometry geometryOf(Qiv::QivDev::TYPE type) { return type == kSam ? Geometry::atsam3x8c() : Geometry::atxmega256a3u(); }

// A configurator that reaches the scene's bootloader.
DFUConfigurator configuratorOf(BootScene& scene) {
    DFUConfigurator c;
    static_cast<Qiv::DFUUSBDev&>(c) = *scene.dev();
    c.interfaceType = scene.tunnelled() ? Qiv::QivSWInterface::ZORV : Qiv::QivSWInterface::DFU;
    return c;
}

class Operations : public DfuTest, public ::testing::WithParamInterface<Transport> {
protected:
    ConsoleRecorder console;
};

INSTANTIATE_TEST_SUITE_P(Transports, Operations,
                         ::testing::Values(Transport::Direct, Transport::Tunnel, Transport::Connection),
                         [](const auto& info) { return nameOf(info.param); });

TEST_P(Operations, aQuarterMebibyteApplicationIsWrittenAndValidated) {
    BootScene scene(GetParam());
    Bytes image;
    const std::string file = applicationFile("app256.hex", 0, 256 * 1024, 3, &image);
    scene.core->fill(QivSimBoot::FLASH, 0, Bytes(256 * 1024, 0xFF));
    DFUConfigurator configurator = configuratorOf(scene);
    LogMark mark;
    ASSERT_TRUE(configurator.startWriteFLASH(kXmega, file));
    const Bytes flash = scene.core->memory(QivSimBoot::FLASH);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
    EXPECT_EQ(mark.count("VALIDATION TRY: "), 1u);
}

// Where an image may put bytes, per processor: refusals come before any
// request reaches the device.
TEST_P(Operations, imagePlacementIsJudgedBeforeAnyRequest) {
    struct Case {
        Qiv::QivDev::TYPE type;
        uint32_t address;
        const char* refusal;  // null: programmed
    };
    const Case cases[] = {
        {kXmega, 0x3FFFF, nullptr},                                   // last byte of the application
        {kXmega, 0x41FFF, "BOOTLOADER or CODE - WRONG POSITION."},  // last byte of the bootloader
        {kXmega, 0x40000, "BOOTLOADER or CODE - WRONG POSITION."},
        {kXmega, 0x42000, "ERROR on conversion!"},  // past the FLASH
        {kSam, 0xC0000, nullptr},
        {kSam, 0xFFFFF, nullptr},
        {kSam, 0x7FFFF, "BOOTLOADER or CODE - WRONG POSITION."},
        {kSam, 0x80000, "TOO MUCH DATA!"},  // neither bootloader nor application
        {kSam, 0xBFFFF, "TOO MUCH DATA!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " @ " + std::to_string(c.address));
        BootScene scene(GetParam(), geometryOf(c.type));
        const fs::path file = scratchFile("one-byte.hex");
        writeFile(file, hexOf({{c.address, {0x5A}}}));
        DFUConfigurator configurator = configuratorOf(scene);
        LogMark mark;
        const bool written = configurator.startWriteFLASH(c.type, file.string());
        if (c.refusal == nullptr) {
            EXPECT_TRUE(written);
            EXPECT_EQ(scene.core->memory(QivSimBoot::FLASH)[c.address], 0x5A);
        } else {
            EXPECT_FALSE(written);
            EXPECT_TRUE(mark.contains(std::string("Exception : ") + c.refusal)) << mark.text();
            EXPECT_TRUE(scene.core->requests().empty());
            EXPECT_TRUE(scene.frames().empty());
        }
    }
}

TEST_F(DfuTest, operationCodesOutsideOneToFourTouchNothing) {
    QivSimBoot::SimBoot core;
    DirectBoot boot(core);
    for (int32_t code : {0, 5}) {
        QivDeviceConfig config;
        DFUConfigurator::configure(kXmega, &config);
        config.operation = code;
        LogMark mark;
        EXPECT_FALSE(DFUEntry::start(&boot.dev, &config));
        EXPECT_TRUE(mark.contains("Not supported."));
    }
    EXPECT_TRUE(core.requests().empty());
}

// Only a read-back equal to the image counts. Wrong bytes that change from
// read to read are read again, up to three times; a wrong byte that comes
// back with the same value ends the write at once.
TEST_F(DfuTest, aWriteSucceedsOnlyOnAnEqualReadBack) {
    struct Case {
        const char* name;
        bool varying;
        unsigned wrongReads;  // reads of the byte that come back wrong
        bool written;
        std::vector<int> tries;  // the validation tries logged
        bool conditionalFailure;
    };
    const Case cases[] = {
        {"different wrong values each time", true, QivSimBoot::SimBoot::kForever, false, {0, 1, 2}, false},
        {"the same wrong value again", false, QivSimBoot::SimBoot::kForever, false, {0, 1}, true},
        {"two wrong reads, then right", true, 2, true, {0, 1, 2}, false},
        {"one wrong read, then right", false, 1, true, {0, 1}, false},
    };
    Bytes image;
    const std::string file = applicationFile("app16.hex", 0x1000, 16 * 1024, 5, &image);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QivSimBoot::SimBoot core;
        DirectBoot boot(core);
        core.wrongReadByte(0x1234, c.varying, c.wrongReads);
        ConsoleRecorder console;
        DFUConfigurator configurator;
        static_cast<Qiv::DFUUSBDev&>(configurator) = boot.dev;
        LogMark mark;
        EXPECT_EQ(configurator.startWriteFLASH(kXmega, file), c.written);
        const std::string log = mark.text();
        std::vector<int> tries;
        for (int n = 0; n < 4; ++n) {
            if (log.find("VALIDATION TRY: " + std::to_string(n)) != std::string::npos) tries.push_back(n);
        }
        EXPECT_EQ(tries, c.tries);
        EXPECT_EQ(log.find("Conditional validation SUCCESS."), std::string::npos);
        const bool failedOnCondition =
            std::find(console.lines.begin(), console.lines.end(), "Conditional validation FAILED.") !=
            console.lines.end();
        EXPECT_EQ(failedOnCondition, c.conditionalFailure);
        EXPECT_EQ(mark.contains("Exception : Memory did not validate."), !c.written);
    }
}

TEST_F(DfuTest, aReadBackThatFailsOnTheDeviceCountsAsAFailedTry) {
    QivSimBoot::SimBoot core;
    DirectBoot boot(core);
    core.dropReplies(1, QivSimBoot::UPLOAD);  // the first block of the first read-back
    const std::string file = applicationFile("app4.hex", 0, 4096, 6);
    DFUConfigurator configurator;
    static_cast<Qiv::DFUUSBDev&>(configurator) = boot.dev;
    LogMark mark;
    EXPECT_TRUE(configurator.startWriteFLASH(kXmega, file));
    EXPECT_TRUE(mark.contains("Exception : ERROR: could not read memory!"));
    EXPECT_TRUE(mark.contains("VALIDATION TRY: 1"));
    EXPECT_FALSE(mark.contains("VALIDATION TRY: 2"));
}

// A read hands rows of 16 bytes to the read-back capture: every byte of the
// memory with force, else without the erased pages at either end.
TEST_F(DfuTest, readsHandTheirRangeToTheCapture) {
    struct Case {
        const char* name;
        bool force;
        std::vector<std::pair<uint32_t, uint8_t>> bytes;  // the rest of the 128 bytes is erased
        std::vector<uint16_t> rows;                         // addresses of the rows captured
    };
    const Case cases[] = {
        {"forced, all erased", true, {}, {0x00, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70}},
        {"all erased", false, {}, {}},
        {"one byte opening the third page", false, {{0x40, 0}}, {0x40, 0x50}},
        {"one byte closing the third page", false, {{0x5F, 0}}, {0x40, 0x50}},
        {"the last byte", false, {{0x7F, 0}}, {0x60, 0x70}},
        {"first and last page", false, {{0x00, 1}, {0x7F, 2}}, {0x00, 0x10, 0x60, 0x70}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Geometry g;
        g.eepromSize = 128;
        g.eepromPageSize = 32;
        QivSimBoot::SimBoot core(g);
        for (const auto& [at, value] : c.bytes) core.fill(QivSimBoot::EEPROM, at, {value});
        DirectBoot boot(core);
        QivDeviceConfig config;
        config.eepromSize = 128;
        config.eepromPageSize = 32;
        config.operation = DFUEntry::READ;
        config.readMemory = Qiv::QIV_DFU_MEM_EEPROM;
        config.force = c.force;
        Qiv::BufferHolder* capture = Qiv::BufferHolder::GetInstance();
        capture->activate();
        ASSERT_TRUE(DFUEntry::start(&boot.dev, &config));
        ASSERT_TRUE(capture->dumpToFile(scratchFile("rows.hex").string()));
        std::vector<uint16_t> rows;
        const std::string text = readFile(scratchFile("rows.hex"));
        for (std::size_t at = 0; (at = text.find(":10", at)) != std::string::npos; ++at) {
            rows.push_back(static_cast<uint16_t>(std::stoul(text.substr(at + 3, 4), nullptr, 16)));
        }
        EXPECT_EQ(rows, c.rows);
    }
    QivSimBoot::SimBoot core;
    DirectBoot boot(core);
    QivDeviceConfig config;
    DFUConfigurator::configure(kXmega, &config);
    config.operation = DFUEntry::READ;
    config.readMemory = 2;
    LogMark mark;
    EXPECT_FALSE(DFUEntry::start(&boot.dev, &config));
    EXPECT_TRUE(mark.contains("Exception: Wrong memory TYPE!"));
    EXPECT_TRUE(core.requests().empty());
}

// ---- the configurator's upgrade mode ----

TEST_F(DfuTest, overUsbTheUpgradeModeSendsNothing) {
    QivSimBoot::SimBoot core;
    DirectBoot boot(core);
    DFUConfigurator configurator;
    static_cast<Qiv::DFUUSBDev&>(configurator) = boot.dev;
    EXPECT_TRUE(configurator.start());
    configurator.stop();
    EXPECT_TRUE(core.requests().empty());
    EXPECT_TRUE(boot.port.transfers().empty());
}

TEST_F(DfuTest, theTunnelEntersAndLeavesTheUpgradeModeWithHeaderOnlyFrames) {
    QivSimBoot::SimBoot core;
    TunnelBoot boot(core);
    DFUConfigurator configurator;
    configurator.setInterface(nullptr, boot.dev.executor, TunnelBoot::kElement);
    DFUConfigurator::timing().stopPauseMs = 1;
    ASSERT_TRUE(configurator.start());
    EXPECT_TRUE(boot.tunnel.inUpgradeMode());
    configurator.stop();
    DFUConfigurator::timing() = DFUConfigurator::Timing{};
    EXPECT_FALSE(boot.tunnel.inUpgradeMode());

    ASSERT_EQ(boot.proxy->sent.size(), 1u);
    ASSERT_EQ(boot.proxy->pushed.size(), 1u);
    const Bytes start = boot.proxy->sent[0];
    const Bytes stop = boot.proxy->pushed[0];
    const auto header = [](uint8_t type, uint8_t seq) {
        return Bytes{1, type, 0, 0, 0x45, 0x23, 0, 0, 0xFC, 0xFF, 0, 0, seq};
    };
    ASSERT_EQ(start.size(), 13u);
    ASSERT_EQ(stop.size(), 13u);
    EXPECT_EQ(start, header(ZORV_MSG_SW_UPGRADE_START, start[12]));
    EXPECT_EQ(stop, header(ZORV_MSG_SW_UPGRADE_STOP, stop[12]));
    EXPECT_NE(start[12], 0);
    EXPECT_NE(stop[12], 0);
    EXPECT_NE(start[12], stop[12]);
    EXPECT_EQ(boot.proxy->waits, std::vector<uint32_t>{5000});
}

TEST_F(DfuTest, theTunnelStartFailsWithoutAProxyOrOnARefusal) {
    DFUConfigurator lost;
    lost.setInterface(nullptr, nullptr, 77);
    LogMark mark;
    EXPECT_FALSE(lost.start());
    EXPECT_TRUE(inOrder(mark.text(), {"PROXY is null, can't send SW UPGRADE START!", "NO REPLY RECEIVED for SW UPGRADE Start."}));

    QivSimBoot::SimBoot core;
    TunnelBoot boot(core);
    boot.tunnel.setStartAnswer(false);
    DFUConfigurator refused;
    refused.setInterface(nullptr, boot.dev.executor, TunnelBoot::kElement);
    EXPECT_FALSE(refused.start());
    EXPECT_TRUE(mark.contains("Reply msg received with status: 0"));
}

TEST_F(DfuTest, aRefreshFindsAUnitThatReappearsBeforeTheThirdAttempt) {
    PoolManager manager;
    manager.addPlayed(88, 3, identity(88, 3, 1));
    DFUConfigurator::timing().refreshPauseMs = 1;
    DFUConfigurator configurator;
    configurator.setInterface(&manager, nullptr, 88);

    manager.withholdExecutor(88, 2);
    LogMark mark;
    EXPECT_TRUE(configurator.refreshZorvConnection());
    EXPECT_TRUE(inOrder(mark.text(), {"Can't get executor to ID: 88, retry: 3", "Can't get executor to ID: 88, retry: 2"}));
    EXPECT_FALSE(mark.contains("retry: 1"));
    EXPECT_NE(configurator.executor, nullptr);
    EXPECT_EQ(configurator.proxy, manager.getConnection(88));

    manager.withholdExecutor(88, 3);
    const auto kept = configurator.executor;
    EXPECT_FALSE(configurator.refreshZorvConnection());
    EXPECT_EQ(configurator.executor, kept);  // the previous one stays

    DFUConfigurator orphan;
    orphan.setInterface(nullptr, nullptr, 88);
    EXPECT_FALSE(orphan.refreshZorvConnection());
    DFUConfigurator usb;
    usb.setInterface(static_cast<Qiv::InterfaceLibUSB*>(nullptr));
    EXPECT_TRUE(usb.refreshZorvConnection());
    DFUConfigurator::timing() = DFUConfigurator::Timing{};
}

TEST_F(DfuTest, configureKnowsTwoProcessorsOnly) {
    for (int32_t type : {0, 3, -1}) {
        SCOPED_TRACE(type);
        QivDeviceConfig config;
        config.flashEnd = 7;
        config.operation = 2;
        EXPECT_FALSE(DFUConfigurator::configure(static_cast<Qiv::QivDev::TYPE>(type), &config));
        EXPECT_EQ(config.flashEnd, 0u);
        EXPECT_EQ(config.operation, 0);
        EXPECT_EQ(config.eepromSize, 0u);
    }
}

}  // namespace
