/*
 * Feeds frames of simulated units into a ZorvHUIContext and checks the HUI messages, recorded
 * state updates and queued unit frames that come out. The fixture lists its units with a
 * registered manager, then builds the context over them; listing order and hidden channels decide
 * the global index of a channel, from which device and strip follow. Frames take a controller path
 * through processMessage or a DAW path through processClientMessage, where a table of LED values
 * affects the result. Snapshot tests ask the units for their state instead. The closing test
 * repeats the main steps through the engine.
 */
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <map>
#include <thread>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ContextUnitsSupport.h"
#include "ZorvHUIContextTestSupport.h"
#include "MidiTestSupport.h"
#include "connectors/ConnectionHandler.h"
#include "midi/HUIMessageFactory.h"
#include "midi/QivHUIEngine.h"
#include "midi/IMultiEdgeDebouncer.h"
#include "midi/ZorvHUIContext.h"
#include "support/ScratchRoot.h"
#include "support/Wait.h"

namespace {

using namespace std::chrono_literals;
using Qiv::IHUI;
using Qiv::MidiMessageList;
using Qiv::ZorvHUIContext;
using Probe = Qiv::ZorvHUIContextProbe;
using QivTest::Body;
using QivTest::FrameSpec;
using QivTest::hex;
using QivTest::SimUnit;
using QivTest::StateParam;

// Hardware types for the simulated units. addUnit takes AUTOMATION unless told otherwise, and the
// parameter numbers below belong to one type or the other, so SUMMING_RECORD makes sense just for
// a SUMMING unit.
constexpr uint16_t AUTOMATION = 11;
constexpr uint16_t SUMMING = 20;
constexpr uint8_t SUMMING_RECORD = 13;  // the summing unit's track-mode parameter
constexpr uint8_t FADER = 0;  // parameters of the automation-level unit
constexpr uint8_t SOLO = 2;
constexpr uint8_t MUTE = 3;
constexpr uint8_t METER = 51;

// A frame the unit sends, for one of its channels.
std::vector<char> unitFrame(uint32_t unit, uint8_t type, const Body& body, uint8_t vid) {
    return QivTest::wrap(QivTest::frame(FrameSpec{1, type, 0xFFFC, unit, 0}, body), vid);
}

// An 8-bit (type 1) or 16-bit (type 32) parameter change.
std::vector<char> change(uint32_t unit, uint8_t vid, std::vector<std::pair<uint8_t, uint16_t>> records,
                         bool high = false, int declaredCount = -1, uint8_t type = 0) {
    Body body;
    // The payload is a count byte, a zero flag byte, then one record per parameter: two bytes in
    // 8-bit form, three in 16-bit form. A declaredCount of zero or more replaces the true count,
    // which lets a test build a frame whose count disagrees with its records.
    body.u8(static_cast<uint8_t>(declaredCount < 0 ? records.size() : declaredCount)).u8(0);
    for (const auto& [id, value] : records) {
        body.u8(id);
        if (high) {
            body.u16(value);
        } else {
            body.u8(static_cast<uint8_t>(value));
        }
    }
    // An explicit type changes the header alone. The record width still follows `high`, so types
    // 56 and 59 can be sent with 8-bit records.
    return unitFrame(unit, type != 0 ? type : (high ? 32 : 1), body, vid);
}

// An event carries no count: its payload is one parameter byte and a 16-bit value, three bytes
// together. Types 14 and 58 share this layout.
std::vector<char> event(uint32_t unit, uint8_t vid, uint8_t paramId, uint16_t value, uint8_t type = 14) {
    return unitFrame(unit, type, Body().u8(paramId).u16(value), vid);
}

// Returns a reference into the context's own list, so changes to the context show through it.
// Tests look the unit up again after a refresh rather than hold on to it. An unknown ID throws,
// which fails the test with the ID in its text.
Qiv::ZorvUnit& unitOf(ZorvHUIContext& context, uint32_t id) {
    for (Qiv::ZorvUnit& unit : Probe::units(context)) {
        if (unit.elementId == id) return unit;
    }
    throw std::runtime_error("unit not listed: " + std::to_string(id));
}

std::string join(std::initializer_list<std::string> parts) {
    std::string text;
    for (const auto& part : parts) {
        // An empty list turns into an empty string, so skipping it avoids a stray separator and
        // the result compares equal to hex() of the same messages in one list.
        if (part.empty()) continue;
        if (!text.empty()) text += " | ";
        text += part;
    }
    return text;
}

// Order of calls: addUnit for each unit, then start, then frames or snapshots. A test that needs a
// special channel or executor sets it up between addUnit and start, so that the context meets it
// on its first refresh.
class ContextToSurface : public ::testing::Test {
protected:
    ContextToSurface() { QivTest::ScratchRoot::get(); }
    // The context holds the address of `updater` and works with the listed units, so it ends here
    // while those members are still alive.
    void TearDown() override { context.reset(); }

    SimUnit& addUnit(uint32_t id, uint8_t channels, bool withProxy = true, uint16_t hwType = AUTOMATION) {
        // Units are held by pointer, so the reference returned here stays valid when more units
        // are added.
        units.push_back(std::make_unique<SimUnit>(id, hwType, channels, withProxy));
        return *units.back();
    }
    // The manager lists the units added so far, in that order.
    void publish() {
        std::vector<SimUnit*> list;
        for (auto& unit : units) list.push_back(unit.get());
        registered.manager->setUnits(list);
    }
    // The context over the units added so far.
    void start() {
        // The units must be listed before the first refresh, because that refresh is what gives
        // their channels global indexes.
        publish();
        context = std::make_unique<ZorvHUIContext>(&updater);
        context->refreshTopology(false);
    }

