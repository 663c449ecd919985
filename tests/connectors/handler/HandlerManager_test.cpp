/*
 * Exercises HandlerManager against simulated units inside the test process, so that link loss and
 * unit notifications can be produced on demand. The fixture starts the manager with one recording
 * listener; unit() connects a handler, and added() also hands it to the manager. Tests then call
 * the manager or inject frames at a connector, and compare the listener's count with a baseline
 * taken just before. Some notifications come on the manager's own thread, so those tests wait with
 * a time limit before checking exact counts.
 */
#include <gtest/gtest.h>

#include <condition_variable>

#include "HandlerTestSupport.h"
#include "connectors/HandlerManager.h"

namespace {

using namespace handlertest;
using Qiv::ConnectionEntry;
using Qiv::HandlerManager;

// Counts notifications and the threads they came on; can hold the first
// one until released.
class TopologyListener : public Qiv::IUpdateListener {
public:
    // The call is recorded before it blocks, so a test can see through waitCount that a caller has
    // arrived while it is still held in here. Waiting on the condition releases the mutex, which
    // lets count() and hold() run meanwhile.
    void notifyUpdate() override {
        std::unique_lock<std::mutex> lock(mutex);
        threads.push_back(std::this_thread::get_id());
        changed.notify_all();
        released.wait(lock, [this] { return !holding; });
    }
    std::size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return threads.size();
    }
    std::vector<std::thread::id> seen() {
        std::lock_guard<std::mutex> lock(mutex);
        return threads;
    }
    void hold(bool on) {
        std::lock_guard<std::mutex> lock(mutex);
        holding = on;
        released.notify_all();
    }
    // Returns at once if n calls are already recorded. It is satisfied by more than n too, so
    // tests that need an exact number check count() afterwards.
    bool waitCount(std::size_t n, std::chrono::milliseconds wait) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, wait, [&] { return threads.size() >= n; });
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::condition_variable released;
    bool holding = false;
    std::vector<std::thread::id> threads;
};

class HandlerManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Has to come before the manager is touched: it puts the configuration and logs in place
        // before any singleton is used.
        installRoot();
        manager.initialize();
        manager.registerTopologyListener(&listener);
    }
    void TearDown() override { manager.terminate(); }

    // A connected handler on a simulated unit, not yet in the manager.
    Rig& unit(QivSim::UnitConfig config) {
        // The size is read before the vector grows, so the first connector is "sim:0". Rigs are
        // held by pointer, which keeps the returned references valid when later units make the
        // vector reallocate.
        rigs.push_back(std::make_unique<Rig>(std::move(config), QivSim::SimConnector::Limits{},
                                             false, "sim:" + std::to_string(rigs.size())));
        Rig& rig = *rigs.back();
        EXPECT_EQ(rig.connect(), rig.unit->rootId());
        return rig;
    }
    Rig& added(QivSim::UnitConfig config) {
        Rig& rig = unit(std::move(config));
        EXPECT_TRUE(manager.addHandler(rig.handler->getId(), rig.handler));
        return rig;
    }

    // Declared ahead of the manager, which is given its address, so it is destroyed after the
    // manager. The rigs go first, each terminating its handler.
    TopologyListener listener;
    HandlerManager manager;
    std::vector<std::unique_ptr<Rig>> rigs;
};

TEST_F(HandlerManagerTest, SecondHandlerUnderOneIdIsRefusedAndListenersHearOfBoth) {
    Rig& first = unit(unitConfig(7));
    Rig& second = unit(unitConfig(7));
    EXPECT_TRUE(manager.addHandler(7, first.handler));
    EXPECT_FALSE(manager.addHandler(7, second.handler));
    EXPECT_EQ(manager.getConnection(7), first.handler);
    EXPECT_EQ(manager.getConnectedIds(), std::vector<uint32_t>{7});
    // The refused add notifies as well: one for the accepted handler and one for the refusal.
    EXPECT_EQ(listener.count(), 2u);
}

