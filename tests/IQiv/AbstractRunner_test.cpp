/*
 * Drives a runner's pass loop through a subclass that counts its passes, and checks how the loop
 * is paced, stopped and restarted. A detached runner works on its own thread, so the tests start
 * it, poll the atomic counter and then call stop(). A runner that is not detached loops inside
 * start(), so its stop has to be requested beforehand. The last two tests do the same with the
 * application runner, whose start() blocks until terminate() has been called.
 */
#include "IQiv/AbstractRunner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "IQiv/ApplicationRunner.h"
#include "support/FreshRoot.h"
#include "support/MainLogCapture.h"

namespace {

using namespace std::chrono_literals;

class CountingRunner : public Qiv::AbstractRunner {
public:
    CountingRunner(uint32_t interval, bool detached, bool fail = false)
        : AbstractRunner(interval, detached), fail(fail) {}
    // Stopping has to happen in this destructor: once it is done, the counters that process()
    // writes are gone, and a worker still looping would touch dead members.
    ~CountingRunner() override { stop(); }

    std::atomic<int> passes{0};
    std::atomic<bool> stopFromInside{false};
    std::atomic<std::thread::id> lastWorker{};

protected:
    void process() override {
        // Counted before the stop and the throw below, so a pass that ends either way still shows
        // in the counter.
        ++passes;
        lastWorker = std::this_thread::get_id();
        if (stopFromInside) stop();
        if (fail) throw std::runtime_error("pass failed");
    }

private:
    const bool fail;
};

TEST(AbstractRunner, FailingPassStillPauses) {
    CountingRunner runner(50, true, true);
    runner.start();
    std::this_thread::sleep_for(260ms);
    runner.stop();
    // A pass every 50 ms, not a busy loop.
    EXPECT_GE(runner.passes.load(), 1);
    // Passes fall at about 0, 50, 100, 150, 200 and 250 ms, which makes six within 260 ms; the
    // seventh is slack. The lower bound is only 1 so that a loaded machine does not fail the test.
    EXPECT_LE(runner.passes.load(), 7);
}

TEST(AbstractRunner, ZeroIntervalRunsBackToBack) {
    CountingRunner runner(0, true);
    runner.start();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // The deadline only matters on failure: without it a runner that stopped passing would hang
    // the test.
    while (runner.passes < 1000 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    runner.stop();
    EXPECT_GE(runner.passes.load(), 1000);
}

TEST(AbstractRunner, StopWakesThePause) {
    CountingRunner runner(10000, true);
    runner.start();
    while (runner.passes == 0) std::this_thread::yield();
    // The first pass is over or ending here, so stop() meets the 10-second pause rather than a
    // runner that has not begun.
    const auto begin = std::chrono::steady_clock::now();
    runner.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 500ms);
    EXPECT_EQ(runner.passes.load(), 1);
}

TEST(AbstractRunner, StopBeforeStartIsNotLost) {
    CountingRunner runner(100, false);
    runner.stop();
    const auto begin = std::chrono::steady_clock::now();
    // If the earlier stop were forgotten, this call would loop on the test's own thread with
    // nobody left to end it.
    runner.start();  // blocking mode: must return at once
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 500ms);
    EXPECT_EQ(runner.passes.load(), 0);
    EXPECT_FALSE(runner.isRunning());
}

TEST(AbstractRunner, DetachedRunnerRestartsAfterStop) {
    CountingRunner runner(5, true);
    for (int round = 0; round < 2; ++round) {
        // The counter is not reset between rounds, so the second round has to be measured against
        // its own starting value.
        const int before = runner.passes;
        runner.start();
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (runner.passes == before && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        runner.stop();
        EXPECT_GT(runner.passes.load(), before);
        EXPECT_FALSE(runner.isRunning());
    }
}

TEST(AbstractRunner, StopFromItsOwnThreadEndsTheLoop) {
    CountingRunner runner(5, true);
    runner.stopFromInside = true;
    runner.start();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (runner.passes == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    // At an interval of 5 ms this leaves room for about ten more passes, so a count of 1 shows
    // that the loop really ended.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(runner.passes.load(), 1);
    EXPECT_FALSE(runner.isRunning());
}

// Thread ids are reused once a thread has ended: a later stop from a thread
// that got the old worker's id is a stop from outside, not from the loop.
TEST(AbstractRunner, StopFromAThreadWithTheJoinedWorkersIdIsNoSelfStop) {
    QivTest::FreshRoot root;
    QivTest::MainLogCapture log(root.root, "qiv_runner");
    CountingRunner runner(5, true);
    runner.start();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (runner.passes == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    runner.stop();
    const std::thread::id worker = runner.lastWorker;
    bool reused = false;
    // Threads run one at a time and are joined at once, which gives the system the chance to hand
    // out the old id again. The join also orders the write of the plain bool before the loop reads
    // it.
    for (int attempt = 0; attempt < 200 && !reused; ++attempt) {
        std::thread([&] {
            if (std::this_thread::get_id() != worker) return;
            reused = true;
            runner.stop();
        }).join();
    }
    if (!reused) GTEST_SKIP() << "no thread got the old worker's id";
    EXPECT_FALSE(log.contains("Error during thread termination")) << log.text();
    // One line comes from the stop above and one from the stop in the thread with the reused id.
    EXPECT_EQ(QivTest::occurrences(log.text(), "Terminating runner DONE."), 2u) << log.text();
}

TEST(ApplicationRunner, TerminateBeforeStartEndsAtFirstPass) {
    Qiv::ApplicationRunner runner;
    Qiv::IApplicationHook& hook = runner;
    hook.terminate();
    const auto begin = std::chrono::steady_clock::now();
    runner.start();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 300ms);
}

TEST(ApplicationRunner, TerminateFromAnotherThreadEndsWithinAnInterval) {
    Qiv::ApplicationRunner runner;
    std::thread other([&] {
        std::this_thread::sleep_for(50ms);
        runner.terminate();
    });
    const auto begin = std::chrono::steady_clock::now();
    runner.start();
    const auto elapsed = std::chrono::steady_clock::now() - begin;
    other.join();
    // 50 ms is the other thread's sleep; 200 ms is the allowance for the loop to notice.
    EXPECT_LT(elapsed, 50ms + 200ms);
}

}  // namespace
