/*
 * Runs the built tool against simulated units on loopback addresses and checks both sides: what
 * the tool prints and which frames the units receive. The fixture starts two units, and sceneFor()
 * gives a scene whose configuration lists the addresses the tool may reach. Tests set a unit's
 * behaviour first, then run the tool, then compare its lines with the unit's recorded frames and
 * counters. Units live for a whole test and keep their records, so later runs in the same test
 * build on earlier ones. Slow runs go on a second thread with a scene of their own.
 */
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "swmanager/SWHexText.h"
#include "swmanager/SWToolRun.h"
#include "helpers/QivSWIOHelper.h"
#include "support/ServiceSupport.h"

namespace {

using namespace std::chrono_literals;
using QivTest::hexBytes;
using QivTest::hexText;
using QivTest::ToolRun;
using QivTest::ToolScene;
using Words = std::vector<std::string>;

// The tool reaches the units straight over loopback UDP, at static endpoints,
// and looks for them again five times a second.
std::string unitsConfig(const std::string& endpoints, uint16_t port) {
    return QivTest::staticEndpointConfig(
        endpoints, port, "\t\t<client-direct>1</client-direct>\n\t\t<refresh-connection>200</refresh-connection>\n");
}

// The frames from the host whose outer type (byte 1) is type, as text.
std::vector<std::string> framesOfType(QivSim::SimUnit& unit, uint8_t type) {
    // Frames too short to have a byte 1 are passed over.
    std::vector<std::string> found;
    for (const QivSim::Bytes& f : unit.receivedFrames()) {
        if (f.size() > 1 && f[1] == type) found.push_back(hexText(f));
    }
    return found;
}

// The expected frame with its sequence number (byte 12) taken from the frame seen.
std::string withSeqOf(const std::string& seen, const std::string& expected) {
    // Only the sequence number is borrowed from the frame seen, so any other difference still
    // fails the comparison. If either frame has no byte 12, the expected text stays as it was.
    // Going through bytes also drops the bars used for grouping.
    std::vector<uint8_t> bytes = hexBytes(expected);
    const std::vector<uint8_t> got = hexBytes(seen);
    if (got.size() > 12 && bytes.size() > 12) bytes[12] = got[12];
    return hexText(bytes);
}

std::string failureText(const ToolRun& run, QivTest::SimUnits& sim) {
    return "status " + std::to_string(run.status) + "\n--- tool:\n" + run.out + "--- units:\n" + sim.log();
}

class ToolAgainstUnits : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        sim = QivTest::startSimUnits({"127.0.0.2", "127.0.0.3"}, port, error);
        ASSERT_NE(sim, nullptr) << error;
    }

    // A scene that reaches the units at the given addresses.
    std::unique_ptr<ToolScene> sceneFor(const std::string& endpoints) {
        return std::make_unique<ToolScene>(unitsConfig(endpoints, port));
    }

    // at() throws for an index beyond the units started, where [] would be undefined.
    QivSim::SimUnit& unit(std::size_t i) { return *sim->units.at(i); }

    uint16_t port = 0;
    std::unique_ptr<QivTest::SimUnits> sim;
};

TEST_F(ToolAgainstUnits, PrintUnitsListsEveryConnectedUnit) {
    auto both = sceneFor("127.0.0.2,127.0.0.3");
    auto nobody = sceneFor("127.0.0.9");
    // Nothing simulated listens at 127.0.0.9. The run overlaps the other one to save its waiting
    // time, and the scene is declared before the future because the future's destructor waits for
    // the thread that still uses the scene.
    auto lonely = std::async(std::launch::async, [&] { return nobody->run({"--type=print_units"}); });
    const ToolRun run = both->run({"--type=print_units"});
    ASSERT_EQ(run.status, 0) << failureText(run, *sim);
    std::string missing;
    EXPECT_TRUE(run.printsInOrder({"TYPE:            print_units", "FORCED:          0"}, missing)) << missing;
    // Checked one by one, since the order in which the units connect is not fixed.
    for (const char* line : {"VendorId: 1, ID: 4096, HWT: 21, HWV: 1, IF: 2, Slot: 0, Version: 1.0.0, SW status: 1",
                             "VendorId: 1, ID: 4097, HWT: 21, HWV: 1, IF: 2, Slot: 0, Version: 1.0.0, SW status: 1"}) {
        EXPECT_TRUE(run.prints(line)) << line << "\n" << failureText(run, *sim);
    }
    EXPECT_FALSE(run.prints("There are not elements connected through Qiv interface."));
    EXPECT_GE(run.took, 3s) << "the units are given three seconds to show up";

    const ToolRun none = lonely.get();
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.lines().back(), "There are not elements connected through Qiv interface.") << none.out;
}

