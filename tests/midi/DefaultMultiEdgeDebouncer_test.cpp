/*
 * Checks, against a clock moved by hand, when DefaultMultiEdgeDebouncer passes a parameter edit
 * and when it refuses one. Surface edits go in through executeEditParamZorv, unit frames and
 * client changes through executeEditParamController, and true means the edit may go on. Each
 * answer depends on what earlier calls recorded for the same parameter and channel, so the order
 * of calls and clock steps matters: moving one shifts the windows measured after it.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "midi/DefaultMultiEdgeDebouncer.h"
#include "support/ScratchRoot.h"

namespace {

using namespace std::chrono_literals;
using Qiv::DefaultMultiEdgeDebouncer;
using Qiv::SOURCE_NORTH;
using Qiv::SOURCE_SOUTH;

constexpr uint8_t PARAM = 9;
constexpr uint8_t CHANNEL = 0;

class DebouncerTest : public ::testing::Test {
protected:
    void SetUp() override { QivTest::ScratchRoot::get(); }

    // Moves the fake clock to `offset` after the start.
    void at(std::chrono::milliseconds offset) { now = start + offset; }

    bool surfaceEdit(uint8_t param = PARAM, uint8_t channel = CHANNEL) {
        return debouncer.executeEditParamZorv(param, channel, true);
    }
    bool unitSide(Qiv::QivCExtSource source, uint8_t param = PARAM, uint8_t channel = CHANNEL) {
        return debouncer.executeEditParamController(param, channel, source);
    }

    // An hour past the clock's epoch, so that a 500 ms window in these tests never reaches back to
    // time zero; the last test covers that edge.
    const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::time_point{} + 1h;
    std::chrono::steady_clock::time_point now = start;
    // The lambda reads `now` afresh whenever it is called, so at() also takes effect on a
    // debouncer that already exists.
    DefaultMultiEdgeDebouncer debouncer{[this] { return now; }};
};

TEST_F(DebouncerTest, SurfaceEditsWaitFiveHundredMillisecondsAfterAUnitFrame) {
    EXPECT_TRUE(unitSide(SOURCE_SOUTH));
    at(499ms);
    EXPECT_FALSE(surfaceEdit());
    at(500ms);
    EXPECT_FALSE(surfaceEdit()) << "the window is inclusive";
    at(501ms);
    EXPECT_TRUE(surfaceEdit());
}

// The refused tries at 499 and 500 ms start no window of their own: the change at 501 ms passes
// because only the edit at 0 ms counts.
TEST_F(DebouncerTest, ClientChangesWaitFiveHundredMillisecondsAfterASurfaceEdit) {
    EXPECT_TRUE(surfaceEdit()) << "nothing recorded yet";
    at(499ms);
    EXPECT_FALSE(unitSide(SOURCE_NORTH));
    at(500ms);
    EXPECT_FALSE(unitSide(SOURCE_NORTH));
    at(501ms);
    EXPECT_TRUE(unitSide(SOURCE_NORTH));
}

TEST_F(DebouncerTest, AUnitFrameAlsoHoldsBackClientChanges) {
    EXPECT_TRUE(unitSide(SOURCE_SOUTH));
    at(500ms);
    EXPECT_FALSE(unitSide(SOURCE_NORTH));
    at(501ms);
    EXPECT_TRUE(unitSide(SOURCE_NORTH));
}

TEST_F(DebouncerTest, UnitFramesAndRepeatedClientChangesAreNeverRefused) {
    EXPECT_TRUE(unitSide(SOURCE_NORTH));
    at(1ms);
    EXPECT_TRUE(unitSide(SOURCE_NORTH));
    EXPECT_FALSE(surfaceEdit()) << "a client change starts the surface window";
    at(2ms);
    EXPECT_TRUE(unitSide(SOURCE_SOUTH)) << "right after a surface edit attempt";
    at(600ms);
    EXPECT_TRUE(surfaceEdit());
    at(601ms);
    EXPECT_TRUE(unitSide(SOURCE_SOUTH)) << "right after a surface edit that passed";
    // Sources other than 2 and 3 pass and start only the surface window.
    at(2000ms);
    EXPECT_TRUE(unitSide(static_cast<Qiv::QivCExtSource>(7)));
    EXPECT_FALSE(surfaceEdit());
    EXPECT_TRUE(unitSide(SOURCE_NORTH));
}

TEST_F(DebouncerTest, UncheckedEditsPassAndRecordNothing) {
    EXPECT_TRUE(unitSide(SOURCE_SOUTH));
    at(1ms);
    EXPECT_TRUE(debouncer.executeEditParamZorv(PARAM, CHANNEL, false));
    at(600ms);
    // Had this call been recorded, the client change 1 ms later would be refused. The unit frame
    // at 0 ms is 601 ms old by then and blocks nothing.
    EXPECT_TRUE(debouncer.executeEditParamZorv(PARAM, CHANNEL, false));
    at(601ms);
    EXPECT_TRUE(unitSide(SOURCE_NORTH)) << "the unchecked edit at 600 ms started no window";
}

TEST_F(DebouncerTest, ParametersAndChannelsAreIndependent) {
    EXPECT_TRUE(unitSide(SOURCE_SOUTH, 9, 0));
    at(100ms);
    EXPECT_FALSE(surfaceEdit(9, 0));
    EXPECT_TRUE(surfaceEdit(9, 1));
    EXPECT_TRUE(surfaceEdit(10, 0));
    debouncer.setZorvEditState(9, 0, true);
    EXPECT_FALSE(surfaceEdit(9, 0)) << "the edit state takes no part in the decisions";
}

TEST(DebouncerClockTest, TheClocksEpochBlocksNothing) {
    QivTest::ScratchRoot::get();
    // Only 100 ms past the epoch: a missing entry read as time zero would look 100 ms old and fall
    // inside the 500 ms window.
    auto now = std::chrono::steady_clock::time_point{} + 100ms;
    DefaultMultiEdgeDebouncer debouncer([&] { return now; });
    EXPECT_TRUE(debouncer.executeEditParamZorv(1, 0, true));
    EXPECT_TRUE(debouncer.executeEditParamController(2, 0, SOURCE_NORTH));

    DefaultMultiEdgeDebouncer steady;
    EXPECT_TRUE(steady.executeEditParamController(1, 0, SOURCE_SOUTH));
    EXPECT_FALSE(steady.executeEditParamZorv(1, 0, true)) << "the steady clock by default";
}

}  // namespace
