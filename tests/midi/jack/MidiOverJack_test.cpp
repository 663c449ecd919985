#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "JackTestSupport.h"
#include "core/LoggerQiv.h"
#include "midi/QivHUIDevice.h"
#include "midi/QivMidiBackend.h"
#include "midi/QivMidiHelper.h"
#include "midi/QivMidiPortsManager.h"
#include "midi/RtMidiBackend.h"
#include "support/FakeMidiBackend.h"
#include "support/ScratchRoot.h"
#include "support/Wait.h"

namespace {

using namespace std::chrono_literals;
using Qiv::ICExt;
using Qiv::MidiMessage;
using Qiv::QivHUIDevice;
using Qiv::QivMidiHelper;

// libjack names a client's notice socket after the client's name alone, so
// test programs side by side give their clients names of their own.
const std::string kPeer = "qivpeer" + std::to_string(::getpid());

// One server for the whole program; each ctest case is a program run of its own.
class JackEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        QivTest::ScratchRoot::get();
        // Logging sets itself up lazily; do it before JACK's threads call in.
        QIV_LOG_INFO("MIDI over JACK tests on server " << server.name);
        server.start();
    }
    void TearDown() override { server.stop(); }

    QivTest::JackServer server;
};

::testing::Environment* const jackEnvironment = ::testing::AddGlobalTestEnvironment(new JackEnvironment);

// What an input callback got, from JACK's thread.
class Inbox {
public:
    void push(const MidiMessage& message) {
        std::lock_guard<std::mutex> lock(mutex);
        messages.push_back(message);
        arrived.notify_all();
    }
    bool waitFor(std::size_t count, std::chrono::milliseconds wait = 3000ms) {
        std::unique_lock<std::mutex> lock(mutex);
        return arrived.wait_for(lock, wait, [&] { return messages.size() >= count; });
    }
    std::vector<MidiMessage> all() {
        std::lock_guard<std::mutex> lock(mutex);
        return messages;
    }

private:
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<MidiMessage> messages;
};

// A Mackie Control display line: 119 bytes of sysex.
MidiMessage longSysex() {
    MidiMessage sysex{0xF0, 0x00, 0x00, 0x66, 0x14, 0x12, 0x00};
    for (int i = 0; i < 111; ++i) sysex.push_back(static_cast<unsigned char>(0x20 + i % 90));
    sysex.push_back(0xF7);
    return sysex;
}

class MidiOverJackTest : public ::testing::Test {
protected:
    void SetUp() override {
        Qiv::QivMidiBackend::install(std::make_shared<Qiv::RtMidiBackend>(RtMidi::UNIX_JACK));
        // The longer names first, so that a search by containment would meet them first.
        peer.addSource("X 10");
        peer.addSource("X 1");
        peer.addSink("X 10 in");
        peer.addSink("X 1 in");
    }
    void TearDown() override {
        device.reset();
        Qiv::QivMidiBackend::install(nullptr);
    }

    static QivTest::LogWatch midiLog() {
        return QivTest::LogWatch(QivTest::ScratchRoot::get().path() + "/logs", "qiv_midi");
    }

    // Opens the pair the configured names stand for, as the engine does.
    void openDevice(const std::string& in, const std::string& out) {
        device = std::make_unique<QivHUIDevice>(nullptr, ICExt::PROTO_MACKIE_CONTROL);
        const auto inName = QivMidiHelper::choosePortIn(in);
        const auto outName = QivMidiHelper::choosePortOut(out);
        ASSERT_TRUE(inName && outName);
        device->portInName = *inName;
        device->portOutName = *outName;
        const auto backend = Qiv::QivMidiBackend::get();
        Qiv::MidiPortOptions inOptions{"RtMidi Input Client 0", "RtMidi Input", 500, false, false, false};
        device->setPortIn(backend->openInput(
            *inName, inOptions, [this](double, MidiMessage& message) { inbox.push(message); }, nullptr));
        device->setPortOut(backend->openOutput(*outName, {"RtMidi Output Client", "RtMidi Output"}, nullptr));
        ASSERT_TRUE(device->isInitialized());
    }

