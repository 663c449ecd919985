// Port pairs one by one: what one controller does (or fails to do) never
// reaches the other pairs, one rule maps controllers to strips, and surface
// traffic never waits for a configuration pass.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "EngineTestSupport.h"
#include "midi/QivCExtExecutor.h"
#include "support/ZorvFrames.h"

namespace {

using namespace std::chrono_literals;
using Qiv::IHUI;
using Qiv::QivHUIDevice;
using P = Qiv::ConfigReader::XML_PATHS;
using QivTest::hex;
using QivTest::Probe;

constexpr const char* PING_CLIENT = "90 00 7F";

// The recording engine with a stand-in for the unit-to-strip context: one
// unit shown on a given global strip, as far as the strip count the engine
// hands over reaches.
class PairsEngine : public QivTest::RecordingEngine {
public:
    using RecordingEngine::RecordingEngine;

    std::atomic<unsigned> unitStrip{0};
    // Every flip of the fader special mode, and whether the configuration
    // lock was held for it.
    std::atomic<int> flips{0};
    std::atomic<int> lockedFlips{0};

protected:
    bool contextGetDeviceId(Qiv::QivHUIZorvQueueElement&, unsigned bankStart, unsigned stripCount,
                            unsigned& deviceIndex) override {
        const unsigned strip = unitStrip;
        if (strip < bankStart || strip - bankStart >= stripCount) return false;
        deviceIndex = (strip - bankStart) / 8;
        return true;
    }
    void contextProcessMessage(Qiv::QivHUIZorvQueueElement&, Qiv::MidiMessageList& list, unsigned, unsigned,
                               unsigned, Qiv::ICExtMessageFactory*) override {
        list.push_back(hex("90 77 11"));
    }
    void contextProcessMultiVIDMeters(Qiv::QivHUIZorvQueueElement&, std::map<unsigned, Qiv::MidiMessageList>& lists,
                                      unsigned bankStart, unsigned) override {
        lists[(unitStrip - bankStart) / 8].push_back(hex("A0 01 0C"));
    }
    void contextSetFaderSpecialMode(bool on) override {
        if (!Probe::configLockFree(*this)) ++lockedFlips;
        ++flips;
        RecordingEngine::contextSetFaderSpecialMode(on);
    }
};

class PortPairsTest : public ::testing::Test {
protected:
    static std::string ctlIn(unsigned i) { return "ctl:in " + std::to_string(i); }
    static std::string ctlOut(unsigned i) { return "ctl:out " + std::to_string(i); }
    static std::string line(unsigned i) { return ctlIn(i) + "|,|" + ctlOut(i) + "|,||,||,|HUI\n"; }

    void SetUp() override { QivTest::resetEngineSettings(); }
    void TearDown() override {
        midi->onOpen(nullptr);
        engine.stop();
        engine.destroy();
        QivTest::resetEngineSettings();
    }

    // The file names `lines` pairs; only the ports of `listed` exist. The
    // listed ports are known for more than 3 s, so they open at once.
    void open(unsigned lines, const std::vector<unsigned>& listed) {
        QivTest::setSurfaceKey(P::HUI_SERVER_MODE_CHECK, "0");
        for (unsigned i : listed) {
            midi->addInputPort(ctlIn(i));
            midi->addOutputPort(ctlOut(i));
        }
        std::string file;
        for (unsigned i = 0; i < lines; ++i) file += line(i);
        QivTest::writePortPairs(file);
        Probe::refreshPortCache(engine);
        clock.advance(4s);
        ASSERT_TRUE(engine.initHUIEngine());
        Probe::process(engine);
        ASSERT_NO_FATAL_FAILURE(settle());
    }

