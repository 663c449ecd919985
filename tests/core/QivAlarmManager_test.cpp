/*
 * Drives the alarm manager with a hand-moved clock and checks what it reports to its executor. The
 * fixture is that executor: raising, cancelling and running the manager call updateAlarmState,
 * which stores the type, the state and the elapsed seconds for takeEvents to hand out. Time moves
 * through advance, and repetitions and expiries show up when run is called afterwards. The manager
 * is one shared instance, so both alarm types are cleared before and after each test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "core/QivAlarmManager.h"
#include "support/ScratchRoot.h"

namespace {

using Qiv::IAlarmDefs;
using Qiv::QivAlarmManager;
using namespace std::chrono_literals;

constexpr auto ID_MISMATCH = IAlarmDefs::ID_MISMATCH;
// The value is above that of ID_MISMATCH, which is 1, and the test of notification order depends
// on this.
constexpr auto OTHER = static_cast<IAlarmDefs::ALARM_TYPE>(7);

// (type, raised, seconds since the test's start)
using Event = std::tuple<int, bool, long>;

class AlarmManagerTest : public ::testing::Test, public Qiv::IAlarmExecutor {
protected:
    void SetUp() override {
        QivTest::ScratchRoot::get();
        manager = QivAlarmManager::GetInstance();
        // The clock function points into this fixture, so TearDown has to replace it before the
        // fixture is destroyed.
        manager->setClock([this] {
            std::lock_guard<std::mutex> lock(clockMutex);
            return fakeNow;
        });
        // A cancel is reported even when the alarm is not raised, so the executor is taken out
        // first. Otherwise each test would start with two stray events.
        manager->registerAlarmExecutor(nullptr);
        manager->cancelAalrm(ID_MISMATCH);
        manager->cancelAalrm(OTHER);
        manager->registerAlarmExecutor(this);
    }

    void TearDown() override {
        manager->registerAlarmExecutor(nullptr);
        manager->cancelAalrm(ID_MISMATCH);
        manager->cancelAalrm(OTHER);
        manager->setClock(nullptr);
    }

    void updateAlarmState(IAlarmDefs::ALARM_TYPE type, bool raised) override {
        // The clock's mutex is taken inside this one, through elapsedSeconds. No function here
        // takes them the other way round, which could deadlock in the threaded test.
        std::lock_guard<std::mutex> lock(eventsMutex);
        events.emplace_back(type, raised, elapsedSeconds());
    }

    void advance(std::chrono::seconds by) {
        std::lock_guard<std::mutex> lock(clockMutex);
        fakeNow += by;
    }

    long elapsedSeconds() {
        std::lock_guard<std::mutex> lock(clockMutex);
        return std::chrono::duration_cast<std::chrono::seconds>(fakeNow - start).count();
    }

    std::vector<Event> takeEvents() {
        std::lock_guard<std::mutex> lock(eventsMutex);
        // The list is emptied as it is read, so the next call returns just what happened since.
        return std::exchange(events, {});
    }

    QivAlarmManager* manager{nullptr};
    // Far from the clock's zero, which marks "never repeated".
    const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::time_point{} + 1000h;
    std::mutex clockMutex;
    std::chrono::steady_clock::time_point fakeNow = start;
    std::mutex eventsMutex;
    std::vector<Event> events;
};

TEST_F(AlarmManagerTest, IdMismatchRepeatsAndExpiresOverMonitorCycles) {
    const QivTest::LogMark mark;
    // At 30 s the period is reached but not passed, so the first repetition comes at 40 s. The
    // next is counted from there: 70 s is again exactly 30 s later, so it comes at 80 s.
    manager->raiseAlarm(ID_MISMATCH, 300, 30);
    // Forty cycles reach 400 s, which also checks that nothing more is reported after the end at
    // 310 s.
    for (int cycle = 0; cycle < 40; ++cycle) {
        advance(10s);
        manager->run();
    }
    // Repeats at the first cycle strictly after 30 s, ends strictly after 300 s.
    const std::vector<Event> expected = {
        {1, true, 0},    {1, true, 40},   {1, true, 80},   {1, true, 120},  {1, true, 160},
        {1, true, 200},  {1, true, 240},  {1, true, 280},  {1, false, 310},
    };
    EXPECT_EQ(takeEvents(), expected);

    const std::string log = mark.text();
    // The messages are matched letter for letter, so a change of wording in the manager has to be
    // made here too.
    EXPECT_NE(log.find("Alarm : ID MISMATCH, repeat triggered."), std::string::npos) << log;
    EXPECT_NE(log.find("Alarm : ID MISMATCH, retention period passsed."), std::string::npos) << log;
}

TEST_F(AlarmManagerTest, SecondRaiseOnlyRestartsRetention) {
    manager->raiseAlarm(ID_MISMATCH, 300, 0);
    advance(200s);
    // Retention now counts from 200 s. At 400 s the alarm is 200 s old and stays, and at 501 s it
    // is 301 s old and ends. The second raise itself is not reported.
    manager->raiseAlarm(ID_MISMATCH, 300, 0);
    advance(200s);
    manager->run();
    EXPECT_EQ(takeEvents(), (std::vector<Event>{{1, true, 0}}));
    advance(101s);
    manager->run();
    EXPECT_EQ(takeEvents(), (std::vector<Event>{{1, false, 501}}));
}

TEST_F(AlarmManagerTest, ZeroPeriodsNeverExpireNorRepeat) {
    manager->raiseAlarm(ID_MISMATCH, 0, 0);
    advance(std::chrono::hours(24 * 365));
    manager->run();
    EXPECT_EQ(takeEvents(), (std::vector<Event>{{1, true, 0}}));
}

TEST_F(AlarmManagerTest, RepeatAddedByLaterRaiseFiresAtNextRun) {
    manager->raiseAlarm(ID_MISMATCH, 0, 0);
    advance(1s);
    // The clock's zero lies 1000 hours before the start, so the new 30 s period counts as long
    // passed and fires at 1 s. The run at 11 s is then too early for another.
    manager->raiseAlarm(ID_MISMATCH, 0, 30);
    manager->run();  // the last repetition is still the clock's zero
    advance(10s);
    manager->run();
    EXPECT_EQ(takeEvents(), (std::vector<Event>{{1, true, 0}, {1, true, 1}}));
}

TEST_F(AlarmManagerTest, ExpiryWinsOverDueRepetition) {
    manager->raiseAlarm(ID_MISMATCH, 10, 5);
    // Both periods are over at 20 s, and just the end is reported.
    advance(20s);
    manager->run();
    EXPECT_EQ(takeEvents(), (std::vector<Event>{{1, true, 0}, {1, false, 20}}));
}

TEST_F(AlarmManagerTest, CancelAlwaysTellsExecutor) {
    manager->cancelAalrm(OTHER);
    manager->raiseAlarm(ID_MISMATCH, 0, 0);
    manager->cancelAalrm(ID_MISMATCH);
    manager->raiseAlarm(ID_MISMATCH, 0, 0);  // a new alarm again
    EXPECT_EQ(takeEvents(),
              (std::vector<Event>{{7, false, 0}, {1, true, 0}, {1, false, 0}, {1, true, 0}}));
}

TEST_F(AlarmManagerTest, NotificationsInTypeOrderAndOnlyToRegisteredExecutor) {
    manager->registerAlarmExecutor(nullptr);
    // Raised with no executor present, so these notifications are lost and are not made up for on
    // registration. The larger type goes first to show that the order of reporting does not follow
    // the order of raising.
    manager->raiseAlarm(OTHER, 0, 30);
    manager->raiseAlarm(ID_MISMATCH, 0, 30);
    manager->registerAlarmExecutor(this);
    EXPECT_TRUE(takeEvents().empty());
    advance(31s);
    manager->run();
    EXPECT_EQ(takeEvents(), (std::vector<Event>{{1, true, 31}, {7, true, 31}}));
}

TEST_F(AlarmManagerTest, LongPeriodsAreCappedNotWrapped) {
    // 5000000 s in 32-bit milliseconds would wrap to about 705033 s.
    manager->raiseAlarm(ID_MISMATCH, 5000000, 0);
    // A wrapped period would already have ended the alarm at this point.
    advance(1000000s);
    manager->run();
    EXPECT_EQ(takeEvents(), (std::vector<Event>{{1, true, 0}}));
    advance(3294968s);  // past the 4294967.295 s cap
    manager->run();
    EXPECT_EQ(takeEvents(), (std::vector<Event>{{1, false, 4294968}}));
}

// An executor that calls back into the manager from its notification.
class ReentrantExecutor : public Qiv::IAlarmExecutor {
public:
    void updateAlarmState(IAlarmDefs::ALARM_TYPE type, bool raised) override {
        ++calls;
        if (type == ID_MISMATCH && raised) {
            // These calls would deadlock if the manager held a plain mutex while notifying. They
            // come back here with the other type, so the condition above stops the recursion.
            QivAlarmManager::GetInstance()->raiseAlarm(OTHER, 0, 0);
            QivAlarmManager::GetInstance()->cancelAalrm(OTHER);
        }
    }
    std::atomic<int> calls{0};
};

TEST_F(AlarmManagerTest, ExecutorMayCallBackIntoManager) {
    ReentrantExecutor reentrant;
    manager->registerAlarmExecutor(&reentrant);
    manager->raiseAlarm(ID_MISMATCH, 0, 5);
    advance(6s);
    manager->run();
    EXPECT_EQ(reentrant.calls.load(), 6);  // two raises, each with a raise and cancel of OTHER
    // The local executor is about to be destroyed, so the manager must let go of it first.
    manager->registerAlarmExecutor(this);
}

TEST_F(AlarmManagerTest, ConcurrentRaiseCancelAndRun) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        // The index is copied because the loop goes on changing it. One thread works on
        // ID_MISMATCH and two compete for OTHER.
        threads.emplace_back([&, i] {
            const auto type = i == 0 ? ID_MISMATCH : OTHER;
            while (!stop) {
                manager->raiseAlarm(type, 2, 1);
                manager->cancelAalrm(type);
            }
        });
    }
    // Each turn moves the clock by 1 s against periods of 2 s and 1 s, so repetitions and expiries
    // can fall between the raises and cancels.
    threads.emplace_back([&] {
        while (!stop) {
            advance(1s);
            manager->run();
        }
    });
    std::this_thread::sleep_for(200ms);
    stop = true;
    // The threads use local variables and the fixture, so they must end before the checks and
    // before the test returns.
    for (auto& t : threads) t.join();

    EXPECT_FALSE(takeEvents().empty());
    // Each thread ended with a cancel, so nothing is left to repeat or expire.
    advance(100s);
    manager->run();
    EXPECT_TRUE(takeEvents().empty());
}

}  // namespace