TEST_F(ToolAgainstUnits, CheckUnitFindsAPresentIdAndGivesUpOnAnAbsentOne) {
    auto presentScene = sceneFor("127.0.0.2");
    auto absentScene = sceneFor("127.0.0.2");
    // The counter runs from 0 to 49, which makes 50 waits and at least 50 seconds, so this run
    // needs more than the default limit of 20 seconds.
    auto absent = std::async(std::launch::async, [&] { return absentScene->run({"--type=check_unit", "--id=999"}, 90s); });

    const ToolRun present = presentScene->run({"--type=check_unit", "--id=4096"});
    EXPECT_EQ(present.status, 0) << failureText(present, *sim);
    std::string missing;
    EXPECT_TRUE(present.printsInOrder({"Start check ID operation - ID: 4096", "ID: 4096, available.", ""}, missing))
        << missing << "\n" << present.out;

    const ToolRun gone = absent.get();
    EXPECT_EQ(gone.status, 255) << gone.out;
    EXPECT_TRUE(gone.printsInOrder({"Start check ID operation - ID: 999", "Waiting for element: 999, to connect...Counter: 0",
                                    "Waiting for element: 999, to connect...Counter: 49",
                                    "Time out, can't connect to element: 999 - operation will terminate.",
                                    "ERROR - Something went wrong during this operation...", ""},
                                   missing))
        << missing << "\n" << gone.out;
    // Together with the counter lines this shows about one second for each wait; a tool that gave
    // up early would fail here.
    EXPECT_GE(gone.took, 50s);
}

TEST_F(ToolAgainstUnits, ChangeIdBringsTheUnitBackUnderItsNewId) {
    unit(0).setRebootTime(500);
    // This is the id init_id looks for at the end of the test; until then the second unit must not
    // disturb the change of the first.
    unit(1).claimId(4294967295u);  // not initialised yet
    auto scene = sceneFor("127.0.0.2,127.0.0.3");

    ToolRun run = scene->run({"--type=change_id", "--id=4096", "--new_id=5000"}, 60s);
    ASSERT_EQ(run.status, 0) << failureText(run, *sim);
    std::string missing;
    EXPECT_TRUE(run.printsInOrder({"Start ID change operation - current ID: 4096, new ID: 5000", "Sending...",
                                   "ID changed with success.", "ID changed, now we need to reboot.",
                                   "ID properly changed, reboot successful.", ""},
                                  missing))
        << missing << "\n" << run.out;
    EXPECT_EQ(unit(0).rootId(), 5000u);
    const auto sets = framesOfType(unit(0), QivSim::CONFIG_EXT_SET);
    ASSERT_EQ(sets.size(), 1u);
    // Numbers have their low byte first: 00 10 00 00 is 4096, the unit addressed, and 88 13 00 00
    // is 5000, the new id. The 0b in byte 2 counts the 11 bytes that follow the sequence number.
    EXPECT_EQ(sets[0], withSeqOf(sets[0], "01 17 0b 00 | 00 10 00 00 | fc ff 00 00 | 00 | 01 | 00 04 00 88 13 00 00 | 00 00 00"));
    // withSeqOf accepts any sequence number, so it is checked separately that the tool did set
    // one.
    EXPECT_NE(hexBytes(sets[0])[12], 0) << "the reply is matched by it";
    const auto restarts = framesOfType(unit(0), QivSim::RESTART_UNIT);
    ASSERT_EQ(restarts.size(), 1u);
    EXPECT_EQ(restarts[0], withSeqOf(restarts[0], "01 1b 00 00 | 00 10 00 00 | fc ff 00 00 | 00"));

    // The new id taken from a unit-id file.
    scene->write("work/id.dat", "");
    // This helper belongs to the test process and only prepares the file; the tool reads it in its
    // own process. The path is cleared again because the instance is shared with other tests.
    Qiv::QivSWIOHelper::GetInstance()->path = scene->text("work/id.dat");
    Qiv::QivSWIOHelper::GetInstance()->writeIDToFile(6000);
    Qiv::QivSWIOHelper::GetInstance()->path.clear();
    // The unit answers to 5000 by now, so this step depends on the change before it.
    run = scene->run({"--type=change_id", "--id=5000", "--config=" + scene->text("work/id.dat")}, 60s);
    ASSERT_EQ(run.status, 0) << failureText(run, *sim);
    EXPECT_TRUE(run.prints("ID from database, value: 6000"));
    EXPECT_EQ(unit(0).rootId(), 6000u);

    // A unit without an id yet presents the largest one.
    run = scene->run({"--type=init_id", "--id=12"}, 60s);
    ASSERT_EQ(run.status, 0) << failureText(run, *sim);
    EXPECT_TRUE(run.prints("Start ID change operation - current ID: 4294967295, new ID: 12"));
    EXPECT_EQ(unit(1).rootId(), 12u);
}

