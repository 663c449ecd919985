/*
 * Checks which frames and surface events the MIDI engine takes into its two queues, and what the
 * queued elements then report. Frames from a unit enter through pushSouthZorvMsg, client messages
 * through pushZorvMsg, and both end in the zorv queue, while surface events and direct MIDI
 * messages go to the HUI queue. The fixture only raises the engine's running flag, so a test can
 * push and then read the queue through Probe at leisure. Queue elements are first tested alone,
 * without an engine, and the last test covers the LED states the engine stores.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "EngineTestSupport.h"
#include "proxy/messages/SendMessages.h"
#include "support/ZorvFrames.h"

namespace {

using Qiv::QivHUIEngine;
using Qiv::QivHUIZorvQueueElement;
using QivTest::Body;
using QivTest::FrameSpec;
using QivTest::Probe;

constexpr uint32_t UNIT = 0x00012345;
constexpr uint32_t CLIENT = 0x0000ABCD;

// A frame from the unit (it is the sender) or to it (the receiver).
std::vector<char> fromUnit(uint8_t type, const Body& body = Body{1, 2, 3}) {
    // The third FrameSpec field is the receiver and the fourth the sender. With the default body
    // of three bytes the frame has 13 + 3 = 16 bytes.
    return QivTest::frame(FrameSpec{1, type, CLIENT, UNIT, 7}, body);
}
std::vector<char> toUnit(uint8_t type, const Body& body = Body{1, 2, 3}) {
    return QivTest::frame(FrameSpec{1, type, UNIT, CLIENT, 7}, body);
}

// What a client queues to a unit: one or more frames in one message.
Qiv::DefaultSendMsg clientMessage(const std::vector<char>& bytes) {
    // The memory comes from new[], so the pointer needs the array deleter. The bytes are copied
    // because callers pass temporary vectors, which are gone once the message has been built.
    std::shared_ptr<char> shared(new char[bytes.size()], std::default_delete<char[]>());
    std::memcpy(shared.get(), bytes.data(), bytes.size());
    return Qiv::DefaultSendMsg(shared, static_cast<uint32_t>(bytes.size()));
}

class EngineQueuesTest : public ::testing::Test {
protected:
    void SetUp() override {
        QivTest::ScratchRoot::get();
        // Queues accept elements, and nothing takes them away.
        Probe::setRunning(engine, true);
    }
    void TearDown() override {
        // Runs before the engine member is destroyed, so the engine's destructor meets empty
        // queues and a lowered running flag.
        Probe::clearQueues(engine);
        Probe::setRunning(engine, false);
    }

    std::vector<QivHUIZorvQueueElement> drain() {
        // The copy has to be taken before clearQueues. Draining after each push lets the next
        // check count only its own elements.
        auto queued = Probe::zorvQueue(engine);
        Probe::clearQueues(engine);
        return queued;
    }

    QivHUIEngine engine;
};

TEST(ZorvQueueElementTest, CopiesFramesUnwrapsAndRefusesShortOnes) {
    QivTest::ScratchRoot::get();
    const auto wrapped = QivTest::wrap(fromUnit(56, Body{9, 0x10, 0x20}), 3);
    auto shortFrame = fromUnit(1);
    // One byte less than the 13-byte header.
    shortFrame.resize(12);
    auto shortWrapper = QivTest::wrap(fromUnit(56, Body{}), 3);
    // An empty body gives 13 bytes and the wrapper adds two, making 15. Cutting to 14 drops byte
    // 14, which holds the inner type.
    shortWrapper.resize(14);
    // In rows with ok false, type, vid and size are not read, as the loop checks just the null
    // message and the logged refusal. A frame without a wrapper is expected to report virtual id
    // 250. Type 14 needs 16 bytes, counted after unwrapping: the wrapped event has 17 bytes on the
    // way in and is still refused as 15.
    struct Case {
        const char* name;
        std::vector<char> frame;
        bool fromUnit;
        bool ok;
        uint8_t type;
        uint8_t vid;
        unsigned size;
        const char* refusal;
    } const cases[] = {
        {"plain from unit", fromUnit(1), true, true, 1, 250, 16, nullptr},
        {"plain to unit", toUnit(8), false, true, 8, 250, 16, nullptr},
        {"wrapper", wrapped, true, true, 56, 3, 16, nullptr},
        {"header only", fromUnit(8, Body{}), true, true, 8, 250, 13, nullptr},
        {"12 bytes", shortFrame, true, false, 0, 250, 0, "Unit frame too short (12 bytes)"},
        {"wrapper of 14", shortWrapper, true, false, 0, 250, 0, "Virtual header frame too short (14 bytes)"},
        {"event of 15", fromUnit(14, Body{1, 2}), true, false, 0, 250, 0,
         "Parameter event frame too short (15 bytes)"},
        {"wrapped event of 15", QivTest::wrap(fromUnit(14, Body{1, 2}), 1), false, false, 0, 250, 0,
         "Parameter event frame too short (15 bytes)"},
        {"event of 16", fromUnit(14, Body{1, 6, 0}), true, true, 14, 250, 16, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto log = QivTest::midiLogWatch();
        QivHUIZorvQueueElement element(c.fromUnit ? Qiv::SOURCE_SOUTH : Qiv::SOURCE_NORTH);
        std::vector<char> frame = c.frame;
        const bool ok = c.fromUnit ? element.createSouthbound(frame.data(), static_cast<unsigned>(frame.size()))
                                   : element.createNorthbound(frame.data(), static_cast<unsigned>(frame.size()));
        ASSERT_EQ(ok, c.ok);
        if (!ok) {
            EXPECT_EQ(element.getMsg(), nullptr);
            EXPECT_TRUE(log.contains(c.refusal)) << log.text();
            continue;
        }
        EXPECT_EQ(element.getMsgType(), c.type);
        EXPECT_EQ(element.getVirtualId(), c.vid);
        EXPECT_EQ(element.getMsgSize(), c.size);
        ASSERT_NE(element.getMsg(), nullptr);
        EXPECT_EQ(static_cast<uint8_t>(element.getMsg()[1]), c.type);
        // The unit is the element's receiver whichever way the frame went.
        EXPECT_EQ(element.getReceiver(), UNIT);
        // For a frame from the unit the element reports the two addresses swapped, but the copied
        // header bytes keep the order they had in the frame.
        EXPECT_EQ(element.getSender(), CLIENT);
        // Header copied, wrapper bytes left out, the length field unchanged.
        EXPECT_EQ(std::memcmp(element.getMsg() + 2, frame.data() + 2, 11), 0);
        // The body starts at byte 13, or at 15 behind a wrapper (type 41). A wrapped frame of 18
        // bytes thus has its bytes 15 to 17 compared with the element's 13 to 15. A frame with a
        // header only compares zero bytes.
        const unsigned skip = frame[1] == 41 ? 15 : 13;
        EXPECT_EQ(std::memcmp(element.getMsg() + 13, frame.data() + skip, element.getMsgSize() - 13), 0);
        element.destroy();
        EXPECT_EQ(element.getMsg(), nullptr);
    }
    QivHUIZorvQueueElement element;
    // A null pointer is refused whatever the size, and so is a valid pointer with size 0. The
    // element still reports receiver 65530 afterwards.
    EXPECT_FALSE(element.createSouthbound(nullptr, 20));
    char byte = 1;
    EXPECT_FALSE(element.createSouthbound(&byte, 0));
    EXPECT_EQ(element.getReceiver(), 65530u);
}

TEST_F(EngineQueuesTest, UnitFramesPassTheTypeFilterOfTheMode) {
    using M = QivHUIEngine;
    struct Case {
        QivHUIEngine::HUI_MODE mode;
        std::vector<char> frame;
        bool queued;
    };
    std::vector<Case> cases;
    for (auto mode : {M::HUI_MODE_SERVER, M::HUI_MODE_MEDIATOR, M::HUI_MODE_NONE}) {
        // Three body bytes bring type 14 to its minimum of 16, so the outcome depends on the type
        // filter and not on the length.
        for (uint8_t type : {1, 14, 32, 56, 57, 63}) cases.push_back({mode, fromUnit(type, Body{1, 2, 3}), true});
        for (uint8_t type : {6, 8, 34, 44, 58, 59, 64}) cases.push_back({mode, fromUnit(type), false});
        cases.push_back({mode, QivTest::wrap(fromUnit(1), 4), true});
        cases.push_back({mode, QivTest::wrap(fromUnit(58), 4), false});
    }
    for (uint8_t type : {56, 57}) cases.push_back({M::HUI_MODE_CLIENT, fromUnit(type), true});
    // Types 1, 14, 32 and 63 pass in the other three modes, so here the client mode alone turns
    // them away.
    for (uint8_t type : {1, 14, 32, 63, 34}) cases.push_back({M::HUI_MODE_CLIENT, fromUnit(type, Body{1, 2, 3}), false});
    cases.push_back({M::HUI_MODE_CLIENT, QivTest::wrap(fromUnit(57), 4), true});
    cases.push_back({M::HUI_MODE_CLIENT, QivTest::wrap(fromUnit(1), 4), false});

    for (auto& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + ", type " + std::to_string(c.frame[1]) +
                     (c.frame[1] == 41 ? " around " + std::to_string(c.frame[14]) : ""));
        Probe::setMode(engine, c.mode);
        EXPECT_EQ(engine.pushSouthZorvMsg(c.frame.data(), static_cast<unsigned>(c.frame.size())), c.queued);
        const auto queued = drain();
        ASSERT_EQ(queued.size(), c.queued ? 1u : 0u);
        if (c.queued) {
            EXPECT_EQ(queued[0].getSource(), Qiv::SOURCE_SOUTH);
        }
    }

    // What clients send: the same in every mode.
    for (auto mode : {M::HUI_MODE_SERVER, M::HUI_MODE_CLIENT}) {
        Probe::setMode(engine, mode);
        for (int type = 0; type < 80; ++type) {
            // In a frame of type 41, byte 14 is read as the inner type. With this body that would
            // be 6, an admitted type, while shouldProcessZorvMsg(41) says no, so the two answers
            // need not agree.
            if (type == 41) continue;
            Qiv::DefaultSendMsg message = clientMessage(toUnit(static_cast<uint8_t>(type), Body{1, 6, 0}));
            // The expected result comes from the engine itself, so this loop proves only that both
            // methods agree. The literal list after it pins the types.
            const bool admitted = engine.shouldProcessZorvMsg(static_cast<uint8_t>(type));
            EXPECT_EQ(engine.pushZorvMsg(message), admitted) << type;
            EXPECT_EQ(drain().size(), admitted ? 1u : 0u) << type;
        }
    }
    // The mode is still HUI_MODE_CLIENT, in which pushSouthZorvMsg refuses type 1. The filter for
    // client messages admits it all the same.
    for (uint8_t type : {1, 6, 8, 14, 32, 34, 37, 44, 56, 57, 59}) EXPECT_TRUE(engine.shouldProcessZorvMsg(type));
    // Wrappers pass the first look; their inner type decides.
    EXPECT_FALSE(engine.shouldProcessZorvMsg(41));
    Qiv::DefaultSendMsg around56 = clientMessage(QivTest::wrap(toUnit(56), 2));
    EXPECT_TRUE(engine.pushZorvMsg(around56));
    Qiv::DefaultSendMsg around58 = clientMessage(QivTest::wrap(toUnit(58), 2));
    EXPECT_FALSE(engine.pushZorvMsg(around58));
    const auto queued = drain();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].getMsgType(), 56);
    EXPECT_EQ(queued[0].getVirtualId(), 2);
}

TEST_F(EngineQueuesTest, AClientMessageYieldsItsWholeFramesInOrder) {
    Probe::setMode(engine, QivHUIEngine::HUI_MODE_SERVER);
    const auto first = QivTest::frame(FrameSpec{1, 56, 0x111, CLIENT, 1}, Body{0, 1, 2});
    const auto second = QivTest::frame(FrameSpec{1, 8, 0x222, CLIENT, 2});
    auto cut = QivTest::frame(FrameSpec{1, 1, 0x333, CLIENT, 3}, Body{1, 2, 3, 4});
    // Leaves 16 of 17 bytes, with a header still written for four body bytes. The push returns
    // true nevertheless, because whole frames came before.
    cut.resize(cut.size() - 1);
    std::vector<char> all(first);
    all.insert(all.end(), second.begin(), second.end());
    all.insert(all.end(), cut.begin(), cut.end());
    Qiv::DefaultSendMsg message = clientMessage(all);

    EXPECT_TRUE(engine.pushZorvMsg(message));
    const auto queued = drain();
    ASSERT_EQ(queued.size(), 2u) << "the cut third frame is left out";
    EXPECT_EQ(queued[0].getMsgType(), 56);
    EXPECT_EQ(queued[0].getReceiver(), 0x111u);
    EXPECT_EQ(queued[1].getMsgType(), 8);
    EXPECT_EQ(queued[1].getReceiver(), 0x222u);
    for (const auto& element : queued) {
        EXPECT_EQ(element.getSource(), Qiv::SOURCE_NORTH);
        EXPECT_EQ(element.getSender(), CLIENT);
    }

    // A message whose first frame is too short for a header queues nothing.
    std::vector<char> tiny(12, 0);
    // Type 56 is admitted, so the refusal can only come from the length.
    tiny[1] = 56;
    Qiv::DefaultSendMsg small = clientMessage(tiny);
    EXPECT_FALSE(engine.pushZorvMsg(small));
    EXPECT_TRUE(drain().empty());
}

TEST_F(EngineQueuesTest, SurfaceEventsAndDirectMessages) {
    engine.pushHUIMsg(3, static_cast<unsigned short>(100), Qiv::IHUI::FADER_MOVE, true);
    // The type of the last argument decides its meaning: a bool sets the forward-directly flag, an
    // unsigned short the previous value. Keep the casts, or the 7 no longer clearly names one of
    // them.
    engine.pushHUIMsg(4, static_cast<unsigned short>(5), Qiv::IHUI::FADER_MOVE, static_cast<unsigned short>(7));
    engine.pushHUIMsg(5, static_cast<unsigned short>(6), Qiv::IHUI::MUTE_LED);
    engine.pushHUIMsg(6, Qiv::IHUI::SOLO_LED);
    Qiv::MidiMessage bytes{0x90, 0x00, 0x7F};
    engine.pushHUIDirectMsg(bytes, 2, true);

    const auto queued = Probe::huiQueue(engine);
    ASSERT_EQ(queued.size(), 5u);
    EXPECT_EQ(queued[0].getIndexHUI(), 3u);
    EXPECT_EQ(queued[0].getValue(), 100);
    EXPECT_TRUE(queued[0].getForwardDirectly());
    EXPECT_EQ(queued[1].getPreviousValue(), 7);
    EXPECT_EQ(queued[2].getOperation(), Qiv::IHUI::MUTE_LED);
    // A previous value left out reads as 0, whereas a value left out reads as 0xFFFF.
    EXPECT_EQ(queued[2].getPreviousValue(), 0);
    EXPECT_EQ(queued[3].getValue(), 0xFFFF) << "no value given";
    EXPECT_FALSE(queued[3].isMediation());
    EXPECT_TRUE(queued[4].isMediation());
    EXPECT_TRUE(queued[4].isMediationToDAW());
    EXPECT_EQ(queued[4].getMediationDevID(), 2u);
    EXPECT_EQ(queued[4].getMediationMsgs(), bytes);
}

TEST_F(EngineQueuesTest, NothingIsQueuedWhileTheEngineIsStopped) {
    // Undoes what SetUp set. Type 1 in server mode is queued while the engine runs, so the stopped
    // state is the sole reason for the refusal.
    Probe::setRunning(engine, false);
    Probe::setMode(engine, QivHUIEngine::HUI_MODE_SERVER);
    auto frame = fromUnit(1);
    EXPECT_FALSE(engine.pushSouthZorvMsg(frame.data(), static_cast<unsigned>(frame.size())));
    engine.pushHUIMsg(1, Qiv::IHUI::SOLO_LED);
    Qiv::MidiMessage bytes{0x90, 0x00, 0x7F};
    engine.pushHUIDirectMsg(bytes, 0, false);
    EXPECT_TRUE(Probe::zorvQueue(engine).empty());
    EXPECT_TRUE(Probe::huiQueue(engine).empty());
}

// States are kept per operation and index. The argument order differs: getState and updateState
// take the operation first, getNextLEDValue the index. The next value is the opposite of the
// stored one, 1 for 0 and 0 for 1, and becomes the state only through updateState.
TEST_F(EngineQueuesTest, StripStatesStartAtZeroAndToggle) {
    EXPECT_EQ(engine.getState(Qiv::IHUI::MUTE_LED, 9), 0);
    EXPECT_EQ(engine.getNextLEDValue(9, Qiv::IHUI::SOLO_LED), 1);
    EXPECT_EQ(engine.getNextLEDValue(9, Qiv::IHUI::SOLO_LED), 1) << "asking stores nothing";
    engine.updateState(Qiv::IHUI::SOLO_LED, 9, 1);
    EXPECT_EQ(engine.getNextLEDValue(9, Qiv::IHUI::SOLO_LED), 0);
    EXPECT_EQ(engine.getState(Qiv::IHUI::SOLO_LED, 9), 1);
    EXPECT_EQ(engine.getState(Qiv::IHUI::SOLO_LED, 8), 0);
}

}  // namespace
