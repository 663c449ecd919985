#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "../MidiTestSupport.h"
#include "JackTestSupport.h"
#include "midi/QivCExtExecutor.h"
#include "support/FreshRoot.h"
#include "support/ServiceSupport.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Qiv::MidiMessage;

// The service on its own install root: MIDI through JACK, no unit search,
// an inter-process port of its own.
std::string serviceConfig() {
    const int port = 36000 + ::getpid() % 4000;
    return "<qiv-config>\n\t<logs>\n\t\t<level>4</level>\n\t</logs>\n\t<network>\n"
           "\t\t<udp-discovery-status>0</udp-discovery-status>\n\t\t<service-port>" +
           std::to_string(port) + "</service-port>\n\t</network>\n\t<midi>\n\t\t<api>jack</api>\n\t</midi>\n"
           "</qiv-config>\n";
}

// Replaces the port-pair file in one step, so that no pass reads half a line.
void putPortPairs(const QivTest::FreshRoot& root, const std::string& text) {
    root.write("config/qivsa_hui.config.new", text);
    std::filesystem::rename(root.path("config/qivsa_hui.config.new"), root.path("config/qivsa_hui.config"));
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A HUI controller on JACK (a peer with one port each way that answers the
// host's ping) named in the port-pair file of a running qiv_sa_process.
TEST(ServiceSurface, PairsOpenAndCloseWithTheirLineAndTheSurfaceIsBlankedBeforeTheServiceStops) {
    // Named for this process: libjack names a notice socket after the client alone.
    QivTest::JackPeer peer("qivsurface" + std::to_string(::getpid()));
    peer.addSource("to host");
    peer.addSink("from host");
    peer.answer("from host", {0x90, 0x00, 0x00}, "to host", {0x90, 0x00, 0x7F});
    auto connected = [&] { return peer.connections("to host") > 0 && peer.connections("from host") > 0; };
    auto disconnected = [&] { return peer.connections("to host") == 0 && peer.connections("from host") == 0; };
    auto pings = [&] {
        const auto received = peer.received("from host");
        return static_cast<std::size_t>(std::count(received.begin(), received.end(), MidiMessage{0x90, 0x00, 0x00}));
    };

    QivTest::FreshRoot root(serviceConfig());
#if defined(__SANITIZE_THREAD__)
    // The service's output goes through libjack's ring buffer as this
    // program's does (see TsanSuppressions.cpp); it gets the same suppression.
    root.write("tsan.supp", "race:jack_ringbuffer_\n");
    const char* tsanOptions = std::getenv("TSAN_OPTIONS");
    const std::string savedTsanOptions = tsanOptions == nullptr ? "" : tsanOptions;
    ::setenv("TSAN_OPTIONS", (savedTsanOptions + " suppressions=" + root.path("tsan.supp").string()).c_str(), 1);
    struct Restore {
        std::string saved;
        ~Restore() { ::setenv("TSAN_OPTIONS", saved.c_str(), 1); }
    } restoreTsanOptions{savedTsanOptions};
#endif
    auto midiLog = [&] { return root.read("logs/qiv_midi_service_0.log"); };
    auto mainLog = [&] { return root.read("logs/qiv_runtime_service_0.log"); };
    QivTest::ServiceProcessRun service;
    // A test that fails before the stop still ends the service with SIGTERM:
    // a JACK client killed without closing stalls the synchronous server, and
    // a server stopped then can leave its entry in JACK's machine-wide registry.
    struct StopWithSigterm {
        QivTest::ServiceProcessRun& service;
        ~StopWithSigterm() {
            if (service.pid <= 0) return;
            ::kill(service.pid, SIGTERM);
            service.waitExit(60s);
        }
    } stopWithSigterm{service};
    ASSERT_TRUE(service.launch());
    ASSERT_TRUE(QivTest::eventually([&] { return mainLog().find("Starts blocking mode") != std::string::npos; }, 60s))
        << mainLog();
    ASSERT_NE(mainLog().find("HUI engine initialized."), std::string::npos) << mainLog();

    const std::string line =
        peer.fullName("to host") + "|,|" + peer.fullName("from host") + "|,||,||,|HUI\n";

    // A port first seen by the engine is opened once it has been listed for 3 s.
    auto written = Clock::now();
    putPortPairs(root, line);
    ASSERT_TRUE(QivTest::eventually(connected, 30s)) << midiLog();
    const auto firstOpen = Clock::now() - written;
    std::cout << "port pair opened " << seconds(firstOpen) << " s after the file appeared (ports new to the engine)\n";
    // Answering the pings keeps the HUI controller's pair open: still open
    // after three more pings (a ping a second).
    const std::size_t pinged = pings();
    EXPECT_TRUE(QivTest::eventually([&] { return pings() >= pinged + 3; }, 30s));
    EXPECT_TRUE(connected()) << midiLog();

    written = Clock::now();
    putPortPairs(root, "");
    ASSERT_TRUE(QivTest::eventually(disconnected, 30s)) << midiLog();
    const auto close = Clock::now() - written;
    std::cout << "port pair closed " << seconds(close) << " s after its line went\n";

    // Known ports are ready at once.
    written = Clock::now();
    putPortPairs(root, line);
    ASSERT_TRUE(QivTest::eventually(connected, 30s)) << midiLog();
    const auto reopen = Clock::now() - written;
    std::cout << "port pair opened " << seconds(reopen) << " s after its line came back\n";
    // What the opening draws has gone out: the last two messages are pings
    // with nothing between them (a loaded machine stretches the drawing).
    const MidiMessage ping{0x90, 0x00, 0x00};
    ASSERT_TRUE(QivTest::eventually(
        [&] {
            const auto received = peer.received("from host");
            return received.size() >= 2 && received.back() == ping && received[received.size() - 2] == ping;
        },
        60s))
        << midiLog();
    ASSERT_TRUE(connected()) << midiLog();

    const std::size_t before = peer.received("from host").size();
    ::kill(service.pid, SIGTERM);
    ASSERT_EQ(service.waitExit(60s), 0) << mainLog();
    ASSERT_TRUE(QivTest::eventually(disconnected, 30s));

    QivTest::TestDevice shape(Qiv::ICExt::PROTO_HUI);
    Qiv::MidiMessageList expected;
    for (const auto& set :
         {Qiv::QivCExtExecutor::clearFaderRegion(&shape), Qiv::QivCExtExecutor::clearVPOTState(&shape),
          Qiv::QivCExtExecutor::clearFaderState(&shape), Qiv::QivCExtExecutor::clearChannelInfo(&shape),
          Qiv::QivCExtExecutor::clearButtonSection(&shape)}) {
        expected.insert(expected.end(), set.begin(), set.end());
    }
    // What came after the stop is the clear set, in order. A machine under
    // heavy load can stall a JACK client for a few cycles, and a few MIDI
    // events are then lost on the way (the last one too, when the stall meets
    // the port's close); a teardown that is not sent loses all of them.
    const auto received = peer.received("from host");
    std::size_t next = 0;
    std::size_t unexpected = 0;
    for (std::size_t r = before; r < received.size(); ++r) {
        const auto match = std::find(expected.begin() + static_cast<std::ptrdiff_t>(next), expected.end(), received[r]);
        if (match == expected.end()) {
            ++unexpected;
            continue;
        }
        next = static_cast<std::size_t>(match - expected.begin()) + 1;
    }
    const std::size_t arrived = received.size() - before - unexpected;
    std::cout << "clear set at stop: " << arrived << " of " << expected.size() << " messages arrived\n";
    EXPECT_EQ(unexpected, 0u);
    EXPECT_GE(arrived + 8, expected.size());
    // Nothing came once the port had gone.
    const auto atDisconnect = peer.receivedAtDisconnect("from host");
    ASSERT_FALSE(atDisconnect.empty());
    EXPECT_EQ(atDisconnect.back(), received.size());
    const std::string log = midiLog();
    std::string missing;
    EXPECT_TRUE(QivTest::inOrder(log, {"Blanking surface, portOut: " + peer.fullName("from host"),
                                       "Trying to detach ports, portIN: " + peer.fullName("to host"),
                                       "Deleting device, portIN: " + peer.fullName("to host")},
                                 missing))
        << missing;

    RecordProperty("first_open_s", std::to_string(seconds(firstOpen)));
    RecordProperty("reopen_s", std::to_string(seconds(reopen)));
    RecordProperty("close_s", std::to_string(seconds(close)));
    // One configuration pass a second (longer on a loaded machine); a port
    // waits 3 s after the engine first lists it.
    EXPECT_LT(firstOpen, 8s);
    EXPECT_LT(reopen, 3s);
    EXPECT_LT(close, 3s);
}

}  // namespace