    // processMessage for a controller row of `strips` strips from bank start b.
    MidiMessageList serverMessages(const std::vector<char>& frame, uint32_t b, uint32_t strips,
                                   uint32_t& deviceIndex) {
        auto element = QivTest::southElement(frame);
        MidiMessageList list;
        context->processMessage(element, list, b, strips, deviceIndex, &hui);
        return list;
    }
    MidiMessageList clientMessages(const std::vector<char>& frame, uint32_t b = 0, uint32_t strips = 16,
                                   Qiv::QivCExtSource source = Qiv::SOURCE_SOUTH) {
        // SOURCE_SOUTH stands for a frame from the unit, SOURCE_NORTH for one from a client. The
        // context treats the two differently right after a surface edit.
        auto element = source == Qiv::SOURCE_SOUTH ? QivTest::southElement(frame) : QivTest::northElement(frame);
        MidiMessageList list;
        uint32_t deviceIndex = 0;
        context->processClientMessage(element, list, b, strips, deviceIndex, &keeper);
        return list;
    }
    // Type-71 frames (external solo) a unit got so far.
    static std::vector<std::string> externalSolos(SimUnit& unit) {
        std::vector<std::string> out;
        for (const auto& bytes : unit.queued()) {
            // Byte 1 of a frame is its type; 71 is 0x47, which is why the tests look for text
            // starting with "01 47". Other queued frames, such as heartbeats, are passed over.
            if (static_cast<uint8_t>(bytes[1]) == 71) out.push_back(hex(Qiv::MidiMessage(bytes.begin(), bytes.end())));
        }
        return out;
    }

