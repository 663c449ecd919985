/*
 * Checks how a waiter passes a reply from the receiving thread to the waiting one. getReply blocks
 * until reply has been called or the constructor's milliseconds have run out, which gives null.
 * Once a reply is held, further calls of getReply return it at once. Times are taken with
 * steady_clock, so a change of the system time cannot upset the bounds.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "proxy/ReplyHandlerSync.h"
#include "support/FakeConnection.h"

namespace {

using namespace QivTest;
using Clock = std::chrono::steady_clock;

TEST(ReplyHandlerSync, ReplyDeliveredBeforeTheWaitReturnsAtOnceAndTheLaterOneWins) {
    Qiv::ReplyHandlerSync waiter(5000);
    auto first = record(7, 1);
    auto second = record(7, 1);
    waiter.reply(first);
    waiter.reply(second);
    const auto start = Clock::now();
    EXPECT_EQ(waiter.getReply(), second);
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_EQ(waiter.getReply(), second) << "a served handler answers again at once";
}

// The connection ends right after the answer came (the unit restarts): the
// cancellation that follows keeps the answer.
TEST(ReplyHandlerSync, aCancellationAfterTheReplyKeepsTheReply) {
    Qiv::ReplyHandlerSync waiter(5000);
    auto got = record(15, 2);
    waiter.reply(got);
    waiter.reply(nullptr);
    EXPECT_EQ(waiter.getReply(), got);
}

TEST(ReplyHandlerSync, NoReplyGivesNullAfterTheTimeout) {
    for (uint32_t timeoutMs : {0u, 120u}) {
        Qiv::ReplyHandlerSync waiter(timeoutMs);
        const auto start = Clock::now();
        EXPECT_EQ(waiter.getReply(), nullptr);
        const auto waited = Clock::now() - start;
        EXPECT_GE(waited, std::chrono::milliseconds(timeoutMs));
        EXPECT_LT(waited, std::chrono::milliseconds(timeoutMs) + 1s);
    }
    Qiv::ReplyHandlerSync ready(0);
    auto got = record(7, 3);
    ready.reply(got);
    EXPECT_EQ(ready.getReply(), got) << "time-out 0 still returns what already came";
}

TEST(ReplyHandlerSync, ReplyFromAnotherThreadWakesTheWaiter) {
    // A null reply and a time-out both return null, and only the elapsed time tells them apart:
    // about 30 ms for a wake-up, 10 s for a time-out, with the 5 s bound in between.
    for (bool cancelled : {false, true}) {
        Qiv::ReplyHandlerSync waiter(10000);
        auto got = cancelled ? nullptr : record(7, 4);
        std::thread receiver([&] {
            std::this_thread::sleep_for(30ms);
            waiter.reply(got);
        });
        const auto start = Clock::now();
        EXPECT_EQ(waiter.getReply(), got);
        EXPECT_LT(Clock::now() - start, 5s);
        // A std::thread destroyed while still joinable ends the program, and this one refers to
        // waiter and got.
        receiver.join();
    }
}

}  // namespace
