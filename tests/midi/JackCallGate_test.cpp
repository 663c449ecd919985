// The gate every call into JACK goes through: a call that does not return is
// found and reported once, and nothing waits behind it for ever.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "midi/JackCallGate.h"
#include "support/Wait.h"

namespace {

using namespace std::chrono_literals;
using Qiv::JackCallGate;

// A thread inside the gate, in a call that lasts until it is let go.
class HeldCall {
public:
    explicit HeldCall(JackCallGate& gate) {
        thread = std::thread([this, &gate] {
            JackCallGate::Section section(gate, "jack_client_open", "MIDI port IN surface:out");
            {
                std::unique_lock<std::mutex> lock(mutex);
                inside = true;
                changed.notify_all();
                changed.wait(lock, [this] { return released; });
            }
            afterCall = section.call("jack_get_ports");
            returned = true;
        });
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return inside; });
    }
    ~HeldCall() {
        release();
        if (thread.joinable()) thread.join();
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }

    std::atomic<bool> returned{false};
    std::atomic<bool> afterCall{false};

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool inside{false};
    bool released{false};

public:
    // Started last, once everything it uses exists.
    std::thread thread;
};

TEST(JackCallGate, ACallThatDoesNotReturnIsReportedOnceAndNothingWaitsBehindItForEver) {
    JackCallGate gate;
    HeldCall held(gate);
    const auto id = held.thread.get_id();
    EXPECT_FALSE(gate.findStuck(1h).has_value());
    EXPECT_FALSE(gate.stuck(id, 1h));
    EXPECT_TRUE(gate.stuck(id, 0ms));

    // Another thread waits for the gate meanwhile.
    std::atomic<bool> waiterEntered{true};
    std::atomic<bool> waiterDone{false};
    std::thread waiter([&] {
        JackCallGate::Section section(gate, "jack_client_close", "MIDI port OUT surface:in");
        waiterEntered = static_cast<bool>(section);
        waiterDone = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(waiterDone.load());

    const auto stuck = gate.findStuck(0ms);
    ASSERT_TRUE(stuck.has_value());
    EXPECT_EQ(stuck->call, "jack_client_open");
    EXPECT_EQ(stuck->what, "MIDI port IN surface:out");
    EXPECT_TRUE(gate.givenUp());
    EXPECT_FALSE(gate.findStuck(0ms).has_value()) << "reported once";
    waiter.join();
    EXPECT_FALSE(waiterEntered.load()) << "given up: nothing more is called";
    {
        JackCallGate::Section late(gate, "jack_get_ports", "the MIDI port listing (IN)");
        EXPECT_FALSE(late);
    }

    // Its owner still waits for it: the call comes back, and is told to go no further.
    held.release();
    held.thread.join();
    EXPECT_TRUE(held.returned.load());
    EXPECT_FALSE(held.afterCall.load());
}

TEST(JackCallGate, AThreadItsOwnerLeftNeverReturnsToIt) {
    auto* gate = new JackCallGate();  // a left thread stays inside for good
    auto* held = new HeldCall(*gate);
    gate->leave(held->thread.get_id());
    EXPECT_TRUE(gate->givenUp());
    held->release();
    EXPECT_FALSE(QivTest::waitUntil([&] { return held->returned.load(); }, 500ms));
    held->thread.detach();
}

// A thread left while it only waited for the gate never returns to its
// caller either; and once a left call returns, its thread makes no further
// call, so none is reported: the stuck-call line names only a call that was
// made and has not returned.
TEST(JackCallGate, ALeftWaiterNeverReturnsAndOnlyTheCallInProgressIsReported) {
    auto* gate = new JackCallGate();  // left threads stay inside for good
    auto* held = new HeldCall(*gate);
    auto* waiterReturned = new std::atomic<bool>(false);
    std::thread waiter([gate, waiterReturned] {
        JackCallGate::Section section(*gate, "jack_client_close", "MIDI port OUT surface:in");
        *waiterReturned = true;
    });
    const auto waiterId = waiter.get_id();
    waiter.detach();
    ASSERT_TRUE(QivTest::waitUntil([&] { return gate->stuck(waiterId, 0ms); }, 10000ms)) << "not waiting";
    gate->leave(waiterId);
    gate->leave(held->thread.get_id());
    EXPECT_FALSE(QivTest::waitUntil([&] { return waiterReturned->load(); }, 500ms))
        << "a left waiter returned to its caller";

    const auto stuck = gate->findStuck(0ms);
    ASSERT_TRUE(stuck.has_value());
    EXPECT_EQ(stuck->call, "jack_client_open");
    EXPECT_EQ(stuck->what, "MIDI port IN surface:out");

    // The call returns; the thread's next call is never made.
    held->release();
    EXPECT_TRUE(QivTest::waitUntil([&] { return !gate->stuck(held->thread.get_id(), 0ms); }, 10000ms))
        << "a left thread back from its call still counts as in one";
    const auto phantom = gate->findStuck(0ms);
    EXPECT_FALSE(phantom.has_value()) << "reported: " << phantom->call;
    EXPECT_FALSE(held->returned.load());
    held->thread.detach();
}

}  // namespace