    // Sends active sensing until the peer hears one, then forgets what it
    // heard. Under TSan the first (suppressed) race report on RtMidi's JACK
    // thread stalls it for a few hundred milliseconds, and what it was
    // carrying in that cycle is lost.
    bool outputIsLive(const std::string& sink) {
        for (int attempt = 0; attempt < 50; ++attempt) {
            MidiMessage sensing{0xFE};
            if (!device->sendMessage(&sensing)) return false;
            if (peer.waitReceived(sink, 1, 100ms)) {
                std::this_thread::sleep_for(100ms);  // a late probe
                peer.clearReceived(sink);
                return true;
            }
        }
        return false;
    }

    QivTest::JackPeer peer{kPeer};
    std::unique_ptr<QivHUIDevice> device;
    Inbox inbox;
};

TEST_F(MidiOverJackTest, ThePeersPortsAreListedByTheirFullNames) {
    if (!std::filesystem::exists("/dev/snd/seq")) {
        Qiv::QivMidiBackend::install(nullptr);
        EXPECT_EQ(Qiv::QivMidiBackend::get()->getApiName(), "JACK") << "no sequencer here: JACK is chosen";
    }
    const auto ins = QivMidiHelper::getPortsIn(false, true);
    const auto outs = QivMidiHelper::getPortsOut(false, true);
    EXPECT_NE(std::find(ins.begin(), ins.end(), kPeer + ":X 1"), ins.end());
    EXPECT_NE(std::find(ins.begin(), ins.end(), kPeer + ":X 10"), ins.end());
    EXPECT_NE(std::find(outs.begin(), outs.end(), kPeer + ":X 1 in"), outs.end());
    EXPECT_NE(std::find(outs.begin(), outs.end(), kPeer + ":X 10 in"), outs.end());

    EXPECT_TRUE(QivMidiHelper::midiInExists(kPeer + ":X 1"));
    EXPECT_FALSE(QivMidiHelper::midiInExists("X 1"));
    EXPECT_FALSE(QivMidiHelper::midiInExists(kPeer + ":X 1 in")) << "the peer's sink is no input of ours";
    EXPECT_TRUE(QivMidiHelper::midiOutExists(kPeer + ":X 1 in"));
    EXPECT_FALSE(QivMidiHelper::choosePortIn("X 1").has_value()) << "part of two names";

    QivTest::ManualClock clock;
    Qiv::QivMidiPortsManager cache(clock.fn());
    cache.refresh();
    EXPECT_FALSE(cache.isInPortReady(kPeer + ":X 1"));
    clock.advance(3100ms);
    EXPECT_TRUE(cache.isInPortReady(kPeer + ":X 1"));
    EXPECT_TRUE(cache.isOutPortReady(kPeer + ":X 1 in"));
}

TEST_F(MidiOverJackTest, ADeviceOpensThePairItNamesAndReceivesShortMessagesAndSysex) {
    openDevice(kPeer + ":X 1", kPeer + ":X 1 in");
    EXPECT_EQ(device->portInName, kPeer + ":X 1");
    EXPECT_EQ(device->portOutName, kPeer + ":X 1 in");
    EXPECT_TRUE(device->isValid(true));

    const MidiMessage sysex = longSysex();
    peer.send("X 10", {0x90, 0x01, 0x7F});  // the longer name: must not arrive
    peer.send("X 1", {0x90, 0x02, 0x7F});
    peer.send("X 1", sysex);
    peer.send("X 1", {0xE3, 0x05, 0x41});
    ASSERT_TRUE(inbox.waitFor(3));
    std::this_thread::sleep_for(50ms);
    const auto got = inbox.all();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], (MidiMessage{0x90, 0x02, 0x7F}));
    EXPECT_EQ(got[1], sysex);
    EXPECT_EQ(got[2], (MidiMessage{0xE3, 0x05, 0x41}));
}

