// The agent's search for elements in their bootloader, on USB and in the
// runtime's connections, and the order in which it upgrades them.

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
using QivSimBoot::Command;
using QivTest::LogMark;

constexpr uint16_t kType = 3;  // "vx500 FET Compressor", an atxmega256a3u unit
const std::vector<std::string> kPrefixes{"_orvel"};

// Each test gets its own application file, USB boot devices and pool. The tests hand these to an
// agent, then read the simulated flash, the console and the log to see what the search did.
class AgentSearch : public AgentTest {
protected:
    // Declared before file because the initializer of file fills it through the pointer. Members
    // are built in declaration order, so with the two swapped the bytes would be written into a
    // vector that does not exist yet.
    Bytes image;
    std::string file = applicationFile("app2.hex", 0, 2048, 21, &image);
    UsbBoots boots;
    PoolManager manager;
    std::vector<uint32_t> ids;

    // Compares only the first image.size() bytes of flash, so what lies behind the application is
    // not checked. The flash must be at least as long as the image.
    bool programmed(QivSimBoot::SimBoot& core) {
        const Bytes flash = core.memory(QivSimBoot::FLASH);
        return std::equal(image.begin(), image.end(), flash.begin());
    }
};

// A matching boot device is plugged in on purpose: zero opens and zero pool calls then show that
// the file check came first, not that there was nothing to find.
TEST_F(AgentSearch, aMissingFirmwareFileEndsTheCallBeforeAnySearch) {
    boots.add("_orvel boot", identity(300, kType, 1));
    DFUAgent agent;
    EXPECT_FALSE(agent.upgradeAllBoot(1, &manager, kPrefixes, "/no/such/file.hex", kType, 1, ids, false, false));
    EXPECT_EQ(console.all(), std::vector<std::string>{"text FIRMWARE FILE: /no/such/file.hex doesn't EXIST! "});
    EXPECT_EQ(boots.usb.opens(), 0);
    EXPECT_EQ(manager.calls(), 0);
}

TEST_F(AgentSearch, withNothingInItsBootloaderTheBootPassMakesOnePoll) {
    DFUAgent::timing().pollMs = 500;
    DFUAgent agent;
    // Filled beforehand, so that the last check can tell a list left alone from one that was
    // emptied or added to.
    ids = {1};
    const auto start = Clock::now();
    EXPECT_TRUE(agent.upgradeAllBoot(1, &manager, kPrefixes, file, kType, 1, ids, false, false));
    const auto took = Clock::now() - start;
    // The dots count the polls; the time shows one pause, and a second one
    // (1 s) is out of reach even on a loaded machine.
    EXPECT_GE(took, 500ms);
    EXPECT_LT(took, 2000ms);
    EXPECT_EQ(console.all(), (std::vector<std::string>{"text Connecting...", "text .", "text ",
                                                       "line There are no elements of type vx500 FET Compressor "
                                                       "connected in BOOT state."}));
    EXPECT_EQ(ids, std::vector<uint32_t>{1});
}