    QivHUIDevice* controller(unsigned i) {
        const auto devices = Probe::controllers(engine);
        const auto it = devices.find(i);
        return it == devices.end() ? nullptr : it->second;
    }
    void toCtl(unsigned i, const std::string& bytes) { midi->deliver(ctlIn(i), hex(bytes)); }
    void mark() { marked = midi->sent().size(); }
    std::vector<std::string> sentTo(const std::string& port) const {
        std::vector<std::string> out;
        const auto all = midi->sent();
        for (std::size_t i = marked; i < all.size(); ++i) {
            if (all[i].port == port) out.push_back(hex(all[i].bytes));
        }
        return out;
    }
    bool waitSent(const std::string& port, const std::string& bytes) {
        return QivTest::waitUntil(
            [&] {
                const auto sent = sentTo(port);
                return std::find(sent.begin(), sent.end(), bytes) != sent.end();
            },
            3000ms);
    }

    // Nothing queued, nothing left to send, no device waiting for deletion.
    void settle() {
        auto idle = [&] { return Probe::huiQueue(engine).empty() && Probe::midiOutSize(engine) == 0; };
        ASSERT_TRUE(QivTest::waitUntil(idle, 5000ms));
        if (engine.getCountDevicesToDelete() != 0) {
            // The lazy delete runs every 500 ms on the engine's clock.
            clock.advance(600ms);
            ASSERT_TRUE(QivTest::waitUntil([&] { return engine.getCountDevicesToDelete() == 0; }, 5000ms));
        }
    }
    // One configuration pass of the runner, a second after the last.
    void pass() {
        clock.advance(1100ms);
        Probe::process(engine);
        ASSERT_NO_FATAL_FAILURE(settle());
    }

    QivTest::ManualClock clock;
    QivTest::ScopedFakeMidi midi{clock.fn()};
    PairsEngine engine{clock.fn()};
    std::size_t marked{0};
};

// Two HUI controllers, one answering, one silent: passes leave the answering
// one alone; the silent one is reopened alone once it has gone quiet after
// answering, without blanking; a pair taken out of the file is blanked alone.
TEST_F(PortPairsTest, ASilentOrRemovedControllerTouchesNoOtherPair) {
    ASSERT_NO_FATAL_FAILURE(open(2, {0, 1}));
    auto log = QivTest::midiLogWatch();
    toCtl(0, PING_CLIENT);
    QivHUIDevice* answering = controller(0);
    QivHUIDevice* silent = controller(1);
    ASSERT_NE(answering, nullptr);
    ASSERT_NE(silent, nullptr);
    mark();
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE("never answered, pass " + std::to_string(i));
        toCtl(0, PING_CLIENT);
        ASSERT_NO_FATAL_FAILURE(pass());
        ASSERT_EQ(controller(0), answering);
        ASSERT_EQ(controller(1), silent) << "no answer yet is nothing to reopen";
    }
    EXPECT_FALSE(log.contains("Blanking surface"));
    EXPECT_FALSE(log.contains("Trying to detach ports"));
    // Fader 0 of the answering controller was never driven to 0.
    const auto sent = sentTo(ctlOut(0));
    EXPECT_EQ(std::find(sent.begin(), sent.end(), "B0 00 00"), sent.end());

    // Answers once, then goes quiet for more than 5 s.
    toCtl(1, PING_CLIENT);
    ASSERT_TRUE(QivTest::waitUntil([&] { return silent->active.load(); }, 3000ms));
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE("gone quiet, pass " + std::to_string(i));
        toCtl(0, PING_CLIENT);
        ASSERT_NO_FATAL_FAILURE(pass());
        ASSERT_EQ(controller(0), answering);
    }
    EXPECT_NE(controller(1), silent);
    ASSERT_NE(controller(1), nullptr);
    EXPECT_EQ(log.count("Trying to detach ports, portIN: ctl:in 1"), 1u);
    EXPECT_FALSE(log.contains("Trying to detach ports, portIN: ctl:in 0"));
    EXPECT_FALSE(log.contains("Blanking surface")) << "a pair opened again unchanged is not blanked";
    // Its next answer draws it anew.
    const auto snapshots = engine.snapshots().size();
    toCtl(1, PING_CLIENT);
    EXPECT_TRUE(QivTest::waitUntil(
        [&] {
            const auto all = engine.snapshots();
            return std::find(all.begin() + static_cast<std::ptrdiff_t>(snapshots), all.end(), 8u) != all.end();
        },
        3000ms));

    QivTest::writePortPairs(line(0));
    ASSERT_NO_FATAL_FAILURE(pass());
    EXPECT_EQ(Probe::controllers(engine).size(), 1u);
    EXPECT_EQ(controller(0), answering);
    EXPECT_TRUE(log.contains("Blanking surface, portOut: ctl:out 1"));
    EXPECT_FALSE(log.contains("Blanking surface, portOut: ctl:out 0"));
}

