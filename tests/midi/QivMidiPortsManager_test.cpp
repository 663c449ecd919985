/*
 * Exercises the port cache, which calls a port ready only once it has been known long enough. Each
 * test changes the fake port list, calls refresh to let the cache see it, moves a manual clock and
 * then asks for readiness, so nothing has to sleep. Inputs and outputs are cached apart, and the
 * log tells an unknown port from one that is still too young.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "midi/QivMidiPortsManager.h"
#include "support/FakeMidiBackend.h"
#include "support/ScratchRoot.h"

namespace {

using namespace std::chrono_literals;

class PortCacheTest : public ::testing::Test {
protected:
    void SetUp() override { QivTest::ScratchRoot::get(); }

    static QivTest::LogWatch midiLog() {
        return QivTest::LogWatch(QivTest::ScratchRoot::get().path() + "/logs", "qiv_midi");
    }

    // The clock must stay declared before the cache: members are built in this order, and the
    // cache takes its time source from the clock.
    QivTest::ManualClock clock;
    QivTest::ScopedFakeMidi midi;
    Qiv::QivMidiPortsManager cache{clock.fn()};
};

TEST_F(PortCacheTest, APortIsReadyOnlyMoreThanThreeSecondsAfterItWasFirstListed) {
    midi->addInputPort("surface:X 1");
    midi->addOutputPort("surface:X 1 in");
    cache.refresh();

    auto log = midiLog();
    EXPECT_FALSE(cache.isInPortReady("surface:X 1"));
    EXPECT_TRUE(log.contains("Port found but not ready yet: surface:X 1"));
    clock.advance(3s);
    cache.refresh();  // a later listing keeps the first-seen time
    EXPECT_FALSE(cache.isInPortReady("surface:X 1")) << "exactly 3 s is not yet more than 3 s";
    EXPECT_FALSE(cache.isOutPortReady("surface:X 1 in"));
    // One nanosecond past the limit is enough, which pins the comparison as strictly greater.
    clock.advance(1ns);
    EXPECT_TRUE(cache.isInPortReady("surface:X 1"));
    EXPECT_TRUE(cache.isOutPortReady("surface:X 1 in"));
    EXPECT_FALSE(cache.isInPortReady("surface:X 1 in")) << "the sides are apart";
}

TEST_F(PortCacheTest, ASideForgetsItsPortsOnlyWhenItListsNoneAtAll) {
    midi->addInputPort("surface:A");
    midi->addInputPort("surface:B");
    cache.refresh();
    clock.advance(4s);

    // B goes and comes back while A stays: B keeps its first-seen time.
    midi->removeInputPort("surface:B");
    cache.refresh();
    // A is still listed, so B is not forgotten; ready here does not mean that the port is present.
    EXPECT_TRUE(cache.isInPortReady("surface:B")) << "a cached name stays while its port is gone";
    midi->addInputPort("surface:B");
    cache.refresh();
    EXPECT_TRUE(cache.isInPortReady("surface:B"));

    // The last input goes: the input side empties, the output side is untouched.
    midi->addOutputPort("surface:B in");
    cache.refresh();
    clock.advance(4s);
    // Removing both leaves the input side with no port at all, which is what clears it. The
    // remaining output must not prevent that.
    midi->removeInputPort("surface:A");
    midi->removeInputPort("surface:B");
    auto log = midiLog();
    cache.refresh();
    EXPECT_TRUE(log.contains("No ports available! Midi mapping won't work."));
    EXPECT_FALSE(cache.isInPortReady("surface:A"));
    EXPECT_TRUE(log.contains("Port not found in cache: surface:A"));
    EXPECT_TRUE(cache.isOutPortReady("surface:B in"));

    // Back again: another 3 s to wait.
    midi->addInputPort("surface:A");
    cache.refresh();
    EXPECT_FALSE(cache.isInPortReady("surface:A"));
    // The wait counts from the new listing, so the age gained before the side was cleared is lost.
    clock.advance(3001ms);
    EXPECT_TRUE(cache.isInPortReady("surface:A"));
}

TEST_F(PortCacheTest, ReadinessGoesByTheExactNameBeforeAnyLongerOne) {
    midi->addInputPort("surface:X 10");
    cache.refresh();
    clock.advance(10s);
    // "surface:X 10" is now 10 s old and "surface:X 1" brand new, so a match on the wrong one
    // would show as ready.
    midi->addInputPort("surface:X 1");
    cache.refresh();

    auto log = midiLog();
    EXPECT_FALSE(cache.isInPortReady("surface:X 1")) << "an old \"X 10\" does not make a new \"X 1\" ready";
    EXPECT_TRUE(cache.isInPortReady("surface:X 10"));
    EXPECT_TRUE(cache.isInPortReady("X 10")) << "a part of exactly one name stands for it";
    EXPECT_FALSE(cache.isInPortReady("X 1")) << "a part of two names stands for none";
    EXPECT_TRUE(log.contains("MIDI port IN name: X 1 is part of 2 port names"));
    EXPECT_FALSE(cache.isInPortReady(""));
    EXPECT_TRUE(log.contains("Empty MIDI port IN name, no port chosen."));
}

TEST_F(PortCacheTest, AnEmptyCacheKnowsNoPort) {
    auto log = midiLog();
    EXPECT_FALSE(cache.isInPortReady("surface:X 1"));
    EXPECT_FALSE(cache.isOutPortReady("surface:X 1"));
    // One line comes from each side; the text does not say which.
    EXPECT_EQ(log.count("Port not found in cache: surface:X 1"), 2u);
}

TEST_F(PortCacheTest, AFailingMidiSystemReachesTheCaller) {
    midi->failListing(true);
    // Unlike the listings of QivMidiHelper, refresh lets the error through, so its caller has to
    // handle MidiError.
    EXPECT_THROW(cache.refresh(), Qiv::MidiError);
}

}  // namespace