TEST_F(HandlerManagerTest, CheckConnectionsDropsInvalidHandlersAndNotifiesOnce) {
    Rig& a = added(unitConfig(0x100));
    Rig& b = added(unitConfig(0x200));
    added(unitConfig(0x300));
    const std::size_t before = listener.count();

    manager.checkConnections();
    EXPECT_EQ(listener.count(), before);  // all valid: nobody is told

    LogWatch log;
    a.connector->loseLink("connection reset");
    b.connector->loseLink("connection reset");
    // The handlers notice the lost link on their own time; checkConnections would keep one that
    // still counts as valid.
    ASSERT_TRUE(waitUntil([&] { return !a.handler->isValid() && !b.handler->isValid(); }, 2000ms));
    manager.checkConnections();
    EXPECT_EQ(manager.getConnectedIds(), std::vector<uint32_t>{0x300});
    // Two handlers go in a single pass, yet the listener hears once.
    EXPECT_EQ(listener.count(), before + 1);
    EXPECT_TRUE(log.eventually("Handler with ID: " + std::to_string(0x200) + " REMOVED."));
    EXPECT_EQ(log.count(" REMOVED."), 2u);
    EXPECT_EQ(log.count("ELEMENT detected as invalid - it will be removed: "), 2u);
    EXPECT_TRUE(a.connector->isClosed());
}

TEST_F(HandlerManagerTest, RemoveAndCloseTerminateAndNotify) {
    Rig& a = added(unitConfig(0x100));
    Rig& b = added(unitConfig(0x200));
    const std::size_t before = listener.count();
    EXPECT_TRUE(manager.removeHandler(0x100));
    EXPECT_FALSE(manager.removeHandler(0x100));
    // The second removal finds nothing and returns false, but still notifies, hence two more
    // rather than one.
    EXPECT_EQ(listener.count(), before + 2);
    EXPECT_TRUE(a.connector->isClosed());
    EXPECT_FALSE(b.connector->isClosed());
    manager.closeConnections();
    EXPECT_TRUE(b.connector->isClosed());
    EXPECT_TRUE(manager.getConnectedIds().empty());
    EXPECT_EQ(listener.count(), before + 3);
}