// The first line's ports do not exist: the second line's controller still
// shows strips 8-15, takes their unit changes and meters, and its touches
// are handed on for them.
TEST_F(PortPairsTest, ControllerNShowsItsOwnStripsWhateverIsOpenBeforeIt) {
    ASSERT_NO_FATAL_FAILURE(open(2, {1}));
    ASSERT_EQ(controller(0), nullptr);
    QivHUIDevice* second = controller(1);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->stripOffset, 8u);
    toCtl(1, PING_CLIENT);
    ASSERT_TRUE(QivTest::waitUntil([&] { return second->active.load(); }, 3000ms));
    ASSERT_NO_FATAL_FAILURE(settle());
    mark();

    // Touch of strip 2 (zone 2).
    for (const char* bytes : {"B0 0F 02", "B0 2F 40"}) toCtl(1, bytes);
    EXPECT_TRUE(QivTest::waitUntil([&] { return engine.touches() == std::vector<unsigned>{10}; }, 3000ms))
        << (engine.touches().empty() ? std::string("no touch") : std::to_string(engine.touches()[0]));

    engine.unitStrip = 10;
    for (uint8_t type : {1, 63}) {
        auto frame = QivTest::frame(type, QivTest::Body().u8(0).u8(0).u8(0));
        ASSERT_TRUE(engine.pushSouthZorvMsg(frame.data(), static_cast<unsigned>(frame.size())));
    }
    EXPECT_TRUE(waitSent(ctlOut(1), "90 77 11")) << "the unit change";
    EXPECT_TRUE(waitSent(ctlOut(1), "A0 01 0C")) << "the meter";
}

// A pass that opens a new pair holds no lock the surface traffic needs.
TEST_F(PortPairsTest, TrafficGoesOnWhileAPassOpensAPair) {
    ASSERT_NO_FATAL_FAILURE(open(1, {0, 1}));
    toCtl(0, PING_CLIENT);
    ASSERT_NO_FATAL_FAILURE(settle());

    std::mutex mutex;
    std::condition_variable changed;
    bool opening = false;
    bool released = false;
    midi->onOpen([&](const std::string& port) {
        if (port != ctlIn(1)) return;
        std::unique_lock<std::mutex> lock(mutex);
        opening = true;
        changed.notify_all();
        changed.wait_for(lock, 10s, [&] { return released; });
    });
    QivTest::writePortPairs(line(0) + line(1));
    clock.advance(1100ms);
    std::thread runner([&] { Probe::process(engine); });
    {
        std::unique_lock<std::mutex> lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, 5s, [&] { return opening; }));
    }
    // A fader move on controller 0 while pair 1 is being opened.
    for (const char* bytes : {"B0 0F 00", "B0 2F 40", "B0 00 3F", "B0 20 56"}) toCtl(0, bytes);
    const bool reached = QivTest::waitUntil([&] { return !engine.params().empty(); }, 3000ms);
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
    runner.join();
    EXPECT_TRUE(reached);
    EXPECT_EQ(Probe::controllers(engine).size(), 2u);
    EXPECT_EQ(controller(1)->getOpenPortInName(), ctlIn(1));
}

