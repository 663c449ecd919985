/*
 * Drives MsgStatistics with a hand-set clock and checks the summary lines it logs for one-minute
 * windows. The clock lambda reads the fixture's now, so no test waits in real time, and
 * CaptureLogger collects the output. Each test moves now past the window and then triggers once
 * more, because that later message is what brings out the line.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/DefaultLogger.h"
#include "stats/MsgStatistics.h"

namespace {

using Qiv::DefaultLogger;
using Qiv::ILoggerLevel;
using Qiv::MsgStatistics;

// Keeps the messages instead of writing files.
class CaptureLogger : public DefaultLogger {
public:
    CaptureLogger() : DefaultLogger(DefaultLogger::DIAGNOSTICS_LOGGER) {}
    bool isEnabled(ILoggerLevel::Level lvl) override { return enabled && lvl <= ILoggerLevel::INFO_LEVEL; }
    // Stores what it is given without looking at enabled, so the disabled case passes only if the
    // caller asks isEnabled first.
    void write(ILoggerLevel::Level lvl, const long&, const std::string&, const std::string& message) override {
        levels.push_back(lvl);
        messages.push_back(message);
    }
    bool enabled = true;
    std::vector<ILoggerLevel::Level> levels;
    std::vector<std::string> messages;
};

class MsgStatisticsTest : public ::testing::Test {
protected:
    int64_t now = 1'000'000;
    CaptureLogger log;
    // Declared last: the lambda and the pointer refer to now and log, which must be built before
    // it and outlive it.
    MsgStatistics stats{[this] { return now; }, &log};
};

TEST_F(MsgStatisticsTest, SummaryLineOfAClosedWindow) {
    stats.init("7");
    for (int i = 0; i < 249; ++i) stats.trigger(494, 4);
    stats.trigger(450, 4);  // 123456 bytes in 250 messages, 1000 ms of delay
    EXPECT_TRUE(log.messages.empty());
    now += 60001;
    stats.trigger(10, 2);
    ASSERT_EQ(log.messages.size(), 1u);
    EXPECT_EQ(log.levels[0], ILoggerLevel::INFO_LEVEL);
    // 123456 / 1024 gives 120 kB, 123456 bytes over about 60 s give 2057 B/s, both cut down, and
    // 1000 ms / 250 is 4. The closing message of 10 bytes is not counted.
    EXPECT_EQ(log.messages[0],
              "STAT - LABEL: 7 MSGs:250 | SIZE:120[kB] | RATE:2057[B/s] | AVGTime:4[ms/MSG]");
}

TEST_F(MsgStatisticsTest, WindowBoundaryAndNewWindowStartsWithTheMessage) {
    stats.init("42");
    now += 60000;
    stats.trigger(100, 3);  // exactly at the window's end: still inside
    EXPECT_TRUE(log.messages.empty());
    now += 1;
    stats.trigger(2048, 9);  // closes the window, opens one with this message
    ASSERT_EQ(log.messages.size(), 1u);
    EXPECT_EQ(log.messages[0], "STAT - LABEL: 42 MSGs:1 | SIZE:0[kB] | RATE:1[B/s] | AVGTime:3[ms/MSG]");
    now += 60001;
    stats.trigger(1, 1);
    ASSERT_EQ(log.messages.size(), 2u);
    EXPECT_EQ(log.messages[1], "STAT - LABEL: 42 MSGs:1 | SIZE:2[kB] | RATE:34[B/s] | AVGTime:9[ms/MSG]");
}

TEST_F(MsgStatisticsTest, FirstMessageAfterAnIdleWindowReportsAnEmptyWindow) {
    stats.init("3");
    now += 120000;
    stats.trigger(500, 5);
    ASSERT_EQ(log.messages.size(), 1u);
    // With no messages the average has to come out as 0, not as a division by zero.
    EXPECT_EQ(log.messages[0], "STAT - LABEL: 3 MSGs:0 | SIZE:0[kB] | RATE:0[B/s] | AVGTime:0[ms/MSG]");
}

TEST_F(MsgStatisticsTest, DisabledLogWritesNothingButTheWindowStillCloses) {
    log.enabled = false;
    stats.init("9");
    stats.trigger(100, 1);
    now += 60001;
    stats.trigger(200, 2);
    EXPECT_TRUE(log.messages.empty());
    log.enabled = true;
    now += 60001;
    stats.trigger(1, 1);
    ASSERT_EQ(log.messages.size(), 1u);
    // Had the window stayed open while the log was off, the first 100 bytes would count too and
    // MSGs would be 2.
    EXPECT_EQ(log.messages[0], "STAT - LABEL: 9 MSGs:1 | SIZE:0[kB] | RATE:3[B/s] | AVGTime:2[ms/MSG]");
}

}  // namespace