    QivTest::RegisteredManager registered;
    std::deque<std::unique_ptr<SimUnit>> units;
    QivTest::RecordingStateUpdater updater;
    QivTest::TableKeeper keeper;
    Qiv::HUIMessageFactory hui;
    std::unique_ptr<ZorvHUIContext> context;
};

// --- Unit messages ----------------------------------------------------------------------

TEST_F(ContextToSurface, SixteenBitBulkMovesTheStripOfItsChannelAndKeepsSoloAndFader) {
    addUnit(0x101, 8);
    SimUnit& second = addUnit(0x102, 8);  // its channel 3 has global index 11: device 1, strip 3
    start();
    ASSERT_TRUE(QivTest::waitUntil([&] { return externalSolos(second).size() == 1; }, 2000ms));

    uint32_t deviceIndex = 0;
    const auto list = serverMessages(change(0x102, 3, {{SOLO, 1}, {FADER, 1300}}, true), 0, 16, deviceIndex);

    // Global index 11 with eight strips per device gives device 11 / 8 = 1 and strip 11 % 8 = 3.
    // The device goes out through deviceIndex, while the messages carry the strip alone.
    EXPECT_EQ(deviceIndex, 1u);
    EXPECT_EQ(hex(list), join({"B0 0C 03 | B0 2C 43",                       // solo LED on
                               "B0 0F 03 | B0 2F 40",                       // touch
                               "B0 03 3F | B0 23 56",                       // fader to 8150
                               "B0 0F 03 | B0 2F 00"}));                    // release
    // The unit keeps the raw value 1300, while the surface and the updater get the converted 8150.
    // On the wire 8150 is 63 * 128 + 86, hence the bytes 3F and 56.
    Qiv::ZorvUnit& unit = unitOf(*context, 0x102);
    EXPECT_TRUE(unit.soloStates[3]);
    EXPECT_EQ(unit.faderValues[3], 1300);
    using U = QivTest::RecordingStateUpdater::Update;
    // Updates are keyed by the global index 11, not by the strip number 3 that the messages use.
    EXPECT_EQ(updater.updates, (std::vector<U>{{IHUI::SOLO_LED, 11, 1}, {IHUI::FADER_MOVE, 11, 8150}}));
    // The solo change reaches every unit once, as one external-solo notice.
    ASSERT_TRUE(QivTest::waitUntil([&] { return externalSolos(second).size() == 2; }, 2000ms));
    EXPECT_EQ(externalSolos(second).back().substr(0, 5), "01 47");
    // Solo off again: its notice marks the point past which a repeat of the first would show.
    serverMessages(change(0x102, 3, {{SOLO, 0}}, true), 0, 16, deviceIndex);
    ASSERT_TRUE(QivTest::waitUntil([&] { return externalSolos(second).size() >= 3; }, 30s));
    const auto solos = externalSolos(second);
    // Exactly three notices: the one at start, one for solo on and one for solo off. A second
    // notice for solo on would have made four.
    ASSERT_EQ(solos.size(), 3u);
    EXPECT_NE(solos[2], solos[1]);
    EXPECT_EQ(solos[2], solos[0]);  // nothing soloed, as at the start
}

// A bad count must void the whole frame, not just the records that are missing. The first case
// opens with a well-formed solo record, so reading record by record until the data runs out would
// leave a solo state behind.
TEST_F(ContextToSurface, BulkWhoseCountDoesNotFitItsPayloadIsIgnoredWhole) {
    addUnit(0x101, 8);
    addUnit(0x102, 8);
    start();
    struct Case {
        const char* name;
        std::vector<char> frame;
    };
    const Case cases[] = {
        {"16-bit, count 3, two records", change(0x102, 3, {{SOLO, 1}, {FADER, 1300}}, true, 3)},
        {"8-bit, count 2, one record", change(0x102, 3, {{MUTE, 1}}, false, 2)},
        {"no count byte", unitFrame(0x102, 1, Body(), 3)},
        {"count without the flag byte", unitFrame(0x102, 1, Body().u8(0), 3)},
        {"event without its value", event(0x102, 3, FADER, 0, 58)},
    };
    QivTest::LogWatch log(QivTest::ScratchRoot::get().path() + "/logs", "qiv_midi");
    for (const Case& c : cases) {
        auto bytes = c.frame;
        // Cuts off the 16-bit value and leaves the parameter byte. With the 13-byte header that
        // makes 14 bytes, the size named in the log line below.
        if (std::string(c.name).rfind("event", 0) == 0) bytes.resize(bytes.size() - 2);
        uint32_t deviceIndex = 7;
        EXPECT_TRUE(serverMessages(bytes, 0, 16, deviceIndex).empty()) << c.name;
        EXPECT_TRUE(clientMessages(bytes).empty()) << c.name;
    }
    // Two 16-bit records take 2 + 2 * 3 = 8 payload bytes, where the announced three would need
    // 11.
    EXPECT_TRUE(log.eventually("announces 3 records but holds 8 payload bytes, ignored."));
    EXPECT_TRUE(log.eventually("Parameter event from ID: 258 too short (14 bytes), ignored."));
    Qiv::ZorvUnit& unit = unitOf(*context, 0x102);
    EXPECT_TRUE(unit.soloStates.empty());
    EXPECT_TRUE(unit.faderValues.empty());
    EXPECT_TRUE(updater.updates.empty());
}

// The bank starts at index 8 and has 8 strips, so indexes 8 to 15 are inside. Channel 7 of the
// first unit is index 7 and channel 8 of the second is index 16, one step outside at either end.
TEST_F(ContextToSurface, ParameterChangesReachOnlyStripsOfTheBank) {
    addUnit(0x101, 8);  // global indexes 0-7
    addUnit(0x102, 9);  // 8-16
    start();
    struct Case {
        uint32_t unit;
        uint8_t vid;
        uint8_t type;
        const char* expected;
        uint32_t deviceIndex;
    };
    const Case cases[] = {
        {0x101, 7, 1, "", 99},                                   // just below the bank start
        {0x102, 0, 1, "B0 0C 00 | B0 2C 42", 0},                 // first strip
        {0x102, 0, 59, "B0 0C 00 | B0 2C 42", 0},                // a bulk reads like a change
        {0x102, 0, 56, "B0 0C 00 | B0 2C 42", 0},
        {0x102, 7, 1, "B0 0C 07 | B0 2C 42", 0},                 // last strip
        {0x102, 8, 1, "", 99},                                   // bank start + strip count
        {0x102, 9, 1, "", 99},                                   // no such channel
        {0x999, 0, 1, "", 99},                                   // no such unit
        {0x102, 249, 1, "", 0xFFFFFFFF},                         // every channel: no strip
    };
    for (const Case& c : cases) {
        // 99 is a marker: a frame that finds no strip leaves deviceIndex as it was. Channel number
        // 249 is the exception, as it sets the index to 0xFFFFFFFF.
        uint32_t deviceIndex = 99;
        const auto list = serverMessages(change(c.unit, c.vid, {{MUTE, 1}}, false, -1, c.type), 8, 8, deviceIndex);
        EXPECT_EQ(hex(list), c.expected) << "unit " << c.unit << " vid " << unsigned(c.vid);
        EXPECT_EQ(deviceIndex, c.deviceIndex) << "unit " << c.unit << " vid " << unsigned(c.vid);
    }
}

// On the controller path the event value alone picks the result: 0 and 2 touch, 6 and 7 switch the
// select LED on and off, and the other values listed here release. The parameter number, 9 in this
// test, plays no part, unlike on the DAW path.
TEST_F(ContextToSurface, UnitEventsBecomeTouchReleaseAndSelect) {
    addUnit(0x101, 8);
    addUnit(0x102, 8);
    start();
    const std::string touch = "B0 0F 03 | B0 2F 40";
    const std::string release = "B0 0F 03 | B0 2F 00";
    const struct {
        uint16_t event;
        std::string expected;
    } cases[] = {{0, touch},   {2, touch},   {1, release}, {3, release},
                 {4, release}, {5, release}, {9, release}, {6, "B0 0C 03 | B0 2C 41"},
                 {7, "B0 0C 03 | B0 2C 01"}};
    for (const auto& c : cases) {
        for (uint8_t type : {uint8_t(14), uint8_t(58)}) {
            uint32_t deviceIndex = 0;
            // Whatever parameter the event names.
            EXPECT_EQ(hex(serverMessages(event(0x102, 3, 9, c.event, type), 0, 16, deviceIndex)), c.expected)
                << "event " << c.event;
            EXPECT_EQ(deviceIndex, 1u);
        }
    }
}

// A fader move for the DAW needs a touch before it and a release after it. During an edit the
// unit's own events already supply both, and a second release in the middle would end the touch
// too early. Event 0 on the fader opens the edit and event 1 closes it.
TEST_F(ContextToSurface, ClientModeFaderMoveInsideAUnitEditIsNotWrappedInTouch) {
    addUnit(0x101, 8);
    start();
    const std::string wrapped = "B0 0F 02 | B0 2F 40 | B0 02 3F | B0 22 56 | B0 0F 02 | B0 2F 00";
    EXPECT_EQ(hex(clientMessages(change(0x101, 2, {{FADER, 1300}}, true))), wrapped);
    EXPECT_EQ(hex(clientMessages(event(0x101, 2, FADER, 0))), "B0 0F 02 | B0 2F 40");
    // The edit state is keyed by global index; channel 2 of the first unit has index 2.
    EXPECT_TRUE(Probe::huiEditStates(*context)[2]);
    EXPECT_EQ(hex(clientMessages(change(0x101, 2, {{FADER, 1300}}, true))), "B0 02 3F | B0 22 56");
    EXPECT_EQ(hex(clientMessages(event(0x101, 2, FADER, 1))), "B0 0F 02 | B0 2F 00");
    EXPECT_FALSE(Probe::huiEditStates(*context)[2]);
    EXPECT_EQ(hex(clientMessages(change(0x101, 2, {{FADER, 1300}}, true))), wrapped);
    // An event on another parameter leaves the fader's edit state alone.
    clientMessages(event(0x101, 2, MUTE, 0));
    // The mute event above has value 0, which would have opened an edit had it named the fader.
    EXPECT_FALSE(Probe::huiEditStates(*context)[2]);
}

TEST_F(ContextToSurface, ClientModeToggleReachesTheDawAsPlainLedOrAsButtonPress) {
    addUnit(0x101, 8);
    start();
    // The DAW's solo LED of strip 3 already on: the unit's solo on is a plain LED.
    keeper.values[{IHUI::SOLO_LED, 3}] = 1;
    EXPECT_EQ(hex(clientMessages(change(0x101, 3, {{SOLO, 1}}))), "B0 0C 03 | B0 2C 43");
    // LED off: the DAW owns the state, so it gets a press and release.
    keeper.values[{IHUI::SOLO_LED, 3}] = 0;
    EXPECT_EQ(hex(clientMessages(change(0x101, 3, {{SOLO, 1}}))), "B0 0F 03 | B0 2F 43 | B0 0F 03 | B0 2F 03");
    // While a client pairs with that channel, the unit's frames stay away.
    context->setPairOngoingState(0x101, 3, true);
    EXPECT_TRUE(clientMessages(change(0x101, 3, {{SOLO, 1}})).empty());
}

TEST_F(ContextToSurface, ClientChangeRightAfterASurfaceEditIsHeldBackButTheUnitsOwnPasses) {
    addUnit(0x101, 8);
    start();
    // A surface edit of the fader went to the unit just now.
    ASSERT_TRUE(unitOf(*context, 0x101).debouncer->executeEditParamZorv(FADER, 2, true));
    EXPECT_TRUE(clientMessages(change(0x101, 2, {{FADER, 1300}}, true), 0, 16, Qiv::SOURCE_NORTH).empty());
    // The same bytes pass when they come from the unit itself, so the source decides here and not
    // the content.
    EXPECT_FALSE(clientMessages(change(0x101, 2, {{FADER, 1300}}, true), 0, 16, Qiv::SOURCE_SOUTH).empty());
}

// The fourth payload byte names the channel, 1 in the first frame. A payload too short to hold it
// marks the whole unit, which is asked for as channel 250.
TEST_F(ContextToSurface, PairFramesMarkTheirChannelOrTheWholeUnit) {
    addUnit(0x101, 8);
    start();
    const auto pairFrame = [](Body body) { return QivTest::frame(FrameSpec{1, 6, 0x101, 0x4000, 0}, body); };
    auto element = QivTest::northElement(pairFrame(Body{0, 0, 0, 1, 0}));
    context->processPairClientMessage(element);
    EXPECT_TRUE(context->isPairOngoing(0x101, 1));
    EXPECT_FALSE(context->isPairOngoing(0x101, 2));

    element = QivTest::northElement(pairFrame(Body{0, 0}));
    context->processPairClientMessage(element);
    EXPECT_TRUE(context->isPairOngoing(0x101, 250));

    // A length field that claims more than the frame holds: read no further
    // than the frame, and take it for the whole unit.
    auto lying = pairFrame(Body{0, 0});
    // Byte 2 is the low byte of the length field, so the header now claims 40 payload bytes while
    // two are there.
    lying[2] = 40;
    element = QivTest::northElement(lying);
    // Clears the mark left by the frame before, so that a true result below can come from this
    // frame alone.
    context->setPairOngoingState(0x101, 250, false);
    context->processPairClientMessage(element);
    EXPECT_TRUE(context->isPairOngoing(0x101, 250));
}

// processSolo yields no surface messages, just state: solo flags per channel and a request to read
// the channel descriptions again. This keeps solo and track mode current for units that no
// controller shows.
TEST_F(ContextToSurface, SoloAndTrackModeAreKeptForUnitsOnNoBank) {
    SimUnit& automation = addUnit(0x101, 2);
    addUnit(0x202, 4, true, SUMMING);
    start();
    ASSERT_TRUE(QivTest::waitUntil([&] { return externalSolos(automation).size() == 1; }, 2000ms));
    // A parameter state with solo on in its active setup.
    auto element = QivTest::southElement(QivTest::wrap(QivTest::parameterStateFrame({{SOLO, 1}, {MUTE, 1}}, 0x101), 1));
    context->processSolo(element);
    EXPECT_TRUE(unitOf(*context, 0x101).soloStates[1]);
    EXPECT_FALSE(Probe::soloRefreshPending(*context));  // consumed by the solo refresh
    ASSERT_TRUE(QivTest::waitUntil([&] { return externalSolos(automation).size() == 2; }, 2000ms));
    EXPECT_EQ(externalSolos(automation).back().substr(0, 5), "01 47");
    // A track-mode change asks for the channel descriptions to be read again.
    element = QivTest::southElement(change(0x202, 0, {{SUMMING_RECORD, 1}}));
    context->processSolo(element);
    EXPECT_TRUE(Probe::channelInfoRefreshPending(*context));
    context->updateChannelInfo();
    EXPECT_FALSE(Probe::channelInfoRefreshPending(*context));
    // 16-bit changes carry no solo here; unknown units are left alone.
    element = QivTest::southElement(change(0x101, 0, {{SOLO, 1}}, true));
    context->processSolo(element);
    // Uses count() because operator[] would insert the very entry whose absence is being checked.
    EXPECT_EQ(unitOf(*context, 0x101).soloStates.count(0), 0u);
    element = QivTest::southElement(change(0x999, 0, {{SOLO, 1}}));
    context->processSolo(element);
}

// --- Meters -------------------------------------------------------------------------------

TEST_F(ContextToSurface, HiddenOddMeterShowsOnItsEvenPartnersStripAsTheLouderOfTheTwo) {
    SimUnit& unit = addUnit(0x101, 4);
    unit.record.setChannelCExtStatus(3, false);
    start();
    // Three channels are shown, so they take indexes 0 to 2. Asking for index 3 gives a unit with
    // element ID 0, the sign that no channel is there.
    ASSERT_EQ(context->getUnit(3).elementId, 0u);  // channel 3 has no strip

    Qiv::HUIMessageFactory device1;
    QivTest::FactoryDelegate delegate;
    delegate.factories[0] = &hui;
    delegate.factories[1] = &device1;
    std::map<uint32_t, MidiMessageList> lists;
    uint32_t deviceIndex = 0;
    auto meters = [&](std::vector<std::array<uint8_t, 3>> items) {
        Body body;
        // A meter payload is a count, a zero byte and three bytes per item: channel, parameter and
        // value. One frame can therefore cover several channels of a unit.
        body.u8(static_cast<uint8_t>(items.size())).u8(0);
        for (const auto& item : items) body.u8(item[0]).u8(item[1]).u8(item[2]);
        lists.clear();
        auto element = QivTest::southElement(QivTest::frame(FrameSpec{1, 63, 0xFFFC, 0x101, 0}, body));
        // Messages are collected per device index. With the bank at 0 and 8 strips, everything in
        // this test lands in lists[0].
        context->processMultiVIDMeters(element, lists, 0, 8, deviceIndex, &delegate);
    };
    // Channel 2 at 40 (surface 36, segment 6), then hidden channel 3 at 80
    // (46, segment 12): both on strip 2.
    meters({{{2, METER, 40}}, {{3, METER, 80}}});
    ASSERT_EQ(lists.size(), 1u);
    // Each item gives its own message, so strip 2 is sent twice and ends on the louder value. For
    // channel 3 the strip number changes to 2, that of its even partner.
    EXPECT_EQ(hex(lists[0]), "A0 02 06 | A0 02 0C");
    // Channel 3 falls silent: strip 2 still shows channel 2's 40.
    meters({{{3, METER, 0}}});
    EXPECT_EQ(hex(lists[0]), "A0 02 06");
    // A shown channel keeps its own strip; a channel the unit does not have
    // is neither shown nor recorded.
    meters({{{1, METER, 80}}, {{7, METER, 80}}});
    // The single message also shows that channel 7 of this four-channel unit gave none.
    EXPECT_EQ(hex(lists[0]), "A0 01 0C");
    EXPECT_EQ(unitOf(*context, 0x101).meterValues.count(7), 0u);
    // A count beyond the payload: nothing.
    auto element = QivTest::southElement(QivTest::frame(FrameSpec{1, 63, 0xFFFC, 0x101, 0}, Body{3, 0, 1, METER, 9}));
    lists.clear();
    context->processMultiVIDMeters(element, lists, 0, 8, deviceIndex, &delegate);
    EXPECT_TRUE(lists.empty());
}

// getMeterValue stores the reading, may change vid to the even partner, and returns the value to
// show. Since vid is passed by reference, the caller must use it as it is after the call to find
// the strip.
TEST(ZorvUnitMeter, EvenChannelShowsTheLouderOfItselfAndItsHiddenPartner) {
    Qiv::ZorvUnit unit;
    unit.virtualChannelsNo = 4;
    uint8_t vid = 2;
    EXPECT_EQ(unit.getMeterValue(vid, 30), 30);  // partner shown
    unit.hiddenChannels[3] = true;
    vid = 3;
    // Channel 2 holds 30 from the call above and hidden channel 3 now reports 50, so the louder 50
    // is returned for channel 2.
    EXPECT_EQ(unit.getMeterValue(vid, 50), 50);
    EXPECT_EQ(vid, 2);
    vid = 2;
    // Channel 2 drops to 10, but the stored 50 of its hidden partner still wins.
    EXPECT_EQ(unit.getMeterValue(vid, 10), 50);
    EXPECT_EQ(vid, 2);
    vid = 4;
    // With four channels the valid numbers are 0 to 3, so 4 is handed back unchanged and leaves no
    // stored reading.
    EXPECT_EQ(unit.getMeterValue(vid, 77), 77);
    EXPECT_EQ(unit.meterValues.count(4), 0u);
}

// --- Channel info, heartbeats, client state -------------------------------------------------

TEST_F(ContextToSurface, ChannelDescriptionsHideChannelsAndNameStrips) {
    // The descriptions change after start, so the new names and the hidden channel can reach the
    // context through updateChannelInfo alone. Its result tells whether something changed.
    SimUnit& unit = addUnit(0x101, 6);
    start();
    unit.record.setChannelCExtStatus(3, false);
    std::string longName(40, 'x');
    unit.record.setChannelName(0, longName.data(), static_cast<uint8_t>(longName.size()));
    EXPECT_TRUE(context->updateChannelInfo());
    EXPECT_TRUE(unitOf(*context, 0x101).hiddenChannels[3]);
    EXPECT_FALSE(unitOf(*context, 0x101).channelInfos[3].cextStatus);
    // The 40-character name comes back cut to 29 characters.
    EXPECT_EQ(std::string(unitOf(*context, 0x101).channelInfos[0].name), std::string(29, 'x'));
    // Channel 4 takes the strip channel 3 had.
    EXPECT_EQ(context->getUnit(3).vid, 4);
    // Five of the six channels are shown, on indexes 0 to 4, so the last index is 4.
    EXPECT_EQ(context->getLastAvailableHUIIndex(), 4u);
    // Reported the same again: no change.
    EXPECT_FALSE(context->updateChannelInfo());
    EXPECT_EQ(context->getUnit(3).vid, 4);
}

// The flag picks the type, 65 for true and 64 for false. The ID 0x01020304 has four different
// bytes, which shows that it is written low byte first.
TEST_F(ContextToSurface, HeartbeatGoesAsAHeaderOnlyFrameToEveryUnitWithAConnection) {
    SimUnit& first = addUnit(0x01020304, 2);
    addUnit(0x0A0B, 2, false);  // executor without connection proxy
    start();
    // The unit without a proxy is still listed, so the heartbeat loop does meet it and has to pass
    // it over.
    ASSERT_EQ(Probe::units(*context).size(), 2u);
    context->sendHearbeat(true);
    context->sendHearbeat(false);
    auto heartbeats = [&] {
        std::vector<std::string> out;
        for (const auto& bytes : first.queued()) {
            const auto type = static_cast<uint8_t>(bytes[1]);
            // The queue also holds other frames, such as the external-solo notice sent at start,
            // so the heartbeats are picked out by type.
            if (type == 64 || type == 65) out.push_back(hex(Qiv::MidiMessage(bytes.begin(), bytes.end())));
        }
        return out;
    };
    ASSERT_TRUE(QivTest::waitUntil([&] { return heartbeats().size() == 2; }, 2000ms));
    EXPECT_EQ(heartbeats(), (std::vector<std::string>{"01 41 00 00 04 03 02 01 FE FF 00 00 00",
                                                      "01 40 00 00 04 03 02 01 FE FF 00 00 00"}));
}

// The two calls give two frames in total, both through the mediator of the second unit's handler.
// They differ in the first payload byte, 0 for false and 1 for true.
TEST_F(ContextToSurface, ClientStateGoesToTheMediatorsOfTheServicesOwnConnections) {
    addUnit(0x101, 2);  // a test proxy: not the service's own connection
    auto handler = std::make_shared<Qiv::ConnectionHandler>(true);
    SimUnit& served = addUnit(0x202, 2);
    // The executor is swapped before start, so that the unit is listed with the real connection.
    served.executor = std::make_shared<Qiv::ConnectionExecutor>(0x202, handler, 1500);
    QivTest::RecordingMediator mediator;
    handler->registerMediator(&mediator);
    start();
    context->sendClinetStateToMediators(false);
    context->sendClinetStateToMediators(true);
    std::vector<std::string> got;
    for (const auto& frame : mediator.got()) got.push_back(hex(Qiv::MidiMessage(frame.begin(), frame.end())));
    EXPECT_EQ(got, (std::vector<std::string>{"01 43 03 00 FC FF 00 00 FE FF 00 00 00 00 01 00",
                                             "01 43 03 00 FC FF 00 00 FE FF 00 00 00 01 01 00"}));
    // The mediator is a local registered by its address, so it has to come off the handler before
    // it goes out of scope.
    handler->unregisterMediator(&mediator);
}

TEST_F(ContextToSurface, NoUnitsNoHeartbeatsNoClientState) {
    start();
    context->sendHearbeat(false);
    context->sendClinetStateToMediators(true);
    EXPECT_FALSE(context->updateChannelInfo());
    EXPECT_EQ(context->getLastAvailableHUIIndex(), 0u);
}

// --- Snapshots ---------------------------------------------------------------------------------

// The six blanking messages of a controller strip.
std::string blankStrip(Qiv::ICExtMessageFactory& f, uint8_t s) {
    // The order of these calls matters, because the result is compared as text with what the
    // snapshot produces.
    MidiMessageList list;
    f.createFaderStateFromValue(s, 0, list);
    f.createMuteState(s, 0, list);
    f.createSoloState(s, 0, list);
    f.createSelectState(s, 0, list);
    f.createRecordState(s, 0, list);
    f.createVPOTLedState(s, 0, list);
    return hex(list);
}

// The bank starts at 8, so channels 0 to 2 of the second unit are strips 0 to 2, and strips 3 to 7
// have no channel behind them. The messages count strips from 0, while `states` is keyed by global
// index, 8 to 10.
TEST_F(ContextToSurface, ControllerSnapshotDrawsAnsweringStripsAndBlanksTheRest) {
    addUnit(0x101, 8);  // global indexes 0-7
    SimUnit& second = addUnit(0x102, 3);  // 8-10
    second.setState(0, {{FADER, 1300, true}, {MUTE, 1}});
    second.setState(1, {{SOLO, 1}});
    start();
    // Selection comes from the context and not from the unit's reply. It shows up in states[10],
    // although channel 2 adds no messages to the list.
    context->setSelected(0x102, 2, true);
    QivTest::TestDevice device(Qiv::ICExt::PROTO_HUI);
    MidiMessageList list;
    ZorvHUIContext::StripStates states;
    EXPECT_TRUE(context->getHUIUnitState(8, &device, list, states));

    std::string expected = join({"B0 0C 00 | B0 2C 42",   // mute on
                                 "B0 00 3F | B0 20 56",   // plain fader, no touch
                                 "B0 0C 01 | B0 2C 43"});  // solo on
    for (uint8_t s = 3; s < 8; ++s) expected = join({expected, blankStrip(*device.getMessageFactory(), s)});
    EXPECT_EQ(hex(list), expected);
    EXPECT_EQ(states[8][IHUI::FADER_MOVE], 8150);
    EXPECT_EQ(states[8][IHUI::MUTE_LED], 1);
    EXPECT_EQ(states[8][IHUI::SELECT_LED], 0);
    EXPECT_EQ(states[9][IHUI::SOLO_LED], 1);
    EXPECT_EQ(states[10][IHUI::SELECT_LED], 1);
    // Blanked strips get messages but no entry in `states`.
    EXPECT_EQ(states.count(11), 0u);
    EXPECT_EQ(unitOf(*context, 0x102).faderValues[0], 1300);
    EXPECT_EQ(second.stateRequests(), (std::vector<uint8_t>{0, 1, 2}));
}

// One silent unit must not hold up a whole bank. Each of its two channels is asked once and waits
// 1.5 s, and the snapshot then returns false with an empty list, so the strips are not blanked
// either.
TEST_F(ContextToSurface, ControllerSnapshotGivesUpOnASilentTwoStripUnitWithinThreeSeconds) {
    SimUnit& silent = addUnit(0x101, 2);
    silent.setSilent(true);
    start();
    QivTest::TestDevice device(Qiv::ICExt::PROTO_HUI);
    MidiMessageList list;
    ZorvHUIContext::StripStates states;
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(context->getHUIUnitState(0, &device, list, states));
    const auto took = std::chrono::steady_clock::now() - begin;
    // Two waits of 1.5 s on the wall clock (the executor has no other); a
    // third would end past 4.5 s, which a loaded machine does not reach.
    EXPECT_LT(took, 4400ms);
    // Two full waits come to 3 s; the bound is slightly lower to leave room for timer rounding.
    EXPECT_GE(took, 2900ms);
    EXPECT_TRUE(list.empty());  // strips 2-7 are not reached either
    EXPECT_EQ(silent.stateRequests(), (std::vector<uint8_t>{0, 1}));
    EXPECT_TRUE(unitOf(*context, 0x101).refreshRequested);
    // The next topology refresh reports the unit for a redraw.
    EXPECT_TRUE(context->refreshTopology(false));
}

// Strips follow the order in which the manager lists the units, not their IDs. Unit 9 comes first
// and unit 3 second, so sorting by ID anywhere on the way would swap strips 0-1 with strips 2-3.
TEST_F(ContextToSurface, SnapshotsKeepBankOrderWhenElementIdsDescend) {
    SimUnit& high = addUnit(9, 2);  // strips 0-1
    SimUnit& low = addUnit(3, 2);   // strips 2-3
    high.setState(0, {{MUTE, 1}});
    low.setState(0, {{MUTE, 0}});
    low.setState(1, {{SOLO, 1}});
    start();
    context->setSelected(9, 1, true);
    QivTest::TestDevice device(Qiv::ICExt::PROTO_HUI);
    MidiMessageList list;
    ZorvHUIContext::StripStates states;
    EXPECT_TRUE(context->getHUIUnitState(0, &device, list, states));
    EXPECT_EQ(states[0][IHUI::MUTE_LED], 1);
    EXPECT_EQ(states[2][IHUI::MUTE_LED], 0);
    EXPECT_EQ(states[3][IHUI::SOLO_LED], 1);
    EXPECT_EQ(states[1][IHUI::SELECT_LED], 1);
    EXPECT_EQ(states[3][IHUI::SELECT_LED], 0);
    ASSERT_GE(list.size(), 6u);
    // The first six messages are three LED changes of two messages each. Strip 1 has no parameters
    // in its reply and so adds nothing between strip 0 and strip 2.
    EXPECT_EQ(hex(MidiMessageList(list.begin(), list.begin() + 6)),
              join({"B0 0C 00 | B0 2C 42", "B0 0C 02 | B0 2C 02", "B0 0C 03 | B0 2C 43"}));

    // The DAW snapshot numbers its strips the same way (the DAW's mute LED is
    // off, so unit 9's mute is a button press on strip 0).
    MidiMessageList daw;
    context->getZorvUnitStateToDaw(0, daw, &keeper);
    ASSERT_GE(daw.size(), 2u);
    EXPECT_EQ(hex(MidiMessageList(daw.begin(), daw.begin() + 2)), "B0 0F 00 | B0 2F 42");
    // Unit 3's mute is off and so is the DAW's LED. The two agree, so this goes out as a plain LED
    // message instead of a button press.
    EXPECT_NE(hex(daw).find("B0 0C 02 | B0 2C 02"), std::string::npos);
}

// Channel 0 is pairing, so it gets neither a state request nor messages, and it is not blanked
// either. Channel 1 gets its fader wrapped in touch and release, unlike in the controller
// snapshot.
TEST_F(ContextToSurface, DawSnapshotWrapsFadersSkipsPairingStripsAndBlanksTheRest) {
    SimUnit& unit = addUnit(0x101, 2);
    unit.setState(0, {{FADER, 100, true}});
    unit.setState(1, {{FADER, 1300, true}});
    start();
    context->setPairOngoingState(0x101, 0, true);
    MidiMessageList list;
    context->getZorvUnitStateToDaw(0, list, &keeper);
    std::string expected = "B0 0F 01 | B0 2F 40 | B0 01 3F | B0 21 56 | B0 0F 01 | B0 2F 00";
    // Blanking for the DAW takes four kinds of message; select and record, which a controller
    // strip also gets, are left out.
    for (uint8_t s = 2; s < 8; ++s) {
        MidiMessageList blank;
        hui.createFaderStateFromValue(s, 0, blank);
        hui.createMuteState(s, 0, blank);
        hui.createSoloState(s, 0, blank);
        hui.createVPOTLedState(s, 0, blank);
        expected = join({expected, hex(blank)});
    }
    EXPECT_EQ(hex(list), expected);
    using U = QivTest::RecordingStateUpdater::Update;
    EXPECT_EQ(updater.updates, (std::vector<U>{{IHUI::FADER_MOVE, 1, 8150}}));
    EXPECT_EQ(unit.stateRequests(), (std::vector<uint8_t>{1}));
}

// The DAW's solo LED decides the form of the same reply: with the LED already on it is a plain LED
// message, with the LED off a press and release of the solo button. The fader is wrapped in touch
// and release.
TEST_F(ContextToSurface, ParameterStateFromAUnitReachesTheDawAsLedOrButton) {
    addUnit(0x101, 8);
    start();
    const auto state = [](std::vector<StateParam> params) {
        return QivTest::wrap(QivTest::parameterStateFrame(params, 0x101), 4);
    };
    keeper.values[{IHUI::SOLO_LED, 4}] = 1;
    EXPECT_EQ(hex(clientMessages(state({{SOLO, 1}, {FADER, 1300, true}}))),
              join({"B0 0C 04 | B0 2C 43", "B0 0F 04 | B0 2F 40 | B0 04 3F | B0 24 56 | B0 0F 04 | B0 2F 00"}));
    keeper.values[{IHUI::SOLO_LED, 4}] = 0;
    EXPECT_EQ(hex(clientMessages(state({{SOLO, 1}}))), "B0 0F 04 | B0 2F 43 | B0 0F 04 | B0 2F 03");
    // A state that does not decode gives nothing.
    auto cut = state({{SOLO, 1}, {MUTE, 1}});
    // Dropping the last byte damages just the second parameter, yet the intact solo in front of it
    // is not sent either.
    cut.resize(cut.size() - 1);
    EXPECT_TRUE(clientMessages(cut).empty());
}

// --- The engine's hand-over points ---------------------------------------------------------

class HandOverEngine : public Qiv::QivHUIEngine {
public:
    using QivHUIEngine::contextGetChannelName;
    using QivHUIEngine::contextGetDeviceId;
    using QivHUIEngine::contextGetHUIUnitState;
    using QivHUIEngine::contextGetZorvUnitStateToDaw;
    using QivHUIEngine::contextProcessClientMessage;
    using QivHUIEngine::contextProcessMessage;
    using QivHUIEngine::contextProcessPairClientMessage;
    using QivHUIEngine::contextSendHeartbeat;
    using QivHUIEngine::contextUpdateChannelInfo;
};

// Goes through the engine's own hand-over methods, so it uses publish and not start: the engine
// brings its own context, and the fixture's stays empty.
TEST_F(ContextToSurface, TheEngineHandsUnitTrafficToItsContext) {
    addUnit(0x101, 8);
    SimUnit& second = addUnit(0x102, 8);
    second.setState(0, {{MUTE, 1}});
    char vox[] = "Vox";
    second.record.setChannelName(3, vox, 3);
    publish();
    HandOverEngine engine;
    // Initialising maps the units; the threads are not needed here.
    ASSERT_TRUE(engine.initHUIEngine());
    engine.stop();

    auto element = QivTest::southElement(change(0x102, 3, {{SOLO, 1}, {FADER, 1300}}, true));
    unsigned deviceIndex = 0;
    ASSERT_TRUE(engine.contextGetDeviceId(element, 0, 16, deviceIndex));
    EXPECT_EQ(deviceIndex, 1u);
    MidiMessageList list;
    engine.contextProcessMessage(element, list, 0, 16, deviceIndex, &hui);
    // Eight messages, two each for the solo LED, the touch, the fader position and the release.
    EXPECT_EQ(list.size(), 8u);

    // A client pairing with channel 3 keeps the unit's frames from the DAW.
    auto pair = QivTest::northElement(QivTest::frame(FrameSpec{1, 6, 0x102, 0x4000, 0}, Body{0, 0, 0, 3}));
    // The mark set here lasts for the rest of the test, which is why the DAW snapshot further down
    // passes over channel 3.
    engine.contextProcessPairClientMessage(pair);
    list.clear();
    engine.contextProcessClientMessage(element, list, 0, 16, 1, &keeper);
    EXPECT_TRUE(list.empty());

    QivTest::TestDevice device(Qiv::ICExt::PROTO_HUI);
    list.clear();
    Qiv::QivHUIEngine::StripStateMap states;
    EXPECT_TRUE(engine.contextGetHUIUnitState(8, &device, list, states));
    EXPECT_EQ(states[8][IHUI::MUTE_LED], 1);
    // Index 11 is channel 3 of the second unit, the channel named "Vox" above.
    EXPECT_EQ(engine.contextGetChannelName(11, 4), "Vox");

    list.clear();
    engine.contextGetZorvUnitStateToDaw(8, list, &keeper);
    // The first eight requests come from the controller snapshot, which takes no notice of
    // pairing; the seven after them come from the DAW snapshot.
    EXPECT_EQ(second.stateRequests(), (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 4, 5, 6, 7}));  // channel 3 is pairing

    second.record.setChannelCExtStatus(5, false);
    // Channel 5 was hidden just before, so the update has a change to report and returns true.
    EXPECT_TRUE(engine.contextUpdateChannelInfo());
    engine.contextSendHeartbeat(false);
    EXPECT_TRUE(QivTest::waitUntil(
        [&] {
            for (const auto& bytes : second.queued()) {
                // Type 64 is the heartbeat for the flag value false. The queue is searched because
                // it also holds the unit's other frames.
                if (static_cast<uint8_t>(bytes[1]) == 64) return true;
            }
            return false;
        },
        2000ms));
    engine.destroy();
}

}  // namespace