// A pair taken down after a fatal port error closes its output while the
// MIDI system stalls: the other controller's fader move goes on meanwhile.
TEST_F(PortPairsTest, TrafficGoesOnWhileAFailedPairClosesItsOutput) {
    ASSERT_NO_FATAL_FAILURE(open(2, {0, 1}));
    toCtl(0, PING_CLIENT);
    toCtl(1, PING_CLIENT);
    ASSERT_NO_FATAL_FAILURE(settle());
    ASSERT_NE(controller(1), nullptr);

    std::mutex mutex;
    std::condition_variable changed;
    bool closing = false;
    bool released = false;
    midi->onOutputClose([&](const std::string& port) {
        if (port != ctlOut(1)) return;
        std::unique_lock<std::mutex> lock(mutex);
        closing = true;
        changed.notify_all();
        changed.wait_for(lock, 10s, [&] { return released; });
    });
    midi->raiseError(ctlOut(1), Qiv::MidiError::DRIVER_ERROR, "device gone");
    clock.advance(1100ms);
    std::thread runner([&] { Probe::process(engine); });
    bool held = false;
    {
        std::unique_lock<std::mutex> lock(mutex);
        held = changed.wait_for(lock, 5s, [&] { return closing; });
    }
    EXPECT_TRUE(held);
    for (const char* bytes : {"B0 0F 00", "B0 2F 40", "B0 00 3F", "B0 20 56"}) toCtl(0, bytes);
    const bool reached = QivTest::waitUntil([&] { return !engine.params().empty(); }, 3000ms);
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
    runner.join();
    EXPECT_TRUE(reached);
    EXPECT_EQ(controller(1), nullptr);
    ASSERT_NE(controller(0), nullptr);
}

// The server goes, and the pass's own listing is what finds it: every pair
// closes without blanking (nothing would reach a surface), in that pass,
// before the reload could take the pairs for unconfigured ones.
TEST_F(PortPairsTest, AServerFoundGoneByThePassListingClosesEveryPairUnblanked) {
    ASSERT_NO_FATAL_FAILURE(open(2, {0, 1}));
    ASSERT_NE(controller(1), nullptr);
    auto log = QivTest::midiLogWatch();
    midi->loseServerAtNextListing();
    ASSERT_NO_FATAL_FAILURE(pass());
    EXPECT_TRUE(log.contains("The MIDI server has gone")) << log.text();
    EXPECT_FALSE(log.contains("Blanking surface")) << log.text();
    EXPECT_TRUE(Probe::controllers(engine).empty());
}

// A port open that never returns (the MIDI system stopped answering, or its
// library left a lock held): the engine's stop waits for the runner in that
// call no longer than its bound, leaves it there and says so; the MIDI
// system is given up, a restart is refused, the engine is destroyed, and the
// runner, should its call ever return, never comes back into the engine.
TEST_F(PortPairsTest, AStopLeavesARunnerWhoseOpenNeverReturns) {
    ASSERT_NO_FATAL_FAILURE(open(1, {0, 1}));
    // Shared with the hook: the runner left in it outlives this test.
    struct Held {
        std::mutex mutex;
        std::condition_variable changed;
        bool opening = false;
        bool released = false;
    };
    const auto held = std::make_shared<Held>();
    midi->onOpen([held, port = ctlIn(1)](const std::string& opened) {
        if (opened != port) return;
        std::unique_lock<std::mutex> lock(held->mutex);
        held->opening = true;
        held->changed.notify_all();
        held->changed.wait(lock, [&] { return held->released; });
    });
    auto log = QivTest::midiLogWatch();
    QivTest::writePortPairs(line(0) + line(1));
    engine.start();
    clock.advance(1100ms);
    {
        std::unique_lock<std::mutex> lock(held->mutex);
        ASSERT_TRUE(held->changed.wait_for(lock, 10s, [&] { return held->opening; }));
    }
    const auto asked = std::chrono::steady_clock::now();
    engine.stop();
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_GE(took, Qiv::QivHUIEngine::STOP_WAIT_ON_MIDI);
    EXPECT_LT(took, Qiv::QivHUIEngine::STOP_WAIT_ON_MIDI + 10s);
    EXPECT_TRUE(log.contains("The MIDI engine's runner is held by a call into the MIDI system that has not returned"));
    EXPECT_TRUE(midi->givenUp());
    EXPECT_TRUE(midi->getInputPortNames().empty());
    engine.destroy();
    ASSERT_TRUE(engine.initHUIEngine());
    engine.start();
    EXPECT_FALSE(engine.restart());
    EXPECT_TRUE(log.contains("MIDI engine not restarted"));

    // Its call returns at last: the runner stays where it was left.
    {
        std::lock_guard<std::mutex> lock(held->mutex);
        held->released = true;
        held->changed.notify_all();
    }
    clock.advance(1100ms);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(controller(1), nullptr);
    EXPECT_FALSE(log.contains("Setting MIDI port IN: " + ctlIn(1)));
}

