/*
 * Checks that the generator hands out ids below 10000000 without repeats and without the reserved
 * values. A scripted clock fixes every reading and so shows how a reading becomes an id, a slow
 * synthetic clock forces many repeats, and the last test runs the default clock from four threads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/IDGenerator.h"

namespace {

// Replays scripted clock readings in microseconds.
struct ScriptedClock {
    std::deque<uint64_t> readings;
    uint64_t operator()() {
        if (readings.empty()) {
            ADD_FAILURE() << "clock read more often than scripted";
            return 0;
        }
        const uint64_t value = readings.front();
        readings.pop_front();
        return value;
    }
};

TEST(IDGenerator, HandsOutPreparedIdAndSkipsUsedOrReserved) {
    // Shared, because the generator holds its own callable while the test still looks at the
    // readings left over.
    auto script = std::make_shared<ScriptedClock>();
    script->readings = {
        5,                                   // construction prepares 5
        5, 5, 12,                            // 5 is taken: read again until free
        65530, 65531, 65532, 0, 65533, 65534, 65535,  // reserved ids skipped
        (1ull << 32) + 13,                   // low 32 bits kept
        10000005, 10000020,                  // modulo 10000000: 5 again, then 20
    };
    Qiv::IDGenerator generator([script] { return (*script)(); });

    // Each call returns the id prepared earlier and then reads the clock for the next one.
    // Returning 5 reads 5, 5, 12 and prepares 12; returning 13 reads 10000005, which is 5 again,
    // then 20.
    EXPECT_EQ(generator.generate(), 5u);
    EXPECT_EQ(generator.generate(), 12u);
    EXPECT_EQ(generator.generate(), 13u);
    EXPECT_TRUE(script->readings.empty());
    // 20 has only been prepared, not handed out, yet it already counts as taken.
    EXPECT_FALSE(generator.isUnique(20));
    for (unsigned reserved : {0u, 65530u, 65531u, 65532u, 65533u, 65534u, 65535u}) {
        EXPECT_FALSE(generator.isUnique(reserved)) << reserved;
    }
    EXPECT_TRUE(generator.isUnique(6));
}

TEST(IDGenerator, HundredThousandIdsAreUniqueInRangeAndNeverReserved) {
    // A clock that dwells on values and wraps through the reserved range.
    uint64_t tick = 0;
    // Three ticks share a value and values step by 7: ticks 0 to 2 give 65500, ticks 15 to 17 give
    // the reserved 65535.
    Qiv::IDGenerator generator([&tick] { return (tick++ / 3) * 7 % 10000000 + 65500; });
    std::set<unsigned> seen;
    for (int i = 0; i < 100000; ++i) {
        const unsigned id = generator.generate();
        ASSERT_TRUE(seen.insert(id).second) << id;
        ASSERT_LT(id, 10000000u);
        ASSERT_TRUE(id != 0 && (id < 65530u || id > 65535u)) << id;
    }
}

TEST(IDGenerator, ConcurrentIdsAreUniqueAndInRange) {
    Qiv::IDGenerator generator;
    std::mutex mutex;
    std::vector<unsigned> ids;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            std::vector<unsigned> mine;
            // Collected without the lock, so that the `generate` calls of the threads can overlap.
            for (int i = 0; i < 250; ++i) mine.push_back(generator.generate());
            std::lock_guard<std::mutex> lock(mutex);
            ids.insert(ids.end(), mine.begin(), mine.end());
        });
    }
    for (auto& t : threads) t.join();

    EXPECT_EQ(std::set<unsigned>(ids.begin(), ids.end()).size(), ids.size());
    for (unsigned id : ids) {
        EXPECT_LT(id, 10000000u);
        EXPECT_NE(id, 65530u);
        EXPECT_NE(id, 65531u);
        EXPECT_NE(id, 65532u);
    }
}

}  // namespace