// RtMidi calls a JACK input's callback on the server's process cycle. The
// receive path (locks, logging, configuration reads) runs on a thread of
// ours instead; while it is stalled, what the port receives beyond a bounded
// backlog is counted and dropped, and the cycle never waits for it.
TEST_F(MidiOverJackTest, InputRunsOnAThreadOfOursAndABacklogIsCountedNotWaitedFor) {
    std::mutex gateMutex;
    std::condition_variable gateChanged;
    bool gateOpen = true;
    bool waiting = false;
    std::string threadName;
    const auto openGate = [&] {
        std::lock_guard<std::mutex> lock(gateMutex);
        gateOpen = true;
        gateChanged.notify_all();
    };
    Qiv::MidiPortOptions options{"RtMidi Input Client 0", "RtMidi Input", 500, false, false, false};
    auto input = Qiv::QivMidiBackend::get()->openInput(
        kPeer + ":X 1", options,
        [&](double, MidiMessage& message) {
            {
                std::unique_lock<std::mutex> lock(gateMutex);
                char name[16] = {};
                pthread_getname_np(pthread_self(), name, sizeof(name));
                threadName = name;
                waiting = !gateOpen;
                gateChanged.notify_all();
                gateChanged.wait(lock, [&] { return gateOpen; });
                waiting = false;
            }
            inbox.push(message);
        },
        nullptr);
    ASSERT_NE(input, nullptr);
    // Whatever happens below, the callback is let go before the port closes.
    struct Release {
        std::function<void()> f;
        ~Release() { f(); }
    } release{openGate};

    // A message sent while the connection is being made can be lost: probe until one arrives.
    bool live = false;
    for (int attempt = 0; attempt < 50 && !live; ++attempt) {
        peer.send("X 1", {0x90, 0x02, 0x7F});
        live = inbox.waitFor(1, 100ms);
    }
    ASSERT_TRUE(live);
    EXPECT_EQ(threadName, "midi_in");

    {
        std::lock_guard<std::mutex> lock(gateMutex);
        gateOpen = false;
    }
    peer.send("X 1", {0x90, 0x03, 0x7F});
    {
        std::unique_lock<std::mutex> lock(gateMutex);
        ASSERT_TRUE(gateChanged.wait_for(lock, 3000ms, [&] { return waiting; }));
    }
    auto log = midiLog();
    constexpr std::size_t BACKLOG = 3000;
    for (std::size_t i = 0; i < BACKLOG; ++i) peer.send("X 1", {0xF8});
    ASSERT_TRUE(QivTest::waitUntil([&] { return input->droppedMessages() > 0; }, 10000ms))
        << "the stalled receive path held the cycle";
    // The peer's last message is taken (or dropped): nothing is left to come.
    ASSERT_TRUE(QivTest::waitUntil([&] { return input->droppedMessages() + 1024 >= BACKLOG; }, 10000ms));
    openGate();
    const auto clocks = [&] {
        const auto all = inbox.all();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), MidiMessage{0xF8}));
    };
    EXPECT_TRUE(QivTest::waitUntil([&] { return clocks() + input->droppedMessages() == BACKLOG; }, 10000ms))
        << "received " << clocks() << ", dropped " << input->droppedMessages();
    EXPECT_TRUE(log.eventually("messages dropped"));
}

TEST_F(MidiOverJackTest, OutputReachesThePeerAndStopsAtDetach) {
    openDevice(kPeer + ":X 1", "X 1 in");  // not exact, but part of one name only
    EXPECT_EQ(device->portOutName, kPeer + ":X 1 in");

    ASSERT_TRUE(outputIsLive("X 1 in"));
    MidiMessage fader{0xE0, 0x10, 0x20};
    MidiMessage sysex = longSysex();
    EXPECT_TRUE(device->sendMessage(&fader));
    EXPECT_TRUE(device->sendMessage(&sysex));
    ASSERT_TRUE(peer.waitReceived("X 1 in", 2));
    const auto got = peer.received("X 1 in");
    EXPECT_EQ(got[0], fader);
    EXPECT_EQ(got[1], sysex);
    EXPECT_TRUE(peer.received("X 10 in").empty());

    device->detachPorts();
    EXPECT_FALSE(device->sendMessage(&fader));
    peer.send("X 1", {0x90, 0x02, 0x7F});
    EXPECT_FALSE(peer.waitReceived("X 1 in", 3, 100ms));
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(inbox.all().empty()) << "input stopped with the detach";
}

TEST_F(MidiOverJackTest, AVanishedPortInvalidatesTheDevice) {
    openDevice(kPeer + ":X 1", kPeer + ":X 1 in");
    ASSERT_TRUE(device->isValid(true));
    peer.removeSource("X 1");
    auto log = midiLog();
    EXPECT_FALSE(device->isValid(true));
    EXPECT_TRUE(log.contains("Port IN: " + kPeer + ":X 1 doesn't exist anymore, this connection will be terminated!"));
}

}  // namespace
