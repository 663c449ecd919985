// One element in its bootloader upgraded through a configurator bound to
// it: straight over the USB seam, or through a real connection to a
// simulated unit in its bootloader.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "AgentScenes.h"

namespace {

using namespace dfutest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Qiv::DFUAgent;
using Qiv::DFUConfigurator;
using QivSimBoot::Command;
using QivTest::LogMark;

constexpr uint32_t kUnit = 0x2345;
// The id under which a failure is recorded when the upgrade ends before any id is known.
constexpr uint32_t kNoId = 0xFFFA;
constexpr uint16_t kType = 3;  // an atxmega256a3u unit

// One element in its bootloader and an agent with a configurator bound to it.
class OneElement {
public:
    // Binds the configurator either to a simulated USB device or to a unit of the manager. Direct
    // leaves the tunnel null, and the tests use that to tell the transports apart.
    OneElement(Transport t, const Identity& id) : transport(t) {
        if (t == Transport::Direct) {
            core = std::make_shared<QivSimBoot::SimBoot>();
            core->setIdentity(id);
            direct = std::make_unique<DirectBoot>(*core);
            // Only the DFUUSBDev part is copied into the configurator, so the interface type has
            // to be set by hand afterwards.
            static_cast<Qiv::DFUUSBDev&>(configurator) = direct->dev;
            configurator.interfaceType = Qiv::QivSWInterface::DFU;
        } else {
            PoolManager::Unit& unit =
                t == Transport::Tunnel ? manager.addPlayed(kUnit, kType, id) : manager.add(kUnit, kType, id);
            // Core and tunnel are shared with the manager's unit, so a test can inspect the same
            // objects that the agent talks to.
            core = unit.core;
            tunnel = unit.tunnel;
            configurator.setInterface(&manager, manager.getConnectionExecutor(kUnit), kUnit);
        }
        // Created once the transport is set up. As members are destroyed in reverse order, the
        // agent also goes before the transport.
        agent = std::make_unique<DFUAgent>();
    }

    // The id is passed by reference and filled in from the unit's identity row. The stored type
    // and version come from the scene's Identity; hwType and hwVersion here are what the upgrade
    // asks for.
    bool upgrade(const std::string& file, uint16_t hwType, uint16_t hwVersion, bool forced = false,
                 bool erase = true) {
        return agent->DFUUpgrade(configurator, file, 1, hwType, hwVersion, elementId, forced, erase);
    }
    // The unit has handled every frame the agent sent it.
    bool roundTrip() { return transport == Transport::Direct || manager.roundTrip(kUnit); }

