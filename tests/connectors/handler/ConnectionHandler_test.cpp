/*
 * Runs a ConnectionHandler against a simulated unit and checks identification, sending, receiving
 * and shutdown. A Rig joins the unit, its connector and the handler; connect performs the init
 * exchange, after which tests queue messages or inject frames and look at what the connector
 * recorded or the listeners saw. The handler works on its own sender and receiver threads, so
 * results are polled with a time limit, and shared logs are guarded by a mutex. Time bounds leave
 * slack for scheduling. Listeners and mediators are passed as plain pointers, so their lifetime
 * against the handler's threads matters.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <system_error>

#include "HandlerTestSupport.h"
#include "support/FreshProcess.h"
#include "midi/IQivHUIDelegate.h"
#include "proxy/IConnectionMediator.h"
#include "proxy/IParameterChangeListener.h"
#include "proxy/messages/DefaultMessage.h"
#include "proxy/messages/IReplyMessage.h"
#include "proxy/messages/SendMessages.h"

namespace {

using namespace handlertest;
using Qiv::ConnectionEntry;
using Qiv::ConnectionPoint;
using Qiv::IConnectionPoint;
using QivSim::Bytes;

// What connect returns for a unit that was refused or never answered, in place of the unit's id.
constexpr uint32_t kRejected = 0xFFFB;

// Reaches into the queue and the thread start-up for the tests.
class TestHandler : public Qiv::ConnectionHandler {
public:
    using ConnectionHandler::ConnectionHandler;

    // Queues frames under one lock, so that the sender takes them in one batch.
    void queueTogether(const std::vector<Bytes>& frames) {
        // The lock is held over the whole loop, so a sender woken by the first notify still can't
        // take anything until the last frame is in. Queueing one by one would let it send the
        // first frame alone, and the merge results would depend on timing.
        std::lock_guard<std::mutex> lock(queueMutex);
        for (const Bytes& f : frames) {
            // Each frame is copied into malloc memory owned by the queue entry, so the caller's
            // vectors may go away before the sender runs. The deleter has to match malloc.
            std::shared_ptr<char> data(static_cast<char*>(std::malloc(f.size())), Qiv::CustomFree());
            std::memcpy(data.get(), f.data(), f.size());
            // Byte 1 of a frame is its message type, so a frame must have at least two bytes.
            queue.push_back({data, static_cast<uint32_t>(f.size()), std::chrono::steady_clock::now(), ZORV_ID_SERVICE, f[1]});
            queueCondition.notify_one();
        }
    }
    // Has to be set before initialize, which is where the threads are started.
    bool failReceiverStart = false;

protected:
    std::thread startThread(void (ConnectionHandler::*body)()) override {
        // Only the receiver's start fails; the sender goes through the base class and really runs,
        // which leaves a half-started handler to clean up.
        if (failReceiverStart && body == &TestHandler::receiver) {
            // The same exception std::thread throws when the system can't give it a thread.
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        return ConnectionHandler::startThread(body);
    }
};

struct TestRig : Rig {
    explicit TestRig(QivSim::UnitConfig config, QivSim::SimConnector::Limits limits = {}, bool serviceMode = false)
        : Rig(std::move(config), limits, serviceMode) {
        // Replaces the handler the base Rig made, with the same service mode. This has to happen
        // before connect, or the connection would belong to the other object.
        test = std::make_shared<TestHandler>(serviceMode);
        handler = test;
    }
    // A second owner of the same handler, typed to reach the test hooks. The handler is destroyed
    // only after both this pointer and the rig's handler pointer are released.
    std::shared_ptr<TestHandler> test;
};

// Describes another unit that counts as already connected. Children get slots 1, 2, 3 and so on in
// list order.
ConnectionPoint point(uint32_t rootId, std::vector<uint32_t> children) {
    ConnectionPoint p(ConnectionEntry(1, rootId, 21, 1, 2, 0, IConnectionPoint::POINT_CONTROLLER));
    uint8_t slot = 1;
    for (uint32_t child : children) p.addChild(ConnectionEntry(1, child, 5, 1, 2, slot++, IConnectionPoint::POINT_CHILD));
    return p;
}

// A frame of the given type and total size, its body filled with a marker.
Bytes sized(uint8_t type, std::size_t size, uint8_t marker = 0xAB) {
    // The size includes the header, so it must not be smaller than kHeaderSize: the unsigned
    // subtraction would wrap to a huge body length.
    return QivSim::frame(1, type, 0x100, ZORV_ID_SERVICE, 0, Bytes(size - QivSim::kHeaderSize, marker));
}

// ---- identification ----

struct IdCase {
    const char* name;
    QivSim::UnitConfig unit;
    // Units the handler is told are connected already; their root and child ids are both compared
    // with the new unit's.
    std::vector<ConnectionPoint> connected;
    uint32_t result;
    // Whether at least one alarm is expected; the number raised is not compared.
    bool alarm;
};

TEST(ConnectionHandlerStart, IdentifiesTheUnitAndRejectsDuplicateIds) {
    QivSim::UnitConfig twinChildren = unitConfig(0x100, {{0x101, 5}, {0x101, 5}});
    const IdCase cases[] = {
        {"version-2 unit with children", unitConfig(0x100, {{0x101, 5}, {0x102, 6}}), {point(0x300, {0x301})}, 0x100,
         false},
        {"version-1 unit", unitConfig(0x100, {{0x101, 5}}, 1), {}, 0x100, false},
        {"unit without children", unitConfig(0x100), {}, 0x100, false},
        {"root id already connected", unitConfig(0x100, {{0x101, 5}}), {point(0x100, {})}, kRejected, true},
        {"root id is another unit's child", unitConfig(0x100), {point(0x300, {0x100})}, kRejected, true},
        {"child id already connected", unitConfig(0x100, {{0x101, 5}}), {point(0x300, {0x101})}, kRejected, true},
        // Warned about and alarmed, but accepted: only ids connected elsewhere refuse a unit.
        {"two own children share an id", twinChildren, {}, 0x100, true},
    };
    for (const IdCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Created before the rig so that it is already counting when identification raises an
        // alarm.
        AlarmRecorder alarms;
        Rig rig(c.unit);
        const uint32_t result = rig.connect(c.connected);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(alarms.raises > 0, c.alarm);
        // A refused unit has no accepted id or elements to compare, so only the result and the
        // alarm are checked for it.
        if (result != kRejected) {
            EXPECT_EQ(rig.handler->getId(), c.unit.root.id);
            EXPECT_EQ(rig.handler->getElements().getChildren().size(), c.unit.children.size());
            EXPECT_TRUE(rig.handler->isValid());
        }
        // Holds for refused units too: the decision needs the unit's answer, so the init request
        // has always gone out first.
        EXPECT_EQ(rig.unit->received().front().type, QivSim::CONNECTION_INIT);
    }
}

TEST(ConnectionHandlerStart, InitRequestIsTheHeaderOnlyFrameOfInterfaceVersion2) {
    Rig rig(unitConfig(0x100));
    ASSERT_EQ(rig.connect(), 0x100u);
    const Bytes first = rig.connector->transfers().front();
    ASSERT_EQ(first.size(), 13u);
    // The layout is interface version, message type, a 16-bit field, two 32-bit ids at offsets 4
    // and 8, and a last byte. That byte is 0 in the heartbeat and client disconnect frames further
    // down, but must be set here.
    EXPECT_EQ(first[0], 2);
    EXPECT_EQ(first[1], 3);
    EXPECT_EQ(QivSim::get16(&first[2]), 0);
    EXPECT_EQ(QivSim::get32(&first[4]), 0xFFFBu);
    EXPECT_EQ(QivSim::get32(&first[8]), 0xFFFCu);
    EXPECT_NE(first[12], 0);
}

TEST(ConnectionHandlerStart, UnitThatNeverAnswersIsGivenUpAfterTheConnectionTimeoutAndGetsNoHeartbeat) {
    LogWatch log;
    Rig rig(unitConfig(0x100));
    // Set before connect, so that the init request itself stays unanswered.
    rig.unit->setFault(QivSim::Fault::Silence);
    const auto began = Clock::now();
    EXPECT_EQ(rig.connect(), kRejected);
    const auto took = Clock::now() - began;
    EXPECT_GE(took, 1450ms);
    EXPECT_LT(took, 4000ms);
    // Matches the literal log text, so the spelling here has to stay the same as in the handler's
    // message.
    EXPECT_TRUE(log.eventually("Handler 0 didn't responde with connection_init_reply"));
    // Heartbeats wait for the unit's init reply.
    std::this_thread::sleep_for(1300ms);
    EXPECT_EQ(rig.framesOfType(QivSim::HEARTBEAT), 0u);
}

// ---- sender ----

TEST(ConnectionHandlerSender, IdleConnectionSendsAboutOneHeartbeatPerSecond) {
    Rig rig(unitConfig(0x100));
    ASSERT_EQ(rig.connect(), 0x100u);
    // Heartbeats may have gone out before the measurement starts, so only the difference counts.
    const unsigned before = rig.framesOfType(QivSim::HEARTBEAT);
    // At one per second about three fall into 3.3 seconds; the bounds of 2 and 4 allow one either
    // way.
    std::this_thread::sleep_for(3300ms);
    const unsigned sent = rig.framesOfType(QivSim::HEARTBEAT) - before;
    EXPECT_GE(sent, 2u);
    EXPECT_LE(sent, 4u);
    const Bytes beat = rig.connector->transfersWith(QivSim::HEARTBEAT).back();
    // Numbers go low byte first: FC FF 00 00 at offset 8 is 0xFFFC, the same id the init request
    // carries there.
    EXPECT_EQ(beat, (Bytes{1, 9, 0, 0, 0, 0, 0, 0, 0xFC, 0xFF, 0, 0, 0}));
}

struct MergeCase {
    const char* name;
    // Largest transfer the connector takes for ordinary frames. Frames of type 12, the audio
    // frames in the table, are held to audioMax instead.
    unsigned sendMax;
    unsigned audioMax;
    bool serviceMode;
    uint16_t childType;  // 11 and 20 turn merging on
    std::vector<std::pair<uint8_t, std::size_t>> frames;  // type, size
    std::vector<std::size_t> transfers;                   // sizes expected on the connector
};

TEST(ConnectionHandlerSender, MergesSmallFramesWithinTheLimits) {
    // Several rows sit right at a limit. A group may reach 239 bytes, so 100 + 139 is merged and
    // 100 + 140 is not. A frame may open a group up to 190 bytes: 191 + 20 would make only 211,
    // yet stays apart. A smaller connector limit lowers the group size, so with 64 bytes two
    // frames of 30 go together and the third follows alone. A frame over its limit is dropped
    // without holding up the next one.
    const MergeCase cases[] = {
        {"100 + 139 fill a group", 1300, 1300, false, 11, {{1, 100}, {1, 139}}, {239}},
        {"100 + 140 do not fit", 1300, 1300, false, 11, {{1, 100}, {1, 140}}, {100, 140}},
        {"190 still opens a group", 1300, 1300, false, 11, {{1, 190}, {1, 49}}, {239}},
        {"191 opens none", 1300, 1300, false, 11, {{1, 191}, {1, 20}}, {191, 20}},
        {"hardware type 20 merges too", 1300, 1300, false, 20, {{1, 50}, {1, 50}, {1, 50}}, {150}},
        {"audio ends a group and goes alone", 1300, 1300, false, 11, {{1, 50}, {1, 50}, {12, 50}, {1, 50}}, {100, 50, 50}},
        {"audio first is never merged", 1300, 1300, false, 11, {{12, 50}, {1, 50}, {1, 50}}, {50, 100}},
        {"service mode never merges", 1300, 1300, true, 11, {{1, 50}, {1, 50}}, {50, 50}},
        {"other units do not merge", 1300, 1300, false, 5, {{1, 50}, {1, 50}}, {50, 50}},
        {"64-byte connector: group within 64", 64, 64, false, 11, {{1, 30}, {1, 30}, {1, 30}}, {60, 30}},
        {"64-byte connector: 40 + 30 apart", 64, 64, false, 11, {{1, 40}, {1, 30}}, {40, 30}},
        {"too big for the connector is dropped", 64, 64, false, 11, {{1, 100}, {1, 20}}, {20}},
        {"audio over its own limit is dropped", 1300, 40, false, 11, {{12, 50}, {1, 20}}, {20}},
    };
    for (const MergeCase& c : cases) {
        SCOPED_TRACE(c.name);
        QivSim::SimConnector::Limits limits;
        limits.sendMax = c.sendMax;
        limits.audioMax = c.audioMax;
        // Only the child's hardware type varies between rows, so a single child of type 11 or 20
        // is enough to turn merging on for the connection.
        TestRig rig(unitConfig(0x100, {{0x101, c.childType}}), limits, c.serviceMode);
        ASSERT_EQ(rig.connect(), 0x100u);
        std::vector<Bytes> frames;
        for (const auto& [type, size] : c.frames) frames.push_back(sized(type, size));
        rig.test->queueTogether(frames);

        std::size_t expectedBytes = 0;
        for (std::size_t size : c.transfers) expectedBytes += size;
        auto ours = [&] {
            std::vector<std::size_t> sizes;
            for (const Bytes& t : rig.connector->transfers()) {
                // Leaves out init and heartbeat frames, which pass through the same connector. A
                // merged transfer starts with the header of its first frame, so it is counted
                // once, with its full size.
                if (t[1] == 1 || t[1] == 12) sizes.push_back(t.size());
            }
            return sizes;
        };
        // The result is ignored on purpose: if the bytes never arrive, the comparison below shows
        // which sizes did.
        waitUntil(
            [&] {
                std::size_t total = 0;
                for (std::size_t s : ours()) total += s;
                return total >= expectedBytes;
            },
            2000ms);
        // Leaves time for a transfer that should not come, such as a frame meant to be dropped, to
        // show up in the comparison.
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(ours(), c.transfers);
    }
}

TEST(ConnectionHandlerSender, ThrottlePausesOnceTheBudgetIsExceeded) {
    // 2000 bytes a second, then 300 ms of rest (the test configuration).
    TestRig rig(unitConfig(0x100, {{0x101, 5}}));
    ASSERT_EQ(rig.connect(), 0x100u);
    // 12 frames of 200 bytes make 2400. The tenth reaches the budget of 2000 and the eleventh
    // passes it, so the twelfth has to wait out the rest. Child type 5 keeps them unmerged, which
    // is why twelve transfers can be counted.
    std::vector<Bytes> frames(12, sized(1, 200));
    const auto began = Clock::now();
    rig.test->queueTogether(frames);
    ASSERT_TRUE(rig.connector->waitFor([](const std::vector<Bytes>& sent) {
        std::size_t n = 0;
        for (const Bytes& t : sent) n += t[1] == 1;
        return n == 12;
    }, 3000ms));
    EXPECT_GE(Clock::now() - began, 280ms);
}

TEST(ConnectionHandlerSender, SilentUnitIsDroppedOnlyWhenTheConnectorAsksForSilenceChecks) {
    QivSim::SimConnector::Limits checked;
    checked.heartbeat = true;
    Rig watched(unitConfig(0x100), checked);
    // Goes silent as well but keeps the default limits, so the only difference between the two is
    // the connector's heartbeat setting.
    Rig unwatched(unitConfig(0x200));
    ASSERT_EQ(watched.connect(), 0x100u);
    ASSERT_EQ(unwatched.connect(), 0x200u);
    watched.unit->setFault(QivSim::Fault::Silence);
    unwatched.unit->setFault(QivSim::Fault::Silence);
    const auto began = Clock::now();
    EXPECT_TRUE(waitUntil([&] { return !watched.handler->isValid(); }, 11000ms));
    EXPECT_GE(Clock::now() - began, 4000ms);
    // Checked last, when this unit has been silent for as long as the one that was dropped.
    EXPECT_TRUE(unwatched.handler->isValid());
}

// ---- receiver ----

class OrderListener : public Qiv::IReplyListener, public Qiv::IParameterChangeListener {
public:
    // Keeps references to the log and the mutex, which are shared by the listeners of one case and
    // must outlive them. The shared log is what makes the order between listeners visible.
    OrderListener(std::vector<std::string>& log, std::mutex& mutex, std::string name)
        : log(log), mutex(mutex), name(std::move(name)) {}
    void reply(std::shared_ptr<Qiv::IReplyMessage>) override { add(); }
    void parameterChanged(uint8_t, uint16_t, uint8_t, uint8_t) override { add(); }
    void parametersChanged(Qiv::ZorvGenericParam*, uint8_t, uint8_t, uint8_t) override { add(); }
    void parameterEvent(uint8_t&, uint16_t&, uint8_t) override { add(); }
    void setupChanged(uint8_t, uint8_t) override { add(); }
    void unitModeChanged(uint8_t, uint8_t) override { add(); }
    void pairStatusChanged(uint32_t, bool, uint16_t) override { add(); }
    void copyRequested(uint8_t, uint8_t, uint8_t) override { add(); }

private:
    // Runs on the handler's receiver thread while the test polls the same vector, hence the lock.
    void add() {
        std::lock_guard<std::mutex> lock(mutex);
        log.push_back(name);
    }
    std::vector<std::string>& log;
    std::mutex& mutex;
    std::string name;
};

struct DispatchCase {
    const char* name;
    Bytes frame;
    // Which listeners are registered for the case, not which ones are expected to fire.
    bool param, message, sequence, trigger;
    std::vector<std::string> reached;
};

TEST(ConnectionHandlerReceiver, ListenersAreTriedInTheFixedOrder) {
    // A frame goes to parameter listeners and then message listeners, and both may get it. Once
    // either has taken it, the sequence listener and the trigger listener are skipped; a matching
    // sequence listener in turn keeps it from the trigger.
    const uint32_t client = 1000, element = 0x101;
    const Bytes bulk = QivSim::paramBulk(QivSim::PARAMETER_CHANGE, client, element, 0, {{5, 7}});
    const Bytes pairReply = QivSim::pairReply(2, client, element, 9, true, 0, 60);
    // Sequence number 8, while the waiter below is registered for 9, so nobody claims this reply
    // by number.
    const Bytes otherSeq = QivSim::pairReply(2, client, element, 8, true, 0, 60);
    const Bytes pairStatus = QivSim::pairStatus(client, element, 9, true, 0, 60);
    const DispatchCase cases[] = {
        {"parameters reach parameter and message listeners", bulk, true, true, true, true, {"param", "message"}},
        {"a parameter listener keeps it from the others", bulk, true, false, true, true, {"param"}},
        {"unclaimed parameters reach the trigger listener", bulk, false, false, false, true, {"trigger"}},
        {"a reply reaches its sequence listener only", pairReply, false, false, true, true, {"sequence"}},
        {"a message listener keeps a reply from its waiter", pairReply, false, true, true, true, {"message"}},
        {"a reply nobody waits for reaches the trigger", otherSeq, false, false, true, true, {"trigger"}},
        {"a fired parameter listener keeps it from the waiter", pairStatus, true, false, true, true, {"param"}},
    };
    for (const DispatchCase& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(unitConfig(0x100, {{element, 5}}));
        ASSERT_EQ(rig.connect(), 0x100u);
        std::vector<std::string> reached;
        std::mutex mutex;
        OrderListener param(reached, mutex, "param"), message(reached, mutex, "message"),
            sequence(reached, mutex, "sequence"), trigger(reached, mutex, "trigger"), end(reached, mutex, "end");
        const uint8_t type = c.frame[1];
        // The four registrations select by different keys: client id, element id with type,
        // sequence number, and type alone.
        if (c.param) rig.handler->registerParamListener(&param, client);
        if (c.message) rig.handler->registerMsgListener(&message, element, type);
        if (c.sequence) rig.handler->registerSeqListener(&sequence, 9);
        if (c.trigger) rig.handler->registerMsgTriggerListener(&trigger, type);
        rig.handler->registerMsgTriggerListener(&end, QivSim::UNIT_MODE_STATUS);
        rig.connector->inject(c.frame);
        // Frames are delivered in order: once the last is seen, the first is done.
        rig.connector->inject(QivSim::unitModeStatus(client, 0x100, 0, {{1, 2}}));
        ASSERT_TRUE(waitUntil([&] {
            std::lock_guard<std::mutex> lock(mutex);
            return !reached.empty() && reached.back() == "end";
        }, 2000ms));
        std::lock_guard<std::mutex> lock(mutex);
        // Removes the marker, leaving only the listeners reached by the frame under test.
        reached.pop_back();
        EXPECT_EQ(reached, c.reached);
    }
}

TEST(ConnectionHandlerReceiver, UnitNotificationsUpdateTheElementsAndPairing) {
    Rig rig(unitConfig(0x100, {{0x101, 5}}));
    ASSERT_EQ(rig.connect(), 0x100u);

    QivSim::Element added = rig.unit->config().children.front();
    added.id = 0x102;
    added.slot = 2;
    // This changes only the simulated unit; the handler learns of the new child from the
    // notification injected next.
    rig.unit->addChild(added);
    rig.connector->inject(rig.unit->elementListNotification());
    EXPECT_TRUE(waitUntil([&] { return rig.handler->getElements().getChildren().size() == 2; }, 2000ms));

    rig.connector->inject(rig.unit->channelNames(0x101, {{0, "Bass", "B", true}, {1, "Kick", "K", true}}));
    EXPECT_TRUE(waitUntil([&] {
        // The element is looked up again on each poll and may be missing, so it is checked before
        // the name is read.
        auto child = rig.handler->getElement(0x101);
        char name[8] = {};
        return child && child->getChannelName(1, name, sizeof name) && std::string(name) == "Kick";
    }, 2000ms));

    // Asserted because the pair end further down would prove nothing if no pairing existed.
    ASSERT_EQ(rig.handler->pair(1000, 0x101, ZORV_PRIORITY_DEFAULT, false, false, ZORV_VID_NONE, 0), 0);
    EXPECT_TRUE(rig.handler->isPaired(0x101, ZORV_VID_NONE));
    // A pair status with sequence number 0 and status false ends the pairing.
    rig.connector->inject(rig.unit->pairEnd(1000, 0x101));
    EXPECT_TRUE(waitUntil([&] { return !rig.handler->isPaired(0x101, ZORV_VID_ALL); }, 2000ms));
}

// Message types of the frames handed over, in order.
class FrameTypeLog {
public:
    void record(const char* frame, uint32_t size) {
        std::lock_guard<std::mutex> lock(mutex);
        // A frame shorter than two bytes has no type byte and is logged as 0 instead of being read
        // past its end.
        types.push_back(size > 1 ? static_cast<uint8_t>(frame[1]) : 0);
    }
    std::vector<uint8_t> got() {
        // The copy is made under the lock, so the caller can go through it while frames keep
        // arriving.
        std::lock_guard<std::mutex> lock(mutex);
        return types;
    }

private:
    std::mutex mutex;
    std::vector<uint8_t> types;
};

class RecordingDelegate : public Qiv::IQivHUIDelegate, public FrameTypeLog {
public:
    // Accepts message objects without logging them; only raw frames handed to pushSouthZorvMsg
    // count in the test.
    bool pushZorvMsg(Qiv::IMessage&) override { return true; }
    bool pushSouthZorvMsg(char* frame, unsigned size) override {
        record(frame, size);
        return true;
    }
};

class RecordingMediator : public Qiv::IConnectionMediator, public FrameTypeLog {
public:
    bool forward(char* frame, uint32_t length) override {
        record(frame, length);
        return true;
    }
};

RecordingDelegate& engineDelegate() {
    // One static object for the whole process, so the pointer given to the handler stays valid
    // whichever thread still uses it.
    static RecordingDelegate delegate;
    return delegate;
}

TEST(ConnectionHandlerReceiver, ServiceModeHandsFramesToTheEngineAndTheMediators) {
    // The source is set on the class, not on one handler, so it applies to both rounds and is
    // reset at the end to keep later tests free of it.
    Qiv::ConnectionHandler::setHuiDelegateSource([]() -> Qiv::IQivHUIDelegate* { return &engineDelegate(); });
    for (bool serviceMode : {true, false}) {
        SCOPED_TRACE(serviceMode ? "service" : "client");
        // The delegate is shared by both rounds, so its log still holds the service round's frames
        // when the client round starts.
        const std::size_t before = engineDelegate().got().size();
        Rig rig(unitConfig(0x100, {{0x101, 11}}), {}, serviceMode);
        ASSERT_EQ(rig.connect(), 0x100u);
        RecordingMediator mediator;
        rig.handler->registerMediator(&mediator);
        RecordingListener done;
        rig.handler->registerMsgTriggerListener(&done, QivSim::UNIT_MODE_STATUS);
        rig.connector->inject(rig.unit->parameterChange(1000, 0x101, 1, 2));
        // The engine and the mediators get a frame after its listeners: wait
        // for the listeners of the next frame.
        rig.connector->inject(QivSim::unitModeStatus(1000, 0x100, 0, {{1, 2}}));
        ASSERT_TRUE(waitUntil([&] { return !done.got().empty(); }, 2000ms));
        // A header-sized frame of type 67, handed straight to the mediators. It must not appear at
        // the engine, and in client mode it must not reach the mediator either.
        char frame[13] = {1, 67};
        rig.handler->sendToMediators(frame, sizeof frame);

        // Heartbeat replies travel the same way; look at the frames of this test.
        auto ours = [](std::vector<uint8_t> types, std::size_t from) {
            std::vector<uint8_t> kept;
            for (std::size_t i = from; i < types.size(); ++i) {
                if (types[i] == QivSim::PARAMETER_CHANGE || types[i] == 67) kept.push_back(types[i]);
            }
            return kept;
        };
        if (serviceMode) {
            EXPECT_EQ(ours(engineDelegate().got(), before), std::vector<uint8_t>{QivSim::PARAMETER_CHANGE});
            EXPECT_EQ(ours(mediator.got(), 0), (std::vector<uint8_t>{QivSim::PARAMETER_CHANGE, 67}));
        } else {
            // Compared without the filter: outside service mode not even heartbeat replies may be
            // handed on.
            EXPECT_EQ(engineDelegate().got().size(), before);
            EXPECT_TRUE(mediator.got().empty());
        }
        // The mediator and the listener are declared after the rig and so destroyed before it.
        // Unregistering and terminating here stops the receiver from calling them once they are
        // gone.
        rig.handler->unregisterMediator(&mediator);
        rig.handler->terminate();
    }
    Qiv::ConnectionHandler::setHuiDelegateSource(nullptr);
}

TEST(ConnectionHandlerReceiver, BadAnswersAreDroppedAndTheConnectionStays) {
    for (QivSim::Fault fault : {QivSim::Fault::Short, QivSim::Fault::Long, QivSim::Fault::Malformed}) {
        SCOPED_TRACE(QivSim::faultName(fault));
        Rig rig(unitConfig(0x100, {{0x101, 5}}));
        ASSERT_EQ(rig.connect(), 0x100u);
        rig.unit->setFault(fault);
        Qiv::DefaultSendMsg request(ZORV_ID_SERVICE, 0x100, ZORV_MSG_CONFIG_EXT_GET, ZORV_IF_VERSION_1, true);
        // The faulty answer never reaches the waiter, so send gives up after its 300 ms and
        // returns null, while the handler stays valid.
        EXPECT_EQ(rig.handler->send(request, 300), nullptr);
        EXPECT_TRUE(rig.handler->isValid());
        rig.unit->setFault(QivSim::Fault::None);
        Qiv::DefaultSendMsg again(ZORV_ID_SERVICE, 0x100, ZORV_MSG_CONFIG_EXT_GET, ZORV_IF_VERSION_1, true);
        // A normal exchange afterwards shows that the receiver still finds its place in the stream
        // after a frame that was too short, too long or malformed.
        auto reply = rig.handler->send(again, 2000);
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(reply->getMsgType(), ZORV_MSG_CONFIG_EXT_GET_REPLY);
    }
}

TEST(ConnectionHandlerReceiver, LostLinkWakesWaitersAndInvalidatesTheHandler) {
    Rig rig(unitConfig(0x100));
    ASSERT_EQ(rig.connect(), 0x100u);
    rig.unit->setFault(QivSim::Fault::Silence);
    // send blocks for up to 5 seconds, so it runs on a thread of its own while the test cuts the
    // link.
    auto waiting = std::async(std::launch::async, [&] {
        Qiv::DefaultSendMsg request(ZORV_ID_SERVICE, 0x100, ZORV_MSG_CONFIG_EXT_GET, ZORV_IF_VERSION_1, true);
        const auto began = Clock::now();
        auto reply = rig.handler->send(request, 5000);
        return std::make_pair(reply, Clock::now() - began);
    });
    // Gives the other thread time to be waiting for its reply before the link goes.
    std::this_thread::sleep_for(200ms);
    rig.connector->loseLink("connection reset");
    const auto [reply, took] = waiting.get();
    EXPECT_EQ(reply, nullptr);
    // Well under the 5 second timeout, which proves that the loss woke the waiter. The measured
    // time includes the 200 ms pause above.
    EXPECT_LT(took, 2000ms);
    EXPECT_TRUE(waitUntil([&] { return !rig.handler->isValid(); }, 2000ms));
}

TEST(ConnectionHandlerReceiver, DisconnectClientQueuesTheClientDisconnectFrame) {
    Rig rig(unitConfig(0x100));
    ASSERT_EQ(rig.connect(), 0x100u);
    rig.handler->disconnectClient(0x4321);
    ASSERT_TRUE(waitUntil([&] { return rig.framesOfType(QivSim::CLIENT_DISCONNECT) == 1; }, 2000ms));
    const Bytes sent = rig.connector->transfersWith(QivSim::CLIENT_DISCONNECT).front();
    // Offset 4 holds 0xFFFB and offset 8 the client id 0x4321, both low byte first.
    EXPECT_EQ(sent, (Bytes{2, 40, 0, 0, 0xFB, 0xFF, 0, 0, 0x21, 0x43, 0, 0, 0}));
}

// ---- termination ----

TEST(ConnectionHandlerTerminate, NeverInitializedOrTwiceOnlyLogs) {
    LogWatch log;
    {
        Qiv::ConnectionHandler handler(false);
        handler.terminate();
        EXPECT_FALSE(handler.isValid());
    }  // the destructor terminates once more
    EXPECT_TRUE(log.eventually("Already terminated or not initialized"));
    // One line from the explicit call and one from the destructor; the inner scope makes sure the
    // second is written before the count.
    EXPECT_EQ(log.count("Already terminated or not initialized"), 2u);
}

TEST(ConnectionHandlerTerminate, ClosesTheConnectorAndJoinsEvenWhenASendBlocks) {
    Rig rig(unitConfig(0x100));
    ASSERT_EQ(rig.connect(), 0x100u);
    rig.connector->holdSends(true);
    Qiv::DefaultSendMsg first(ZORV_ID_SERVICE, 0x100, ZORV_MSG_CONFIG_EXT_GET, ZORV_IF_VERSION_1, true);
    rig.handler->pushMessage(first);
    // Waits until the sender is stuck inside the connector, so the second message has to stay in
    // the queue.
    ASSERT_TRUE(waitUntil([&] { return rig.connector->blockedSends() == 1; }, 3000ms));
    Qiv::DefaultSendMsg second(ZORV_ID_SERVICE, 0x100, ZORV_MSG_CONFIG_EXT_GET, ZORV_IF_VERSION_1, true);
    EXPECT_TRUE(rig.handler->pushMessage(second));

    // The held send is never released by this test, so terminate itself has to get the sender out
    // of it by closing the connector.
    auto done = std::async(std::launch::async, [&] { rig.handler->terminate(); });
    ASSERT_EQ(done.wait_for(6s), std::future_status::ready);
    EXPECT_TRUE(rig.connector->isClosed());
    EXPECT_FALSE(rig.handler->isValid());
    EXPECT_FALSE(rig.handler->pushMessage(second));
}

// A frame the sender has taken off the queue but not yet written is still
// queued work: a stop right after a push (the firmware tool's "send, then end
// the link") must let it go out before the connector closes.
TEST(ConnectionHandlerTerminate, AFrameBeingWrittenGoesOutBeforeTheConnectorCloses) {
    Rig rig(unitConfig(0x100));
    ASSERT_EQ(rig.connect(), 0x100u);
    rig.connector->holdSends(true);  // a slow write
    Qiv::DefaultSendMsg request(ZORV_ID_SERVICE, 0x100, ZORV_MSG_CONFIG_EXT_GET, ZORV_IF_VERSION_1, true);
    ASSERT_TRUE(rig.handler->pushMessage(request));
    // From here on the frame has left the queue but is not written yet, the exact state under
    // test.
    ASSERT_TRUE(waitUntil([&] { return rig.connector->blockedSends() == 1; }, 3000ms));

    auto done = std::async(std::launch::async, [&] { rig.handler->terminate(); });
    // A terminate that doesn't wait for the write closes the connector now.
    waitUntil([&] { return rig.connector->isClosed(); }, 300ms);
    // Lets the write finish only after terminate has had 300 ms in which it could have closed the
    // connector too early. The wait before it is expected to run out, so its result is not
    // checked.
    rig.connector->holdSends(false);
    ASSERT_EQ(done.wait_for(6s), std::future_status::ready);
    EXPECT_TRUE(rig.connector->isClosed());
    // Exactly one: the frame is neither lost nor sent again.
    EXPECT_EQ(rig.connector->transfersWith(ZORV_MSG_CONFIG_EXT_GET).size(), 1u);
}

// A stop that lands between the sender's loop check and its idle wait must
// not be slept through: terminate would then take a whole idle period. What
// goes before the stop (the queue and the batch in flight sent out) takes
// the time a loaded machine gives it: only the part after the connector is
// closed, the joins, is bounded.
TEST(ConnectionHandlerTerminate, StopDuringTrafficIsNotSleptThrough) {
    for (int round = 0; round < 300; ++round) {
        Rig rig(unitConfig(0x100));
        ASSERT_EQ(rig.connect(), 0x100u);
        std::atomic<bool> stop{false};
        std::vector<std::thread> clients;
        // Three clients keep the sender switching between work and idle, the moment a stop could
        // slip through. The short 50 ms timeout lets them notice the stop flag soon.
        for (int c = 0; c < 3; ++c) {
            clients.emplace_back([&] {
                while (!stop) {
                    Qiv::DefaultSendMsg request(ZORV_ID_SERVICE, 0x100, ZORV_MSG_CONFIG_EXT_GET, ZORV_IF_VERSION_1,
                                                true);
                    rig.handler->send(request, 50);
                }
            });
        }
        // Shifts the stop by 0 to 19 ms from round to round, so that over 300 rounds it lands at
        // different places in the sender's loop.
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 20));
        rig.handler->terminate();
        // Taken before the clients are joined, so their remaining send timeouts don't count
        // towards the bound.
        const auto ended = Clock::now();
        stop = true;
        // Joined before the assertions, because a failed ASSERT returns at once, and destroying a
        // joinable thread ends the process. The clients also use the rig, which has to outlive
        // them.
        for (std::thread& client : clients) client.join();
        ASSERT_TRUE(rig.connector->isClosed()) << "round " << round;
        ASSERT_LT(ended - rig.connector->closedAt(), 700ms) << "round " << round;
    }
}

// Calls back into the handler from the receiver thread once terminate has
// closed the connector, as the service's bridges do while a unit goes away.
class CallerBack {
public:
    CallerBack(Qiv::ConnectionHandler& handler, QivSim::SimConnector& connector)
        : handler(handler), connector(connector) {}

    void callBack() {
        // Only the first frame blocks; later ones return immediately and can't restart the wait.
        if (entered.exchange(true)) return;
        // terminate closes the connector before it waits for the receiver.
        waitUntil([&] { return connector.isClosed(); }, 3000ms);
        connectionId = handler.getConnectionId();
        maxSendSize = handler.getMaxSendSize();
        // Set last: the two values above are plain members written on the receiver thread, and
        // this atomic store publishes them to the test.
        done = true;
    }

    // Tells the test that the receiver thread is now inside the callback.
    std::atomic<bool> entered{false};
    std::atomic<bool> done{false};
    std::string connectionId;
    uint32_t maxSendSize = 0;

private:
    Qiv::ConnectionHandler& handler;
    QivSim::SimConnector& connector;
};

class CallingMediator : public Qiv::IConnectionMediator, public CallerBack {
public:
    using CallerBack::CallerBack;
    bool forward(char*, uint32_t) override {
        callBack();
        return true;
    }
};

class CallingListener : public Qiv::IReplyListener, public CallerBack {
public:
    using CallerBack::CallerBack;
    void reply(std::shared_ptr<Qiv::IReplyMessage> record) override {
        // An empty record carries no message, so it doesn't start the callback.
        if (record) callBack();
    }
};

// In a process of its own: before the fix the two threads wait for each
// other for good, and only ending the process ends the test.
TEST(ConnectionHandlerTerminate, CallbackIntoTheHandlerWhileItTerminatesDoesNotHoldIt) {
    for (const bool throughMediator : {true, false}) {
        SCOPED_TRACE(throughMediator ? "mediator" : "message listener");
        QivTest::inFreshProcess([&] {
            // Service mode is needed because the handler passes frames to mediators only then.
            Rig rig(unitConfig(0x100, {{0x101, 5}}), {}, true);
            ASSERT_EQ(rig.connect(), 0x100u);
            CallingMediator mediator(*rig.handler, *rig.connector);
            CallingListener listener(*rig.handler, *rig.connector);
            // The cast gives both branches the common base type; without it the two unrelated
            // classes would have no type to agree on.
            CallerBack& caller = throughMediator ? static_cast<CallerBack&>(mediator) : listener;
            if (throughMediator) {
                rig.handler->registerMediator(&mediator);
            } else {
                rig.handler->registerMsgListener(&listener, 0x101, QivSim::PARAMETER_CHANGE);
            }
            rig.connector->inject(rig.unit->parameterChange(1000, 0x101, 1, 2));
            // terminate may start only once the receiver is held in the callback; otherwise the
            // two would not overlap and the test would show nothing.
            ASSERT_TRUE(waitUntil([&] { return caller.entered.load(); }, 2000ms));

            auto stopped = std::async(std::launch::async, [&] { rig.handler->terminate(); });
            // Longer than the callback's own limit of 3 seconds. Simply failing the test would not
            // get out of a deadlock, since the destructor of a future from std::async waits for
            // its task.
            if (stopped.wait_for(5s) != std::future_status::ready) {
                QivTest::abandonProcess("terminate still waits for the receiver, which waits for terminate");
            }
            EXPECT_TRUE(caller.done);
            // Both getters have to answer even though the connector is already closed and
            // terminate is still running.
            EXPECT_EQ(caller.connectionId, "sim:1");
            EXPECT_EQ(caller.maxSendSize, 1300u);
            if (throughMediator) rig.handler->unregisterMediator(&mediator);
        });
    }
}

TEST(ConnectionHandlerTerminate, FailedReceiverStartStopsTheSenderAndReportsIt) {
    LogWatch log;
    TestRig rig(unitConfig(0x100));
    rig.test->failReceiverStart = true;
    // Calls initialize directly instead of connect to see the failure it reports.
    EXPECT_FALSE(rig.handler->initialize(rig.connector));
    EXPECT_FALSE(rig.handler->isValid());
    EXPECT_TRUE(log.eventually("Connection handler threads could not be started"));
    // The sender was already running when the receiver failed to start, so initialize has to stop
    // it again.
    EXPECT_TRUE(log.eventually("Sender thread in handler ENDS"));
    Qiv::DefaultSendMsg request(ZORV_ID_SERVICE, 0x100, ZORV_MSG_CONFIG_EXT_GET, ZORV_IF_VERSION_1, true);
    EXPECT_FALSE(rig.handler->pushMessage(request));
    rig.handler.reset();  // no thread is left to end the process
    // The rig and the test pointer share the handler, so both must be released for its destructor
    // to run here.
    rig.test.reset();
    // Not even the init request may have gone out on a connection that was never fully started.
    EXPECT_TRUE(rig.connector->transfers().empty());
}

}  // namespace
