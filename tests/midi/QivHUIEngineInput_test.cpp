#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "SurfaceRig.h"
#include "core/LoggerFactoryQiv.h"
#include "midi/MCMessageFactory.h"
#include "midi/QivCExtExecutor.h"

namespace {

using namespace std::chrono_literals;
using Qiv::IHUI;
using Qiv::MidiMessage;
using P = Qiv::ConfigReader::XML_PATHS;
using QivTest::hex;
using QivTest::Probe;
using Param = QivTest::RecordingEngine::Param;

constexpr const char* PING_CLIENT = "90 00 7F";
constexpr const char* DAW_PING = "90 00 00";
// The Mackie Control host connection query of a controller: serial 01..07, challenge 0A 0B 0C 0D.
constexpr const char* MC_QUERY = "F0 00 00 66 14 01 01 02 03 04 05 06 07 0A 0B 0C 0D F7";

std::string mcReply() {
    MidiMessage reply;
    Qiv::MCMessageFactory::createHostConnectionReply(reply, 0x14, QivTest::hex("01 02 03 04 05 06 07"),
                                                     QivTest::hex("0A 0B 0C 0D"));
    return hex(reply);
}

double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

class SurfaceInputTest : public QivTest::SurfaceRig {};

TEST_F(SurfaceInputTest, FirstPingActivatesAndBlanksTheControllerTheSecondBringsAUnitHeartbeat) {
    ASSERT_NO_FATAL_FAILURE(open("0", {{}}));
    Qiv::QivHUIDevice* device = controller(0);
    ASSERT_FALSE(device->active);

    toCtl(0, PING_CLIENT);
    EXPECT_TRUE(device->active);
    ASSERT_TRUE(QivTest::waitUntil([&] { return engine.deviceInfos() == 1; }, WAIT_LIMIT));
    // The button section is blanked, and the strips are drawn.
    QivTest::TestDevice shape(Qiv::ICExt::PROTO_HUI);
    std::vector<std::string> blank;
    for (const auto& message : Qiv::QivCExtExecutor::clearButtonSection(&shape)) blank.push_back(hex(message));
    EXPECT_TRUE(waitSequence(ctlOut(0), blank));
    EXPECT_EQ(engine.snapshots(), std::vector<unsigned>{0});
    EXPECT_EQ(engine.heartbeats(), 0);

    toCtl(0, PING_CLIENT);
    ASSERT_TRUE(QivTest::waitUntil([&] { return engine.heartbeats() == 1; }, WAIT_LIMIT));
    EXPECT_EQ(engine.dawHeartbeats(), 0) << "a unit heartbeat (type 64), not the DAW's";
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_EQ(engine.deviceInfos(), 1);
    EXPECT_EQ(engine.heartbeats(), 1);
}

TEST_F(SurfaceInputTest, AFirstPingIsForwardedToAnActiveDaw) {
    ASSERT_NO_FATAL_FAILURE(open("1", {{"HUI", true}}));
    toDaw(0, DAW_PING);
    ASSERT_TRUE(Probe::dawActive(engine));
    toCtl(0, PING_CLIENT);
    EXPECT_TRUE(waitSent(dawOut(0), PING_CLIENT));
    EXPECT_TRUE(controller(0)->active);
}

// HUI navigation keys in zone 10: port 0 channel back, 1 bank back, 2 channel on, 3 bank on.
TEST_F(SurfaceInputTest, BankNavigationClampsLightsItsLedAndTurnsItOff) {
    struct Case {
        const char* name;
        unsigned port;
        unsigned from;
        unsigned to;
    } const cases[] = {
        {"channel back from 0 stays 0", 0, 0, 0},
        {"bank back from 5 gives 0", 1, 5, 0},
        {"bank back from 13", 1, 13, 5},
        {"channel on", 2, 3, 4},
        {"bank on", 3, 0, 8},
        {"bank on past the last strips is clamped", 3, 8, 12},
    };
    ASSERT_NO_FATAL_FAILURE(open("1", {{"HUI", true}}));
    toDaw(0, DAW_PING);
    toCtl(0, PING_CLIENT);
    ASSERT_NO_FATAL_FAILURE(settle());
    engine.setMaxBankStart(12);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Probe::setBankStart(engine, c.from);
        const int infos = engine.deviceInfos();
        mark();
        const std::string port = std::to_string(c.port);
        toCtl(0, "B0 0F 0A");
        toCtl(0, "B0 2F 4" + port);
        EXPECT_EQ(Probe::bankStart(engine), c.to);
        // The LED on, then the strips of the new bank.
        ASSERT_TRUE(waitSequence(ctlOut(0), {"B0 0C 0A", "B0 2C 4" + port}));
        EXPECT_TRUE(QivTest::waitUntil([&] { return engine.deviceInfos() > infos; }, WAIT_LIMIT));
        toCtl(0, "B0 2F 0" + port);
        ASSERT_TRUE(waitSequence(ctlOut(0), {"B0 0C 0A", "B0 2C 4" + port, "B0 0C 0A", "B0 2C 0" + port}));
        EXPECT_EQ(Probe::bankStart(engine), c.to) << "a release moves nothing";
        ASSERT_NO_FATAL_FAILURE(settle());
        // The press stays with the service; the release reaches the active DAW.
        EXPECT_EQ(countSent(dawOut(0), "B0 2F 4" + port), 0u);
        EXPECT_EQ(countSent(dawOut(0), "B0 2F 0" + port), 1u);
    }
}