// The boot pass over one USB boot device, by what its EEPROM holds.
TEST_F(AgentSearch, aUsbBootDeviceIsUpgradedWhenItsIdentityAllows) {
    struct Case {
        const char* name;
        Identity stored;
        bool forced;
        bool result;
        std::string summary;
    };
    // The agent is asked for type 3. A stored type of 5 fails without force and passes with it. An
    // id of 0xFFFFFFFF counts as not set; it is printed as 4294967295 and fails even though the
    // type matches.
    const Case cases[] = {
        {"matching", identity(300, kType, 1), false, true, "Element: 300 Result: SUCCESS\n"},
        {"id not set", identity(0xFFFFFFFF, kType, 1), false, false,
         "Element: 4294967295 Result: FAILED , reason: ERROR: Element ID is not SET! Use --init before --upgrade! "
         "Terminating... No retry will be performed.\n"},
        {"other type", identity(300, 5, 1), false, false, "Element: 300 Result: FAILED \n"},
        {"other type, forced", identity(300, 5, 1), true, true, "Element: 300 Result: SUCCESS\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Id 300 comes back in several cases, and ids already upgraded are remembered outside the
        // agent. Without the clear, one case could change the outcome of the next.
        UpgradedIds::clear();
        ResultRecorder recorder;
        UsbBoots usb;
        QivSimBoot::SimBoot& core = usb.add("_orvel boot", c.stored);
        std::vector<uint32_t> upgraded;
        {
            // The agent has a block of its own, so its destructor has run before the open handles
            // and claimed interfaces are counted below.
            DFUAgent agent;
            EXPECT_EQ(agent.upgradeAllBoot(1, &manager, kPrefixes, file, kType, 1, upgraded, c.forced, false),
                      c.result);
        }
        EXPECT_EQ(Qiv::ResultContext::GetInstance()->getFullResult(), c.summary);
        // Only a successful upgrade puts its id in the list; a failed one shows up in the summary
        // alone.
        EXPECT_EQ(upgraded, c.result ? std::vector<uint32_t>{300} : std::vector<uint32_t>{});
        EXPECT_EQ(programmed(core), c.result);
        EXPECT_EQ(usb.usb.openHandles(), 0);
        EXPECT_EQ(usb.usb.claimedInterfaces(), 0);
    }
}

// A requested element is taken from USB when a boot device's EEPROM names
// it; the other devices are closed either way.
TEST_F(AgentSearch, aRequestedIdIsPickedAmongUsbBootDevices) {
    // Both orders are run because the unwanted device 9 is dropped at a different point in each.
    // Behind the match it goes with "Deleting interface...", and ahead of the match, once its id
    // has been read, with "ID not found...clearing...".
    for (bool sevenFirst : {true, false}) {
        SCOPED_TRACE(sevenFirst ? "7, 9" : "9, 7");
        UpgradedIds::clear();
        // Made anew in each pass, so that the count of one below covers this pass only.
        AgentConsole lines;
        UsbBoots usb;
        QivSimBoot::SimBoot& first = usb.add("_orvel A", identity(sevenFirst ? 7 : 9, kType, 1));
        QivSimBoot::SimBoot& second = usb.add("_orvel B", identity(sevenFirst ? 9 : 7, kType, 1));
        LogMark mark;
        {
            DFUAgent agent;
            EXPECT_TRUE(agent.upgradeElement(1, &manager, kPrefixes, file, 7, kType, 1, false, false));
        }
        EXPECT_TRUE(programmed(sevenFirst ? first : second));
        EXPECT_FALSE(programmed(sevenFirst ? second : first));
        EXPECT_EQ(mark.contains("Deleting interface..."), sevenFirst);
        EXPECT_EQ(mark.contains("ID not found...clearing..."), !sevenFirst);
        EXPECT_EQ(lines.count("line Requested element found. Connected through USB."), 1);
        EXPECT_EQ(manager.calls(), 0);  // found on USB: the pool is not asked
        EXPECT_EQ(usb.usb.openHandles(), 0);
    }
}

TEST_F(AgentSearch, poolElementsAreUpgradedInAscendingIdOrder) {
    // Added as 12, 5, 9, so that neither the order of insertion nor its reverse would pass for
    // ascending.
    for (uint32_t id : {12u, 5u, 9u}) manager.addPlayed(id, kType, identity(id, kType, 1));
    DFUAgent agent;
    EXPECT_TRUE(agent.upgradeAllBoot(1, &manager, kPrefixes, file, kType, 1, ids, false, false));
    EXPECT_EQ(ids, (std::vector<uint32_t>{5, 9, 12}));
    std::vector<std::string> starting;
    for (const std::string& line : console.lines()) {
        // With a start position of 0, rfind can match only at the front of the line, which makes
        // this a test for "starts with".
        if (line.rfind("STARTING", 0) == 0) starting.push_back(line);
    }
    EXPECT_EQ(starting, (std::vector<std::string>{"STARTING upgrade procedure for element ID: 5...",
                                                  "STARTING upgrade procedure for element ID: 9...",
                                                  "STARTING upgrade procedure for element ID: 12..."}));
    for (uint32_t id : {12u, 5u, 9u}) EXPECT_TRUE(programmed(*manager.unit(id).core)) << id;
}

// Unit 40 can be reached both ways. USB goes first and records the id, and the pool pass then
// skips it. The empty frame list shows that nothing was sent through the connection, and the id is
// listed once, not twice.
TEST_F(AgentSearch, anElementUpgradedOverUsbIsNotUpgradedAgainThroughThePool) {
    QivSimBoot::SimBoot& core = boots.add("_orvel boot", identity(40, kType, 1));
    manager.addPlayed(40, kType, identity(40, kType, 1));
    DFUAgent agent;
    LogMark mark;
    EXPECT_TRUE(agent.upgradeAllBoot(1, &manager, kPrefixes, file, kType, 1, ids, false, false));
    EXPECT_EQ(ids, std::vector<uint32_t>{40});
    EXPECT_TRUE(programmed(core));
    EXPECT_TRUE(mark.contains("Ignoring element 40. already upgraded via USB."));
    EXPECT_TRUE(manager.unit(40).tunnel->frames().empty());
}

TEST_F(AgentSearch, moreThanOneElementOnOneRoadIsWarnedAboutAndAllAreUpgraded) {
    const std::vector<std::string> warning{
        "There are more then 1 element in bootloader state for productId",
        "All elements will be upgraded...Nevertheless this is exception case which shouldn't happen. "};
    // True only when both warning lines stand next to each other and in this order. The lines are
    // kept in a local first, since both iterators given to the search must come from the same
    // vector.
    const auto warned = [&] {
        const auto lines = console.lines();
        return std::search(lines.begin(), lines.end(), warning.begin(), warning.end()) != lines.end();
    };
    {
        // One element on USB and one in the pool are two in total but only one per road, so no
        // warning is due. This half has to run first: the console keeps its lines, and a warning
        // from the second half would still be found here.
        UsbBoots usb;
        QivSimBoot::SimBoot& core = usb.add("_orvel boot", identity(50, kType, 1));
        manager.addPlayed(51, kType, identity(51, kType, 1));
        DFUAgent agent;
        EXPECT_TRUE(agent.upgradeAllElements(1, &manager, kPrefixes, file, kType, 1, false, false));
        EXPECT_FALSE(warned());
        EXPECT_TRUE(programmed(core));
        EXPECT_TRUE(programmed(*manager.unit(51).core));
    }
    // A new pool, so that unit 51 from the first half is not part of the search and exactly two
    // elements share the road.
    PoolManager two;
    two.addPlayed(61, kType, identity(61, kType, 1));
    two.addPlayed(62, kType, identity(62, kType, 1));
    DFUAgent agent;
    EXPECT_TRUE(agent.upgradeAllElements(1, &two, kPrefixes, file, kType, 1, false, false));
    EXPECT_TRUE(warned());
    EXPECT_TRUE(programmed(*two.unit(61).core));
    EXPECT_TRUE(programmed(*two.unit(62).core));
}

// Which roads a search takes and how often it polls, by vendor and type.
TEST_F(AgentSearch, theRoadsAndThePollLimitFollowVendorAndType) {
    struct Case {
        uint16_t vendor;
        uint16_t hwType;
        bool usbOnly;
        std::size_t polls;
        bool usb;
        bool pool;
    };
    // Types 11 and 1 of vendor 1 are looked for in the pool alone, with 60 polls. Wherever USB is
    // searched the limit is 15. Usb only drops the pool for type 3, but type 11 of vendor 1 has no
    // USB road, so there the flag changes nothing and the pool is still asked.
    const Case cases[] = {
        {1, 11, false, 60, false, true},     {0xFFFF, 11, false, 15, true, true}, {1, 21, false, 15, true, true},
        {1, 11, true, 60, false, true},      {1, 3, true, 15, true, false},       {1, 1, false, 60, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.vendor) + "/" + std::to_string(c.hwType) + (c.usbOnly ? " usb only" : ""));
        AgentConsole lines;
        PoolManager pool;
        LogMark mark;
        DFUAgent agent;
        // Id 999 is on neither road, so each search runs to its limit. Not finding the element is
        // reported on the console, yet the call still returns true.
        EXPECT_TRUE(agent.upgradeElement(c.vendor, &pool, kPrefixes, file, 999, c.hwType, 1, false, c.usbOnly));
        // One dot more than there are polls: 15 polls print 16 dots and 60 print 61.
        EXPECT_EQ(lines.count("text ."), static_cast<int>(c.polls + 1));
        EXPECT_EQ(mark.count("Checking USB factory...DONE"), c.usb ? c.polls : 0);
        EXPECT_EQ(pool.calls(), c.pool ? static_cast<int>(c.polls) : 0);
        EXPECT_TRUE(lines.hasLine("Requested ID: 999 not connected, upgrade won't be performed."));
    }
}

