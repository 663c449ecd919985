/*
 * Tests how ZorvHUIContext ties the strips of a control surface to the channels of the listed
 * units, and which frames it sends them as a result. The fixture registers a fake connection
 * manager, builds a context on a manual clock and refreshes the topology. From then on a strip
 * index picks a unit and channel, and the unit's converter turns surface values into frames, which
 * the tests read back from that unit's fake connection as hex text. Reading drains the connection,
 * so each check sees only the frames since the last one. Stop events come from a worker running in
 * real time but judging age by the manual clock, so those tests move the clock and then wait.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "MidiTestSupport.h"
#include "ZorvHUIContextTestSupport.h"
#include "connectors/ConnectionEntry.h"
#include "core/GlobalIds.h"
#include "midi/ICExtChannelDescListener.h"
#include "midi/IHUIStateUpdater.h"
#include "midi/IMultiEdgeDebouncer.h"
#include "midi/MCMessageFactory.h"
#include "midi/QivHUIEngine.h"
#include "midi/QivHUIZorvQueueElement.h"
#include "midi/ZorvHUIContext.h"
#include "midi/converters/IHUIParamConverter.h"
#include "proxy/AppContext.h"
#include "proxy/ConnectionExecutor.h"
#include "support/FakeConnection.h"
#include "support/FakeConnectionManager.h"
#include "support/FakeMidiBackend.h"
#include "support/Wait.h"
#include "support/ZorvFrames.h"

namespace {

using namespace std::chrono_literals;
using Qiv::IHUI;
using Qiv::MidiMessage;
using Qiv::MidiMessageList;
using Qiv::UnitChannel;
using Qiv::ZorvHUIContext;
using Probe = Qiv::ZorvHUIContextProbe;
using QivTest::hex;
using QivTest::TestProxy;

// The ids reach the frames low byte first, so 0x101 shows up as "01 01 00 00" in the expected hex.
constexpr uint32_t UX_A = 0x101;
constexpr uint32_t UX_B = 0x102;
constexpr uint32_t SUM = 0x201;

// Units as the connection manager lists them. Like the real manager it hands
// out a new executor on every request, over the unit's one connection.
class UnitsManager : public QivTest::PlainManager {
public:
    // What one listed unit offers. Copies share the proxy, so a test holding the same pointer sees
    // the frames and listeners of the connection the context uses.
    struct Unit {
        Qiv::ConnectionEntry record;
        std::shared_ptr<TestProxy> proxy;
        bool withExecutor{true};
    };

    // Appends a unit with a connection of its own and returns that connection, so the test can
    // read it. The order of the calls fixes the order of the strips.
    std::shared_ptr<TestProxy> add(uint32_t id, uint16_t hwType, uint8_t channels, bool withExecutor = true) {
        Unit unit;
        unit.record = Qiv::ConnectionEntry(1, id, hwType, 1, 1, 0, Qiv::IConnectionPoint::POINT_CONTROLLER);
        unit.record.setVirtualChannelsNo(channels);
        unit.proxy = std::make_shared<TestProxy>();
        // The connection has to be open, because a refresh that finds an invalid one rebuilds the
        // unit list.
        unit.proxy->open();
        unit.withExecutor = withExecutor;
        units.push_back(unit);
        return unit.proxy;
    }
    // Drops only the manager's hold on the unit. A proxy that the test also keeps lives on, so its
    // listener count can still be read after the unit has gone.
    void remove(uint32_t id) {
        std::erase_if(units, [&](const Unit& u) { return u.record.getId() == id; });
    }
    // The pointer goes into the vector and holds only until units are added or removed. An unknown
    // id gives null.
    Unit* find(uint32_t id) {
        for (Unit& u : units) {
            if (u.record.getId() == id) return &u;
        }
        return nullptr;
    }

    // Ignores its three filter arguments and lists every unit in order. The count is written
    // before the empty case is handled, so an empty list gives null together with a count of 0.
    std::shared_ptr<Qiv::ConnectionEntry> getElements(uint16_t, uint16_t, uint16_t, uint16_t* count) override {
        *count = static_cast<uint16_t>(units.size());
        if (units.empty()) return nullptr;
        // The array deleter is needed because a shared_ptr to a single element type would
        // otherwise free the array with plain delete.
        std::shared_ptr<Qiv::ConnectionEntry> array(new Qiv::ConnectionEntry[units.size()],
                                                    std::default_delete<Qiv::ConnectionEntry[]>());
        for (std::size_t i = 0; i < units.size(); ++i) array.get()[i] = units[i].record;
        return array;
    }
    // Gives null for an unknown id and also for a unit added with withExecutor false, which is how
    // a test lists a unit that cannot be reached.
    std::shared_ptr<Qiv::IConnectionExecutor> getConnectionExecutor(uint32_t id) override {
        Unit* unit = find(id);
        if (unit == nullptr || !unit->withExecutor) return nullptr;
        return std::make_shared<Qiv::ConnectionExecutor>(id, unit->proxy, 1500);
    }

    // Open to the tests, which insert, clear and edit entries directly. A change reaches the
    // context only at its next refreshTopology.
    std::vector<Unit> units;
};

// The context is built with an updater, but these tests judge it by its frames and state, so
// updates are dropped.
struct NullUpdater : Qiv::IHUIStateUpdater {
    void updateState(unsigned, unsigned, unsigned short) override {}
};

// Counts the description changes passed on by the context. The counter is atomic, so a call from
// another thread would not race with the test reading it.
struct CountingDescListener : Qiv::ICExtChannelDescListener {
    void refreshChannelDescription() override { ++calls; }
    std::atomic<int> calls{0};
};

// Frames the context queued on a connection, as hex text.
std::vector<std::string> sent(TestProxy& proxy) {
    // Draining empties the queue, so a second call straight after the first returns nothing. Tests
    // also call this just to discard frames they don't want to check.
    std::vector<std::string> frames;
    for (const auto& bean : proxy.drain()) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(bean.data.get());
        frames.push_back(hex(MidiMessage(bytes, bytes + bean.size)));
    }
    return frames;
}

// The frame text of a surface message to a unit (sender FE FF 00 00,
// sequence 0) wrapped for a virtual channel.
std::string wrapped(uint32_t unit, uint8_t vid, uint8_t type, const std::string& body) {
    const MidiMessage b = hex(body);
    // The length byte counts the virtual channel and the inner type as well as the body, hence the
    // 2. A five-byte body gives 07, as in the fader frame spelled out further down. Being one
    // byte, it holds bodies of up to 253 bytes.
    MidiMessage f = {1, 41, static_cast<unsigned char>(b.size() + 2), 0};
    for (int i = 0; i < 4; ++i) f.push_back(static_cast<unsigned char>(unit >> (8 * i)));
    for (unsigned char c : {0xFE, 0xFF, 0x00, 0x00, 0x00}) f.push_back(c);
    f.push_back(vid);
    f.push_back(type);
    f.insert(f.end(), b.begin(), b.end());
    return hex(f);
}

// The same, not wrapped (whole unit).
std::string plain(uint32_t unit, uint8_t type, const std::string& body) {
    const MidiMessage b = hex(body);
    // Here the type sits in the second byte and the length covers the body alone. plain(UX_A, 71,
    // "00") gives 01 47 01 00, then 01 01 00 00 for the unit, FE FF 00 00 00 for sender and
    // sequence, and the body 00.
    MidiMessage f = {1, type, static_cast<unsigned char>(b.size()), 0};
    for (int i = 0; i < 4; ++i) f.push_back(static_cast<unsigned char>(unit >> (8 * i)));
    for (unsigned char c : {0xFE, 0xFF, 0x00, 0x00, 0x00}) f.push_back(c);
    f.insert(f.end(), b.begin(), b.end());
    return hex(f);
}

// Sets up a runtime holding the fake manager for each test. The context is left to make() or
// standard(), so that a test can list its units first.
class ContextTest : public ::testing::Test {
protected:
    void SetUp() override {
        QivTest::ScratchRoot::get();
        manager = new UnitsManager();
        // The context takes the runtime's manager when it is built.
        Qiv::AppContextHolder::instance()->registerBean<Qiv::IConnectionManager>(Qiv::GlobalIds::ConnectionManagerId,
                                                                               manager);
    }
    void TearDown() override {
        // The context goes before the runtime whose manager it took, and while the proxies that
        // carry its listeners are still alive. A test that never built one has a null pointer
        // here, which reset() accepts.
        context.reset();
        Qiv::AppContextHolder::destroy();
    }

    ZorvHUIContext& make() {
        // The new context is complete before the assignment destroys the previous one, so for a
        // moment both exist when a test calls this in a loop.
        context = std::make_unique<ZorvHUIContext>(&updater, clock.fn());
        return *context;
    }
    // Two automation-level units of two channels, one summing unit of 16.
    ZorvHUIContext& standard() {
        // Strips follow this order: UX_A has 0 and 1, UX_B has 2 and 3, SUM has 4 to 19. Most
        // index numbers in the tests rest on this layout.
        uxA = manager->add(UX_A, 11, 2);
        uxB = manager->add(UX_B, 11, 2);
        sum = manager->add(SUM, 20, 16);
        ZorvHUIContext& c = make();
        EXPECT_TRUE(c.refreshTopology(false));
        // The refresh itself sends every unit the solo state. Without the drain those frames would
        // show up in the first check of each test.
        drainAll();
        return c;
    }
    // Walks the manager's current list, so the connection of a removed unit keeps its frames.
    void drainAll() {
        for (auto& u : manager->units) u.proxy->drain();
    }

    UnitsManager* manager{nullptr};
    QivTest::ManualClock clock;
    NullUpdater updater;
    std::unique_ptr<ZorvHUIContext> context;
    std::shared_ptr<TestProxy> uxA, uxB, sum;
};

// --- Units and topology -------------------------------------------------------------

TEST_F(ContextTest, StripIndexesRunOverTheChannelsOfAllUnits) {
    ZorvHUIContext& c = standard();

    // There are 2 + 2 + 16 = 20 strips, so the last index is 19. The surface shows eight at a
    // time, and the last bank starts at 19 / 8 * 8 = 16. A requested start of 24 is cut back to
    // that, while 9 passes although it isn't a multiple of 8.
    EXPECT_EQ(c.getLastIndex(), 19u);
    EXPECT_EQ(c.getMaxGlobalIndex(), 16u);
    EXPECT_EQ(c.getLastAvailableHUIIndex(), 19u);
    EXPECT_EQ(Probe::maxGlobalIndex(c), 16u);
    EXPECT_EQ(c.validateIndex(24), 16u);
    EXPECT_EQ(c.validateIndex(9), 9u);
    EXPECT_EQ(c.getUnit(0), (UnitChannel{UX_A, 0}));
    EXPECT_EQ(c.getUnit(2), (UnitChannel{UX_B, 0}));
    EXPECT_EQ(c.getUnit(4), (UnitChannel{SUM, 0}));
    EXPECT_EQ(c.getUnit(19), (UnitChannel{SUM, 15}));
    EXPECT_EQ(c.getUnit(20), (UnitChannel{0, 0}));
    uint32_t index = 0;
    // SUM begins at strip 4, so its channel 3 is strip 7. Its channels end at 15, which is why
    // asking for 16 fails.
    ASSERT_TRUE(c.getUnitsIndex(SUM, 3, index));
    EXPECT_EQ(index, 7u);
    EXPECT_FALSE(c.getUnitsIndex(SUM, 16, index));

    const auto& units = Probe::units(c);
    ASSERT_EQ(units.size(), 3u);
    EXPECT_EQ(units[0].label, "UX");
    EXPECT_EQ(units[2].label, "SUM");
    EXPECT_TRUE(c.getConverter(SUM) && c.getExecutor(SUM) && c.getDebouncer(SUM));
    // Joined with "or", so that a single one of the three found for the unknown id would fail the
    // check.
    EXPECT_FALSE(c.getConverter(0x999) || c.getExecutor(0x999) || c.getDebouncer(0x999));
    EXPECT_EQ(c.getUnitObject(0x999), units.end());
}

TEST_F(ContextTest, BankLimitsFollowTheNumberOfShownStrips) {
    struct Case {
        std::vector<uint8_t> channels;  // one summing unit each
        uint32_t last;
        uint32_t max;
    };
    // Each row gives the channels per unit, the last strip and the start of the last bank. The
    // edge lies between 8 and 9 strips: {8} ends at 7 and stays in bank 0, {9} ends at 8 and opens
    // bank 8. No strips and one strip both give 0, so the last index alone can't tell an empty
    // list.
    const std::vector<Case> cases = {
        {{}, 0, 0}, {{1}, 0, 0}, {{8}, 7, 0}, {{9}, 8, 8}, {{8, 8}, 15, 8}, {{16, 1}, 16, 16}, {{16, 8}, 23, 16},
    };
    uint32_t id = 0x300;
    for (const auto& k : cases) {
        manager->units.clear();
        for (uint8_t n : k.channels) manager->add(++id, 20, n);
        ZorvHUIContext& c = make();
        c.refreshTopology(false);
        EXPECT_EQ(c.getLastIndex(), k.last) << k.channels.size();
        EXPECT_EQ(c.getMaxGlobalIndex(), k.max) << k.channels.size();
        EXPECT_EQ(c.validateIndex(24), k.max) << k.channels.size();
    }
}

TEST_F(ContextTest, AChannelThatIsNotShownGetsNoStrip) {
    ZorvHUIContext& c = standard();
    Probe::units(c)[0].channelInfos[1].cextStatus = false;
    // Changing cextStatus doesn't move any strip until the table is rebuilt. After that everything
    // behind the hidden channel moves down one: UX_B from 2 to 1 and SUM from 4 to 3.
    c.updateLookUpTable();

    EXPECT_EQ(c.getLastIndex(), 18u);
    EXPECT_EQ(c.getUnit(0), (UnitChannel{UX_A, 0}));
    EXPECT_EQ(c.getUnit(1), (UnitChannel{UX_B, 0}));
    EXPECT_EQ(c.getUnit(3), (UnitChannel{SUM, 0}));
    EXPECT_EQ(c.getUnit(19), (UnitChannel{0, 0}));
}

TEST_F(ContextTest, UnitsWithoutExecutorOrOfOtherModelsAreLeftOut) {
    manager->add(0x50, 1, 0);
    manager->add(UX_A, 11, 2, false);
    manager->add(UX_B, 11, 2);
    manager->add(SUM, 20, 16);
    ZorvHUIContext& c = make();
    EXPECT_TRUE(c.refreshTopology(false));

    // Two of the four listed units remain, UX_B and SUM, with 2 + 16 = 18 strips. Those left out
    // leave no gap, so UX_B starts at strip 0.
    ASSERT_EQ(Probe::units(c).size(), 2u);
    EXPECT_EQ(c.getUnit(0), (UnitChannel{UX_B, 0}));
    EXPECT_EQ(c.getUnit(2), (UnitChannel{SUM, 0}));
    EXPECT_EQ(c.getLastIndex(), 17u);
}

TEST_F(ContextTest, ARefreshKeepsTheUnitsUntilSomethingChanged) {
    ZorvHUIContext& c = standard();
    // The value serves as a marker. It survives a refresh that keeps the records and is lost when
    // they are built anew.
    Probe::units(c)[0].faderValues[0] = 1300;

    // Same units, valid connections: the records and their states stay.
    EXPECT_FALSE(c.refreshTopology(false));
    EXPECT_EQ(Probe::units(c)[0].faderValues[0], 1300);

    // A unit marked by an unanswered state request makes the surface redraw.
    Probe::units(c)[1].refreshRequested = true;
    EXPECT_TRUE(c.refreshTopology(false));
    // The refresh clears the mark, so one request causes one redraw and not one on each later
    // refresh.
    EXPECT_FALSE(Probe::units(c)[1].refreshRequested);

    // A connection that went invalid rebuilds the list with fresh records.
    Probe::units(c)[0].faderValues[0] = 1300;
    uxA->close();
    EXPECT_TRUE(c.refreshTopology(false));
    EXPECT_TRUE(Probe::units(c)[0].faderValues.empty());
    uxA->open();

    // Another unit at the same position.
    manager->find(UX_B)->record.setId(0x103);
    // The number of units is unchanged here, so the change is found by comparing ids and not just
    // the count.
    EXPECT_TRUE(c.refreshTopology(false));
    EXPECT_EQ(c.getUnit(2), (UnitChannel{0x103, 0}));

    // A unit less.
    manager->remove(SUM);
    // The argument true is kept by the context as selectToUnit, whereas the earlier refreshes
    // passed false. Without SUM four strips remain, so the last index is 3.
    EXPECT_TRUE(c.refreshTopology(true));
    EXPECT_TRUE(Probe::selectToUnit(c));
    EXPECT_EQ(c.getLastIndex(), 3u);
}

TEST_F(ContextTest, TopologyChangesResendTheExternalSoloState) {
    ZorvHUIContext& c = standard();
    // Every refresh tells every unit the solo state, changed or not.
    c.refreshTopology(false);
    const std::vector<std::pair<TestProxy*, uint32_t>> all = {{uxA.get(), UX_A}, {uxB.get(), UX_B}, {sum.get(), SUM}};
    // standard() has drained the frames of its own refresh, so what is found here comes from a
    // refresh that changed nothing.
    for (const auto& [proxy, id] : all) EXPECT_EQ(sent(*proxy), std::vector<std::string>{plain(id, 71, "00")});
}

// The fault: every refresh registered the listener again, so each
// description change reached the engine once per refresh so far.
TEST_F(ContextTest, TheTriggerListenerIsRegisteredOncePerConnection) {
    CountingDescListener listener;
    ZorvHUIContext& c = standard();
    c.registerChannelDescListener(&listener);
    for (int i = 0; i < 5; ++i) c.refreshTopology(false);
    // Topology changes in between: units come and go, connections break.
    manager->remove(UX_B);
    c.refreshTopology(false);
    uxA->close();
    c.refreshTopology(false);
    uxA->open();
    c.refreshTopology(false);

    // Seven or more refreshes have run by now, two of them around a closed and reopened
    // connection. The count must still be one, both for the unit whose connection broke and for
    // the one that was never touched.
    EXPECT_EQ(uxA->triggerListenerCount(), 1u);
    EXPECT_EQ(sum->triggerListenerCount(), 1u);
    // The unit that went is left alone.
    EXPECT_EQ(uxB->triggerListenerCount(), 0u);
    EXPECT_EQ(Probe::triggerProxyCount(c), 2u);

    uxA->deliver(QivTest::record(ZORV_MSG_CHANNEL_DESCRIPTION_EXT_NOTIF, 0, UX_A));
    EXPECT_EQ(listener.calls, 1);

    // It comes back on the same connection: registered once again.
    manager->units.insert(manager->units.begin() + 1, UnitsManager::Unit{});
    manager->units[1].record = Qiv::ConnectionEntry(1, UX_B, 11, 1, 1, 0, Qiv::IConnectionPoint::POINT_CONTROLLER);
    manager->units[1].record.setVirtualChannelsNo(2);
    // Uses the earlier proxy again, where add() would create a new connection. That way the test
    // sees whether a connection given up once is registered afresh, and then not a second time.
    manager->units[1].proxy = uxB;
    c.refreshTopology(false);
    c.refreshTopology(false);
    EXPECT_EQ(uxB->triggerListenerCount(), 1u);

    // All units gone, then the context: nothing stays registered.
    manager->remove(SUM);
    // Only SUM leaves by way of a refresh. UX_A and UX_B are still registered when the context is
    // destroyed, so both ways of giving up a listener are covered.
    c.refreshTopology(false);
    EXPECT_EQ(sum->triggerListenerCount(), 0u);
    context.reset();
    EXPECT_EQ(uxA->triggerListenerCount(), 0u);
    EXPECT_EQ(uxB->triggerListenerCount(), 0u);
}

TEST_F(ContextTest, ADescriptionChangeWithoutListenerIsOnlyLogged) {
    standard();
    uxA->deliver(QivTest::record(ZORV_MSG_CHANNEL_DESCRIPTION_EXT_NOTIF, 0, UX_A));
    CountingDescListener listener;
    context->registerChannelDescListener(&listener);
    EXPECT_EQ(Probe::channelDescListener(*context), &listener);
    sum->deliver(QivTest::record(ZORV_MSG_CHANNEL_DESCRIPTION_EXT_NOTIF, 0, SUM));
    // A count of 1 also shows that the change delivered before the listener was set isn't kept and
    // passed on later.
    EXPECT_EQ(listener.calls, 1);
}

TEST_F(ContextTest, ChannelNames) {
    ZorvHUIContext& c = standard();
    auto& infos = Probe::units(c)[2].channelInfos;
    // The topology refresh took the names from the records, which carry none here.
    std::strcpy(Probe::units(c)[0].channelInfos[0].name, "0");
    std::strcpy(Probe::units(c)[1].channelInfos[1].name, "1");
    std::strcpy(infos[15].name, "15");
    std::strcpy(infos[0].name, "1 2 3 4 5");
    std::strcpy(infos[1].name, "Bass  DI");
    // Fills the whole field, so reading the name has to stop at the field's size and not search
    // for a zero.
    std::memset(infos[2].name, 'x', sizeof(infos[2].name));  // no terminating zero

    struct Case {
        uint32_t index;
        uint8_t limit;
        std::string name;
    };
    // A name that fits the limit keeps its blanks. One that is too long loses them first and is
    // then cut: "1 2 3 4 5" with limit 4 becomes "12345" and then "1234", while limit 9 leaves it
    // as it is. Index 20 is past the last strip and gives an empty name.
    const std::vector<Case> cases = {
        {0, 4, "0"},          {3, 4, "1"},        {4, 4, "1234"}, {4, 9, "1 2 3 4 5"},
        {5, 6, "BassDI"},     {5, 8, "Bass  DI"}, {6, 30, std::string(30, 'x')},
        {6, 7, "xxxxxxx"},    {19, 7, "15"},      {20, 7, ""},
    };
    for (const auto& k : cases) EXPECT_EQ(c.getChannelName(k.index, k.limit), k.name) << k.index;

    // Indexes not yet recomputed after a channel went: the last one has no channel.
    Probe::units(c)[0].channelInfos[0].cextStatus = false;
    // Without a channel the name is made from the strip number counted from one, so index 19 gives
    // 20.
    EXPECT_EQ(c.getChannelName(19, 7), "UX20");
}

// --- Surface to unit -----------------------------------------------------------------

TEST_F(ContextTest, AFaderMoveSendsTheUnitAHighParameterChange) {
    ZorvHUIContext& c = standard();
    EXPECT_TRUE(c.pushParam(0, 8150, IHUI::FADER_MOVE, false));
    // Byte 29 is type 41, the wrapper, and 39 is the inner type 57. The value stands at the end,
    // low byte first: 14 05 is 0x0514, or 1300, the number also kept in faderValues and shown as
    // -17.500.
    EXPECT_EQ(sent(*uxA), std::vector<std::string>{"01 29 07 00 01 01 00 00 FE FF 00 00 00 00 39 01 00 00 14 05"});
    EXPECT_EQ(Probe::units(c)[0].faderValues[0], 1300);
    EXPECT_EQ(c.getFaderValue(0), "-17.500");
    EXPECT_EQ(c.getFaderValue(1), "MUTE");  // never moved
    EXPECT_EQ(c.getFaderValue(30), "");

    // Special (trim) mode: every converter and every unit follow.
    bool changed = false;
    c.setFaderSpecialMode(true, changed);
    EXPECT_TRUE(changed);
    EXPECT_TRUE(c.getFaderSpecialMode());
    EXPECT_EQ(sent(*uxB), std::vector<std::string>{plain(UX_B, 44, "01 00")});
    EXPECT_EQ(sent(*sum), std::vector<std::string>{plain(SUM, 44, "01 00")});
    EXPECT_EQ(sent(*uxA), std::vector<std::string>{plain(UX_A, 44, "01 00")});
    EXPECT_TRUE(c.pushParam(1, 8150, IHUI::FADER_MOVE, false));
    // The same surface position now goes out as parameter 07 with 2C 01, which is 300, where
    // normal mode used parameter 00 with 1300.
    EXPECT_EQ(sent(*uxA), std::vector<std::string>{wrapped(UX_A, 1, 57, "01 00 07 2C 01")});
    c.setFaderSpecialMode(true, changed);
    // The flag is written on both outcomes, so setting the mode it already has turns the earlier
    // true into false and sends nothing.
    EXPECT_FALSE(changed);
    EXPECT_TRUE(sent(*uxA).empty());

    // Strips beyond the units (no unit listed) and placeholders send nothing.
    EXPECT_FALSE(c.pushParam(25, 8150, IHUI::FADER_MOVE, false));
    Probe::lookUpTable(c)[25] = UnitChannel{ZORV_ID_DEFAULT_CONTROLLER, 250};
    // A placeholder strip accepts the move and returns true, unlike a strip with no unit, yet
    // neither sends a frame.
    EXPECT_TRUE(c.pushParam(25, 8150, IHUI::FADER_MOVE, false));
    for (auto* p : {uxA.get(), uxB.get(), sum.get()}) EXPECT_TRUE(sent(*p).empty());
}

TEST_F(ContextTest, AStripWhoseUnitIsPairingHoldsItsChangesBack) {
    ZorvHUIContext& c = standard();
    c.setPairOngoingState(UX_A, 0, true);
    EXPECT_TRUE(c.isPairOngoing(UX_A, 0));
    // The flag for the whole unit is separate from those of its channels, so marking channel 0
    // doesn't set it.
    EXPECT_FALSE(c.isPairOngoing(UX_A, ZORV_VID_ALL));
    EXPECT_FALSE(c.pushParam(0, 8150, IHUI::FADER_MOVE, false));
    EXPECT_TRUE(sent(*uxA).empty());
    EXPECT_TRUE(c.pushParam(1, 8150, IHUI::FADER_MOVE, false));
    EXPECT_EQ(sent(*uxA).size(), 1u);

    c.setPairOngoingState(UX_A, 0, false);
    EXPECT_TRUE(c.pushParam(0, 8150, IHUI::FADER_MOVE, false));
    EXPECT_EQ(sent(*uxA).size(), 1u);

    c.setPairOngoingState(UX_A, ZORV_VID_ALL, true);
    EXPECT_TRUE(c.isPairOngoing(UX_A, ZORV_VID_ALL));
    // Channel 1 was never marked itself. The mark for the whole unit is enough to hold it back.
    EXPECT_FALSE(c.pushParam(1, 8150, IHUI::FADER_MOVE, false));
    c.setPairOngoingState(0x999, 0, true);  // not listed: nothing
    EXPECT_FALSE(c.isPairOngoing(0x999, 0));
}

TEST_F(ContextTest, SoloStatesDriveTheExternalSolo) {
    ZorvHUIContext& c = standard();
    const std::string soloOn = wrapped(UX_A, 0, 56, "01 00 02 01");
    EXPECT_TRUE(c.pushParam(0, 1, IHUI::SOLO_LED, false));
    // The unit first gets its own solo change, then the external solo that follows from it. The
    // external state goes to every unit, including the one that caused it.
    EXPECT_EQ(sent(*uxA), (std::vector<std::string>{soloOn, plain(UX_A, 71, "01")}));
    EXPECT_EQ(sent(*uxB), std::vector<std::string>{plain(UX_B, 71, "01")});
    EXPECT_EQ(sent(*sum), std::vector<std::string>{plain(SUM, 71, "01")});
    EXPECT_TRUE(Probe::externalSolo(c));

    // The same state again: only the change.
    EXPECT_TRUE(c.pushParam(0, 1, IHUI::SOLO_LED, false));
    EXPECT_EQ(sent(*uxA), std::vector<std::string>{soloOn});
    EXPECT_TRUE(sent(*uxB).empty());

    EXPECT_TRUE(c.pushParam(0, 0, IHUI::SOLO_LED, false));
    EXPECT_EQ(sent(*uxA), (std::vector<std::string>{wrapped(UX_A, 0, 56, "01 00 02 00"), plain(UX_A, 71, "00")}));
    EXPECT_EQ(sent(*uxB), std::vector<std::string>{plain(UX_B, 71, "00")});

    // An odd channel hidden from the surface does not count; an even one does.
    Probe::units(c)[0].hiddenChannels[1] = true;
    Probe::units(c)[0].hiddenChannels[0] = true;
    EXPECT_TRUE(c.pushParam(1, 1, IHUI::SOLO_LED, false));
    // Channel 1 is soloed but hidden and odd, so the external solo stays off. Channel 0 is hidden
    // too, but being even it still switches it on below.
    EXPECT_FALSE(Probe::externalSolo(c));
    EXPECT_TRUE(sent(*uxB).empty());
    EXPECT_TRUE(c.pushParam(0, 1, IHUI::SOLO_LED, false));
    EXPECT_TRUE(Probe::externalSolo(c));
    EXPECT_EQ(sent(*uxB), std::vector<std::string>{plain(UX_B, 71, "01")});
}

TEST_F(ContextTest, FaderTouchAndReleaseFrameAnEdit) {
    ZorvHUIContext& c = standard();
    MidiMessageList hui;
    EXPECT_TRUE(c.pushFaderTouch(1, 0, true, hui, nullptr));
    EXPECT_TRUE(c.pushFaderTouch(1, 0, false, hui, nullptr));
    EXPECT_TRUE(hui.empty());
    // The middle byte of the body tells the two apart: 00 opens the edit and 01 closes it.
    EXPECT_EQ(sent(*uxA), (std::vector<std::string>{wrapped(UX_A, 1, 58, "00 00 00"),
                                                    wrapped(UX_A, 1, 58, "00 01 00")}));

    // Mackie Control shows the fader value while touched and blanks it after.
    Qiv::MCMessageFactory factory(Qiv::MCMessageFactory::MODEL_MAIN_UNIT);
    c.pushParam(10, 8150, IHUI::FADER_MOVE, false);
    // Throws away the frame of the fader move, so that the final check finds just the touch and
    // the release.
    sent(*sum);
    MidiMessageList mc;
    c.pushFaderTouch(10, 8, true, mc, &factory);
    MidiMessageList expected;
    // Strip 10 in the bank that starts at 8 sits at position 2 on the surface, while on the unit
    // it is channel 10 - 4 = 6 of SUM.
    factory.createFaderMonitoring(2, expected, c.getFaderValue(10));
    EXPECT_EQ(hex(mc), hex(expected));
    mc.clear();
    c.pushFaderTouch(10, 8, false, mc, &factory);
    MidiMessage blank;
    const char zeros[6] = {};
    factory.createLowerChannelInfo(blank, 2, zeros, 6);
    EXPECT_EQ(hex(mc), hex(MidiMessageList{blank}));
    EXPECT_EQ(sent(*sum), (std::vector<std::string>{wrapped(SUM, 6, 58, "09 00 00"),
                                                    wrapped(SUM, 6, 58, "09 01 00")}));
}

TEST_F(ContextTest, SelectSendsTheSelectEventsAndTheUnitsReportSelection) {
    ZorvHUIContext& c = standard();
    EXPECT_TRUE(c.pushChannelSelect(2, false));
    EXPECT_TRUE(c.pushChannelSelect(2, true));
    EXPECT_EQ(sent(*uxB), (std::vector<std::string>{wrapped(UX_B, 0, 58, "00 07 00"),
                                                    wrapped(UX_B, 0, 58, "00 06 00")}));

    c.setSelected(SUM, 3, true);
    // SUM has channels 0 to 15, so 16 is out of range and must leave no trace, which the loop over
    // all sixteen flags checks.
    c.setSelected(SUM, 16, true);
    auto& selected = Probe::selectedChannels(c);
    ASSERT_EQ(selected.count(SUM), 1u);
    for (unsigned vid = 0; vid < 16; ++vid) EXPECT_EQ(selected[SUM][vid], vid == 3) << vid;
    c.setSelected(SUM, 3, false);
    EXPECT_FALSE(selected[SUM][3]);
}

TEST_F(ContextTest, EncoderTurnsEndWithOneStopEventASecondAfterTheLast) {
    ZorvHUIContext& c = standard();
    uint16_t ring = 100;
    for (int turn = 0; turn < 3; ++turn) {
        uint16_t next = 0;
        // Each call returns the new ring position, which is fed into the next one. With 65 the
        // ring climbs by 8 a turn: 100, 108, 116, 124.
        EXPECT_TRUE(c.pushEncoderEvent(IHUI::ENCODER_MOVE, IHUI::ENCODER_LED, 4, 65, ring, next));
        ring = next;
        if (turn < 2) clock.advance(400ms);
    }
    EXPECT_EQ(ring, 124);
    std::vector<std::string> expected = {wrapped(SUM, 0, 58, "0A 00 00")};
    // The value bytes come from the context's own converter, so this checks the frames and their
    // order and not the conversion. One start event precedes all three changes, because each turn
    // falls within a second of the one before.
    for (uint16_t r : {108, 116, 124}) {
        uint8_t param = 0;
        uint16_t value = 0;
        bool high = true;
        ASSERT_TRUE(c.getConverter(SUM)->HUIParamToZorv(IHUI::ENCODER_LED, r, param, value, high));
        ASSERT_EQ(param, 10);
        expected.push_back(wrapped(SUM, 0, 56, "01 00 0A " + hex(MidiMessage{static_cast<unsigned char>(value)})));
    }
    EXPECT_EQ(sent(*sum), expected);
    EXPECT_FALSE(c.checkStartEvent(SUM, 0, 10));

    // Exactly a second after the last turn it is not over yet.
    clock.advance(1s);
    // An empty queue proves something only once the worker has had the chance to look at the new
    // time.
    ASSERT_TRUE(Probe::workerPassesDone(c));
    EXPECT_TRUE(sent(*sum).empty());
    clock.advance(1ms);
    std::vector<std::string> end;
    EXPECT_TRUE(QivTest::waitUntil(
        [&] {
            // Every poll drains the connection, so the frames are collected here. Otherwise a
            // frame read in one poll would be lost to the check after the wait.
            for (auto& f : sent(*sum)) end.push_back(f);
            return !end.empty();
        },
        2000ms));
    EXPECT_EQ(end, std::vector<std::string>{wrapped(SUM, 0, 58, "0A 01 00")});
    EXPECT_TRUE(c.checkStartEvent(SUM, 0, 10));
}

TEST_F(ContextTest, AStopEventRestampedAtTheHeadHoldsBackTheOnesBehindIt) {
    ZorvHUIContext& c = standard();
    // Entries without a unit go without a message.
    c.addStopEvent(ZORV_ID_DEFAULT_CONTROLLER, 0, 1);
    c.addStopEvent(0x999, 0, 1);
    std::this_thread::sleep_for(10ms);
    c.addStopEvent(UX_A, 0, 1);
    clock.advance(500ms);
    c.addStopEvent(UX_B, 1, 1);
    clock.advance(400ms);
    c.addStopEvent(UX_A, 0, 1);  // keeps its place at the head
    // Restamping UX_A adds no entry, so five calls leave four. By the manual clock the two without
    // a listed unit are stamped 0 ms, UX_A 900 ms and UX_B 500 ms.
    ASSERT_EQ(Probe::stopEvents(c).size(), 4u);

    // The second edit is due, the head is not.
    clock.advance(700ms);
    // At 1600 ms the two entries without a listed unit are past their second and go. UX_A is 700
    // ms old and stays. UX_B is 1100 ms old but stands behind it, so it waits as well.
    EXPECT_TRUE(QivTest::waitUntil([&] { return Probe::stopEvents(c).size() == 2; }, 2000ms));
    ASSERT_TRUE(Probe::workerPassesDone(c));
    EXPECT_EQ(Probe::stopEvents(c).size(), 2u);
    EXPECT_TRUE(sent(*uxB).empty());

    // At 2000 ms UX_A is 1100 ms old and goes, which frees UX_B behind it in the same wait.
    clock.advance(400ms);
    EXPECT_TRUE(QivTest::waitUntil([&] { return Probe::stopEvents(c).empty(); }, 2000ms));
    EXPECT_EQ(sent(*uxA), std::vector<std::string>{wrapped(UX_A, 0, 58, "01 01 00")});
    EXPECT_EQ(sent(*uxB), std::vector<std::string>{wrapped(UX_B, 1, 58, "01 01 00")});
    EXPECT_TRUE(sent(*sum).empty());
}

// The worker walks the unit list while the engine's thread replaces it.
TEST_F(ContextTest, StopEventsFallDueWhileTheUnitsChange) {
    ZorvHUIContext& c = standard();
    std::size_t ends = 0;
    for (int round = 0; round < 20; ++round) {
        c.addStopEvent(UX_A, 0, 1);
        c.addStopEvent(SUM, 2, 10);
        clock.advance(1100ms);
        if (round % 2 == 0) {
            manager->remove(UX_B);
        } else {
            manager->units.insert(manager->units.begin() + 1, UnitsManager::Unit{});
            manager->units[1].record =
                Qiv::ConnectionEntry(1, UX_B, 11, 1, 1, 0, Qiv::IConnectionPoint::POINT_CONTROLLER);
            manager->units[1].record.setVirtualChannelsNo(2);
            manager->units[1].proxy = uxB;
        }
        // The pause runs 0, 13, 26 and so on up to 104 ms and then starts over at 7, so the
        // refresh meets the worker at a different moment in each round.
        std::this_thread::sleep_for(std::chrono::milliseconds(round * 13 % 110));
        EXPECT_TRUE(c.refreshTopology(false));
        // Each round waits for an empty list. An entry left over would be restamped by the next
        // round's call, and its end would be missing from the count.
        ASSERT_TRUE(QivTest::waitUntil([&] { return Probe::stopEvents(c).empty(); }, 2000ms));
        for (const auto& f : sent(*uxA)) ends += f == wrapped(UX_A, 0, 58, "01 01 00");
    }
    // One end per edit: each edit fell due and its unit stayed listed.
    EXPECT_EQ(ends, 20u);
}

TEST_F(ContextTest, AUnitModeMessageSwitchesTheFaderSpecialModeOfTheSurface) {
    ZorvHUIContext& c = standard();
    struct Case {
        uint8_t type;
        std::vector<uint8_t> body;
        bool refresh;  // as reported, starting from a caller's true
        bool special;
        std::size_t framesPerUnit;
    };
    // The rows build on each other, as one context goes through all of them. The third would
    // report false if it were handled as a repeat, so its true shows that a body that is too short
    // leaves the flag alone. In the last row the first byte 0 ends special mode, whatever the
    // second byte holds.
    const std::vector<Case> cases = {
        {44, {1, 0}, true, true, 1},   // client switches to special mode
        {44, {1, 0}, false, true, 0},  // again: nothing
        {44, {1}, true, true, 0},      // too short: refresh untouched
        {45, {0, 0}, true, true, 0},   // another type
        {44, {0, 3}, true, false, 1},  // back to normal
    };
    for (const auto& k : cases) {
        auto frame = QivTest::frame(QivTest::FrameSpec{1, k.type, UX_A, 0x4321, 0}, QivTest::Body().bytes(k.body));
        Qiv::QivHUIZorvQueueElement element(Qiv::SOURCE_NORTH);
        ASSERT_TRUE(element.createNorthbound(frame.data(), static_cast<unsigned>(frame.size())));
        bool refresh = true;
        c.processUnitMode(element, refresh);
        EXPECT_EQ(refresh, k.refresh) << int(k.type) << " " << k.body.size();
        EXPECT_EQ(c.getFaderSpecialMode(), k.special);
        for (auto* p : {uxA.get(), uxB.get(), sum.get()}) EXPECT_EQ(sent(*p).size(), k.framesPerUnit);
        element.destroy();
    }
}

TEST_F(ContextTest, ADawMoveRightAfterAUnitChangeIsRefusedInClientMode) {
    ZorvHUIContext& c = standard();
    auto debouncer = c.getDebouncer(UX_A);
    ASSERT_TRUE(debouncer);
    ASSERT_TRUE(debouncer->executeEditParamController(0, 0, Qiv::SOURCE_SOUTH));
    // The unit's own edit is 400 ms old here and still blocks the surface. After another 101 ms it
    // no longer does, and the move accepted in between for the server role hasn't extended the
    // wait.
    clock.advance(400ms);
    EXPECT_FALSE(c.pushParam(0, 8150, IHUI::FADER_MOVE, true));
    EXPECT_TRUE(sent(*uxA).empty());
    // The server role does not ask the debouncer.
    EXPECT_TRUE(c.pushParam(0, 8150, IHUI::FADER_MOVE, false));
    EXPECT_EQ(sent(*uxA).size(), 1u);
    clock.advance(101ms);
    EXPECT_TRUE(c.pushParam(0, 8150, IHUI::FADER_MOVE, true));
    EXPECT_EQ(sent(*uxA).size(), 1u);
}

// --- The engine's context -------------------------------------------------------------

class ContextEngine : public Qiv::QivHUIEngine {
public:
    using QivHUIEngine::QivHUIEngine;
    using QivHUIEngine::contextGetFaderSpecialMode;
    using QivHUIEngine::contextGetFaderValue;
    using QivHUIEngine::contextPushParam;
    using QivHUIEngine::contextRefreshTopology;
    using QivHUIEngine::contextSetFaderSpecialMode;
    using QivHUIEngine::contextValidateIndex;
};

TEST_F(ContextTest, TheEngineHandsTheStripsToItsContext) {
    // Lists the units by hand and not through standard(), because the engine brings its own
    // context and the fixture's stays null.
    uxA = manager->add(UX_A, 11, 2);
    manager->add(UX_B, 11, 2);
    sum = manager->add(SUM, 20, 16);
    ContextEngine engine(clock.fn());
    // Initialising refreshes the topology; the threads are not needed here.
    ASSERT_TRUE(engine.initHUIEngine());
    engine.stop();
    EXPECT_EQ(engine.contextValidateIndex(24), 16u);
    drainAll();

    engine.contextPushParam(0, 8150, IHUI::FADER_MOVE, false);
    // The very frame that a direct pushParam on a context gives, so the engine passes strip and
    // value on unchanged.
    EXPECT_EQ(sent(*uxA), std::vector<std::string>{"01 29 07 00 01 01 00 00 FE FF 00 00 00 00 39 01 00 00 14 05"});
    EXPECT_EQ(engine.contextGetFaderValue(0), "-17.500");
    engine.contextSetFaderSpecialMode(true);
    EXPECT_TRUE(engine.contextGetFaderSpecialMode());
    EXPECT_EQ(sent(*sum), std::vector<std::string>{plain(SUM, 44, "01 00")});
    engine.destroy();

    // The engine outlives the runtime: the next initialisation maps the
    // units of the new one (the old manager is gone).
    Qiv::AppContextHolder::destroy();
    // The fixture's pointer has to follow to the new manager, since later calls to add() go
    // through it and the old object went with its runtime.
    manager = new UnitsManager();
    Qiv::AppContextHolder::instance()->registerBean<Qiv::IConnectionManager>(Qiv::GlobalIds::ConnectionManagerId,
                                                                           manager);
    auto other = manager->add(0x301, 20, 8);
    ASSERT_TRUE(engine.initHUIEngine());
    engine.stop();
    // Eight strips end at index 7, so there is only the bank starting at 0.
    EXPECT_EQ(engine.contextValidateIndex(24), 0u);
    engine.contextPushParam(7, 8150, IHUI::FADER_MOVE, false);
    // Still in special mode: the mode outlives the unit list.
    EXPECT_EQ(sent(*other).back(), wrapped(0x301, 7, 57, "01 00 0E 2C 01"));
    engine.destroy();
}

}  // namespace