// An open of pair 1 that the MIDI system holds until the test lets it go, as
// a stalled or stopping JACK server does; only the first open of that port.
// Shared with the hook: a runner left in it outlives the test.
struct HeldOpen {
    std::mutex mutex;
    std::condition_variable changed;
    bool opening = false;
    bool released = false;
    bool done = false;

    static std::shared_ptr<HeldOpen> of(QivTest::FakeMidiBackend& midi, const std::string& port) {
        auto held = std::make_shared<HeldOpen>();
        midi.onOpen([held, port](const std::string& opened) {
            std::unique_lock<std::mutex> lock(held->mutex);
            if (opened != port || held->done) return;
            held->done = true;
            held->opening = true;
            held->changed.notify_all();
            held->changed.wait(lock, [&] { return held->released; });
        });
        return held;
    }
    bool waitOpening() {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return opening; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
};

// restart-midi while the runner is inside a call into the MIDI system: one
// asked once the call has been slow is refused for now, one asked while it
// was young is taken and waits for it well past the service stop's bound.
// Neither leaves the runner behind nor gives the MIDI system up, and the
// pair opens afterwards as it would have without the request.
struct RestartDuringCallCase {
    const char* name;
    bool slowWhenAsked;
};

// Pair 0 open; the runner's first pass opens pair 1, and the MIDI system
// holds that open.
class PortPairsHeldOpenTest : public PortPairsTest {
protected:
    void runnerIntoHeldOpen(std::shared_ptr<HeldOpen>& held) {
        ASSERT_NO_FATAL_FAILURE(open(1, {0, 1}));
        held = HeldOpen::of(*midi, ctlIn(1));
        QivTest::writePortPairs(line(0) + line(1));
        engine.start();
        clock.advance(1100ms);
        ASSERT_TRUE(held->waitOpening());
    }
};

class PortPairsRestartTest : public PortPairsHeldOpenTest,
                             public ::testing::WithParamInterface<RestartDuringCallCase> {};

TEST_P(PortPairsRestartTest, ARestartDuringACallNeverLeavesTheRunnerBehind) {
    const RestartDuringCallCase& c = GetParam();
    std::shared_ptr<HeldOpen> held;
    ASSERT_NO_FATAL_FAILURE(runnerIntoHeldOpen(held));
    auto log = QivTest::midiLogWatch();
    if (c.slowWhenAsked) std::this_thread::sleep_for(Qiv::QivHUIEngine::SLOW_MIDI_CALL + 100ms);

    std::atomic<bool> taken{false};
    std::atomic<bool> restarted{false};
    std::thread restart([&] { restarted = engine.restart([&] { taken = true; }); });
    if (c.slowWhenAsked) {
        restart.join();
        EXPECT_FALSE(restarted.load());
        EXPECT_FALSE(taken.load()) << "a refused restart is not answered as taken";
        EXPECT_TRUE(log.contains("MIDI engine not restarted for now: its runner has been in a call"));
        held->release();
    } else {
        ASSERT_TRUE(QivTest::waitUntil([&] { return taken.load(); }, 5000ms));
        // Longer than the service's stop waits before it leaves a thread.
        std::this_thread::sleep_for(Qiv::QivHUIEngine::STOP_WAIT_ON_MIDI + 1s);
        EXPECT_FALSE(restarted.load()) << "carried out before the call returned";
        held->release();
        restart.join();
        EXPECT_TRUE(restarted.load());
        EXPECT_TRUE(log.contains("MIDI engine restarted."));
    }
    EXPECT_FALSE(midi->givenUp());
    EXPECT_FALSE(log.contains("is left there"));
    EXPECT_TRUE(QivTest::waitUntil(
        [&] {
            clock.advance(1100ms);
            return controller(1) != nullptr;
        },
        10000ms))
        << log.text();
}

INSTANTIATE_TEST_SUITE_P(Cases, PortPairsRestartTest,
                         ::testing::Values(RestartDuringCallCase{"SlowWhenAsked", true},
                                           RestartDuringCallCase{"YoungWhenAsked", false}),
                         [](const ::testing::TestParamInfo<RestartDuringCallCase>& info) {
                             return std::string(info.param.name);
                         });

// The service's stop while a restart waits for a call that never returns:
// the restart gives way, the stop keeps its bound and leaves the runner.
TEST_F(PortPairsHeldOpenTest, TheServiceStopDuringARestartsWaitKeepsItsBound) {
    std::shared_ptr<HeldOpen> held;
    ASSERT_NO_FATAL_FAILURE(runnerIntoHeldOpen(held));
    auto log = QivTest::midiLogWatch();
    std::atomic<bool> taken{false};
    std::atomic<bool> restarted{true};
    std::thread restart([&] { restarted = engine.restart([&] { taken = true; }); });
    ASSERT_TRUE(QivTest::waitUntil([&] { return taken.load(); }, 5000ms));

    const auto asked = std::chrono::steady_clock::now();
    engine.stop();
    const auto took = std::chrono::steady_clock::now() - asked;
    restart.join();
    EXPECT_LT(took, Qiv::QivHUIEngine::STOP_WAIT_ON_MIDI + 10s);
    EXPECT_FALSE(restarted.load());
    EXPECT_TRUE(log.contains("The MIDI engine's runner is held by a call into the MIDI system that has not returned"));
    EXPECT_TRUE(log.contains("MIDI engine not started again"));
    EXPECT_TRUE(midi->givenUp());
    held->release();
}

// Eight open pairs and nothing changed: a pass asks the MIDI system for its
// ports once per direction and opens or closes nothing.
TEST_F(PortPairsTest, AnUnchangedPassListsThePortsOnceAndTouchesNothing) {
    ASSERT_NO_FATAL_FAILURE(open(8, {0, 1, 2, 3, 4, 5, 6, 7}));
    for (unsigned i = 0; i < 8; ++i) toCtl(i, PING_CLIENT);
    ASSERT_NO_FATAL_FAILURE(settle());
    const auto before = Probe::controllers(engine);
    auto log = QivTest::midiLogWatch();
    const std::size_t listings = midi->listings();
    for (unsigned i = 0; i < 8; ++i) toCtl(i, PING_CLIENT);
    ASSERT_NO_FATAL_FAILURE(pass());
    EXPECT_LE(midi->listings() - listings, 2u);
    EXPECT_EQ(Probe::controllers(engine), before);
    EXPECT_FALSE(log.contains("Trying to detach ports"));
    EXPECT_FALSE(log.contains("Trying to initialize"));
}

// The function key flips the fader special mode, which the units'
// converters follow, with the configuration lock held like every other
// reader and writer of the converters.
TEST_F(PortPairsTest, TheFunctionKeyFlipsTheFaderModeUnderTheConfigurationLock) {
    ASSERT_NO_FATAL_FAILURE(open(1, {0}));
    Probe::requestFunctionToggle(engine);
    ASSERT_TRUE(QivTest::waitUntil([&] { return engine.flips.load() == 1; }, 3000ms));
    EXPECT_EQ(engine.lockedFlips.load(), 1);
}

}  // namespace
