/*
 * Checks the lazily built singleton: one construction under a race, a retry after a constructor
 * that threw, and a new instance after a reset. The test classes report through two global
 * atomics, and the tests compare counts before and after, because instances outlive a single test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "IQiv/SingletonQiv.h"

namespace {

std::atomic<int> constructions{0};
std::atomic<int> failuresLeft{0};

class Slow : public Qiv::SingletonQiv<Slow> {
    friend class Qiv::SingletonQiv<Slow>;
    Slow() {
        ++constructions;
        // Keeps the constructor busy for 20 ms, so the other threads ask for the instance while it
        // is still being built.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
};

class Flaky : public Qiv::SingletonQiv<Flaky> {
    friend class Qiv::SingletonQiv<Flaky>;
    Flaky() {
        // fetch_sub returns the old value: starting from 2, the calls see 2 and 1 and throw, and
        // the third sees 0 and succeeds.
        if (failuresLeft.fetch_sub(1) > 0) throw std::runtime_error("not yet");
    }
};

TEST(SingletonQiv, RaceOnFirstUseConstructsOnce) {
    Slow::ResetInstance();
    const int before = constructions;
    std::vector<std::thread> threads;
    // Sized up front, so the threads write separate slots and need no lock.
    std::vector<Slow*> seen(16);
    std::atomic<bool> go{false};
    for (int i = 0; i < 16; ++i) {
        threads.emplace_back([&, i] {
            while (!go) std::this_thread::yield();
            seen[i] = Slow::GetInstance();
        });
    }
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(constructions.load(), before + 1);
    for (auto* p : seen) EXPECT_EQ(p, seen[0]);
}

TEST(SingletonQiv, FailedConstructionIsRetried) {
    Flaky::ResetInstance();
    failuresLeft = 2;
    EXPECT_THROW(Flaky::GetInstance(), std::runtime_error);
    EXPECT_THROW(Flaky::GetInstance(), std::runtime_error);
    Flaky* instance = Flaky::GetInstance();
    EXPECT_NE(instance, nullptr);
    EXPECT_EQ(Flaky::GetInstance(), instance);
}

TEST(SingletonQiv, ResetBuildsAFreshInstanceOnNextUse) {
    Slow::GetInstance();
    // Read after the first use, since that call may or may not have constructed, depending on
    // which tests ran before.
    const int before = constructions;
    Slow::ResetInstance();
    EXPECT_TRUE(Slow::IsDestroyed());
    Slow::ResetInstance();  // nothing left to drop
    EXPECT_EQ(constructions.load(), before);
    Slow::GetInstance();
    EXPECT_EQ(constructions.load(), before + 1);
    EXPECT_FALSE(Slow::IsDestroyed());
}

}  // namespace
