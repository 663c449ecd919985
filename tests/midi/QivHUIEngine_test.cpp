#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "EngineTestSupport.h"
#include "midi/QivCExtExecutor.h"
#include "support/ZorvFrames.h"

namespace {

using namespace std::chrono_literals;
using Qiv::ICExt;
using Qiv::MidiMessage;
using Qiv::QivHUIDevice;
using Qiv::QivHUIEngine;
using QivTest::hex;
using QivTest::Probe;
using QivTest::RecordingEngine;

constexpr const char* PORT_IN = "surface:to host";
constexpr const char* PORT_OUT = "surface:from host";

std::vector<char> unitFrame(uint32_t unit) {
    return QivTest::frame(QivTest::FrameSpec{1, 1, 0xFFFC, unit, 0}, QivTest::Body{0, 1, 2});
}

// The processing thread of this process; -1 unless there is exactly one.
int processingThread() {
    const auto found = QivTest::threadsNamed("hui_msgs");
    return found.size() == 1 ? found[0] : -1;
}

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override { QivTest::resetEngineSettings(); }
    void TearDown() override { QivTest::resetEngineSettings(); }
};

TEST_F(EngineTest, RestartKeepsOneProcessingThreadAndTheQueuedElements) {
    QivTest::ScopedFakeMidi midi;
    // With a function key the thread asks for the fader special mode every pass.
    QivTest::setSurfaceKey(Qiv::ConfigReader::XML_PATHS::HUI_SERVER_TOGGLE_FUNC, "6");
    RecordingEngine engine;
    ASSERT_TRUE(engine.initHUIEngine());
    engine.start();
    ASSERT_TRUE(QivTest::waitUntil([] { return processingThread() != -1; }, 2000ms));

    // The processing thread is held between passes while three unit messages queue up.
    engine.holdProcessing();
    ASSERT_TRUE(engine.waitHeld());
    for (uint32_t unit : {1u, 2u, 3u}) {
        auto frame = unitFrame(unit);
        ASSERT_TRUE(engine.pushSouthZorvMsg(frame.data(), static_cast<unsigned>(frame.size())));
    }
    EXPECT_TRUE(engine.solos().empty());

    std::thread restart([&] { EXPECT_TRUE(engine.restart()); });
    // Let the old thread go only once the queues are closed: it must not take them.
    const bool closed = QivTest::waitUntil([&] { return !Probe::running(engine); }, 3000ms);
    engine.release();
    restart.join();
    ASSERT_TRUE(closed);

    ASSERT_TRUE(QivTest::waitUntil([&] { return engine.solos().size() == 3; }, 3000ms));
    const auto solos = engine.solos();
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(solos[i].unit, i + 1);
    EXPECT_NE(processingThread(), -1) << "one processing thread after the restart";
    EXPECT_TRUE(engine.isRunning() || QivTest::waitUntil([&] { return engine.isRunning(); }, 1000ms));

    // Initialised already: refused, and no second thread.
    auto log = QivTest::midiLogWatch();
    EXPECT_FALSE(engine.initHUIEngine());
    EXPECT_TRUE(log.contains("MIDI engine already initialized!"));
    EXPECT_NE(processingThread(), -1);

    engine.stop();
    engine.destroy();
    EXPECT_TRUE(QivTest::threadsNamed("hui_msgs").empty());
}

TEST_F(EngineTest, RestartIsRefusedWhileTheEngineIsNotRunning) {
    QivTest::ScopedFakeMidi midi;
    QivHUIEngine engine;
    QivTest::LogMark mark;
    EXPECT_FALSE(engine.restart()) << "the service has not started it (or has stopped it)";
    EXPECT_TRUE(mark.contains("MIDI engine isn't running, nothing to restart."));
    EXPECT_FALSE(engine.isInitialized());
    EXPECT_TRUE(QivTest::threadsNamed("hui_msgs").empty());

    // A start while the runner goes starts no second runner.
    ASSERT_TRUE(engine.initHUIEngine());
    engine.start();
    engine.start();
    EXPECT_TRUE(engine.restart());
    engine.stop();
    engine.destroy();
}