TEST_F(HandlerManagerTest, ElementQueriesWithWildcards) {
    // Id 0x200 gets two records, a root of type 21 and a child of type 5, to show which one a
    // query returns.
    QivSim::UnitConfig first = unitConfig(0x100, {{0x101, 5}, {0x102, 6}});
    first.children[1].hwVersion = 0;  // left out by any version mask
    QivSim::UnitConfig second = unitConfig(0x200, {{0x200, 5}});  // lists its own id as a child
    second.root.hwVersion = 0;                                   // a root is kept all the same
    second.root.vendor = 3;
    second.children[0].vendor = 3;
    added(first);
    added(second);

    auto ids = [](const std::vector<ConnectionEntry>& entries) {
        std::vector<std::pair<uint32_t, uint16_t>> out;  // id, hardware type
        for (const ConnectionEntry& e : entries) out.emplace_back(e.getId(), e.getHWType());
        return out;
    };
    struct Case {
        const char* name;
        uint16_t vendor, hwType, mask;
        std::vector<std::pair<uint32_t, uint16_t>> expected;
    };
    // A result has one record per id, chosen after filtering. With 0xFFFE and 255 matching any
    // vendor and type, both records of 0x200 pass and the child's type 5 stands. Asking for type
    // 21, or for a mask the child's version fails, leaves the root's 21. Unit 0x102 has version 0
    // and is missing even from the first row.
    const Case cases[] = {
        {"everything", 0xFFFE, 255, 0xFFFF, {{0x100, 21}, {0x101, 5}, {0x200, 5}}},
        {"one vendor", 1, 255, 0xFFFF, {{0x100, 21}, {0x101, 5}}},
        {"one hardware type keeps both records", 0xFFFE, 5, 0xFFFF, {{0x101, 5}, {0x200, 5}}},
        {"host interfaces", 0xFFFE, 21, 0xFFFF, {{0x100, 21}, {0x200, 21}}},
        {"version mask", 0xFFFE, 255, 0x0002, {{0x100, 21}, {0x200, 21}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ids(manager.getElements(c.vendor, c.hwType, c.mask)), c.expected);
    }

    ConnectionEntry out;
    // Lookup by id ignores versions, so it finds 0x102, which the queries above leave out.
    EXPECT_TRUE(manager.getElement(0x102, out));
    EXPECT_EQ(out.getHWType(), 6);
    EXPECT_FALSE(manager.getElement(0x999, out));
    EXPECT_EQ(manager.getConnectionPoints().size(), 2u);
}

TEST_F(HandlerManagerTest, ConnectionOfAChildOrOfNobody) {
    Rig& a = added(unitConfig(0x100, {{0x101, 5}}));
    Rig& b = added(unitConfig(0x200, {{0x201, 5}}));
    // A child's id leads to the handler of the unit that lists it; an id nobody lists gives null.
    EXPECT_EQ(manager.getConnection(0x101), a.handler);
    EXPECT_EQ(manager.getConnection(0x200), b.handler);
    EXPECT_EQ(manager.getConnection(0x201), b.handler);
    EXPECT_EQ(manager.getConnection(0x999), nullptr);
}

TEST_F(HandlerManagerTest, ChangeNotificationIsToldOnceOnTheNotifyThread) {
    Rig& rig = added(unitConfig(0x100, {{0x101, 5}}));
    ASSERT_TRUE(listener.waitCount(1, 1000ms));
    const std::size_t before = listener.count();

    RecordingListener seen;
    rig.handler->registerMsgTriggerListener(&seen, QivSim::CONNECTION_CHANGE_NOTIF);
    rig.connector->inject(rig.unit->elementListNotification());
    ASSERT_TRUE(listener.waitCount(before + 1, 2000ms));
    // Leaves time for a surplus notification to show up, since waitCount would not notice it.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(listener.count(), before + 1);
    const std::thread::id told = listener.seen().back();
    EXPECT_NE(told, std::this_thread::get_id());
    // The manager's own interest in this message must not take it away from other listeners on the
    // handler.
    EXPECT_EQ(seen.got().size(), 1u);
}

TEST_F(HandlerManagerTest, ChangeWhileListenersRunLeadsToOneMoreNotification) {
    Rig& rig = added(unitConfig(0x100));
    ASSERT_TRUE(listener.waitCount(1, 1000ms));
    const std::size_t before = listener.count();
    // Set before the first frame, so that the notify thread is sure to be caught inside the
    // listener.
    listener.hold(true);
    rig.connector->inject(rig.unit->elementListNotification());
    ASSERT_TRUE(listener.waitCount(before + 1, 2000ms));  // now held inside notifyUpdate
    rig.connector->inject(rig.unit->elementListNotification());
    rig.connector->inject(rig.unit->elementListNotification());
    std::this_thread::sleep_for(200ms);  // both reach the manager while it is busy
    listener.hold(false);
    // Three frames give two notifications: one for the first, and one shared by the two that
    // arrived while the listener was held.
    ASSERT_TRUE(listener.waitCount(before + 2, 2000ms));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(listener.count(), before + 2);
    const auto threads = listener.seen();
    // Entries 0 to before - 1 belong to the add, so index before is the first notification caused
    // by a frame.
    EXPECT_EQ(threads[before], threads[before + 1]);  // both on the notify thread
}

TEST_F(HandlerManagerTest, ListenersAreUniqueAndTerminateForgetsThem) {
    LogWatch log;
    // SetUp has registered this listener already, so this is the duplicate; the single call
    // counted below shows it was not stored twice.
    manager.registerTopologyListener(&listener);
    EXPECT_TRUE(log.eventually("LISTENER ALREADY EXISTS"));
    manager.notifyListeners();
    EXPECT_EQ(listener.count(), 1u);
    manager.unregisterTopologyListener(&listener);
    // Removing a listener that is no longer registered has to be harmless.
    manager.unregisterTopologyListener(&listener);
    manager.notifyListeners();
    EXPECT_EQ(listener.count(), 1u);

    manager.registerTopologyListener(&listener);
    // TearDown calls terminate again after this test, so it must tolerate being repeated.
    manager.terminate();
    manager.notifyUpdateThread();  // stopped: nothing happens
    manager.notifyListeners();
    EXPECT_EQ(listener.count(), 1u);
}

TEST_F(HandlerManagerTest, DisconnectClientReachesEveryValidUnit) {
    Rig& a = added(unitConfig(0x100));
    Rig& b = added(unitConfig(0x200));
    manager.disconnectClient(0x4321);
    // Frames reach the units asynchronously, hence the wait; the exact match also demands that
    // neither unit has been told twice.
    EXPECT_TRUE(waitUntil([&] {
        return a.framesOfType(QivSim::CLIENT_DISCONNECT) == 1 && b.framesOfType(QivSim::CLIENT_DISCONNECT) == 1;
    }, 2000ms));
}

}  // namespace