TEST_F(AgentSearch, aRequestedUnitThatRunsItsApplicationIsReportedEachPoll) {
    // The last argument leaves the unit running its application. The search finds it but does not
    // settle for it, and goes on to the limit of 15 polls in case it enters the bootloader. No
    // upgrade is started, so no result is recorded.
    manager.add(70, kType, identity(70, kType, 1), false);
    DFUAgent agent;
    LogMark mark;
    EXPECT_TRUE(agent.upgradeElement(1, &manager, kPrefixes, file, 70, kType, 1, false, false));
    EXPECT_EQ(mark.count("Unit available, but not in bootloader state - ID: 70, Boot state: 1"), 15u);
    EXPECT_TRUE(results.all().empty());
}

TEST_F(AgentSearch, aRequestedUnitInItsBootloaderIsUpgradedThroughItsConnection) {
    PoolManager::Unit& unit = manager.add(71, kType, identity(71, kType, 1));
    DFUAgent agent;
    EXPECT_TRUE(agent.upgradeElement(1, &manager, kPrefixes, file, 71, kType, 1, false, false));
    EXPECT_TRUE(programmed(*unit.core));
    EXPECT_EQ(results.all(), (std::map<uint32_t, ResultRecorder::Entry>{{71, {true, ""}}}));
}