// The processing thread's CPU time from initHUIEngine until its initial
// topology refresh (due 5 s later) is done, then in 5 s of idling. The idle
// window opens only once the refresh's pass is over: on a loaded machine
// the thread may reach it well after it falls due. Idle, the thread wakes
// only for its timed waits (200 ms at most, the client state each second):
// counted in passes, which a loaded machine can only make fewer. Its CPU
// time is bounded too, with room for what cold caches cost a loaded machine
// (quiet 0.15 %, loaded up to 1.1 % of a core); a thread that spins takes a
// whole core.
TEST_F(EngineTest, ProcessingThreadStaysIdleAfterInitAndWhileIdle) {
    QivTest::ScopedFakeMidi midi;
    QivHUIEngine engine;
    ASSERT_TRUE(engine.initHUIEngine());
    engine.start();
    // The thread names itself once it runs.
    ASSERT_TRUE(QivTest::waitUntil([] { return processingThread() != -1; }, 2000ms));
    const int tid = processingThread();
    const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);

    struct Sample {
        long ticks;
        long long nanos;
        std::chrono::steady_clock::time_point at;
    };
    auto sample = [tid] {
        return Sample{QivTest::threadCpuTicks(tid), QivTest::threadCpuNanos(tid), std::chrono::steady_clock::now()};
    };
    // Percent of one core over the window: from the nanosecond count when
    // the kernel keeps one, else from the clock ticks of stat.
    auto share = [ticksPerSecond](const Sample& from, const Sample& to) {
        const double seconds = std::chrono::duration<double>(to.at - from.at).count();
        if (from.nanos >= 0 && to.nanos >= 0) return 100.0 * double(to.nanos - from.nanos) / (seconds * 1e9);
        return 100.0 * double(to.ticks - from.ticks) / (seconds * double(ticksPerSecond));
    };
    const Sample atInit = sample();
    std::this_thread::sleep_for(5s);
    ASSERT_TRUE(QivTest::waitUntil([&] { return !Probe::initialTopologyPending(engine); }, 30s))
        << "the initial topology refresh never fell due";
    ASSERT_TRUE(QivTest::processingPassesDone(engine, 1)) << "the refresh's pass never ended";
    const Sample afterInit = sample();
    const uint64_t passesAfterInit = engine.processingPasses();
    std::this_thread::sleep_for(5s);
    const Sample afterIdle = sample();
    const uint64_t idlePasses = engine.processingPasses() - passesAfterInit;
    engine.stop();
    engine.destroy();

    const double initShare = share(atInit, afterInit);
    const double idleShare = share(afterInit, afterIdle);
    auto window = [](const Sample& from, const Sample& to) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(to.at - from.at).count();
    };
    std::cout << "processing thread CPU: " << initShare << " % of a core in the " << window(atInit, afterInit)
              << " ms after init (" << (afterInit.ticks - atInit.ticks) << " ticks, "
              << (afterInit.nanos - atInit.nanos) / 1000 << " us), " << idleShare << " % in "
              << window(afterInit, afterIdle) << " ms idle (" << (afterIdle.ticks - afterInit.ticks) << " ticks, "
              << (afterIdle.nanos - afterInit.nanos) / 1000 << " us, " << idlePasses << " passes)\n";
    RecordProperty("cpu_percent_after_init", std::to_string(initShare));
    RecordProperty("cpu_percent_idle", std::to_string(idleShare));
    const double idleSeconds = std::chrono::duration<double>(afterIdle.at - afterInit.at).count();
    EXPECT_LE(double(idlePasses), 6.0 * idleSeconds + 2.0);
    EXPECT_LT(initShare, 3.0);
    EXPECT_LT(idleShare, 3.0);
}

TEST_F(EngineTest, DelayedTopologyRefreshesFallDueOnTheEngineClock) {
    QivTest::ScopedFakeMidi midi;
    QivTest::ManualClock clock;
    RecordingEngine engine(clock.fn());
    ASSERT_TRUE(engine.initHUIEngine());
    EXPECT_EQ(engine.topologyRefreshes(), 1) << "initHUIEngine refreshes once";

    clock.advance(5s);
    ASSERT_TRUE(QivTest::processingPassesDone(engine));
    EXPECT_EQ(engine.topologyRefreshes(), 1) << "exactly 5 s is not more than 5 s";
    clock.advance(1ms);
    EXPECT_TRUE(QivTest::waitUntil([&] { return engine.topologyRefreshes() == 2; }, 2000ms));

    // A topology change is taken 250 ms after the notice.
    engine.notifyUpdate();
    ASSERT_TRUE(QivTest::processingPassesDone(engine));
    EXPECT_EQ(engine.topologyRefreshes(), 2);
    clock.advance(251ms);
    EXPECT_TRUE(QivTest::waitUntil([&] { return engine.topologyRefreshes() == 3; }, 2000ms));
    engine.stop();
    engine.destroy();
}