TEST_F(SurfaceInputTest, StripButtonsQueueTheirEventForTheStripOfTheSelectedZone) {
    // The processing thread is held between passes with a function key configured.
    QivTest::setSurfaceKey(P::HUI_SERVER_TOGGLE_FUNC, "6");
    ASSERT_NO_FATAL_FAILURE(open("0", {{}, {}}));
    toCtl(1, PING_CLIENT);
    // The pass that draws the controllers has begun before the queues are looked at.
    ASSERT_TRUE(QivTest::waitUntil([&] { return engine.deviceInfos() >= 2; }, 3000ms));
    ASSERT_NO_FATAL_FAILURE(settle());
    Probe::setBankStart(engine, 8);
    struct Case {
        const char* name;
        std::vector<std::string> bytes;
        IHUI::HUI_MSG_TYPE operation;
        unsigned index;
        unsigned short value;
    } const cases[] = {
        // Strip index: zone + bank start + the second pair's strip offset (8).
        {"solo", {"B0 0F 03", "B0 2F 43"}, IHUI::SOLO_LED, 3 + 8 + 8, 0xFFFF},
        {"mute", {"B0 0F 03", "B0 2F 42"}, IHUI::MUTE_LED, 19, 0xFFFF},
        {"record", {"B0 0F 05", "B0 2F 47"}, IHUI::RECORD_LED, 21, 0xFFFF},
        {"select acts on release", {"B0 0F 00", "B0 2F 41", "B0 2F 01"}, IHUI::SELECT_LED, 16, 0xFFFF},
        {"encoder push", {"B0 0F 07", "B0 2F 44"}, IHUI::ENCODER_PUSH, 23, 1},
        {"second encoder button", {"B0 0F 02", "B0 2F 45"}, IHUI::ENCODER_LED_2, 18, 0xFFFF},
        {"encoder turn names its strip itself", {"B0 42 05"}, IHUI::ENCODER_MOVE, 2 + 8 + 8, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case's event has been taken.
        ASSERT_NO_FATAL_FAILURE(settle());
        engine.holdProcessing();
        ASSERT_TRUE(engine.waitHeld());
        for (const auto& bytes : c.bytes) toCtl(1, bytes);
        const auto queued = Probe::huiQueue(engine);
        engine.release();
        ASSERT_EQ(queued.size(), 1u);
        EXPECT_EQ(queued[0].getOperation(), c.operation);
        EXPECT_EQ(queued[0].getIndexHUI(), c.index);
        EXPECT_EQ(queued[0].getValue(), c.value);
        EXPECT_FALSE(queued[0].isMediation());
    }
    ASSERT_NO_FATAL_FAILURE(settle());
    // The toggling strip LEDs reach the context with the value the press should give.
    const auto params = engine.params();
    EXPECT_NE(std::find(params.begin(), params.end(), Param{19, 1, IHUI::MUTE_LED}), params.end());
}

TEST_F(SurfaceInputTest, AFaderMoveFromTheControllerReachesTheContext) {
    ASSERT_NO_FATAL_FAILURE(open("0", {{}}));
    toCtl(0, PING_CLIENT);
    Probe::setBankStart(engine, 8);
    // Touch, then the two halves of 8150 (0x3F 0x56), then release.
    for (const char* bytes : {"B0 0F 01", "B0 2F 40", "B0 01 3F", "B0 21 56", "B0 2F 00"}) toCtl(0, bytes);
    ASSERT_TRUE(QivTest::waitUntil([&] { return !engine.params().empty(); }, WAIT_LIMIT));
    EXPECT_EQ(engine.params()[0], (Param{9, 8150, IHUI::FADER_MOVE}));
}

struct McQueryCase {
    const char* name;
    bool dawActive;
    bool mediatorMode;
};

class McQueryTest : public QivTest::SurfaceRig, public ::testing::WithParamInterface<McQueryCase> {};

// The host connection query of a Mackie Control controller is answered at
// once and reaches the DAW once, whatever the DAW and mediation do.
TEST_P(McQueryTest, AMackieControlQueryIsAnsweredAndForwardedOnce) {
    const McQueryCase& c = GetParam();
    QivTest::setSurfaceKey(P::HUI_SERVER_MEDIATOR, c.mediatorMode ? "1" : "0");
    ASSERT_NO_FATAL_FAILURE(open("1", {{"Mackie Control", true}}));
    // A Mackie Control pair makes the DAW count as active from the start; no DAW input follows.
    engine.setDAWActive(c.dawActive);
    EXPECT_EQ(engine.isMediator(), c.dawActive && c.mediatorMode);
    const int infos = engine.deviceInfos();

    toCtl(0, MC_QUERY);
    EXPECT_TRUE(waitSent(ctlOut(0), mcReply()));
    EXPECT_TRUE(waitSent(dawOut(0), MC_QUERY));
    EXPECT_TRUE(QivTest::waitUntil([&] { return engine.deviceInfos() > infos; }, WAIT_LIMIT));
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_EQ(countSent(dawOut(0), MC_QUERY), 1u);
    EXPECT_EQ(countSent(ctlOut(0), mcReply()), 1u);
}

INSTANTIATE_TEST_SUITE_P(DawAndMediation, McQueryTest,
                         ::testing::Values(McQueryCase{"NoDaw", false, false}, McQueryCase{"DawActive", true, false},
                                           McQueryCase{"MediatorModeWithoutDaw", false, true},
                                           McQueryCase{"Mediating", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SurfaceInputTest, TheDawsHostConnectionReplyIsConfirmedWithTheControllersSerial) {
    ASSERT_NO_FATAL_FAILURE(open("1", {{"Mackie Control", true}}));
    toCtl(0, MC_QUERY);
    ASSERT_TRUE(waitSent(ctlOut(0), mcReply()));
    toDaw(0, "F0 00 00 66 14 02 01 02 03 04 05 06 07 11 22 33 44 F7");
    MidiMessage confirm;
    Qiv::MCMessageFactory::createHostConnectionConfirm(confirm, 0x14, hex("01 02 03 04 05 06 07"));
    EXPECT_TRUE(waitSent(dawOut(0), hex(confirm)));
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_EQ(countSent(ctlOut(0), "F0 00 00 66 14 02 01 02 03 04 05 06 07 11 22 33 44 F7"), 0u);
}

TEST_F(SurfaceInputTest, AMackieControlHandshakeErrorMarksThePairForRemoval) {
    ASSERT_NO_FATAL_FAILURE(open("1", {{"Mackie Control", true}}));
    QivTest::LogMark mainLog;
    const std::string error = "F0 00 00 66 14 04 01 02 03 04 05 06 07 F7";
    toCtl(0, error);
    EXPECT_TRUE(controller(0)->markedForRemoval);
    EXPECT_TRUE(mainLog.eventually("MC controller replied with an error, this port will terminate!"));
    EXPECT_TRUE(waitSent(dawOut(0), error));
    // The runner takes the pair down.
    clock.advance(1001ms);
    Probe::process(engine);
    EXPECT_TRUE(Probe::controllers(engine).empty());
}

TEST_F(SurfaceInputTest, WhileMediatingControllerInputReachesTheDawRawExceptTheToggleKeys) {
    // Mediator key: zone 0x0B port 2; function key: zone 0x0B port 4.
    QivTest::setSurfaceKey(P::HUI_SERVER_TOGGLE_MIDI, std::to_string(0x0B02));
    QivTest::setSurfaceKey(P::HUI_SERVER_TOGGLE_FUNC, std::to_string(0x0B04));
    QivTest::setSurfaceKey(P::HUI_SERVER_MEDIATOR, "1");
    ASSERT_NO_FATAL_FAILURE(open("1", {{"HUI", true}}));
    toDaw(0, DAW_PING);
    ASSERT_TRUE(engine.isMediator());
    toCtl(0, PING_CLIENT);
    ASSERT_NO_FATAL_FAILURE(settle());
    mark();

    // A fader move and a key that is no toggle key: raw to the DAW, no strip event.
    const std::vector<std::string> raw = {"B0 0F 01", "B0 2F 40", "B0 01 3F", "B0 21 56", "B0 0F 0C", "B0 2F 41"};
    for (const auto& bytes : raw) toCtl(0, bytes);
    EXPECT_TRUE(waitSequence(dawOut(0), raw));
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_TRUE(engine.params().empty());

    // The mediator key: not forwarded, but mediation is switched off.
    mark();
    toCtl(0, "B0 0F 0B");
    toCtl(0, "B0 2F 42");
    ASSERT_TRUE(QivTest::waitUntil([&] { return !Probe::mediatorMode(engine); }, WAIT_LIMIT));
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_EQ(countSent(dawOut(0), "B0 0F 0B"), 1u);
    EXPECT_EQ(countSent(dawOut(0), "B0 2F 42"), 0u);
}

// A surface has strips 0-7; the strip nibble of an encoder or ring message
// goes up to 15 and would land on the next controller's strips.
TEST_F(SurfaceInputTest, EncoderTurnsForStripsEightToFifteenQueueNoStripEvent) {
    // The processing thread is held between passes with a function key configured.
    QivTest::setSurfaceKey(P::HUI_SERVER_TOGGLE_FUNC, "6");
    ASSERT_NO_FATAL_FAILURE(open("1", {{"HUI", true}}));
    toDaw(0, DAW_PING);
    ASSERT_TRUE(Probe::dawActive(engine));
    toCtl(0, PING_CLIENT);
    ASSERT_NO_FATAL_FAILURE(settle());
    auto log = QivTest::midiLogWatch();

    // The turn of strip 2 is the only strip event queued.
    engine.holdProcessing();
    ASSERT_TRUE(engine.waitHeld());
    for (const char* bytes : {"B0 48 05", "B0 4F 41", "B0 42 05"}) toCtl(0, bytes);
    const auto queued = Probe::huiQueue(engine);
    engine.release();
    std::vector<Qiv::QivHUIQueueElement> events;
    for (const auto& element : queued) {
        if (!element.isMediation()) events.push_back(element);
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].getOperation(), IHUI::ENCODER_MOVE);
    EXPECT_EQ(events[0].getIndexHUI(), 2u);
    EXPECT_EQ(log.count("Encoder move for strip 8"), 1u);
    EXPECT_EQ(log.count("Encoder move for strip 15"), 1u);
}

struct StriplessCase {
    const char* name;
    const char* protocol;
    bool mediating;
};

void PrintTo(const StriplessCase& c, std::ostream* os) { *os << c.name; }

class StriplessInputTest : public QivTest::SurfaceRig, public ::testing::WithParamInterface<StriplessCase> {};

// "B0 sN vv" for every strip nibble N from 8 to 15.
std::vector<std::string> nibblesEightToFifteen(const std::string& status, const std::string& value) {
    std::vector<std::string> out;
    for (const char* n : {"8", "9", "A", "B", "C", "D", "E", "F"}) out.push_back("B0 " + status + n + " " + value);
    return out;
}

// A control change whose low nibble names no strip of a surface (the jog
// wheel of a Mackie Control, B0 3C, among them) is mapped to no unit, and is
// otherwise what any message the engine does not take is: the controller's
// reaches the active DAW, mediating or not. A DAW's ring past the strips never
// reaches the controller, which would draw it on another strip.
TEST_P(StriplessInputTest, MessagesNamingNoStripMapToNoUnitAndStillPass) {
    const StriplessCase& c = GetParam();
    const bool mackie = std::string(c.protocol) == "Mackie Control";
    // The processing thread is held between passes with a function key configured.
    QivTest::setSurfaceKey(P::HUI_SERVER_TOGGLE_FUNC, "6");
    QivTest::setSurfaceKey(P::HUI_SERVER_MEDIATOR, c.mediating ? "1" : "0");
    ASSERT_NO_FATAL_FAILURE(open("1", {{c.protocol, true}}));
    if (!mackie) {
        toDaw(0, DAW_PING);
        toCtl(0, PING_CLIENT);
    }
    ASSERT_TRUE(Probe::dawActive(engine));
    ASSERT_EQ(engine.isMediator(), c.mediating);
    ASSERT_NO_FATAL_FAILURE(settle());
    ASSERT_EQ(Probe::mediatorToDawActive(engine), c.mediating);

    std::vector<std::string> fromController;
    std::vector<std::string> fromDaw;
    if (mackie) {
        // The jog wheel, both ways; then every ring-shaped and turn-shaped nibble past the strips.
        fromController = {"B0 3C 01", "B0 3C 41"};
        for (const auto& m : nibblesEightToFifteen("3", "05")) fromController.push_back(m);
        for (const auto& m : nibblesEightToFifteen("1", "41")) fromController.push_back(m);
        fromDaw = nibblesEightToFifteen("3", "21");
    } else {
        fromController = nibblesEightToFifteen("4", "05");
        for (const auto& m : nibblesEightToFifteen("1", "2B")) fromController.push_back(m);
        fromDaw = nibblesEightToFifteen("1", "2B");
    }

    struct Step {
        std::string bytes;
        bool fromDaw;
    };
    std::vector<Step> steps;
    for (const auto& m : fromController) steps.push_back({m, false});
    for (const auto& m : fromDaw) steps.push_back({m, true});
    for (const auto& step : steps) {
        SCOPED_TRACE((step.fromDaw ? "from the DAW: " : "from the controller: ") + step.bytes);
        ASSERT_NO_FATAL_FAILURE(settle());
        mark();
        engine.holdProcessing();
        ASSERT_TRUE(engine.waitHeld());
        if (step.fromDaw) {
            toDaw(0, step.bytes);
        } else {
            toCtl(0, step.bytes);
        }
        const auto queued = Probe::huiQueue(engine);
        engine.release();
        const bool passes = !step.fromDaw;
        // No strip event: at most the message itself, raw, for the other side of the pair.
        EXPECT_EQ(queued.size(), passes ? 1u : 0u);
        if (passes && queued.size() == 1) {
            EXPECT_TRUE(queued[0].isMediation());
            EXPECT_EQ(queued[0].isMediationToDAW(), !step.fromDaw);
            EXPECT_EQ(hex(queued[0].getMediationMsgs()), step.bytes);
            EXPECT_TRUE(waitSent(step.fromDaw ? ctlOut(0) : dawOut(0), step.bytes));
        }
        ASSERT_NO_FATAL_FAILURE(settle());
        EXPECT_EQ(countSent(step.fromDaw ? ctlOut(0) : dawOut(0), step.bytes), passes ? 1u : 0u);
    }
    EXPECT_TRUE(engine.params().empty());
}

INSTANTIATE_TEST_SUITE_P(ProtocolsAndMediation, StriplessInputTest,
                         ::testing::Values(StriplessCase{"MackieControl", "Mackie Control", false},
                                           StriplessCase{"MackieControlMediating", "Mackie Control", true},
                                           StriplessCase{"HUI", "HUI", false},
                                           StriplessCase{"HUIMediating", "HUI", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SurfaceInputTest, MidiLearnTakesTheNextUnknownKeyAsTheMediatorKey) {
    ASSERT_NO_FATAL_FAILURE(open("0", {{}}));
    toCtl(0, PING_CLIENT);
    ASSERT_NO_FATAL_FAILURE(settle());
    QivTest::setSurfaceKey(P::HUI_SERVER_MIDI_LEARN, "1");
    mark();
    toCtl(0, "B0 0F 0B");
    toCtl(0, "B0 2F 42");
    EXPECT_EQ(userSetting(P::HUI_SERVER_TOGGLE_MIDI), std::to_string(0x0B02));
    // The next configuration pass takes the key, ends learning and lights the key.
    clock.advance(1001ms);
    Probe::process(engine);
    EXPECT_TRUE(waitSequence(ctlOut(0), {"B0 0C 0B", "B0 2C 42"}));
    EXPECT_EQ(userSetting(P::HUI_SERVER_MIDI_LEARN), "0");
}

TEST_F(SurfaceInputTest, WhileMediatingMidiLearnIgnoresTheDawsLedNotes) {
    QivTest::setSurfaceKey(P::HUI_SERVER_MEDIATOR, "1");
    ASSERT_NO_FATAL_FAILURE(open("1", {{"Mackie Control", true}}));
    toDaw(0, DAW_PING);
    ASSERT_TRUE(engine.isMediator());
    ASSERT_NO_FATAL_FAILURE(settle());
    QivTest::setSurfaceKey(P::HUI_SERVER_MIDI_LEARN, "1");
    // The DAW lights an LED of a key outside the strips: forwarded, not learned.
    toDaw(0, "90 52 7F");
    EXPECT_EQ(userSetting(P::HUI_SERVER_TOGGLE_MIDI), "");
    EXPECT_TRUE(waitSent(ctlOut(0), "90 52 7F"));
    // The controller's press is.
    toCtl(0, "90 53 7F");
    EXPECT_EQ(userSetting(P::HUI_SERVER_TOGGLE_MIDI), std::to_string(0x53));
}

TEST_F(SurfaceInputTest, DawInputIsRecordedAndForwardedByKind) {
    ASSERT_NO_FATAL_FAILURE(open("1", {{"HUI", true}}));
    toCtl(0, PING_CLIENT);
    toDaw(0, DAW_PING);
    ASSERT_TRUE(Probe::dawActive(engine));
    ASSERT_FALSE(engine.isMediator());
    // The DAW's ping reaches the controller of the pair.
    EXPECT_TRUE(waitSent(ctlOut(0), DAW_PING));

    // A strip LED is the units' business: recorded, not forwarded.
    toDaw(0, "B0 0C 02");
    toDaw(0, "B0 2C 43");
    EXPECT_EQ(daw(0)->client.getValue(IHUI::SOLO_LED, 2), 0x40);
    // Time code and a zone outside the strips go through, and so does an LED there.
    const std::string timeCode = "F0 00 00 66 05 00 11 01 02 03 04 F7";
    toDaw(0, timeCode);
    toDaw(0, "B0 0C 0C");
    toDaw(0, "B0 2C 41");
    // The navigation zone is the service's.
    toDaw(0, "B0 0C 0A");
    toDaw(0, "B0 2C 42");
    EXPECT_TRUE(waitSequence(ctlOut(0), {timeCode, "B0 0C 0C", "B0 2C 41", "B0 0C 0A"}));
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_EQ(countSent(ctlOut(0), "B0 0C 02"), 0u);
    EXPECT_EQ(countSent(ctlOut(0), "B0 2C 43"), 0u);
    EXPECT_EQ(countSent(ctlOut(0), "B0 2C 42"), 0u);
}

TEST_F(SurfaceInputTest, InClientModeTheDawPingBringsOneDawHeartbeat) {
    ASSERT_NO_FATAL_FAILURE(open("2", {{"HUI", true}}));
    toDaw(0, DAW_PING);
    ASSERT_TRUE(QivTest::waitUntil([&] { return engine.dawHeartbeats() == 1; }, WAIT_LIMIT));
    EXPECT_TRUE(Probe::dawActive(engine));
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_EQ(engine.heartbeats(), 1);
}

// Input a controller should never send, then 10 s of clock and active
// sensing at the wire's full rate: the engine keeps working, queues nothing
// for it, and the input path costs a small share of a core.
TEST_F(SurfaceInputTest, MalformedInputAndAFloodOfRealTimeMessagesLeaveTheEngineWorking) {
    ASSERT_NO_FATAL_FAILURE(open("0", {{}}));
    toCtl(0, PING_CLIENT);
    ASSERT_NO_FATAL_FAILURE(settle());
    const std::vector<MidiMessage> malformed = {
        {},
        hex("F0"),
        hex("F0 00 00 66 05"),
        hex("F0 00 00 66 14 01 01 02"),
        hex("B0 0F FF"),
        hex("B0 2F 42"),
        hex("B0 2F 40"),
        hex("B0 0F"),
        hex("B0"),
        hex("90 00"),
        hex("E0"),
        hex("FF FF FF"),
    };
    for (const auto& bytes : malformed) toCtl(0, bytes);
    EXPECT_EQ(controller(0)->currentZone, 255u);
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_TRUE(engine.params().empty());

    // At the level a service logs by default, not the trace level of the tests.
    struct MidiLogLevel {
        Qiv::DefaultLogger* log = Qiv::LoggerFactoryQiv::GetInstance()->get(Qiv::DefaultLogger::MIDI_LOGGER);
        MidiLogLevel() { log->setLevel(Qiv::ILoggerLevel::INFO_LEVEL); }
        ~MidiLogLevel() { log->setLevel(Qiv::ILoggerLevel::TRACE_LEVEL); }
    } infoLevel;
    // 31250 baud, ten bits a byte: 3125 one-byte messages a second.
    constexpr int PER_SECOND = 3125;
    constexpr int SECONDS = 10;
    const auto threads = QivTest::threadsNamed("hui_msgs");
    ASSERT_EQ(threads.size(), 1u);
    const long long processingBefore = QivTest::threadCpuNanos(threads[0]);
    const double before = threadCpuSeconds();
    const auto wallBefore = std::chrono::steady_clock::now();
    for (int s = 0; s < SECONDS; ++s) {
        for (int i = 0; i < PER_SECOND; ++i) {
            toCtl(0, MidiMessage{static_cast<unsigned char>(i % 2 == 0 ? 0xF8 : 0xFE)});
            clock.advance(320us);
        }
        EXPECT_TRUE(Probe::huiQueue(engine).empty());
    }
    const double inputCpu = threadCpuSeconds() - before;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    const long long processingCpu = QivTest::threadCpuNanos(threads[0]) - processingBefore;
    std::cout << "flood of " << PER_SECOND * SECONDS << " messages: input path " << inputCpu << " s CPU ("
              << 1e6 * inputCpu / (PER_SECOND * SECONDS) << " us a message) in " << wall
              << " s; processing thread " << processingCpu / 1e6 << " ms CPU\n";
    RecordProperty("flood_input_cpu_seconds", std::to_string(inputCpu));
    // Ten seconds of wire time must cost well under ten seconds of a core.
    EXPECT_LT(inputCpu, 0.5 * SECONDS);
    if (processingCpu >= 0) {
        EXPECT_LT(processingCpu, 1'000'000'000LL) << "nothing was queued for it";
    }
    EXPECT_EQ(Probe::midiOutSize(engine), 0u);

    // Still working: a ping brings a heartbeat, navigation lights its LED.
    const int heartbeats = engine.heartbeats();
    mark();
    toCtl(0, PING_CLIENT);
    EXPECT_TRUE(QivTest::waitUntil([&] { return engine.heartbeats() == heartbeats + 1; }, WAIT_LIMIT));
    toCtl(0, "B0 0F 0A");
    toCtl(0, "B0 2F 43");
    EXPECT_TRUE(waitSequence(ctlOut(0), {"B0 0C 0A", "B0 2C 43"}));
    EXPECT_EQ(Probe::bankStart(engine), 8u);
}

// Mediating, a controller that sends real-time bytes faster than the paced
// output can pass them on: the queues stay short, what is dropped is counted,
// and the DAW's fader move reaches the controller without waiting behind them.
TEST_F(SurfaceInputTest, ARealTimeFloodWhileMediatingIsBoundedAndAFaderMoveStillPasses) {
    QivTest::setSurfaceKey(P::HUI_SERVER_MEDIATOR, "1");
    ASSERT_NO_FATAL_FAILURE(open("1", {{"HUI", true}}));
    toDaw(0, DAW_PING);
    ASSERT_TRUE(engine.isMediator());
    toCtl(0, PING_CLIENT);
    ASSERT_NO_FATAL_FAILURE(settle());
    auto log = QivTest::midiLogWatch();
    std::size_t longestOut = 0;
    std::size_t longestEvents = 0;
    // Far more than the output passes on (one message each 0.5 ms) while they arrive.
    constexpr int FLOOD = 8000;
    for (int i = 0; i < FLOOD; ++i) {
        toCtl(0, MidiMessage{static_cast<unsigned char>(i % 2 == 0 ? 0xF8 : 0xFE)});
        if (i % 100 == 0) {
            longestOut = std::max(longestOut, Probe::midiOutSize(engine));
            longestEvents = std::max(longestEvents, Probe::huiQueue(engine).size());
        }
    }
    EXPECT_LE(longestOut, 64u);
    EXPECT_LE(longestEvents, 1024u);
    EXPECT_TRUE(log.eventually("dropped: queue full")) << "drops are logged";
    EXPECT_GT(engine.droppedMidiMessages(), 0u);

    // The flood goes on while the DAW moves a fader.
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        while (flooding) toCtl(0, MidiMessage{0xF8});
    });
    const auto sent = std::chrono::steady_clock::now();
    toDaw(0, "B0 02 41");
    const bool arrived = waitSent(ctlOut(0), "B0 02 41");
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count();
    flooding = false;
    flood.join();
    ASSERT_TRUE(arrived);
    std::cout << "fader move during the flood reached the controller after " << ms << " ms\n";
    // 64 messages ahead of it at 0.5 ms each, with room for a loaded machine;
    // behind an unbounded queue it took seconds.
    EXPECT_LT(ms, 1000.0);
    ASSERT_NO_FATAL_FAILURE(settle());
}

// Meters are sent far more often than the output passes them on: a waiting
// level of the same meter is replaced, never queued behind.
TEST_F(SurfaceInputTest, AMeterReplacesTheWaitingLevelOfTheSameMeter) {
    // The processing thread is held between passes with a function key configured.
    QivTest::setSurfaceKey(P::HUI_SERVER_TOGGLE_FUNC, "6");
    ASSERT_NO_FATAL_FAILURE(open("0", {{}, {"Mackie Control"}}));
    toCtl(0, PING_CLIENT);
    ASSERT_TRUE(QivTest::waitUntil([&] { return engine.deviceInfos() >= 2; }, 3000ms));
    ASSERT_NO_FATAL_FAILURE(settle());
    Qiv::QivHUIDevice* hui = controller(0);
    Qiv::QivHUIDevice* mc = controller(1);
    engine.holdProcessing();
    ASSERT_TRUE(engine.waitHeld());
    // HUI: strip 2 left side twice, its right side, strip 3. Mackie Control:
    // strip 1 twice around an overload, which is kept.
    for (const char* bytes : {"A0 02 05", "A0 02 07", "A0 02 15", "A0 03 01"}) {
        engine.addMessageToMidiOutQueue(hui, hex(bytes));
    }
    for (const char* bytes : {"D0 13", "D0 1E", "D0 15", "D0 1C"}) engine.addMessageToMidiOutQueue(mc, hex(bytes));
    const std::size_t waiting = Probe::midiOutSize(engine);
    engine.release();
    EXPECT_EQ(waiting, 3u + 2u);
    EXPECT_TRUE(waitSequence(ctlOut(0), {"A0 02 07", "A0 02 15", "A0 03 01"}));
    EXPECT_TRUE(waitSequence(ctlOut(1), {"D0 1C", "D0 1E"}));
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_EQ(countSent(ctlOut(0), "A0 02 05"), 0u);
    EXPECT_EQ(engine.droppedMidiMessages(), 0u);
}

TEST_F(SurfaceInputTest, InputFromAPairWithoutOpenPortsIsRefused) {
    ASSERT_NO_FATAL_FAILURE(open("0", {{}}));
    Qiv::QivHUIDevice* device = controller(0);
    auto log = QivTest::midiLogWatch();
    engine.receiveMsg(nullptr, device);
    MidiMessage ping = hex(PING_CLIENT);
    engine.receiveMsg(&ping, nullptr);
    EXPECT_TRUE(log.eventually("Ports are not configured, message won't be handled! devIn: , devOut: "));
    Qiv::QivHUIDevice unopened(&engine, Qiv::ICExt::PROTO_HUI);
    unopened.portInName = "nowhere in";
    unopened.portOutName = "nowhere out";
    engine.receiveMsg(&ping, &unopened);
    engine.receiveMsgDAW(&ping, &unopened);
    EXPECT_TRUE(log.eventually(
        "Ports are not configured, message won't be handled! devIn: nowhere in, devOut: nowhere out"));
    EXPECT_FALSE(unopened.active);
    EXPECT_TRUE(Probe::huiQueue(engine).empty());
    EXPECT_FALSE(Probe::dawActive(engine));
}

}  // namespace