TEST_F(ToolAgainstUnits, ChangeIdWithoutAnAnswerLeavesTheUnitAlone) {
    // The unit still connects as usual; just the reply to the id change is missing.
    unit(0).leaveUnanswered(QivSim::CONFIG_EXT_SET);
    auto scene = sceneFor("127.0.0.2");
    const ToolRun run = scene->run({"--type=change_id", "--id=4096", "--new_id=5000"}, 60s);
    EXPECT_EQ(run.status, 255) << failureText(run, *sim);
    std::string missing;
    EXPECT_TRUE(run.printsInOrder({"Sending...", "No reply received", "ERROR - Something went wrong during this operation...", ""},
                                  missing))
        << missing << "\n" << run.out;
    // The restart would make a new id take effect, so it must not be sent when the change was not
    // confirmed.
    EXPECT_EQ(unit(0).restartCount(), 0u);
    EXPECT_EQ(unit(0).rootId(), 4096u);
}

TEST_F(ToolAgainstUnits, RestartDropsTheUnitAndFindsItAgain) {
    unit(0).setRebootTime(800);
    auto scene = sceneFor("127.0.0.2");
    const ToolRun run = scene->run({"--type=restart", "--id=4096"}, 60s);
    ASSERT_EQ(run.status, 0) << failureText(run, *sim);
    std::string missing;
    EXPECT_TRUE(run.printsInOrder({"Start REBOOT operation - ID: 4096",
                                   "Unit reboot done, now we need to check if unit is available.",
                                   "Reboot successful, element: 4096", ""},
                                  missing))
        << missing << "\n" << run.out;
    EXPECT_EQ(unit(0).restartCount(), 1u);
    // One connection from the start of the run and one after the restart; a tool that merely
    // assumed the unit was back would leave the count at 1.
    EXPECT_EQ(unit(0).count(QivSim::CONNECTION_INIT), 2u) << "connected again after the restart\n" << sim->log();
}

TEST_F(ToolAgainstUnits, SetParamSendsTheFramesByteForByte) {
    auto scene = sceneFor("127.0.0.2");
    // Byte 13 is the channel and byte 14 the inner type in the wrapped frames (29); channel 250
    // goes out unwrapped. A count follows, then index and value. A repeated index keeps its last
    // value, so 0,10 and 0,11 leave 00 0b. Indexes are cut to 8 bits, 300 - 256 = 44 or 2c. Values
    // take 8 bits, so 511 gives ff, or 16 bits with --high_res, so 1000 gives e8 03 and 65537
    // gives 01 00.
    const std::vector<std::pair<Words, std::string>> cases = {
        {{"--param=0,10", "--param=1,20", "--param=0,11"},
         "01 29 08 00 | 00 10 00 00 | fc ff 00 00 | 00 | 00 4c | 02 00 | 00 0b 01 14"},
        {{"--channel_id=250", "--param=5,1000", "--param=300,65537", "--high_res"},
         "01 4d 08 00 | 00 10 00 00 | fc ff 00 00 | 00 | 02 00 | 05 e8 03 2c 01 00"},
        {{"--channel_id=3", "--param=2,511"}, "01 29 06 00 | 00 10 00 00 | fc ff 00 00 | 00 | 03 4c | 01 00 | 02 ff"},
    };
    for (const auto& [extra, expected] : cases) {
        Words args{"--type=set_param", "--id=4096"};
        args.insert(args.end(), extra.begin(), extra.end());
        // The unit keeps the frames of earlier cases, so only those past this count belong to the
        // present run.
        const auto before = unit(0).receivedFrames().size();
        const ToolRun run = scene->run(args);
        ASSERT_EQ(run.status, 0) << failureText(run, *sim);
        EXPECT_TRUE(run.prints("SET PARAM requested for ID: 4096"));
        std::vector<std::string> sent;
        const auto frames = unit(0).receivedFrames();
        for (std::size_t i = before; i < frames.size(); ++i) {
            const auto& f = frames[i];
            // Connection traffic is left out. A parameter frame counts whether it is sent plainly
            // or inside the virtual header, so a second copy in either form would fail the
            // comparison.
            if (f[1] == QivSim::SET_PARAMETERS || f[1] == QivSim::SET_PARAMETERS_HIGH ||
                (f[1] == QivSim::VIRTUAL_HEADER && f.size() > 14 &&
                 (f[14] == QivSim::SET_PARAMETERS || f[14] == QivSim::SET_PARAMETERS_HIGH))) {
                sent.push_back(hexText(f));
            }
        }
        EXPECT_EQ(sent, std::vector<std::string>{hexText(hexBytes(expected))}) << extra.front();
    }
}