TEST_F(AgentSearch, anOldBootloaderIsProgrammedWithoutErase) {
    // The second name has text before and after the known one, so the old bootloader is recognised
    // by a part of its name. It does not start with "_orvel" either, which is why the call below
    // passes a second prefix.
    for (const std::string name : {"_orvel_bootloader_atxmega256a3u", "x_orvel_bootloader_atxmega256a3u v2"}) {
        SCOPED_TRACE(name);
        UpgradedIds::clear();
        UsbBoots usb;
        QivSimBoot::SimBoot& core = usb.add(name, identity(80, kType, 1));
        LogMark mark;
        DFUAgent agent;
        EXPECT_TRUE(agent.upgradeAllBoot(1, &manager, {"_orvel", "x_orvel"}, file, kType, 1, ids, false, false));
        EXPECT_TRUE(programmed(core));
        EXPECT_TRUE(commandsOf(core, Command::Erase).empty());
        EXPECT_TRUE(mark.contains("This is old bootloader, erase won't be performed."));
    }
}

TEST_F(AgentSearch, theIdOfABootDeviceIsReadFromItsEeprom) {
    boots.add("_orvel set", identity(1234, kType, 1));
    boots.add("_orvel unset", identity(0xFFFFFFFF, kType, 1));
    DFUAgent agent;
    // The caller owns the returned devices and has to destroy and then delete each of them, as the
    // loop at the end does.
    std::vector<Qiv::InterfaceLibUSB*> devices = agent.createDefaultBoot(kPrefixes);
    ASSERT_EQ(devices.size(), 2u);
    LogMark mark;
    EXPECT_EQ(agent.DFUGetId(devices[0]), 1234u);
    // The unset value is handed back as it was read, so a caller has to compare with 0xFFFFFFFF to
    // notice that there is no id.
    EXPECT_EQ(agent.DFUGetId(devices[1]), 0xFFFFFFFFu);
    EXPECT_TRUE(inOrder(mark.text(), {"Element 1234 getID SUCCESS", "Element 4294967295 getID FAILED"}));
    for (Qiv::InterfaceLibUSB* device : devices) {
        device->destroy();
        delete device;
    }
    // Reading an id must not leave the shared buffer holder switched on.
    EXPECT_FALSE(Qiv::BufferHolder::GetInstance()->isActivated());
}

TEST_F(AgentSearch, theProcessorTypeGivenOnTheCommandLineWins) {
    DFUAgent agent;
    LogMark mark;
    EXPECT_EQ(agent.getDevType(1, kType), 1);
    EXPECT_TRUE(inOrder(mark.text(), {"Device not known, or it is not configured.", "Retrieved device type: 1"}));
    Qiv::QivSWConfigContext::GetInstance()->setDeviceType(Qiv::QivDev::ATSAM3X8C);
    // A second mark, taken after the first lookup, so that the "Device not known" line logged
    // there is not counted against the overridden one.
    LogMark overridden;
    EXPECT_EQ(agent.getDevType(1, kType), 2);
    EXPECT_TRUE(overridden.contains("DEVICE type is overwritten: 2"));
    EXPECT_FALSE(overridden.contains("Device not known"));
}

}  // namespace
