/*
 * Checks how the engine turns its settings and a port-pair file into numbered port pairs, and how
 * those pairs are opened, taken down and reopened on fake MIDI ports. The first fixture runs
 * single configuration passes through Probe and compares the maps and queued events they leave.
 * The second adds an engine on a hand-moved clock: a test moves the clock, then calls process for
 * one runner tick, while a processing thread works alongside. Settings and the port-pair file live
 * outside the engine, so they have to be reset or removed between uses.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "EngineTestSupport.h"
#include "midi/QivHUIHelper.h"

namespace {

using namespace std::chrono_literals;
using Qiv::ICExt;
using Qiv::QivHUIDevice;
using Qiv::QivHUIEngine;
using P = Qiv::ConfigReader::XML_PATHS;
using QivTest::Probe;
using QivTest::RecordingEngine;

// The cases depend on how these names overlap: "ctl:in" is part of three of them, "l:in 1" of one.
// Adding a port such as "ctl:in 10" would make "l:in 1" ambiguous and change the expected rows.
const std::vector<std::string> INPUTS = {"ctl:in 0", "ctl:in 1", "ctl:in 2", "daw:in 0", "daw:in 1"};
const std::vector<std::string> OUTPUTS = {"ctl:out 0", "ctl:out 1", "ctl:out 2", "daw:out 0", "daw:out 1"};

// Joins the entries in the map's own order, so {0: "ctl:in 0", 1: "ctl:in 1"} becomes "0=ctl:in
// 0,1=ctl:in 1" and an empty map becomes an empty string. Protocols come out as numbers: 0 for
// HUI, 1 for Mackie Control.
template <typename Map>
std::string render(const Map& map) {
    std::string text;
    for (const auto& [key, value] : map) {
        std::ostringstream entry;
        entry << key << "=" << value;
        text += (text.empty() ? "" : ",") + entry.str();
    }
    return text;
}

// Settings are reset on both sides of a test, so neither an earlier test nor a later one sees
// values set here.
class EngineConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        QivTest::resetEngineSettings();
        for (const auto& name : INPUTS) midi->addInputPort(name);
        for (const auto& name : OUTPUTS) midi->addOutputPort(name);
    }
    void TearDown() override { QivTest::resetEngineSettings(); }

    // Being a base class member, this is built before SetUp adds the ports and destroyed after the
    // members of a derived fixture, so it outlives an engine declared there.
    QivTest::ScopedFakeMidi midi;
};

// What one pass reads from the settings and the port-pair file.
TEST_F(EngineConfigTest, PortPairFileTable) {
    // Four fields and no protocol, so that a case can append its own fifth field; a row left this
    // way counts as HUI.
    const std::string line0 = "ctl:in 0|,|ctl:out 0|,|daw:in 0|,|daw:out 0";
    const std::string line1 = "ctl:in 1|,|ctl:out 1|,|daw:in 1|,|daw:out 1";
    struct Case {
        const char* name;
        const char* mode;                   // "core/hui_server_mode"; null: not set
        std::optional<std::string> before;  // read in a pass of its own first
        std::optional<std::string> file;    // none: no file
        QivHUIEngine::HUI_MODE expectedMode;
        // This and the next four fields hold the text render should give for the map of that name.
        const char* ctrlIn;
        const char* ctrlOut;
        const char* dawIn;
        const char* dawOut;
        const char* protocols;
        // Pieces of text that must appear in the logs. Other messages are allowed, and an empty
        // list checks nothing.
        std::vector<std::string> logged;
    };
    const std::string setPort = "Set port|,|Set port|,|Set port|,|Set port|,|HUI\n";
    const std::vector<std::string> notReady = {"Config line isn't fully created - let's quit.",
                                               "Configuration not yet correct - some fields are missing."};
    // The number before "=" is the row's place in its map. In "mode 1 numbers DAW pairs on their
    // own" the first line has empty DAW fields, so the second line is controller pair 1 but DAW
    // pair 0. Bad rows differ in reach: a line of three fields discards the good line before it
    // too, a wrong protocol keeps the rows before it and drops those after, and an unknown port
    // name leaves out that one port while the row keeps its number and protocol.
    const std::vector<Case> cases = {
        {"Set port everywhere, mode 0", "0", {}, setPort, QivHUIEngine::HUI_MODE_SERVER, "", "", "", "", "", notReady},
        {"Set port everywhere, mode 1", "1", {}, setPort, QivHUIEngine::HUI_MODE_MEDIATOR, "", "", "", "", "",
         notReady},
        {"Set port everywhere, mode 2", "2", {}, setPort, QivHUIEngine::HUI_MODE_CLIENT, "", "", "", "", "", notReady},
        {"four fields", "0", {}, line0 + "\n", QivHUIEngine::HUI_MODE_SERVER, "0=ctl:in 0", "0=ctl:out 0", "", "",
         "0=0", {"Using configuration line: 0 - ctl:in 0, ctl:out 0, daw:in 0, daw:out 0, HUI"}},
        {"five fields", "0", {}, line0 + "|,|Mackie Control\n", QivHUIEngine::HUI_MODE_SERVER, "0=ctl:in 0",
         "0=ctl:out 0", "", "", "0=1", {}},
        {"a separator at the end adds no field", "0", {}, line0 + "|,|\n", QivHUIEngine::HUI_MODE_SERVER,
         "0=ctl:in 0", "0=ctl:out 0", "", "", "0=0", {}},
        {"mode 0 looks at no DAW field", "0", {}, "ctl:in 0|,|ctl:out 0|,|Set port|,|Set port|,|HUI\n",
         QivHUIEngine::HUI_MODE_SERVER, "0=ctl:in 0", "0=ctl:out 0", "", "", "0=0", {}},
        {"mode 2 looks at no controller field", "2", {},
         "Set port|,|Set port|,|daw:in 0|,|daw:out 0|,|Mackie Control\n", QivHUIEngine::HUI_MODE_CLIENT, "", "",
         "0=daw:in 0", "0=daw:out 0", "0=0", {"Client mode works only in HUI - other protocols are not supported."}},
        {"mode 1 numbers DAW pairs on their own", "1", {},
         "ctl:in 0|,|ctl:out 0|,||,||,|Mackie Control\n" + line1 + "|,|HUI\n", QivHUIEngine::HUI_MODE_MEDIATOR,
         "0=ctl:in 0,1=ctl:in 1", "0=ctl:out 0,1=ctl:out 1", "0=daw:in 1", "0=daw:out 1", "0=1,1=0",
         {"Mode requires DAW ports but such are not created, mode: 1"}},
        {"mode 3 configures nothing", "3", {}, line0 + "\n", QivHUIEngine::HUI_MODE_NONE, "", "", "", "", "",
         {"Using configuration line: 0 - "}},
        {"CR LF line ends", "0", {},
         line0 + "|,|Mackie Control\r\n\r\nctl:in 1|,|ctl:out 1|,|x|,|y|,|\r\n", QivHUIEngine::HUI_MODE_SERVER,
         "0=ctl:in 0,1=ctl:in 1", "0=ctl:out 0,1=ctl:out 1", "", "", "0=1,1=0", {}},
        {"a line of three fields", "0", {}, line0 + "\nctl:in 1|,|ctl:out 1|,|x\n", QivHUIEngine::HUI_MODE_SERVER,
         "", "", "", "", "", {"Line size doesn't match - let's mark configuration as not proper."}},
        {"a wrong protocol ends the list", "0", {},
         line0 + "\n" + line1 + "|,|Hui\nctl:in 2|,|ctl:out 2|,||,||,|HUI\n", QivHUIEngine::HUI_MODE_SERVER,
         "0=ctl:in 0", "0=ctl:out 0", "", "", "0=0", {"Wrong protocol type: 2, this configuration will be ignored"}},
        {"a part of one port's name stands for that port", "0", {},
         "l:in 1|,|l:out 1|,||,||,|HUI\nctl:in 2|,|t 2|,||,||,|HUI\n", QivHUIEngine::HUI_MODE_SERVER,
         "0=ctl:in 1,1=ctl:in 2", "0=ctl:out 1,1=ctl:out 2", "", "", "0=0,1=0", {}},
        {"a part of several port names stands for none", "0", {}, "ctl:in|,|ctl:out 1|,||,||,|HUI\n",
         QivHUIEngine::HUI_MODE_SERVER, "", "0=ctl:out 1", "", "", "0=0",
         {"MIDI port IN name: ctl:in is part of 3 port names", "PORT: ctl:in, doesn't exist, it will be ignored."}},
        {"names the system does not list", "0", {}, "ctl:in 9|,|ctl:out 0|,||,||,|HUI\nctl:in|,|ctl:out 1|,||,||,|HUI\n",
         QivHUIEngine::HUI_MODE_SERVER, "", "0=ctl:out 0,1=ctl:out 1", "", "", "0=0,1=0",
         {"PORT: ctl:in 9, doesn't exist, it will be ignored.", "PORT: ctl:in, doesn't exist, it will be ignored."}},
        {"no mode set reads as 0", nullptr, {}, line0 + "\n", QivHUIEngine::HUI_MODE_SERVER, "0=ctl:in 0",
         "0=ctl:out 0", "", "", "0=0", {}},
        {"a negative mode", "-1", {}, line0 + "\n", QivHUIEngine::HUI_MODE_NONE, "", "", "", "", "",
         {"Unknown MODE: -1"}},
        {"mode 7", "7", {}, line0 + "\n", QivHUIEngine::HUI_MODE_NONE, "", "", "", "", "", {"Unknown MODE: 7"}},
        {"a missing file keeps the last rows", "0", line0 + "\n", std::nullopt, QivHUIEngine::HUI_MODE_SERVER,
         "0=ctl:in 0", "0=ctl:out 0", "", "", "0=0", {}},
        {"an empty file keeps nothing", "0", line0 + "\n", "", QivHUIEngine::HUI_MODE_SERVER, "", "", "", "", "", {}},
        {"no file ever", "0", {}, std::nullopt, QivHUIEngine::HUI_MODE_SERVER, "", "", "", "", "", {}},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QivTest::setSurfaceKey(P::HUI_SERVER_MODE_CHECK, c.mode == nullptr ? "" : c.mode);
        // SetUp runs once for the whole table, so the file of the previous case has to go here, or
        // the cases without a file would read it.
        QivTest::removePortPairs();
        // A new engine for each case, because an engine remembers the rows of its last pass.
        QivHUIEngine engine;
        Probe::bindPortPairFile(engine, QivTest::portPairFile());
        QivHUIEngine::PortNames ci, co, di, dout;
        QivHUIEngine::Protocols protocols;
        QivHUIEngine::HUI_MODE mode = QivHUIEngine::HUI_MODE_NONE;
        if (c.before) {
            QivTest::writePortPairs(*c.before);
            Probe::readPorts(engine, ci, co, di, dout, protocols, mode);
            // With the maps emptied and the file removed, rows found after the next pass can only
            // come from what the engine itself kept.
            ci.clear(), co.clear(), di.clear(), dout.clear(), protocols.clear();
            QivTest::removePortPairs();
        }
        // No file and an empty file are different inputs: after an earlier pass the first keeps
        // the old rows, the second drops them.
        if (c.file) QivTest::writePortPairs(*c.file);
        // Both log watches start after the preliminary pass, next to the pass under test.
        auto midiLog = QivTest::midiLogWatch();
        QivTest::LogMark mainLog;

        // The pass returns true even for rows it rejects, so a caller has to judge the result by
        // the maps and the mode.
        EXPECT_TRUE(Probe::readPorts(engine, ci, co, di, dout, protocols, mode));
        EXPECT_EQ(mode, c.expectedMode);
        EXPECT_EQ(render(ci), c.ctrlIn);
        EXPECT_EQ(render(co), c.ctrlOut);
        EXPECT_EQ(render(di), c.dawIn);
        EXPECT_EQ(render(dout), c.dawOut);
        EXPECT_EQ(render(protocols), c.protocols);
        // A message may land in either log, so the two texts are searched as one; the order of
        // messages is not checked.
        const std::string logged = midiLog.text() + mainLog.text();
        for (const auto& line : c.logged) EXPECT_NE(logged.find(line), std::string::npos) << line << "\n" << logged;
    }
}

TEST_F(EngineConfigTest, ToggleKeysLightTheirLedsAndNeverShareACode) {
    QivHUIEngine engine;
    Probe::bindPortPairFile(engine, QivTest::portPairFile());
    // The flag is set by hand here instead of through initHUIEngine, and is cleared again before
    // the engine goes out of scope.
    Probe::setRunning(engine, true);
    // Runs one configuration pass and returns the events it queued as "operation:value", in queue
    // order. The port maps are thrown away.
    auto pass = [&] {
        QivHUIEngine::PortNames ci, co, di, dout;
        QivHUIEngine::Protocols protocols;
        QivHUIEngine::HUI_MODE mode = QivHUIEngine::HUI_MODE_NONE;
        Probe::readPorts(engine, ci, co, di, dout, protocols, mode);
        std::string events;
        for (const auto& e : Probe::huiQueue(engine)) {
            events += (events.empty() ? "" : " ") + std::to_string(e.getOperation()) + ":" + std::to_string(e.getValue());
        }
        // Without this the next call would report these events again, and the checks for an empty
        // result would fail.
        Probe::clearQueues(engine);
        return events;
    };
    // Learning is switched on together with a key that is already set; the pass that applies the
    // key also ends learning.
    QivTest::setSurfaceKey(P::HUI_SERVER_MIDI_LEARN, "1");
    QivTest::setSurfaceKey(P::HUI_SERVER_TOGGLE_MIDI, "5");
    EXPECT_EQ(pass(), "41:1") << "the mediator key's LED on";
    EXPECT_EQ(Qiv::QivHUIHelper::getMidiLearnStatus(), Qiv::QivHUIHelper::LEARN_OFF);
    EXPECT_EQ(pass(), "") << "applied once";

    auto log = QivTest::midiLogWatch();
    QivTest::setSurfaceKey(P::HUI_SERVER_TOGGLE_FUNC, "5");
    EXPECT_EQ(pass(), "");
    EXPECT_TRUE(log.contains("Assigned function key is the same as Mediation button, this will be ignored!"));
    // Only an "on" event follows, with no "off" before it, because the refused key 5 was never
    // applied as function key.
    QivTest::setSurfaceKey(P::HUI_SERVER_TOGGLE_FUNC, "6");
    EXPECT_EQ(pass(), "44:1");
    // The other way round is accepted: the old LED off, the new one on.
    QivTest::setSurfaceKey(P::HUI_SERVER_TOGGLE_MIDI, "6");
    EXPECT_EQ(pass(), "42:0 41:1");
    // Key 6 stays in force: there is not even an event to turn its LED off.
    QivTest::setSurfaceKey(P::HUI_SERVER_TOGGLE_MIDI, "x");
    EXPECT_EQ(pass(), "") << "not a number: not applied";
    Probe::setRunning(engine, false);
}

// Ports the engine has known for more than 3 s, a port-pair file, one runner
// tick: the pairs open.
class EnginePortsTest : public EngineConfigTest {
protected:
    // The order matters: the age of the ports counts from the cache refresh, so the clock moves
    // after it, and the 4 s exceed the 3 s needed. The file must be there before the tick that
    // reads it. A failed ASSERT leaves only this helper, not the calling test.
    void openWith(const std::string& file) {
        Probe::refreshPortCache(engine);
        clock.advance(4s);
        QivTest::writePortPairs(file);
        ASSERT_TRUE(engine.initHUIEngine());
        Probe::process(engine);
    }

    // Lets the processing thread send what is queued and then delete the
    // devices that were let go (every 500 ms on the engine's clock).
    void deleteReleased() {
        // The limits of 2000 ms are for the waiting itself and do not move the engine's clock. The
        // 600 ms step does that, and is longer than the 500 ms between deletions.
        ASSERT_TRUE(QivTest::waitUntil([&] { return Probe::midiOutSize(engine) == 0; }, 2000ms));
        clock.advance(600ms);
        ASSERT_TRUE(QivTest::waitUntil([&] { return engine.getCountDevicesToDelete() == 0; }, 2000ms));
    }

    // Must stay declared before the engine, which takes its time function on construction and is
    // destroyed first.
    QivTest::ManualClock clock;
    RecordingEngine engine{clock.fn()};
};

TEST_F(EnginePortsTest, EmptyOrAmbiguousNamesOpenNothingAndNoPortOpensTwice) {
    // "x:port 1" is also part of "x:port 10", so a plain substring search would find two ports for
    // it; the exact name has to win.
    for (const auto* name : {"x:port 1", "x:port 10"}) {
        midi->addInputPort(name);
        midi->addOutputPort(name);
    }
    auto log = QivTest::midiLogWatch();
    openWith("x:port 1|,|x:port 1|,||,||,|HUI\n"  // exact names: not "x:port 10"
             "|,|x:port 10|,||,||,|HUI\n"         // no input name
             "x:port|,|x:port|,||,||,|HUI\n"      // part of two names
             "x:port 1|,|x:port 1|,||,||,|HUI\n"); // the ports of pair 0 again
    const auto devices = Probe::controllers(engine);
    // The map is keyed by pair number, not by position, so the second device is found at 3. Pairs
    // 1 and 2 get no device at all.
    ASSERT_EQ(devices.size(), 2u) << "pairs 0 and 3";
    QivHUIDevice* first = devices.at(0);
    QivHUIDevice* again = devices.at(3);
    EXPECT_EQ(first->getOpenPortInName(), "x:port 1");
    EXPECT_EQ(first->getOpenPortOutName(), "x:port 1");
    EXPECT_EQ(first->stripOffset, 0u);
    EXPECT_EQ(again->getOpenPortInName(), "");
    EXPECT_EQ(again->getOpenPortOutName(), "");
    // Eight strips a pair: 3 * 8 = 24, although pairs 1 and 2 have no device.
    EXPECT_EQ(again->stripOffset, 24u) << "pair 3 shows strips 24-31, whatever is open before it";
    EXPECT_TRUE(log.contains("MIDI port IN: x:port 1 is open for another port pair already, not opened twice."));
    EXPECT_TRUE(log.contains("MIDI port OUT: x:port 1 is open for another port pair already, not opened twice."));
    EXPECT_TRUE(log.contains("Controller port pair 1 lacks a port name, it won't be opened."));
    // Pairs 0 and 3 both name this port, yet the count is 1, in line with pair 3 having opened
    // nothing.
    EXPECT_EQ(midi->deliver("x:port 1", {0x90, 0x00, 0x7F}), 1u);
    EXPECT_EQ(midi->deliver("x:port 10", {0x90, 0x00, 0x7F}), 0u);

    // Names that reach the opening step without the exact check choose no port.
    Probe::createDevices(engine, false, {{0, "x:port"}}, {{0, ""}}, {});
    // readPorts is bypassed here, so the names arrive unresolved. The device exists after
    // createDevices, but this step finds no port for it and it stays uninitialized.
    Probe::connect(engine, false, &QivHUIEngine::receiveCallbackDAW);
    QivHUIDevice* loose = Probe::daws(engine).at(0);
    EXPECT_FALSE(loose->isInitialized());
    EXPECT_EQ(loose->getOpenPortInName(), "");
    EXPECT_TRUE(log.contains("MIDI port IN name: x:port is part of 2 port names (x:port 1, x:port 10), no port chosen."));
    EXPECT_TRUE(log.contains("Empty MIDI port OUT name, no port chosen."));
    engine.stop();
    engine.destroy();
}

// A fatal MIDI error on one port takes that pair down and opens it again
// alone; a new select-to-unit setting takes both sides down and opens them again.
TEST_F(EnginePortsTest, AFatalErrorReopensItsPairAloneASelectChangeBothSides) {
    // Mode 1 uses both sides of a row, which gives the test a controller and a DAW device to
    // compare.
    QivTest::setSurfaceKey(P::HUI_SERVER_MODE_CHECK, "1");
    openWith("ctl:in 0|,|ctl:out 0|,|daw:in 0|,|daw:out 0|,|Mackie Control\n");
    ASSERT_EQ(Probe::controllers(engine).size(), 1u);
    ASSERT_EQ(Probe::daws(engine).size(), 1u);

    // The rounds build on each other: "select" starts from the pair that "error" had reopened.
    // Devices are fetched anew in each round because the earlier ones may have been deleted.
    for (const std::string trigger : {"error", "select"}) {
        SCOPED_TRACE(trigger);
        QivHUIDevice* controller = Probe::controllers(engine).at(0);
        QivHUIDevice* daw = Probe::daws(engine).at(0);
        ASSERT_TRUE(controller->isValid(false));
        ASSERT_TRUE(daw->isValid(false));
        auto log = QivTest::midiLogWatch();
        if (trigger == "error") {
            midi->raiseError("ctl:in 0", Qiv::MidiError::WARNING, "just a warning");
            EXPECT_FALSE(controller->markedForRemoval) << "types 0 and 1 only log";
            // The error only marks the device. It stays in the map until the next tick, so the
            // pointer can still be read here.
            midi->raiseError("ctl:in 0", Qiv::MidiError::DRIVER_ERROR, "port gone");
            EXPECT_TRUE(controller->markedForRemoval);
            EXPECT_TRUE(log.contains("Error considered as fatal, this device will be terminated! DeviceNamePortIn: "
                                     "ctl:in 0, DeviceNamePortOut: ctl:out 0"));
            // The next ping pass takes the controller down; the lazy delete
            // (processing thread) deletes it.
            clock.advance(1100ms);
            Probe::process(engine);
            EXPECT_TRUE(Probe::controllers(engine).empty());
            // From here on the controller pointer refers to a deleted device and must not be used;
            // the checks below fetch the maps again.
            deleteReleased();
        } else {
            // Only stores the setting; the tick below acts on it.
            QivTest::setSurfaceKey(P::HUI_SELECT_TO_ZORV, "1");
        }
        clock.advance(1100ms);
        // In the error round this is the second tick: the first took the controller down, this one
        // opens it again. In the select round this single tick does both.
        Probe::process(engine);
        const auto controllers = Probe::controllers(engine);
        const auto daws = Probe::daws(engine);
        ASSERT_EQ(controllers.size(), 1u);
        ASSERT_EQ(daws.size(), 1u);
        if (trigger == "error") {
            EXPECT_FALSE(log.contains("HUI MODE has changed"));
            EXPECT_FALSE(log.contains("Trying to detach ports, portIN: daw:in 0"));
            // The same address as before the error means the DAW device was not replaced.
            EXPECT_EQ(daws.at(0), daw) << "the DAW side is left alone";
        } else {
            // Old and new mode are both 1: a changed select setting is reported as a mode change
            // and reopens both sides in the same way.
            EXPECT_TRUE(log.contains("HUI MODE has changed, old mode: 1, new mode: 1"));
            EXPECT_TRUE(log.contains("Trying to detach ports, portIN: daw:in 0, portOut: daw:out 0"));
        }
        EXPECT_TRUE(controllers.at(0)->isValid(false));
        EXPECT_TRUE(daws.at(0)->isValid(false));
        EXPECT_FALSE(controllers.at(0)->markedForRemoval);
        // Clears what this round let go before the next round starts or the engine stops.
        deleteReleased();
    }
    // The engine is shut down explicitly, stop before destroy, while the clock and the fake MIDI
    // ports still exist.
    engine.stop();
    engine.destroy();
}

}  // namespace