// Sends what is queued as the processing thread would, one message per
// output slot (0.5 ms).
void sendQueued(QivHUIEngine& engine) {
    ASSERT_TRUE(QivTest::waitUntil(
        [&] {
            Probe::sendMidiOut(engine);
            return Probe::midiOutSize(engine) == 0;
        },
        1000ms));
}

TEST_F(EngineTest, LazyDeleteWaitsForQueuedOutput) {
    QivTest::ScopedFakeMidi midi;
    QivHUIEngine engine;
    auto* first = new QivHUIDevice(&engine, ICExt::PROTO_HUI);
    auto* second = new QivHUIDevice(&engine, ICExt::PROTO_HUI);
    first->portInName = "first";
    second->portInName = "second";
    Probe::addPending(engine, first);
    Probe::addPending(engine, second);

    // A message for the first holds both back.
    engine.addMessageToMidiOutQueue(first, MidiMessage{0x90, 0x00, 0x00});
    auto log = QivTest::midiLogWatch();
    engine.deletePendingDevices();
    EXPECT_EQ(engine.getCountDevicesToDelete(), 2u);
    EXPECT_TRUE(log.contains("Device first, portOut:  is still in _MidiOutQueue, skipping delete."));

    sendQueued(engine);
    engine.deletePendingDevices();
    EXPECT_EQ(engine.getCountDevicesToDelete(), 0u);
    EXPECT_EQ(log.count("Deleting device, portIN: "), 2u);

    // A message for the second: the first goes, the second waits.
    first = new QivHUIDevice(&engine, ICExt::PROTO_HUI);
    second = new QivHUIDevice(&engine, ICExt::PROTO_HUI);
    Probe::addPending(engine, first);
    Probe::addPending(engine, second);
    engine.addMessageToMidiOutQueue(second, MidiMessage{0x90, 0x00, 0x00});
    engine.deletePendingDevices();
    EXPECT_EQ(engine.getCountDevicesToDelete(), 1u);
    sendQueued(engine);
    engine.deletePendingDevices();
    EXPECT_EQ(engine.getCountDevicesToDelete(), 0u);
}

TEST_F(EngineTest, DawWatchdogDropsASilentDawUnlessMackieControlIsConfigured) {
    struct Case {
        bool mcConfigured;
        std::chrono::milliseconds silence;
        bool stillActive;
    } const cases[] = {
        {false, 5000ms, true},
        {false, 5001ms, false},
        {true, 60000ms, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.silence.count()) + " ms, MC " + std::to_string(c.mcConfigured));
        QivTest::ManualClock clock;
        QivHUIEngine engine(clock.fn());
        Probe::setMcConfigured(engine, c.mcConfigured);
        engine.setDAWActive(true);
        Probe::stampDawPing(engine);
        clock.advance(c.silence);
        auto log = QivTest::midiLogWatch();
        Probe::runDawWatchdog(engine);
        EXPECT_EQ(Probe::dawActive(engine), c.stillActive);
        EXPECT_EQ(log.contains("DAW server disconnected, no PING received..."), !c.stillActive);
    }
}

// A controller pair of the protocol, open through the fake MIDI system; the
// engine's timers on a manual clock, the output paced and recorded on the
// steady clock.
class OpenPairTest : public EngineTest {
protected:
    void open(const std::string& protocol) {
        midi->addInputPort(PORT_IN);
        midi->addOutputPort(PORT_OUT);
        // Ports the engine has known for more than 3 s are ready at once.
        Probe::refreshPortCache(engine);
        clock.advance(4s);
        QivTest::writePortPairs(std::string(PORT_IN) + "|,|" + PORT_OUT + "|,||,||,|" + protocol + "\n");
        ASSERT_TRUE(engine.initHUIEngine());
        Probe::process(engine);
        const auto devices = Probe::controllers(engine);
        ASSERT_EQ(devices.size(), 1u);
        device = devices.begin()->second;
        ASSERT_TRUE(device->isInitialized());
    }

