/*
 * Drives the engine through fake MIDI ports and checks which messages leave it, on which port and
 * in what order. A test opens port pairs with the rig, pings the sides that are to count as
 * active, lets the queues drain with settle(), then calls mark() so that only later traffic is
 * compared. Input arrives either as raw bytes through toDaw and toCtl or as direct engine calls
 * through Probe::locked. Expected drawings come from the same executor the engine uses, so these
 * tests pin order and destination rather than the encoding. Timed behaviour is reached by
 * advancing a manual clock.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "SurfaceRig.h"
#include "midi/QivCExtExecutor.h"

namespace {

using namespace std::chrono_literals;
using Qiv::IHUI;
using Qiv::MidiMessageList;
using P = Qiv::ConfigReader::XML_PATHS;
using Engine = Qiv::QivHUIEngine;
using QivTest::hex;
using QivTest::Probe;

// Both pings are the same note and differ only in velocity: 7F is the controller's answer, 00 the
// DAW's ping. A side that has not sent its own counts as inactive.
constexpr const char* PING_CLIENT = "90 00 7F";
constexpr const char* DAW_PING = "90 00 00";
// The mediator key: zone 0x0B, port 2.
constexpr uint16_t MEDIATOR_KEY = 0x0B02;

// Keeps the list's order, so comparing two results checks the sequence as well as the content, and
// a failure prints readable bytes.
std::vector<std::string> texts(const MidiMessageList& list) {
    std::vector<std::string> out;
    for (const auto& message : list) out.push_back(hex(message));
    return out;
}

// The strip names a device info draws, as the recording engine names them.
struct Names {
    bool getFaderSpecialMode() { return false; }
    std::string getChannelName(unsigned index, uint8_t) { return "S" + std::to_string(index); }
};

// Builds the expected name drawing for one controller. stripOffset is the controller's first strip
// within the bank and bankStart the bank's first global strip, so the second controller of a bank
// starting at 8 is channelInfo(8, 8).
std::vector<std::string> channelInfo(unsigned stripOffset, unsigned bankStart) {
    QivTest::TestDevice shape(Qiv::ICExt::PROTO_HUI);
    shape.stripOffset = stripOffset;
    Names names;
    return texts(Qiv::QivCExtExecutor::sendChannelInfo(&shape, names, bankStart));
}

class SurfaceOutputTest : public QivTest::SurfaceRig {
protected:
    // hex works in both directions: text to bytes here, bytes to text in texts().
    MidiMessageList list(std::initializer_list<const char*> messages) {
        MidiMessageList out;
        for (const char* text : messages) out.push_back(hex(text));
        return out;
    }
};

TEST_F(SurfaceOutputTest, TogglingTheMediatorKeyTwiceStoresOneThenZeroAndBlinksItsLed) {
    // The key is stored as a decimal number: 0x0B02 becomes "2818". Both settings are in place
    // before open().
    QivTest::setSurfaceKey(P::HUI_SERVER_TOGGLE_MIDI, std::to_string(MEDIATOR_KEY));
    QivTest::setSurfaceKey(P::HUI_SERVER_MEDIATOR, "0");
    ASSERT_NO_FATAL_FAILURE(open("1", {{"HUI", true}}));
    toDaw(0, DAW_PING);
    toCtl(0, PING_CLIENT);
    // The DAW lights strip 1's mute: kept in its cache for the controller.
    toDaw(0, "B0 0C 01");
    // A port byte of 0x40 plus the port means on, the bare port means off. With zone 01 selected
    // just before, 42 lights port 2 of strip 1.
    toDaw(0, "B0 2C 42");
    ASSERT_NO_FATAL_FAILURE(settle());
    mark();
    // Taken before mediation starts. The check for infos + 1 after it ends therefore also proves
    // that entering mediation sent no device info.
    const int infos = engine.deviceInfos();

    // The first message selects zone 0x0B, the second presses port 2 (0x40 + 2), which together
    // give key 0x0B02. No release (02) follows, so the toggle has to act on the press.
    toCtl(0, "B0 0F 0B");
    toCtl(0, "B0 2F 42");
    ASSERT_TRUE(QivTest::waitUntil([&] { return userSetting(P::HUI_SERVER_MEDIATOR) == "1"; }, WAIT_LIMIT));
    EXPECT_TRUE(engine.isMediator());
    ASSERT_NO_FATAL_FAILURE(settle());
    // Names and rings blanked, then the DAW's surface drawn; the key's LED goes off.
    QivTest::TestDevice shape(Qiv::ICExt::PROTO_HUI);
    std::vector<std::string> expected = texts(Qiv::QivCExtExecutor::clearChannelInfo(&shape));
    const auto rings = texts(Qiv::QivCExtExecutor::clearVPOTState(&shape));
    expected.insert(expected.end(), rings.begin(), rings.end());
    MidiMessageList cache;
    // The expected drawing is read from the DAW device's own cache, so it follows whatever the DAW
    // has sent so far, here including the mute lit above.
    daw(0)->client.getCache(cache, daw(0));
    const auto drawn = texts(cache);
    ASSERT_NE(std::find(drawn.begin(), drawn.end(), "B0 2C 42"), drawn.end()) << "strip 1's mute is in the cache";
    expected.insert(expected.end(), drawn.begin(), drawn.end());
    const auto sent = sentTo(ctlOut(0));
    // Guards the iterator arithmetic below, which would run past the end if fewer messages had
    // been sent.
    ASSERT_GE(sent.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(sent.begin(), sent.begin() + expected.size()), expected);
    EXPECT_EQ(std::vector<std::string>(sent.begin() + expected.size(), sent.end()),
              (std::vector<std::string>{"B0 0C 0B", "B0 2C 02", "B0 0C 0B", "B0 2C 42"}))
        << "off, then the first blink";
    // The DAW's port must not see the press even though mediation passes surface traffic on.
    EXPECT_EQ(countSent(dawOut(0), "B0 2F 42"), 0u) << "the key stays with the service";

    // Blinking every 500 ms while mediating.
    for (const char* led : {"B0 2C 02", "B0 2C 42", "B0 2C 02"}) {
        // A fresh mark each round keeps waitSequence from matching an earlier blink. The LED was
        // last lit, so the next three states are off, on, off, and 501 ms is just past one period.
        mark();
        clock.advance(501ms);
        ASSERT_TRUE(waitSequence(ctlOut(0), {"B0 0C 0B", led}));
        ASSERT_NO_FATAL_FAILURE(settle());
    }

    // Again: mediation off, "0" stored, the units drawn again with the key's LED steadily on.
    mark();
    toCtl(0, "B0 0F 0B");
    toCtl(0, "B0 2F 42");
    ASSERT_TRUE(QivTest::waitUntil([&] { return userSetting(P::HUI_SERVER_MEDIATOR) == "0"; }, WAIT_LIMIT));
    EXPECT_FALSE(Probe::mediatorMode(engine));
    EXPECT_TRUE(QivTest::waitUntil([&] { return engine.deviceInfos() == infos + 1; }, WAIT_LIMIT));
    // One controller at offset 0 with the bank at 0: names first, then the key's LED lit.
    std::vector<std::string> units = channelInfo(0, 0);
    units.insert(units.end(), {"B0 0C 0B", "B0 2C 42"});
    EXPECT_TRUE(waitSequence(ctlOut(0), units));
    ASSERT_NO_FATAL_FAILURE(settle());
    mark();
    // Spans two blink periods, so a blink timer still running would have sent at least one off
    // message.
    clock.advance(1200ms);
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_EQ(countSent(ctlOut(0), "B0 2C 02"), 0u) << "no blinking once mediation is off";
}

TEST_F(SurfaceOutputTest, AMediatorToggleWithoutAnActiveDawDrawsTheUnitsAndChangesNothing) {
    ASSERT_NO_FATAL_FAILURE(open("1", {{"HUI", true}, {"HUI", false}}));
    // No ping has come from the DAW side, so the toggle takes its refusal path: it logs, draws
    // both controllers, and leaves the mode off.
    ASSERT_FALSE(Probe::dawActive(engine));
    const int infos = engine.deviceInfos();
    auto log = QivTest::midiLogWatch();
    Probe::locked(engine, [](Engine& e) { e.toggleMediatorMode(); });
    EXPECT_TRUE(log.contains("DAW connection isn't active, mediation mode won't be activated. We enable connection "
                             "to Zorv."));
    EXPECT_EQ(engine.deviceInfos(), infos + 2) << "every controller";
    EXPECT_FALSE(Probe::mediatorMode(engine));
    EXPECT_EQ(userSetting(P::HUI_SERVER_MEDIATOR), "");
}

// Device n is pair n of the file, whether or not the pairs before it are
// open or active; an inactive one takes nothing.
TEST_F(SurfaceOutputTest, SendingToADeviceListSkipsInactiveDevices) {
    ASSERT_NO_FATAL_FAILURE(open("0", {{}, {}, {}}));
    // Pairs 0 and 2 answer and pair 1 stays silent, which leaves a gap in the middle of the list.
    toCtl(0, PING_CLIENT);
    toCtl(2, PING_CLIENT);
    ASSERT_NO_FATAL_FAILURE(settle());
    mark();
    Probe::setBankStart(engine, 8);
    Qiv::QivHUIDevice* second = controller(1);
    Qiv::QivHUIDevice* third = controller(2);
    Probe::locked(engine, [&](Engine& e) {
        EXPECT_EQ(e.getNumberOfActiveDevices(), 2u);
        // Pair 1 has never answered: it takes nothing.
        e.sendMessageToDevID(list({"B0 0C 05", "B0 2C 45"}), 1);
        e.sendMessageToDevID(list({"B0 0C 06"}), 2);
        // Strip 9 of the bank from 8 is on pair 1; strip 17 on pair 2.
        e.sendMessageToDevIndex(list({"B0 0C 07"}), 8 + 9);
        // The pair is (index - bank start) / 8. Index 25 gives 17 / 8 = 2, the third pair, and
        // index 17 gives 9 / 8 = 1, the silent one.
        e.sendMessageToDevIndex(list({"B0 0C 08"}), 8 + 17);
        // Index 3 lies before the bank start of 8, so it belongs to no pair; the subtraction must
        // not wrap round to a large strip number.
        e.sendMessageToDevIndex(list({"B0 0C 09"}), 3);
        // 24 / 8 = 3 is one past the last pair, so the message is dropped, as is the one for a
        // null device below.
        e.sendMessageToDevIndex(list({"B0 0C 0B"}), 8 + 24);
        e.sendMessagesToDev(nullptr, list({"B0 0C 0A"}));
        EXPECT_EQ(e.getDeviceIdBasedOnCExtIndex(8 + 17), 2u);
        EXPECT_EQ(e.getPortControllerFromIndex(8 + 17), third);
        EXPECT_EQ(e.getPortControllerFromIndex(3), nullptr) << "below the bank start";
        EXPECT_EQ(e.getPortControllerFromID(2), third);
        EXPECT_EQ(e.getPortControllerFromID(1), nullptr) << "a HUI controller that never answered is not valid";
        EXPECT_FALSE(second->active);
        EXPECT_EQ(e.getPortControllerFromID(3), nullptr);
    });
    ASSERT_NO_FATAL_FAILURE(settle());
    // The exact list also shows that messages 07, 09, 0A and 0B reached no controller.
    EXPECT_EQ(sentTo(ctlOut(2)), (std::vector<std::string>{"B0 0C 06", "B0 0C 08"}));
    EXPECT_TRUE(sentTo(ctlOut(0)).empty());
    EXPECT_TRUE(sentTo(ctlOut(1)).empty());
}

TEST_F(SurfaceOutputTest, SendingToTheDawSideNeedsAnActiveDaw) {
    ASSERT_NO_FATAL_FAILURE(open("1", {{"HUI", true}, {"HUI", true}}));
    Probe::locked(engine, [&](Engine& e) {
        // Dropped rather than held back: the final check finds only the later 06 on this port.
        e.sendMessageToServerID(list({"B0 0C 05"}), 1);
        EXPECT_EQ(e.getNumberOfActiveDAWPorts(), 0u);
        EXPECT_FALSE(e.isMediatorConfigured());
    });
    // Only the first DAW port is pinged, yet both count as active below and the second one accepts
    // a message.
    toDaw(0, DAW_PING);
    Qiv::QivHUIDevice* firstDaw = daw(0);
    Qiv::QivHUIDevice* secondDaw = daw(1);
    Qiv::QivHUIDevice* firstController = controller(0);
    Qiv::QivHUIDevice* secondController = controller(1);
    Probe::locked(engine, [&](Engine& e) {
        e.sendMessageToServerID(list({"B0 0C 06"}), 1);
        e.sendMessageToServerID(MidiMessageList{}, 0);
        EXPECT_EQ(e.getNumberOfActiveDAWPorts(), 2u);
        EXPECT_TRUE(e.isMediatorConfigured());
        EXPECT_EQ(e.getPortDAW(1), secondDaw);
        // Partners, unless marked for removal.
        EXPECT_EQ(e.getPortHUIMapping(secondDaw), secondController);
        EXPECT_EQ(e.getPortDAWMapping(firstController), firstDaw);
        // Marking the DAW for removal is enough to hide it from its controller's lookup at once,
        // while the pointer is still held here.
        e.removeHUIDevice(firstDaw);
        EXPECT_EQ(e.getPortDAWMapping(firstController), nullptr);
        EXPECT_EQ(e.getPortHUIMapping(nullptr), nullptr);
    });
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_EQ(sentTo(dawOut(1)), (std::vector<std::string>{"B0 0C 06"}));
    EXPECT_TRUE(sentTo(dawOut(0)).empty());
}

// Names first, then the units' snapshot, then the SELECT keys of the strips
// that have a state, each at its place in the bank.
TEST_F(SurfaceOutputTest, DeviceInfoDrawsNamesThenTheSnapshotThenSelectKeysByBankPosition) {
    ASSERT_NO_FATAL_FAILURE(open("0", {{}, {}}));
    toCtl(1, PING_CLIENT);
    // The first ping itself asks for device info, so that drawing has to finish before the cases
    // are measured.
    ASSERT_NO_FATAL_FAILURE(settle());
    Probe::setBankStart(engine, 8);
    // Bank start 8 plus the second controller's offset 8 gives global strip 16.
    const unsigned first = 8 + 8;
    QivTest::RecordingEngine::UnitState state;
    state.messages = list({"B0 12 05", "B0 0C 02", "B0 2C 43"});
    // Strips 5 and 1 of the device hold units (a unit listed first may sit further on).
    state.states[first + 5] = {{IHUI::SELECT_LED, 1}, {IHUI::MUTE_LED, 1}};
    // Strip 17 is position 1 on the controller and unselected, giving zone 01 and port byte 01.
    // Strip 21 is position 5 and selected, giving zone 05 and 41. Position 1 is drawn first
    // although it is set second here.
    state.states[first + 1] = {{IHUI::SELECT_LED, 0}};
    engine.setUnitState(state);

    struct Case {
        const char* name;
        bool selectLeds;
        std::vector<std::string> tail;
    } const cases[] = {
        {"with select keys", true, {"B0 12 05", "B0 0C 02", "B0 2C 43", "B0 0C 01", "B0 2C 01", "B0 0C 05", "B0 2C 41"}},
        {"without", false, {"B0 12 05", "B0 0C 02", "B0 2C 43"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mark();
        Qiv::QivHUIDevice* device = controller(1);
        Probe::locked(engine, [&](Engine& e) { e.sendDeviceInfo(device, c.selectLeds); });
        ASSERT_NO_FATAL_FAILURE(settle());
        std::vector<std::string> expected = channelInfo(8, 8);
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(sentTo(ctlOut(1)), expected);
        EXPECT_EQ(engine.snapshots().back(), first);
        // Runs for both cases: the states are stored even when the SELECT keys are not drawn.
        Probe::locked(engine, [&](Engine& e) {
            EXPECT_EQ(e.getState(IHUI::MUTE_LED, first + 5), 1) << "the snapshot's states are kept";
            EXPECT_EQ(e.getState(IHUI::SELECT_LED, first + 5), 1);
        });
    }
}

// A controller's first ping asks for device info; when it comes while a
// device-info pass is drawing, that pass must not swallow it.
TEST_F(SurfaceOutputTest, ARequestMadeDuringADeviceInfoPassBringsAnotherPass) {
    open("0", {{}});
    settle();
    ASSERT_EQ(engine.deviceInfos(), 0);
    // Joining the thread inside the snapshot hook guarantees that the ping is delivered while the
    // pass is still drawing. It also means the ping's handling must not wait for anything the pass
    // holds, or the join would never return.
    engine.duringNextSnapshot([&] { std::thread([&] { toCtl(0, PING_CLIENT); }).join(); });
    Probe::requestDeviceInfo(engine);
    ASSERT_TRUE(QivTest::waitUntil([&] { return controller(0)->active.load(); }, 3000ms));
    EXPECT_TRUE(QivTest::waitUntil([&] { return engine.deviceInfos() == 2; }, 3000ms))
        << "device infos: " << engine.deviceInfos();
    // Once two passes are counted, settling and checking again rules out a third.
    settle();
    EXPECT_EQ(engine.deviceInfos(), 2);
}

TEST_F(SurfaceOutputTest, ASnapshotThatFailsStillDrawsAndAsksForATopologyRefresh) {
    ASSERT_NO_FATAL_FAILURE(open("0", {{}}));
    toCtl(0, PING_CLIENT);
    ASSERT_NO_FATAL_FAILURE(settle());
    QivTest::RecordingEngine::UnitState state;
    state.messages = list({"B0 12 05"});
    // The snapshot reports failure but still carries a message, which has to be drawn all the
    // same.
    state.answered = false;
    engine.setUnitState(state);
    const int refreshes = engine.topologyRefreshes();
    auto log = QivTest::midiLogWatch();
    mark();
    Qiv::QivHUIDevice* device = controller(0);
    Probe::locked(engine, [&](Engine& e) { e.sendDeviceInfo(device, true); });
    EXPECT_TRUE(log.contains(
        "Something went wrong during getting MIDI state of a device - let's trigger topology update."));
    EXPECT_TRUE(waitSent(ctlOut(0), "B0 12 05"));
    EXPECT_TRUE(Probe::lazyTopologyRequested(engine));
    // The refresh is only requested at first and runs later on the engine's clock, so time has to
    // move before the count can rise.
    clock.advance(251ms);
    EXPECT_TRUE(QivTest::waitUntil([&] { return engine.topologyRefreshes() > refreshes; }, WAIT_LIMIT));
}

TEST_F(SurfaceOutputTest, NoDeviceInfoWhileMediating) {
    // With "1" already stored, the DAW's ping alone starts mediation and no key press is needed.
    QivTest::setSurfaceKey(P::HUI_SERVER_MEDIATOR, "1");
    ASSERT_NO_FATAL_FAILURE(open("1", {{"HUI", true}}));
    toDaw(0, DAW_PING);
    ASSERT_TRUE(engine.isMediator());
    ASSERT_NO_FATAL_FAILURE(settle());
    mark();
    auto log = QivTest::midiLogWatch();
    const auto snapshots = engine.snapshots().size();
    Qiv::QivHUIDevice* device = controller(0);
    Probe::locked(engine, [&](Engine& e) { e.sendDeviceInfo(device, true); });
    EXPECT_TRUE(log.contains("Mediator mode is activate, device info won't be sent!"));
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_TRUE(sentTo(ctlOut(0)).empty());
    // An unchanged count shows the request is turned away before any unit state is asked for.
    EXPECT_EQ(engine.snapshots().size(), snapshots);
}

TEST_F(SurfaceOutputTest, FunctionKeyTextsAsSurfaceTypes) {
    struct Case {
        const char* text;
        bool read;
        IHUI::HUI_MSG_TYPE type;
    } const cases[] = {
        {"1", true, IHUI::BUTTON_1}, {"3", true, IHUI::BUTTON_3}, {"8", true, IHUI::BUTTON_8},
        {"0", true, IHUI::UNKNOWN_OPERATION}, {"abc", false, IHUI::UNKNOWN_OPERATION},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        QivTest::setSurfaceKey(P::HUI_SERVER_TOGGLE_FUNC, c.text);
        // Starts from a value no case expects, so the check proves the output is written even when
        // the text cannot be read. "0" reads as a number but names no button, hence true with
        // UNKNOWN_OPERATION, while "abc" returns false.
        IHUI::HUI_MSG_TYPE type = IHUI::PING_SERVER;
        EXPECT_EQ(engine.functionKeyStrToHUIType(type, P::HUI_SERVER_TOGGLE_FUNC), c.read);
        EXPECT_EQ(type, c.type);
    }
}

}  // namespace
