// Initialising a unit: its identity written into its EEPROM and proven by
// reading it back, over USB and through the runtime's connections.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "AgentScenes.h"
#include "dfu/EepromIdentityRow.h"

namespace {

using namespace dfutest;
using Qiv::DFUAgent;
using Qiv::DFUConfigurator;
using QivSimBoot::Command;

// The tests compare this number with the type field of the identity row, the two bytes at 0x7A.
constexpr uint16_t kType = 3;     // an atxmega256a3u unit
constexpr uint16_t kSamType = 1;  // an atsam3x8c unit
const std::vector<std::string> kPrefixes{"_orvel"};
// Progress lines of one init in the order they must appear: the EEPROM is read, written, then read
// a second time to prove the write.
const std::vector<std::string> kSteps{"EEPROM read - START.",  "EEPROM read - DONE.",
                                      "EEPROM write - START.", "EEPROM write - DONE.",
                                      "EEPROM read/validate - START.", "EEPROM read/validate - DONE."};

// The EEPROM a unit holds: random bytes, and no element id.
Bytes freshEeprom(uint32_t seed) {
    // The contents are random, so a byte that init changes by mistake shows up in the comparison.
    // The four id bytes must then be set to 0xFF: random ones would read as a stored id, and an
    // init without force would be refused.
    Bytes e = randomBytes(1024, seed);
    for (uint32_t a = 0x76; a <= 0x79; ++a) e[a] = 0xFF;
    return e;
}

// What init must make of it: only the identity's fields change.
Bytes initialised(Bytes e, uint16_t vendor, uint32_t id, uint16_t hwType, uint16_t hwVersion) {
    // Stores the lowest n bytes of v from the given address on, low byte first. The id 4242 is
    // 0x1092, so 0x76 to 0x79 become 92 10 00 00.
    const auto put = [&](uint32_t at, uint64_t v, int n) {
        for (int i = 0; i < n; ++i) e[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    // The four fields cover 0x71-0x72 and 0x76-0x7D. The bytes between them, 0x73 to 0x75, stay as
    // they were, and so does the rest of the row at 0x70, 0x7E and 0x7F.
    put(0x71, vendor, 2);
    put(0x76, id, 4);
    put(0x7A, hwType, 2);
    put(0x7C, hwVersion, 2);
    return e;
}

// The dump of each init goes to a temporary folder of the test's own, which
// must be empty again afterwards.
class InitTest : public AgentTest {
protected:
    // The process id in the folder's name keeps test processes that run at the same time out of
    // each other's folder, which the emptiness check needs.
    InitTest() : temp(scratchFile("tmp-" + std::to_string(::getpid()))) {
        fs::create_directories(temp);
        // The old value is copied into a string before setenv runs, because the pointer from
        // getenv may no longer be good once the variable is changed.
        if (const char* old = ::getenv("TMPDIR")) previousTemp = old;
        ::setenv("TMPDIR", temp.c_str(), 1);
    }
    ~InitTest() override {
        // Runs after the test body has ended and its local agents are gone, so a dump left behind
        // by any test of this fixture fails that test, including those where init is refused.
        EXPECT_TRUE(fs::is_empty(temp));
        // An unset variable is not the same as an empty one, so a TMPDIR that was missing at the
        // start is removed again.
        if (previousTemp) {
            ::setenv("TMPDIR", previousTemp->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
        // Comes after the emptiness check, which would otherwise have no folder to look at.
        fs::remove_all(temp);
    }

    fs::path temp;
    // Empty when TMPDIR was not set before the test.
    std::optional<std::string> previousTemp;
};

// Usb goes through initElementUSBDFU, which finds the unit by product prefix; Pool goes through
// initElementZORVDFU, which takes no prefixes and finds it through the manager.
enum class Road { Usb, Pool };

class InitRoads : public InitTest, public ::testing::WithParamInterface<Road> {};

INSTANTIATE_TEST_SUITE_P(Roads, InitRoads, ::testing::Values(Road::Usb, Road::Pool),
                         [](const auto& info) { return info.param == Road::Usb ? "Usb" : "Pool"; });

TEST_P(InitRoads, theIdentityIsWrittenTheRestOfTheEepromKeptAndARerunRefused) {
    UsbBoots usb;
    PoolManager manager;
    // Borrowed from usb or from the manager's unit, both of which live until the end of the test.
    // The tunnel stays null on the USB road, and the stop count is checked only when it is set.
    QivSimBoot::SimBoot* core = nullptr;
    std::shared_ptr<QivSimBoot::Tunnel> tunnel;
    if (GetParam() == Road::Usb) {
        core = &usb.add("_orvel boot", identity(0xFFFFFFFF, 0xFFFF, 0xFFFF));
    } else {
        PoolManager::Unit& unit = manager.addPlayed(0x7000, kType, identity(0xFFFFFFFF, 0xFFFF, 0xFFFF));
        core = unit.core.get();
        tunnel = unit.tunnel;
    }
    const Bytes before = freshEeprom(31);
    // Overwrites the identity given above, so vendor, type and version now hold random values and
    // only the id is unset. The init must succeed on the id alone.
    core->fill(QivSimBoot::EEPROM, 0, before);
    DFUAgent agent;
    const auto init = [&](bool forced) {
        return GetParam() == Road::Usb ? agent.initElementUSBDFU(&manager, 1, kPrefixes, 4242, kType, 2, forced)
                                       : agent.initElementZORVDFU(&manager, 1, 4242, kType, 2, forced);
    };

    ASSERT_TRUE(init(false));
    // The whole memory is compared, so both a wrong identity field and a changed byte elsewhere
    // fail here.
    EXPECT_EQ(core->memory(QivSimBoot::EEPROM), initialised(before, 1, 4242, kType, 2));
    EXPECT_TRUE(inOrder(testing::PrintToString(console.lines()), kSteps));
    // Over USB an atxmega256a3u stays in its bootloader; through the
    // runtime the unit is started.
    EXPECT_EQ(core->applicationStarted(), GetParam() == Road::Pool);
    if (tunnel) {
        EXPECT_EQ(tunnel->stopCount(), 1u);
    }

    // Created after the first init, so the refusal found in it must come from the second.
    AgentConsole again;
    EXPECT_FALSE(init(false));
    EXPECT_TRUE(again.hasLine("ERROR: Element ID is already written in EEPROM - Element is initialized. If you DO "
                              "WANT to initialize it again, use --forced flag."));
    // The core keeps the commands of both inits, so a count still at one shows that the refused
    // run wrote nothing.
    EXPECT_EQ(commandsOf(*core, Command::Program).size(), 1u);  // the first init's one write
    EXPECT_TRUE(init(true));
    EXPECT_EQ(core->memory(QivSimBoot::EEPROM), initialised(before, 1, 4242, kType, 2));
}

// Whether an id already in the EEPROM stops an init without --forced.
TEST_F(InitTest, aStoredIdRefusesAnInitUnlessForced) {
    // Only 0xFFFFFFFF counts as no id. Zero is a stored id like 5, and so is 0xFFFD, although it
    // is 65533, one of the ids that init will not give out.
    for (uint32_t stored : {0xFFFFFFFFu, 0u, 5u, 0xFFFDu}) {
        for (bool forced : {false, true}) {
            SCOPED_TRACE(std::to_string(stored) + (forced ? " forced" : ""));
            QivSimBoot::SimBoot core;
            const Bytes before = freshEeprom(stored);
            core.fill(QivSimBoot::EEPROM, 0, before);
            // The identity is stamped over the random bytes, so the reference copy is taken after
            // it. The bytes in before no longer match what the unit holds.
            core.setIdentity(identity(stored, 0xFFFF, 0xFFFF));
            const Bytes stamped = core.memory(QivSimBoot::EEPROM);
            DirectBoot boot(core);
            DFUAgent agent;
            DFUConfigurator configurator;
            configurator.setInterface(static_cast<Qiv::InterfaceLibUSB*>(nullptr));
            // Assigns only the DFUUSBDev part of the configurator, which ties it to the simulated
            // device without any search for a unit.
            static_cast<Qiv::DFUUSBDev&>(configurator) = boot.dev;
            const bool expected = forced || stored == 0xFFFFFFFF;
            EXPECT_EQ(agent.DFUInit(configurator, 1, 90, kType, 1, forced), expected);
            // A refused init must leave every byte in place. With 5 stored, the unforced run keeps
            // 5 and the forced one writes 90.
            EXPECT_EQ(core.memory(QivSimBoot::EEPROM), expected ? initialised(stamped, 1, 90, kType, 1) : stamped);
        }
    }
}

TEST_F(InitTest, aReservedIdIsRefusedOnceTheUnitIsInItsUpgradeMode) {
    for (uint32_t id : {65530u, 65531u, 65532u, 65533u}) {
        SCOPED_TRACE(id);
        AgentConsole lines;
        PoolManager manager;
        PoolManager::Unit& unit = manager.addPlayed(0x7000, kType, identity(0xFFFFFFFF, 0xFFFF, 0xFFFF));
        DFUAgent agent;
        EXPECT_FALSE(agent.initElementZORVDFU(&manager, 1, id, kType, 1, false));
        EXPECT_TRUE(lines.hasLine("Element ID reserved, choose another one."));
        // The unit has already been switched to its upgrade mode when the id is refused, so it
        // must be stopped once as well, or it would stay in that mode. No DFU frame is sent in
        // between.
        EXPECT_EQ(unit.tunnel->startCount(), 1u);
        EXPECT_EQ(unit.tunnel->stopCount(), 1u);
        EXPECT_TRUE(unit.tunnel->frames().empty());
    }
}

// The application is started for an atsam3x8c unit, and for any unit
// reached through the runtime.
TEST_F(InitTest, theApplicationIsStartedWhereTheProcessorOrTheRoadAsks) {
    // The field tunnel picks the connection; started and restartLine are what is expected. The
    // restart line belongs to the atsam3x8c over USB alone, so a start through the runtime must
    // not print it.
    struct Case {
        const char* name;
        uint16_t hwType;
        bool tunnel;
        bool started;
        bool restartLine;
    };
    const Case cases[] = {
        {"atxmega256a3u over USB", kType, false, false, false},
        {"atsam3x8c over USB", kSamType, false, true, true},
        {"atxmega256a3u through the runtime", kType, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AgentConsole lines;
        // The simulated memory has to match the processor named by the hardware type.
        QivSimBoot::SimBoot core(c.hwType == kSamType ? Geometry::atsam3x8c() : Geometry::atxmega256a3u());
        core.setIdentity(identity(0xFFFFFFFF, 0xFFFF, 0xFFFF));
        // Both connections are built on the same core, but only the one bound to the configurator
        // below carries the init.
        DirectBoot direct(core);
        TunnelBoot tunnelled(core);
        DFUAgent agent;
        DFUConfigurator configurator;
        if (c.tunnel) {
            configurator.setInterface(nullptr, tunnelled.dev.executor, TunnelBoot::kElement);
        } else {
            configurator.setInterface(static_cast<Qiv::InterfaceLibUSB*>(nullptr));
            static_cast<Qiv::DFUUSBDev&>(configurator) = direct.dev;
        }
        EXPECT_TRUE(agent.DFUInit(configurator, 1, 91, c.hwType, 1, false));
        EXPECT_EQ(core.applicationStarted(), c.started);
        EXPECT_EQ(lines.hasLine("Triggering restart..."), c.restartLine);
    }
}

// Each block has its own console, manager and agent, so units and lines of one scene cannot count
// in the next.
TEST_F(InitTest, initNeedsExactlyOneUnitInItsBootloader) {
    {
        UsbBoots usb;
        QivSimBoot::SimBoot& a = usb.add("_orvel A", identity(0xFFFFFFFF, 0xFFFF, 0xFFFF));
        QivSimBoot::SimBoot& b = usb.add("_orvel B", identity(0xFFFFFFFF, 0xFFFF, 0xFFFF));
        AgentConsole lines;
        PoolManager manager;
        DFUAgent agent;
        // Two prefixes show how the message is put together: each one is followed by a space,
        // which gives "_orvel x ." with a space before the full stop.
        EXPECT_FALSE(agent.initElementUSBDFU(&manager, 1, {"_orvel", "x"}, 10, kType, 1, false));
        EXPECT_EQ(lines.lines(),
                  (std::vector<std::string>{"There are more then 1 element in bootloader state for productId: _orvel x .",
                                            "Init operation is possible only for one connnected element at the time.",
                                            "Please disconnect all other devices and try again..."}));
        // Finding two units must end the init before either gets a request, and the handles opened
        // during the search must be closed again.
        EXPECT_TRUE(a.requests().empty());
        EXPECT_TRUE(b.requests().empty());
        EXPECT_EQ(usb.usb.openHandles(), 0);
    }
    {
        AgentConsole lines;
        PoolManager manager;
        DFUAgent agent;
        EXPECT_FALSE(agent.initElementUSBDFU(&manager, 1, {"_orvel"}, 10, kType, 1, false));
        EXPECT_EQ(lines.lines(),
                  (std::vector<std::string>{"There are NO elements in bootloader state for productId: _orvel .",
                                            "Init operation is possible only for one connnected element at the time.",
                                            "Please connect device and start BOOTLOADER manually if needed..."}));
    }
    {
        AgentConsole lines;
        PoolManager manager;
        manager.addPlayed(0x7001, kType, identity(0xFFFFFFFF, 0xFFFF, 0xFFFF));
        // This unit has type 5 while type 3 is asked for, yet it still counts as a second one: the
        // requested type does not narrow the choice.
        manager.addPlayed(0x7002, 5, identity(0xFFFFFFFF, 0xFFFF, 0xFFFF));
        DFUAgent agent;
        EXPECT_FALSE(agent.initElementZORVDFU(&manager, 1, 10, kType, 1, false));
        EXPECT_EQ(lines.lines(),
                  (std::vector<std::string>{"There are more then 1 element in bootloader state.",
                                            "Init operation is possible only for one connnected element at the time.",
                                            "Please disconnect all other devices and try again..."}));
        EXPECT_TRUE(manager.unit(0x7001).tunnel->frames().empty());
    }
    {
        AgentConsole lines;
        PoolManager manager;
        manager.add(0x7003, kType, identity(0xFFFFFFFF, 0xFFFF, 0xFFFF), false);  // running its application
        DFUAgent agent;
        EXPECT_FALSE(agent.initElementZORVDFU(&manager, 1, 10, kType, 1, false));
        EXPECT_TRUE(lines.hasLine("There are NO elements in bootloader state."));
    }
}

// A chassis in its bootloader is found through the runtime even on the USB
// road.
TEST_F(InitTest, aChassisIsInitialisedThroughTheRuntimeOnTheUsbRoad) {
    PoolManager manager;
    PoolManager::Unit& unit = manager.addPlayed(0x7010, kSamType, identity(0xFFFFFFFF, 0xFFFF, 0xFFFF));
    DFUAgent agent;
    // No prefixes are given and no USB unit exists, so the only way to success is the unit held by
    // the manager.
    EXPECT_TRUE(agent.initElementUSBDFU(&manager, 1, {}, 92, kSamType, 1, false));
    EXPECT_EQ(unit.tunnel->startCount(), 1u);
    const Bytes eeprom = unit.core->memory(QivSimBoot::EEPROM);
    // The identity row starts at 0x70, the base of the offsets used in initialised.
    EXPECT_EQ(Qiv::EepromIdentityRow::parse(eeprom.data() + 0x70).elementId, 92u);

    // The unit is still found, but its executor is missing once. The init is forced so that the id
    // 92 stored above cannot be what refuses it; 28688 in the log is 0x7010.
    manager.withholdExecutor(0x7010, 1);
    QivTest::LogMark mark;
    EXPECT_FALSE(agent.initElementUSBDFU(&manager, 1, {}, 92, kSamType, 1, true));
    EXPECT_TRUE(mark.contains("executor IS NULL! Can't set interface for DFU Tunel for ID: 28688"));
}

// TMPDIR is pointed at a folder that does not exist, so the dump cannot be created. The fixture's
// destructor puts the variable back.
TEST_F(InitTest, withoutATemporaryFileTheEepromIsLeftAlone) {
    ::setenv("TMPDIR", (temp / "missing").c_str(), 1);
    QivSimBoot::SimBoot core;
    core.setIdentity(identity(0xFFFFFFFF, 0xFFFF, 0xFFFF));
    const Bytes before = core.memory(QivSimBoot::EEPROM);
    TunnelBoot boot(core);
    DFUAgent agent;
    DFUConfigurator configurator;
    configurator.setInterface(nullptr, boot.dev.executor, TunnelBoot::kElement);
    // The dump comes before the write: when it fails, no program command is sent, but the unit
    // still gets its stop.
    EXPECT_FALSE(agent.DFUInit(configurator, 1, 93, kType, 1, false));
    EXPECT_TRUE(console.hasLine("Couldn't create EEPROM file dump, TERMINATING this upgrade!"));
    EXPECT_EQ(core.memory(QivSimBoot::EEPROM), before);
    EXPECT_TRUE(commandsOf(core, Command::Program).empty());
    EXPECT_EQ(boot.tunnel.stopCount(), 1u);
}

}  // namespace