    // What reached the output port, in order.
    std::vector<QivTest::FakeMidiBackend::Sent> sent() const {
        std::vector<QivTest::FakeMidiBackend::Sent> out;
        for (const auto& s : midi->sent()) {
            if (s.port == PORT_OUT) out.push_back(s);
        }
        return out;
    }

    static void expectPaced(const std::vector<QivTest::FakeMidiBackend::Sent>& messages) {
        for (std::size_t i = 1; i < messages.size(); ++i) {
            EXPECT_GE(messages[i].at - messages[i - 1].at, QivHUIEngine::MIDI_OUT_PACE)
                << "messages " << i - 1 << " and " << i;
        }
    }

    QivTest::ManualClock clock;
    QivTest::ScopedFakeMidi midi;
    RecordingEngine engine{clock.fn()};
    QivHUIDevice* device = nullptr;
};

TEST_F(OpenPairTest, TenQueuedMessagesLeaveInOrderAtLeastHalfAMillisecondApart) {
    open("HUI");
    // The server ping of the first tick goes first.
    ASSERT_TRUE(QivTest::waitUntil([&] { return sent().size() == 1; }, 2000ms));
    for (unsigned char i = 0; i < 10; ++i) engine.addMessageToMidiOutQueue(device, MidiMessage{0xB0, 0x0F, i});
    ASSERT_TRUE(QivTest::waitUntil([&] { return sent().size() == 11; }, 2000ms));
    const auto messages = sent();
    EXPECT_EQ(hex(messages[0].bytes), "90 00 00");
    for (unsigned char i = 0; i < 10; ++i) EXPECT_EQ(messages[i + 1].bytes, (MidiMessage{0xB0, 0x0F, i}));
    expectPaced(messages);
}

TEST_F(OpenPairTest, TeardownBlanksTheSurfaceBeforeThePortsClose) {
    open("HUI");
    ASSERT_TRUE(QivTest::waitUntil([&] { return sent().size() == 1; }, 2000ms));
    QivTest::TestDevice shape(ICExt::PROTO_HUI, PORT_OUT);
    Qiv::MidiMessageList expected;
    for (const auto& set :
         {Qiv::QivCExtExecutor::clearFaderRegion(&shape), Qiv::QivCExtExecutor::clearVPOTState(&shape),
          Qiv::QivCExtExecutor::clearFaderState(&shape), Qiv::QivCExtExecutor::clearChannelInfo(&shape),
          Qiv::QivCExtExecutor::clearButtonSection(&shape)}) {
        expected.insert(expected.end(), set.begin(), set.end());
    }
    ASSERT_EQ(expected.size(), 448u);

    // As the service stops: the processing thread is gone before destroy.
    engine.stop();
    engine.destroy();
    auto messages = sent();
    ASSERT_EQ(messages.size(), 1 + expected.size());
    EXPECT_EQ(midi->sentAfterClose(), 0u);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(messages[i + 1].bytes, expected[i]) << "message " << i;
    }
    expectPaced(messages);
}

TEST_F(OpenPairTest, AMackieControlPairAsksForDeviceInfoTwoSecondsAfterOpening) {
    open("Mackie Control");
    // Its device query is its first message.
    ASSERT_TRUE(QivTest::waitUntil([&] { return !sent().empty(); }, 2000ms));
    EXPECT_EQ(hex(sent()[0].bytes), "F0 00 00 66 14 00 F7");
    ASSERT_TRUE(QivTest::processingPassesDone(engine));
    EXPECT_EQ(engine.deviceInfos(), 0);
    clock.advance(2001ms);
    EXPECT_TRUE(QivTest::waitUntil([&] { return engine.deviceInfos() == 1; }, 2000ms));
    // Mackie Control configured: the unit heartbeat every 1.5 s.
    const int before = engine.heartbeats();
    clock.advance(1501ms);
    EXPECT_TRUE(QivTest::waitUntil([&] { return engine.heartbeats() > before; }, 2000ms));
}

}  // namespace