// The unit reboots to take a hardware configuration, with or without a word
// to the host; with heartbeats off nothing tells the host's link that a
// silent unit went away. So the host ends its link and waits for the unit
// to answer a fresh connection: only a unit that doesn't come back fails.
TEST_F(ToolAgainstUnits, HWConfigWaitsForTheUnitToAnswerAFreshConnection) {
    auto first = sceneFor("127.0.0.2");
    auto second = sceneFor("127.0.0.3");
    // 600000 ms is ten minutes, well past the 90 second limit of the run below, so this unit does
    // not come back while the tool waits.
    unit(1).setRebootTime(600000, false);
    // Runs beside the cases below on the other unit and another scene, so neither side sees the
    // other's frames.
    auto gone = std::async(std::launch::async, [&] {
        return second->run({"--type=hw_config", "--id=4097", "--channel_id=250", "--param=7,1"}, 90s);
    });

    struct Case {
        const char* what;
        unsigned rebootMs;
        bool announced;
    };
    // The three ways a unit can take the configuration: it says that it goes, it vanishes without
    // a word, or it is back at once.
    const Case cases[] = {
        {"announced reboot", 800, true},
        {"silent reboot", 3000, false},
        {"restart in place", 0, true},
    };
    for (const Case& c : cases) {
        unit(0).setRebootTime(c.rebootMs, c.announced);
        // The counters carry on from case to case, so each run is measured against its own start.
        const auto inits = unit(0).count(QivSim::CONNECTION_INIT);
        const auto configs = unit(0).hwConfigCount();
        const ToolRun run = first->run({"--type=hw_config", "--id=4096", "--param=0,10", "--param=1,20", "--high_res"}, 60s);
        ASSERT_EQ(run.status, 0) << c.what << "\n" << failureText(run, *sim);
        std::string missing;
        EXPECT_TRUE(run.printsInOrder({"HW CONFIG change requested for ID: 4096",
                                       "Unit reboot done, now we need to check if unit is available.",
                                       "Reboot successful, element: 4096"},
                                      missing))
            << c.what << ": " << missing << "\n" << run.out;
        EXPECT_EQ(unit(0).hwConfigCount(), configs + 1) << c.what;
        // (a silent unit is asked again until it answers)
        EXPECT_GE(unit(0).count(QivSim::CONNECTION_INIT), inits + 2) << c.what << ": asked for a fresh connection\n"
                                                                     << sim->log();
    }
    // Always 8-bit, wrapped for channel 0 since no channel was given.
    const std::string wrapped = hexText(hexBytes("01 29 08 00 | 00 10 00 00 | fc ff 00 00 | 00 | 00 31 | 02 00 | 00 0a 01 14"));
    // One identical frame for each case, so a configuration sent twice would show. The sequence
    // number is compared as well and must be 0.
    EXPECT_EQ(framesOfType(unit(0), QivSim::VIRTUAL_HEADER), std::vector<std::string>(std::size(cases), wrapped));

    // Waits for the run on the other unit to end; its status and output can be read from then on.
    const ToolRun away = gone.get();
    EXPECT_EQ(away.status, 255) << failureText(away, *sim);
    EXPECT_EQ(away.lines().back(),
              "Unit did not connect properly after reboot. Something is not right. Element: 4097")
        << away.out;
    EXPECT_FALSE(away.prints("Reboot successful, element: 4097"));
    // Channel 250 is sent without the virtual header, so the type stands in byte 1 itself. The
    // address 01 10 00 00 is 4097, and 07 01 sets index 7 to 1.
    EXPECT_EQ(framesOfType(unit(1), QivSim::HW_CONFIG),
              std::vector<std::string>{hexText(hexBytes("01 31 04 00 | 01 10 00 00 | fc ff 00 00 | 00 | 01 00 | 07 01"))});
}

}  // namespace