    Transport transport;
    std::shared_ptr<QivSimBoot::SimBoot> core;
    std::shared_ptr<QivSimBoot::Tunnel> tunnel;
    std::unique_ptr<DirectBoot> direct;
    // Exists for the direct transport as well, but has no unit there.
    PoolManager manager;
    DFUConfigurator configurator;
    std::unique_ptr<DFUAgent> agent;  // after the USB seam it uses
    // Stays 0 until an upgrade has read the unit's own id, which differs from the kUnit used for
    // the connection.
    uint32_t elementId = 0;
};

class OneElementUpgrade : public AgentTest, public ::testing::WithParamInterface<Transport> {};

INSTANTIATE_TEST_SUITE_P(Transports, OneElementUpgrade,
                         ::testing::Values(Transport::Direct, Transport::Tunnel, Transport::Connection),
                         [](const auto& info) { return nameOf(info.param); });

// The same over the USB seam and an in-process tunnel, for the cases that
// take many read-backs.
class OneElementFaults : public AgentTest, public ::testing::WithParamInterface<Transport> {};

INSTANTIATE_TEST_SUITE_P(Transports, OneElementFaults, ::testing::Values(Transport::Direct, Transport::Tunnel),
                         [](const auto& info) { return nameOf(info.param); });

TEST_P(OneElementUpgrade, anInitialisedElementIsProgrammedAndStarted) {
    OneElement scene(GetParam(), identity(77, kType, 1));
    Bytes image;
    const std::string file = applicationFile("app64.hex", 0, 64 * 1024, 7, &image);
    // 0x30000 lies far above the 64 KiB image, so this area can only become blank through the
    // erase and not by being overwritten.
    scene.core->fill(QivSimBoot::FLASH, 0x30000, Bytes(16, 0x00));  // the old application, erased first
    ASSERT_TRUE(scene.upgrade(file, kType, 1));
    // The start and the stop may still be on their way over a connection.
    ASSERT_TRUE(scene.roundTrip());
    EXPECT_EQ(scene.elementId, 77u);
    const Bytes flash = scene.core->memory(QivSimBoot::FLASH);
    // Compares just the length of the image, as the FLASH is larger; the check on 0x30000 covers
    // the area behind it.
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
    EXPECT_EQ(flash[0x30000], 0xFF);
    EXPECT_TRUE(scene.core->applicationStarted());
    // The whole map is compared, so a second entry, for instance under the connection's id, would
    // fail the test. The result belongs to 77, the id in the EEPROM.
    EXPECT_EQ(results.all(), (std::map<uint32_t, ResultRecorder::Entry>{{77, {true, ""}}}));
    EXPECT_EQ(UpgradedIds::all(), std::list<unsigned>{77});
    EXPECT_TRUE(console.hasLine("STARTING upgrade procedure for element ID: 77..."));
    EXPECT_TRUE(console.hasLine("Element 77 upgrade SUCCESS"));
    EXPECT_EQ(console.of("partial"),
              (std::vector<std::string>{"EEPROM read", "FLASH erase", "FLASH upgrade", "FLASH validate",
                                        "Starting program"}));
    // One selection and one erase mean a single attempt: every retry reads the identity and erases
    // again.
    EXPECT_EQ(eepromSelections(*scene.core), 1u);
    EXPECT_EQ(commandsOf(*scene.core, Command::Erase).size(), 1u);
    if (scene.tunnel) {
        // The header line is printed with the id of the connection, as the one in the EEPROM is
        // not known yet at that point.
        EXPECT_EQ(console.of("main"), std::vector<std::string>{"UPGRADE ID: " + std::to_string(kUnit)});
        EXPECT_EQ(scene.tunnel->startCount(), 1u);
        // Start and stop must come in pairs, or the unit would stay in its upgrade mode.
        EXPECT_EQ(scene.tunnel->stopCount(), 1u);
        EXPECT_FALSE(scene.tunnel->inUpgradeMode());
    } else {
        EXPECT_TRUE(console.of("main").empty());
    }
}

// The identity row decides: what is refused, how it is recorded, and
// whether the element may be tried again in this run.
TEST_F(AgentTest, theIdentityRowDecidesWhetherAnElementIsUpgraded) {
    // stored is the identity in the EEPROM, hwType and hwVersion are what is asked for, and the
    // rest is expected. listed says whether the id ends up in UpgradedIds, which bars it from
    // another try.
    struct Case {
        const char* name;
        Identity stored;
        uint16_t hwType;
        uint16_t hwVersion;
        bool forced;
        bool upgraded;
        uint32_t recordedFor;
        std::string record;
        std::string lastLine;
        bool listed;
    };
    // Part of the record for each refusal that also lists the element. The mismatch of types lacks
    // it and leaves the element unlisted, so it can be tried again.
    const std::string noRetry = "No retry will be performed.";
    // Not the file the firmware lookup names for any hardware version.
    const std::string file = applicationFile("app1.hex", 0, 1024, 8);
    // Force has limits. It gets past another hardware type, and past a file that is not the one
    // for the stored version when any version is asked for. It does not get past a different
    // version that was asked for explicitly. A requested version of 0xFFFF means any; stored in
    // the row, the same value means not set.
    const Case cases[] = {
        {"id not set", identity(0xFFFFFFFF, kType, 1), kType, 1, false, false, 0xFFFFFFFF,
         "ERROR: Element ID is not SET! Use --init before --upgrade! Terminating... " + noRetry,
         "Element 4294967295 upgrade - Not performed. " + noRetry, true},
        {"type not set", identity(77, 0xFFFF, 1), kType, 1, false, false, 77,
         "ERROR: HW_TYPE is not SET! Use --init before --upgrade! Terminating... " + noRetry,
         "Element 77 upgrade - Not performed. " + noRetry, true},
        {"other type", identity(77, 5, 1), kType, 1, false, false, 77, "",
         "Element 77 upgrade - Not performed. HW type doesn't match: 5 upgrade requested for: 3", false},
        {"other type, forced", identity(77, 5, 1), kType, 1, true, true, 77, "", "Element 77 upgrade SUCCESS", true},
        {"version not set", identity(77, kType, 0xFFFF), kType, 1, false, false, 77,
         "ERROR: HW_VERSION is not SET! Use --init before --upgrade! Terminating... " + noRetry,
         "Element 77 upgrade - Not performed. " + noRetry, true},
        {"other version, forced", identity(77, kType, 2), kType, 1, true, false, 77, noRetry,
         "Element 77 upgrade - Not performed. " + noRetry, true},
        {"any version asked, a file of none", identity(77, kType, 2), kType, 0xFFFF, false, false, 77,
         "Firmware file " + file + " is not the one for HW version 2 (none), upgrade requested for any HW version. " +
             noRetry,
         "Element 77 upgrade - Not performed. " + noRetry, true},
        {"any version asked, forced", identity(77, kType, 2), kType, 0xFFFF, true, true, 77, "",
         "Element 77 upgrade SUCCESS", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The list outlives a case. Without clearing it, the cases that use id 77 after the first
        // listed one would be refused as already upgraded.
        UpgradedIds::clear();
        ResultRecorder recorder;
        AgentConsole lines;
        OneElement scene(Transport::Direct, c.stored);
        EXPECT_EQ(scene.upgrade(file, c.hwType, c.hwVersion, c.forced), c.upgraded);
        EXPECT_EQ(recorder.all(), (std::map<uint32_t, ResultRecorder::Entry>{{c.recordedFor, {c.upgraded, c.record}}}));
        ASSERT_FALSE(lines.lines().empty());
        EXPECT_EQ(lines.lines().back(), c.lastLine);
        EXPECT_EQ(UpgradedIds::all().size(), c.listed ? 1u : 0u);
        // Every case gets as far as reading the EEPROM, refused or not, as the decision rests on
        // the row.
        EXPECT_EQ(eepromSelections(*scene.core), 1u);
        // A refused element must not be erased, or it would lose the application it has.
        EXPECT_EQ(commandsOf(*scene.core, Command::Erase).empty(), !c.upgraded);
    }
}

TEST_F(AgentTest, theProcessorIsReportedWhenTheRowNamesOne) {
    // 0xFF means that no processor is stored. The line then goes to the log only, while 4 also
    // brings it to the console.
    for (uint8_t mcu : {uint8_t{0xFF}, uint8_t{4}}) {
        AgentConsole lines;
        OneElement scene(Transport::Direct, identity(77, kType, 1, mcu, 2));
        LogMark mark;
        // Both rounds upgrade id 77, so the first one's entry must go before the second.
        UpgradedIds::clear();
        EXPECT_TRUE(scene.upgrade(applicationFile("app1.hex", 0, 1024, 8), kType, 1));
        const std::string line = "MCU Type detected: " + std::to_string(mcu) + ", memory mapping: 2";
        EXPECT_EQ(lines.hasLine(line), mcu != 0xFF);
        EXPECT_TRUE(mark.contains(line));
    }
}

TEST_F(AgentTest, anElementAlreadyUpgradedInThisRunIsRefusedAfterItsEepromWasRead) {
    OneElement scene(Transport::Direct, identity(77, kType, 1));
    // Stands for an earlier success in the same run.
    Qiv::UpgradeContext::addToStorage(77);
    LogMark mark;
    EXPECT_FALSE(scene.upgrade(applicationFile("app1.hex", 0, 1024, 8), kType, 1));
    EXPECT_TRUE(mark.contains("Ignoring element 77. already upgraded."));
    EXPECT_EQ(results.all().at(77), (ResultRecorder::Entry{false, "No retry will be performed."}));
    // The id is known only after the EEPROM has been read, so exactly one selection is expected,
    // and the refusal must come before any erase.
    EXPECT_EQ(eepromSelections(*scene.core), 1u);
    EXPECT_TRUE(commandsOf(*scene.core, Command::Erase).empty());
}

// Each further attempt reads the identity, erases and writes again.
TEST_F(AgentTest, aWriteThatValidatesOnlyInTheThirdAttemptSucceeds) {
    OneElement scene(Transport::Direct, identity(77, kType, 1));
    // Each write is read back up to three times while the wrong byte varies, so six wrong reads
    // use up two writes and the third validates at once.
    scene.core->wrongReadByte(0x100, true, 6);  // every read-back of two writes
    EXPECT_TRUE(scene.upgrade(applicationFile("app4.hex", 0, 4096, 9), kType, 1));
    // The line announces a retry, so three attempts print it twice.
    EXPECT_EQ(console.count("line FLASH upgrade FAILED. Re-try in case of validation problems..."), 2);
    EXPECT_EQ(eepromSelections(*scene.core), 3u);
    EXPECT_EQ(commandsOf(*scene.core, Command::Erase).size(), 3u);
    // The failed attempts leave no trace in the record, which holds the final result alone.
    EXPECT_EQ(results.all().at(77), (ResultRecorder::Entry{true, ""}));
}

// A read-back that never equals the image fails the upgrade, whether its
// wrong byte varies or repeats.
TEST_P(OneElementFaults, aReadBackThatNeverEqualsTheImageFailsTheUpgrade) {
    // Both kinds of error must end in the same failure but take different paths, as the count of
    // conditional validations shows.
    for (bool varying : {true, false}) {
        SCOPED_TRACE(varying ? "varying" : "repeated");
        UpgradedIds::clear();
        AgentConsole lines;
        ResultRecorder recorder;
        OneElement scene(GetParam(), identity(77, kType, 1));
        scene.core->wrongReadByte(0x100, varying);
        EXPECT_FALSE(scene.upgrade(applicationFile("app4.hex", 0, 4096, 9), kType, 1));
        const std::vector<std::string> all = lines.lines();
        // Only the last two lines are fixed here; the ones before depend on the kind of error and
        // are counted separately.
        const std::vector<std::string> tail(all.end() - 2, all.end());
        EXPECT_EQ(tail, (std::vector<std::string>{"Error during FLASH update, terminating upgrade of this element.",
                                                  "Element 77 upgrade - Not performed. No retry will be performed."}));
        // Three attempts are made and the last one announces no retry, so there are two lines.
        EXPECT_EQ(lines.count("line FLASH upgrade FAILED. Re-try in case of validation problems..."), 2);
        // A repeated error goes through the conditional validation once per attempt, three times
        // in all. A varying one never gets that far.
        EXPECT_EQ(lines.count("line Conditional validation FAILED."), varying ? 0 : 3);
        EXPECT_FALSE(scene.core->applicationStarted());
        EXPECT_EQ(recorder.all().at(77),
                  (ResultRecorder::Entry{false, "Error during FLASH update, terminating upgrade of this element. "
                                                "No retry will be performed."}));
    }
}

TEST_P(OneElementFaults, anApplicationThatDoesNotStartIsAFailure) {
    OneElement scene(GetParam(), identity(77, kType, 1));
    // The write and its validation succeed; only the start is refused. Even so, the element must
    // not be reported as upgraded.
    scene.core->refuseStartApp(true);
    EXPECT_FALSE(scene.upgrade(applicationFile("app1.hex", 0, 1024, 8), kType, 1));
    EXPECT_FALSE(console.hasLine("Element 77 upgrade SUCCESS"));
    EXPECT_EQ(results.all().at(77),
              (ResultRecorder::Entry{false, "Error during Program Launch, terminating upgrade of this element. "
                                            "No retry will be performed."}));
}

// What ends the bootloader after the start command is lost on its way.
// Through the tunnel that frame is only queued: a unit that is not seen
// running again has not been upgraded. Over USB it is a transfer of its own
// (an empty download), which times out.
TEST_P(OneElementUpgrade, aStartLostOnItsWayIsAFailure) {
    // Keeps the wait for the unit's return short. The message counts in whole seconds, so these
    // 300 ms appear in it as 1 s.
    Qiv::DFUAgent::timing().comeBackMs = 300;
    OneElement scene(GetParam(), identity(77, kType, 1));
    std::string why;
    if (GetParam() == Transport::Direct) {
        QivSimBoot::UsbPort& port = scene.direct->port;
        // Replaces the handler of the simulated USB. Everything but the empty download still goes
        // to the port, so the upgrade runs normally up to the start.
        scene.direct->usb.onControlTransfer([&port](libusb_device_handle*, uint8_t type, uint8_t request,
                                                    uint16_t value, uint16_t index, unsigned char* data,
                                                    uint16_t length, unsigned timeout) {
            if (type == 0x21 && request == QivSimBoot::DNLOAD && length == 0) {
                return QivSimBoot::UsbPort::kErrorTimeout;  // never reaches the unit
            }
            return port.control(type, request, value, index, data, length, timeout);
        });
        why = "Error during Program Launch, terminating upgrade of this element.";
    } else {
        // The unit gets the start command but loses the frame that would make it leave the
        // bootloader. The agent can notice this only by waiting for the unit to come back.
        scene.core->loseLeave(true);
        why = "Element 77 was not seen running its application within 1 s after its start, "
              "terminating upgrade of this element.";
    }
    EXPECT_FALSE(scene.upgrade(applicationFile("app1.hex", 0, 1024, 8), kType, 1));
    // Shows that the failure is caused by the lost leave request and not by a missing start
    // command.
    EXPECT_EQ(commandsOf(*scene.core, Command::StartApp).size(), 1u) << "the start command itself arrived";
    EXPECT_FALSE(scene.core->applicationStarted());
    EXPECT_FALSE(console.hasLine("Element 77 upgrade SUCCESS"));
    EXPECT_TRUE(console.hasLine(why));
    EXPECT_EQ(results.all(),
              (std::map<uint32_t, ResultRecorder::Entry>{{77, {false, why + " No retry will be performed."}}}));
}

TEST_F(AgentTest, withoutEraseNoEraseIsRequestedButTheStepIsShown) {
    OneElement scene(Transport::Direct, identity(77, kType, 1));
    EXPECT_TRUE(scene.upgrade(applicationFile("app1.hex", 0, 1024, 8), kType, 1, false, false));
    // The write still succeeds, as the simulated FLASH is blank from the start. The progress step
    // stays so that the sequence of steps looks the same with and without an erase.
    EXPECT_TRUE(commandsOf(*scene.core, Command::Erase).empty());
    EXPECT_EQ(console.count("partial FLASH erase"), 1);
}

// A file that cannot go into this processor's application range is refused
// before the element's memory is read, erased or written.
TEST_P(OneElementUpgrade, aFileThatDoesNotFitIsRefusedBeforeTheElementIsTouched) {
    OneElement scene(GetParam(), identity(77, kType, 1));
    const fs::path file = scratchFile("boot.hex");
    // 0x200 bytes from 0x3FF00 end at 0x400FF, so the second half lies in the bootloader's
    // section, which begins at 0x40000.
    writeFile(file, hexOf({{0x3FF00, Bytes(0x200, 0x11)}}));  // runs into the bootloader
    EXPECT_FALSE(scene.upgrade(file.string(), kType, 1));
    // The file is checked first, so not even the identity is requested from the unit.
    EXPECT_TRUE(scene.core->requests().empty());
    if (scene.tunnel) {
        EXPECT_EQ(scene.tunnel->startCount(), 0u) << "not even put into its upgrade mode";
        EXPECT_EQ(scene.tunnel->stopCount(), 0u);
    }
    // Recorded under kNoId, because the refusal comes before the unit's id could be read.
    EXPECT_EQ(results.all().at(kNoId),
              (ResultRecorder::Entry{false, "Firmware file refused: BOOTLOADER or CODE - WRONG POSITION. Terminating "
                                            "upgrade of this element. No retry will be performed."}));
}

TEST_F(AgentTest, aUnitThatIgnoresTheModeChangeFailsAfterFiveSeconds) {
    PoolManager manager;
    PoolManager::Unit& unit = manager.add(kUnit, kType, identity(77, kType, 1));
    // 17 is the type of the message that asks for the upgrade mode. The unit stays connected and
    // merely does not answer it.
    unit.unit->leaveUnanswered(17);
    DFUAgent agent;
    DFUConfigurator configurator;
    configurator.setInterface(&manager, manager.getConnectionExecutor(kUnit), kUnit);
    uint32_t id = 0;
    LogMark mark;
    const auto start = Clock::now();
    EXPECT_FALSE(agent.DFUUpgrade(configurator, applicationFile("app1.hex", 0, 1024, 8), 1, kType, 1, id, false, true));
    const auto took = Clock::now() - start;
    EXPECT_GE(took, 5000ms);
    EXPECT_LT(took, 9000ms);  // one wait of 5 s, not two
    EXPECT_TRUE(mark.contains("NO REPLY RECEIVED for SW UPGRADE Start."));
    EXPECT_TRUE(console.hasLine("ERROR: can't start SW Upgrade for element: " + std::to_string(kUnit)));
    // The EEPROM was never reached, so the failure is recorded under the id of the connection and
    // not under 77.
    EXPECT_EQ(results.all().at(kUnit), (ResultRecorder::Entry{false, "Upgrade can't be started."}));
    // A stop sent in error would be handled before this answer.
    ASSERT_TRUE(manager.roundTrip(kUnit));
    EXPECT_TRUE(unit.tunnel->frames().empty());
    EXPECT_EQ(unit.tunnel->stopCount(), 0u);
    // Not listed, so the element can be tried again in this run once it answers.
    EXPECT_TRUE(UpgradedIds::all().empty());
}

// A unit that will not enter its upgrade mode again for a further attempt
// ends the call there: no stop, recorded under the configurator's id.
TEST_F(AgentTest, aUnitThatRefusesTheSecondStartEndsTheUpgrade) {
    PoolManager manager;
    int starts = 0;
    PoolManager::Unit& unit =
        manager.addPlayed(kUnit, kType, identity(77, kType, 1), [&starts](QivSimBoot::Tunnel& t, const Bytes& f) {
            if (f[1] == 17 && ++starts == 2) t.setStartAnswer(false);
            return t.receive(f);
        });
    // Wrong on every read, which forces the further attempt and with it the second start.
    unit.core->wrongReadByte(0x100, true);  // the first write never validates
    DFUAgent agent;
    DFUConfigurator configurator;
    configurator.setInterface(&manager, manager.getConnectionExecutor(kUnit), kUnit);
    uint32_t id = 0;
    EXPECT_FALSE(agent.DFUUpgrade(configurator, applicationFile("app1.hex", 0, 1024, 8), 1, kType, 1, id, false, true));
    EXPECT_EQ(starts, 2);
    // The first attempt failed at the validation without a stop, and the refused start needs none,
    // so the unit never gets one.
    EXPECT_EQ(unit.tunnel->stopCount(), 0u);
    // The first attempt did read id 77, but the refused start is recorded under the connection's
    // id and is the only entry.
    EXPECT_EQ(results.all(), (std::map<uint32_t, ResultRecorder::Entry>{{kUnit, {false, "Upgrade can't be started."}}}));
    EXPECT_TRUE(UpgradedIds::all().empty());
}

TEST_F(AgentTest, aConnectionThatIsNotBackForTheNextAttemptFailsTheUpgrade) {
    PoolManager manager;
    PoolManager::Unit& unit = manager.addPlayed(kUnit, kType, identity(77, kType, 1));
    // Makes the first attempt fail, so that a second one needs the connection again.
    unit.core->wrongReadByte(0x100, true);
    DFUAgent agent;
    DFUConfigurator configurator;
    configurator.setInterface(&manager, manager.getConnectionExecutor(kUnit), kUnit);
    // Comes after the configurator has received its executor, so the first attempt runs normally
    // and the next three requests for one find none.
    manager.withholdExecutor(kUnit, 3);
    uint32_t id = 0;
    EXPECT_FALSE(agent.DFUUpgrade(configurator, applicationFile("app1.hex", 0, 1024, 8), 1, kType, 1, id, false, true));
    EXPECT_TRUE(console.hasLine("ZorvCOnnectionCan't be established."));
    const std::string text = "ZorvCOnnectionCan't be established, ID: " + std::to_string(kUnit);
    // Unlike a refused start, this failure is recorded under 77, the id read in the first attempt.
    EXPECT_EQ(results.all().at(77), (ResultRecorder::Entry{false, text + " No retry will be performed."}));
    // The unit still gets its stop, although no further attempt takes place.
    EXPECT_EQ(unit.tunnel->stopCount(), 1u);
}

}  // namespace
