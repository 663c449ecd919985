// The whole loop: qiv_sa_process, simulated automation-level units on
// loopback and a scripted controller (qiv_midi_script) on JACK.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../MidiTestSupport.h"
#include "JackTestSupport.h"
#include "ScriptedController.h"
#include "midi/QivCExtExecutor.h"
#include "midi/converters/HUIParamConverterBase.h"
#include "midi/converters/HUIParamConverterRUlvex.h"
#include "support/FreshRoot.h"
#include "support/RunAs.h"
#include "support/ServiceSupport.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using QivMidiScript::Bytes;
using QivTest::eventually;
using QivTest::findSequence;
using QivTest::ScriptedController;

constexpr uint32_t kService = 0xFFFC;
constexpr uint32_t kSurfaceSender = 0xFFFE;
constexpr uint8_t kParamFader = 0;
constexpr uint8_t kParamRing = 1;
constexpr uint8_t kParamSolo = 2;
constexpr uint8_t kParamMute = 3;
constexpr uint8_t kParamRecord = 5;
constexpr uint8_t kHuiParameterChangeHigh = 57;
constexpr uint8_t kHuiParameterEvent = 58;
constexpr uint8_t kVirtualHeader = 41;

// A host interface (hardware type 21) carrying one automation-level unit
// (hardware type 11) with two channels, whose element id is the strip's unit.
QivSim::UnitConfig surfaceUnit(std::size_t u) {
    QivSim::UnitConfig c;
    c.name = "unit" + std::to_string(u);
    c.root.id = 4096 + static_cast<uint32_t>(u);
    c.root.hwType = 21;
    QivSim::Element child = c.root;
    child.id = 8192 + static_cast<uint32_t>(u);
    child.hwType = 11;
    child.subtype = 2;
    child.slot = 1;
    c.children.push_back(child);
    return c;
}

uint32_t surfaceUnitId(std::size_t u) { return 8192 + static_cast<uint32_t>(u); }

// Fader of unit u, channel v: distinct for every strip.
uint16_t presetFader(std::size_t u, uint8_t v) { return static_cast<uint16_t>(1000 + 1000 * (2 * u + v)); }

// Every channel with a known state: its fader, everything else off; then
// unit 0 channel 1 muted, unit 1 channel 0 soloed, unit 1 channel 1 armed.
void presetUnits(QivTest::SimUnits& sim) {
    for (std::size_t u = 0; u < sim.units.size(); ++u) {
        for (uint8_t v = 0; v < 2; ++v) {
            auto& unit = *sim.units[u];
            unit.setParameter(v, kParamFader, presetFader(u, v), true);
            for (uint8_t id : {kParamRing, kParamSolo, kParamMute, kParamRecord}) unit.setParameter(v, id, 0, false);
        }
    }
    sim.units[0]->setParameter(1, kParamMute, 1, false);
    if (sim.units.size() > 1) {
        sim.units[1]->setParameter(0, kParamSolo, 1, false);
        sim.units[1]->setParameter(1, kParamRecord, 3, false);
    }
}

uint16_t surfaceFader(uint16_t unitValue) {
    Qiv::HUIParamConverterRUlvex converter(false);
    uint16_t value = 0;
    Qiv::IHUI::HUI_MSG_TYPE type = Qiv::IHUI::UNKNOWN_OPERATION;
    converter.ZorvParamToHUI(kParamFader, unitValue, value, type);
    return value;
}

// The bytes of the few surface states the tests look for.
struct Surface {
    bool mackie = false;

    std::vector<Bytes> fader(uint8_t strip, uint16_t value) const {
        const auto low = static_cast<uint8_t>(value & 0x7F);
        const auto high = static_cast<uint8_t>((value >> 7) & 0x7F);
        if (mackie) return {{static_cast<uint8_t>(0xE0 + strip), low, high}};
        return {{0xB0, strip, high}, {0xB0, static_cast<uint8_t>(0x20 + strip), low}};
    }
    // A fader the unit moved: wrapped in touch and release on a HUI.
    std::vector<Bytes> unitFader(uint8_t strip, uint16_t value) const {
        if (mackie) return fader(strip, value);
        std::vector<Bytes> out{{0xB0, 0x0F, strip}, {0xB0, 0x2F, 0x40}};
        for (auto& m : fader(strip, value)) out.push_back(m);
        out.push_back({0xB0, 0x0F, strip});
        out.push_back({0xB0, 0x2F, 0x00});
        return out;
    }
    // huiPort: the LED's port in a HUI zone; note: the Mackie Control note of strip 0.
    std::vector<Bytes> led(uint8_t strip, uint8_t huiPort, uint8_t note, bool on) const {
        if (mackie) return {{0x90, static_cast<uint8_t>(note + strip), static_cast<uint8_t>(on ? 0x7F : 0x00)}};
        return {{0xB0, 0x0C, strip}, {0xB0, 0x2C, static_cast<uint8_t>((on ? 0x40 : 0x00) | huiPort)}};
    }
    std::vector<Bytes> mute(uint8_t strip, bool on) const { return led(strip, 2, 0x10, on); }
    std::vector<Bytes> solo(uint8_t strip, bool on) const { return led(strip, 3, 0x08, on); }
    std::vector<Bytes> record(uint8_t strip, bool on) const { return led(strip, 7, 0x00, on); }

    // A fader move on strip 0 to 8150 with touch and release, from `at` ms.
    std::string faderMoveScript(int at) const {
        std::ostringstream s;
        if (mackie) {
            s << at << " 90 68 7f\n" << at + 20 << " e0 56 3f\n" << at + 100 << " 90 68 00\n";
        } else {
            s << at << " b0 0f 00\n" << at << " b0 2f 40\n" << at + 20 << " b0 00 3f\n" << at + 20 << " b0 20 56\n"
              << at + 100 << " b0 0f 00\n" << at + 100 << " b0 2f 00\n";
        }
        return s.str();
    }
};

// Active sensing first: under TSan the first message through a new port can
// be lost while the sanitizer reports on libjack's thread.
std::string probes() {
    std::string s;
    for (int t = 0; t < 1000; t += 100) s += std::to_string(t) + " fe\n";
    return s;
}

// A Mackie Control's greeting: host connection query (serial, challenge),
// then its confirmation.
const char* kMackieGreeting =
    "200 f0 00 00 66 14 01 31 32 33 34 35 36 37 01 02 03 04 f7\n"
    "400 f0 00 00 66 14 03 31 32 33 34 35 36 37 f7\n";

// The end of a long text, for failure messages.
std::string lastPart(const std::string& text, std::size_t size = 12000) {
    return text.size() > size ? text.substr(text.size() - size) : text;
}

// CPU time (user and system) the process has used so far.
double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::vector<std::string> f;
    for (std::string word; fields >> word;) f.push_back(word);
    // After the name: state is field 3, utime 14, stime 15.
    if (f.size() < 13) return -1;
    return static_cast<double>(std::stoull(f[11]) + std::stoull(f[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// One service with simulated units and a scripted controller named in its
// port-pair file.
class SurfaceRig {
public:
    SurfaceRig(std::size_t unitCount, const std::string& logLevel = "4") {
        std::vector<std::string> addresses;
        std::string endpoints;
        for (std::size_t i = 0; i < unitCount; ++i) {
            addresses.push_back("127.0.0." + std::to_string(2 + i));
            endpoints += (i == 0 ? "" : ",") + addresses.back();
        }
        std::string error;
        sim = QivTest::startSimUnits(addresses, unitPort, error,
                                     [](std::size_t i, QivSim::UnitConfig& c) { c = surfaceUnit(i); });
        if (sim == nullptr) throw std::runtime_error("simulated units: " + error);
        presetUnits(*sim);
        servicePort = 36000 + ::getpid() % 4000;
        std::string config = QivTest::staticEndpointConfig(
            endpoints, unitPort, "\t\t<service-port>" + std::to_string(servicePort) + "</service-port>\n");
        config.replace(config.find("<level>4</level>"), 16, "<level>" + logLevel + "</level>");
        config.replace(config.rfind("</qiv-config>"), 13, "\t<midi>\n\t\t<api>jack</api>\n\t</midi>\n</qiv-config>\n");
        root = std::make_unique<QivTest::FreshRoot>(config);
#if defined(__SANITIZE_THREAD__)
        // The service's output goes through libjack's ring buffer (see TsanSuppressions.cpp).
        root->write("tsan.supp", "race:jack_ringbuffer_\n");
        const char* options = std::getenv("TSAN_OPTIONS");
        savedTsanOptions = options == nullptr ? "" : options;
        ::setenv("TSAN_OPTIONS", (savedTsanOptions + " suppressions=" + root->path("tsan.supp").string()).c_str(), 1);
#endif
    }
    ~SurfaceRig() {
        // A JACK client killed without closing leaves a synchronous server
        // stalled, and a server stopped then can leave its entry in JACK's
        // machine-wide registry behind: the service gets its SIGTERM first.
        if (service.pid > 0) {
            ::kill(service.pid, SIGTERM);
            service.waitExit(15s);
        }
#if defined(__SANITIZE_THREAD__)
        ::setenv("TSAN_OPTIONS", savedTsanOptions.c_str(), 1);
#endif
    }

    bool startService() {
        if (!service.launch()) return false;
        return eventually([&] { return mainLog().find("Starts blocking mode") != std::string::npos; }, 20s);
    }

    // The controller's ports as pair 0, in one step.
    void configure(const ScriptedController& controller, const std::string& protocol) {
        root->write("config/qivsa_hui.config.new",
                    controller.toHost() + "|,|" + controller.fromHost() + "|,||,||,|" + protocol + "\n");
        std::filesystem::rename(root->path("config/qivsa_hui.config.new"), root->path("config/qivsa_hui.config"));
    }

    // The whole port-pair file, in one step.
    void configureLines(const std::string& lines) {
        root->write("config/qivsa_hui.config.new", lines);
        std::filesystem::rename(root->path("config/qivsa_hui.config.new"), root->path("config/qivsa_hui.config"));
    }

    std::string midiLog() const { return root->read("logs/qiv_midi_service_0.log"); }
    // The end of the MIDI log, for failure messages.
    std::string midiLogTail() const { return lastPart(midiLog()); }
    std::string mainLog() const { return root->read("logs/qiv_runtime_service_0.log"); }

    // The fader changes that reached unit u from the surface.
    std::vector<QivSim::ParamChange> surfaceChanges(std::size_t u) const {
        std::vector<QivSim::ParamChange> out;
        for (const auto& c : sim->units[u]->parameterChanges()) {
            if (c.client == kSurfaceSender) out.push_back(c);
        }
        return out;
    }

    uint16_t unitPort = 0;
    int servicePort = 0;
    std::unique_ptr<QivTest::SimUnits> sim;
    std::unique_ptr<QivTest::FreshRoot> root;
    QivTest::ServiceProcessRun service;

private:
    std::string savedTsanOptions;
};

bool hasChange(const std::vector<QivSim::ParamChange>& changes, uint8_t vid, uint8_t id, uint16_t value) {
    return std::any_of(changes.begin(), changes.end(), [&](const QivSim::ParamChange& c) {
        return c.vid == vid && c.id == id && c.value == value && c.high && c.type == kHuiParameterChangeHigh;
    });
}

// The raw frame of a surface change as the unit got it: the type-41 wrapper
// of channel vid around a type-57 frame from sender FE FF 00 00.
bool hasRawSurfaceFrame(QivSim::SimUnit& unit, uint8_t vid, uint8_t id, uint16_t value) {
    for (const auto& f : unit.receivedFrames()) {
        if (f.size() < 13 + 2 + 5 || f[1] != kVirtualHeader || f[13] != vid || f[14] != kHuiParameterChangeHigh) continue;
        const Bytes sender(f.begin() + 8, f.begin() + 12);
        const uint8_t* body = f.data() + 15;
        if (sender == Bytes{0xFE, 0xFF, 0x00, 0x00} && body[0] == 1 && body[2] == id &&
            (body[3] | body[4] << 8) == value) {
            return true;
        }
    }
    return false;
}

class SurfaceEndToEnd : public ::testing::TestWithParam<bool> {};

// HUI and Mackie Control: a controller that connects to a running service
// gets the whole bank drawn from the units' states; its fader move reaches
// the unit as a type-57 frame; a unit's own changes move its fader and LED;
// the service's stop blanks the surface.
TEST_P(SurfaceEndToEnd, BankDrawnFaderToUnitUnitToSurfaceAndBlankAtStop) {
    const Surface surface{GetParam()};
    SurfaceRig rig(2);
    ASSERT_TRUE(rig.startService()) << rig.mainLog();

    ScriptedController controller(surface.mackie ? "qivmackie" : "qivhui", rig.root->path(""));
    std::string script = probes() + (surface.mackie ? kMackieGreeting : "") + surface.faderMoveScript(2500);
    ASSERT_TRUE(controller.start(script, surface.mackie ? std::vector<std::string>{}
                                                        : std::vector<std::string>{"90 00 00=90 00 7f"}))
        << controller.output();
    rig.configure(controller, surface.mackie ? "Mackie Control" : "HUI");

    // Fader 0 moved to 8150: the unit shown on strip 0 (the first in the
    // service's topology order) gets parameter 0 = 1300 on channel 0 from the
    // surface, between edit start and end.
    std::size_t first = 2;
    ASSERT_TRUE(eventually(
        [&] {
            for (std::size_t u : {0, 1}) {
                if (hasChange(rig.surfaceChanges(u), 0, kParamFader, 1300)) first = u;
            }
            return first < 2;
        },
        25s))
        << controller.tail() << rig.midiLogTail();
    QivSim::SimUnit& strip0Unit = *rig.sim->units[first];
    EXPECT_TRUE(hasRawSurfaceFrame(strip0Unit, 0, kParamFader, 1300));
    EXPECT_TRUE(eventually(
        [&] {
            std::vector<uint16_t> fader;
            for (const auto& e : strip0Unit.parameterEvents()) {
                if (e.client == kSurfaceSender && e.type == kHuiParameterEvent && e.vid == 0 && e.id == kParamFader) {
                    fader.push_back(e.event);
                }
            }
            return fader == std::vector<uint16_t>{0, 1};
        },
        3s));
    EXPECT_TRUE(rig.surfaceChanges(1 - first).empty());

    // The bank was drawn when the controller connected: strips 0-1 and 2-3
    // show the two units' channels with their faders and LEDs.
    const uint8_t firstStrip[2] = {static_cast<uint8_t>(first == 0 ? 0 : 2), static_cast<uint8_t>(first == 0 ? 2 : 0)};
    std::vector<std::vector<Bytes>> bank;
    for (std::size_t u : {0, 1}) {
        for (uint8_t v : {0, 1}) bank.push_back(surface.fader(firstStrip[u] + v, surfaceFader(presetFader(u, v))));
    }
    // Unit 0 channel 1 muted, unit 1 channel 0 soloed, unit 1 channel 1 armed.
    bank.push_back(surface.mute(static_cast<uint8_t>(firstStrip[0] + 1), true));
    bank.push_back(surface.solo(firstStrip[1], true));
    bank.push_back(surface.record(static_cast<uint8_t>(firstStrip[1] + 1), true));
    EXPECT_TRUE(eventually(
        [&] {
            const auto records = controller.received();
            return std::all_of(bank.begin(), bank.end(),
                               [&](const auto& sequence) { return findSequence(records, sequence) < records.size(); });
        },
        5s))
        << controller.tail(400);
    if (surface.mackie) {
        // The greeting was answered with the host connection reply.
        const auto records = controller.received();
        EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const QivMidiScript::Record& r) {
            return r.bytes.size() > 6 &&
                   Bytes(r.bytes.begin(), r.bytes.begin() + 6) == Bytes{0xF0, 0x00, 0x00, 0x66, 0x14, 0x02};
        })) << controller.tail();
    }

    // The unit on strips 0-1 moves its channel 1 and unmutes it.
    const std::size_t before = controller.received().size();
    const uint32_t strip0Id = surfaceUnitId(first);
    rig.sim->server.sendFromUnit(first, strip0Unit.parameterChangeHigh(kService, strip0Id, kParamFader, 1300, 1));
    rig.sim->server.sendFromUnit(
        first, strip0Unit.parameterChange(kService, strip0Id, first == 0 ? kParamMute : kParamRecord, 0, 1));
    const auto expectedFader = surface.unitFader(1, surfaceFader(1300));
    const auto expectedLed = first == 0 ? surface.mute(1, false) : surface.record(1, false);
    ASSERT_TRUE(eventually(
        [&] {
            const auto records = controller.received();
            return findSequence(records, expectedFader, before) < records.size() &&
                   findSequence(records, expectedLed, before) < records.size();
        },
        5s))
        << controller.tail() << rig.midiLogTail() << lastPart(rig.sim->log(), 3000) << lastPart(rig.mainLog(), 6000);

    // The stop blanks the surface with the clear sets, in order.
    const std::size_t beforeStop = controller.received().size();
    ::kill(rig.service.pid, SIGTERM);
    ASSERT_EQ(rig.service.waitExit(30s), 0) << rig.mainLog() << rig.midiLogTail();
    std::this_thread::sleep_for(200ms);
    QivTest::TestDevice shape(surface.mackie ? Qiv::ICExt::PROTO_MACKIE_CONTROL : Qiv::ICExt::PROTO_HUI);
    Qiv::MidiMessageList expected;
    for (const auto& set :
         {Qiv::QivCExtExecutor::clearFaderRegion(&shape), Qiv::QivCExtExecutor::clearVPOTState(&shape),
          Qiv::QivCExtExecutor::clearFaderState(&shape), Qiv::QivCExtExecutor::clearChannelInfo(&shape),
          Qiv::QivCExtExecutor::clearButtonSection(&shape)}) {
        expected.insert(expected.end(), set.begin(), set.end());
    }
    const auto records = controller.received();
    std::size_t next = 0;
    std::size_t arrived = 0;
    for (std::size_t r = beforeStop; r < records.size(); ++r) {
        const Qiv::MidiMessage bytes(records[r].bytes.begin(), records[r].bytes.end());
        const auto match = std::find(expected.begin() + static_cast<std::ptrdiff_t>(next), expected.end(), bytes);
        if (match == expected.end()) continue;
        next = static_cast<std::size_t>(match - expected.begin()) + 1;
        ++arrived;
    }
    std::cout << "clear set at stop: " << arrived << " of " << expected.size() << " messages arrived\n";
    // A loaded machine can stall a JACK client for a cycle or two and lose a few.
    EXPECT_GE(arrived + 8, expected.size()) << controller.tail();
    EXPECT_EQ(controller.stop(), 0) << controller.output();
}

INSTANTIATE_TEST_SUITE_P(Protocols, SurfaceEndToEnd, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "MackieControl" : "HUI");
                         });

// Malformed input and 10 s of clock and active sensing from a HUI controller:
// the engine keeps working and the service's CPU use stays bounded.
TEST(SurfaceEndToEndInput, MalformedInputAndFloodsLeaveTheEngineWorking) {
    // Info level, as a service normally runs.
    SurfaceRig rig(1, "3");
    ASSERT_TRUE(rig.startService()) << rig.mainLog();
    const Surface surface{false};

    std::ostringstream script;
    script << probes();
    script << "1500 -\n"                         // empty
              "1510 f0 00 00 66 05 00\n"         // sysex cut short
              "1520 f0\n"
              "1530 f7\n"
              "1540 b0 0f ff\n"                  // zone 255
              "1550 b0 2f 43\n"                  // a button in zone 255
              "1560 b0 2f 40\n"                  // a touch in zone 255
              "1570 b0\n"                        // cut short
              "1580 90 00\n"
              "1590 b0 0f 00\n";
    constexpr int kFloodStart = 2000;
    constexpr int kFloodEnd = 12000;
    for (int t = kFloodStart; t < kFloodEnd; ++t) script << t << " f8\n" << t << " f8\n" << t << " fe\n";
    // The same move three times: one of them must arrive.
    for (int at : {kFloodEnd + 500, kFloodEnd + 2500, kFloodEnd + 4500}) script << surface.faderMoveScript(at);

    ScriptedController controller("qivflood", rig.root->path(""));
    ASSERT_TRUE(controller.start(script.str(), {"90 00 00=90 00 7f"})) << controller.output();
    rig.configure(controller, "HUI");
    ASSERT_TRUE(eventually([&] { return controller.output().find("clock started") != std::string::npos; }, 20s))
        << rig.midiLog();
    const auto started = Clock::now();
    std::this_thread::sleep_until(started + std::chrono::milliseconds(kFloodStart));
    auto deletions = [&] {
        const std::string log = rig.midiLog();
        std::size_t count = 0;
        for (std::size_t at = log.find("Deleting device"); at != std::string::npos;
             at = log.find("Deleting device", at + 1)) {
            ++count;
        }
        return count;
    };
    const std::size_t deletionsBefore = deletions();
    const double cpuBefore = cpuSeconds(rig.service.pid);
    const auto floodBegan = Clock::now();
    std::this_thread::sleep_until(started + std::chrono::milliseconds(kFloodEnd));
    const double cpuAfter = cpuSeconds(rig.service.pid);
    const double wall = std::chrono::duration<double>(Clock::now() - floodBegan).count();
    const double share = (cpuAfter - cpuBefore) / wall;
    std::cout << "service CPU during the flood: " << (cpuAfter - cpuBefore) << " s in " << wall << " s ("
              << share * 100 << " % of one core)\n";
    RecordProperty("flood_cpu_share", std::to_string(share));

    // Still working: the fader move after the flood reaches the unit, and the
    // pings went on (the pair stayed open and was never torn down).
    ASSERT_TRUE(eventually([&] { return hasChange(rig.surfaceChanges(0), 0, kParamFader, 1300); }, 20s))
        << controller.tail() << rig.midiLogTail() << lastPart(rig.mainLog(), 6000);
    const auto records = controller.received();
    const auto pingsInFlood = std::count_if(records.begin(), records.end(), [](const QivMidiScript::Record& r) {
        return r.ms >= kFloodStart && r.ms < kFloodEnd && r.bytes == Bytes{0x90, 0x00, 0x00};
    });
    EXPECT_GE(pingsInFlood, 8) << controller.tail();
    EXPECT_EQ(deletions(), deletionsBefore) << "the pair was taken down";
    EXPECT_EQ(::waitpid(rig.service.pid, nullptr, WNOHANG), 0) << "the service ended";
    // About a tenth of a core in sanitizer builds; a service that spun on the
    // flood would take a whole one.
    EXPECT_LT(share, 0.5);
    EXPECT_EQ(controller.stop(), 0) << controller.output();
    ::kill(rig.service.pid, SIGTERM);
    EXPECT_EQ(rig.service.waitExit(30s), 0) << rig.mainLog() << rig.midiLogTail();
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

// The lines of a log that hold any of the texts, for failure messages.
std::string linesWith(const std::string& log, const std::vector<std::string>& texts) {
    std::istringstream in(log);
    std::string out;
    for (std::string line; std::getline(in, line);) {
        for (const auto& text : texts) {
            if (line.find(text) == std::string::npos) continue;
            out += line + "\n";
            break;
        }
    }
    return out;
}

std::string hostLine(const ScriptedController& c) { return c.toHost() + "|,|" + c.fromHost() + "|,||,||,|HUI\n"; }

// Two HUI pairs, one controller answering the pings, one silent: for over
// 10 s the answering one is neither blanked nor opened again, and each of
// its fader moves reaches the unit.
TEST(SurfaceEndToEndPairs, ASilentControllerLeavesTheAnsweringOneAlone) {
    SurfaceRig rig(2);
    ASSERT_TRUE(rig.startService()) << rig.mainLog();
    const uint16_t moves[2] = {8150, 4000};
    const uint16_t unitValues[2] = {1300, Qiv::HUIParamConverterBase::faderToUnit(4000, false)};
    constexpr int kMoves = 10;
    std::ostringstream script;
    script << probes();
    for (int i = 0; i < kMoves; ++i) {
        const int at = 3000 + 1000 * i;
        const uint16_t v = moves[i % 2];
        script << at << " b0 0f 00\n" << at << " b0 2f 40\n" << at + 20 << " b0 00 " << std::hex << (v >> 7) << "\n"
               << std::dec << at + 20 << " b0 20 " << std::hex << (v & 0x7F) << std::dec << "\n"
               << at + 100 << " b0 0f 00\n" << at + 100 << " b0 2f 00\n";
    }
    ScriptedController answering("qivhuione", rig.root->path(""));
    ScriptedController silent("qivhuitwo", rig.root->path(""));
    ASSERT_TRUE(answering.start(script.str(), {"90 00 00=90 00 7f"})) << answering.output();
    ASSERT_TRUE(silent.start("", {})) << silent.output();
    rig.configureLines(hostLine(answering) + hostLine(silent));

    // Drawn: strip 0 shows the fader of the unit on it.
    const Surface surface{false};
    std::size_t drawnAt = 0;
    ASSERT_TRUE(eventually(
        [&] {
            const auto records = answering.received();
            for (std::size_t u : {0, 1}) {
                const auto at = findSequence(records, surface.fader(0, surfaceFader(presetFader(u, 0))));
                if (at < records.size()) {
                    drawnAt = at;
                    return true;
                }
            }
            return false;
        },
        25s))
        << answering.tail() << rig.midiLogTail();
    auto moved = [&] {
        std::size_t count = 0;
        for (std::size_t u : {0, 1}) {
            for (const auto& c : rig.surfaceChanges(u)) {
                if (c.vid == 0 && c.id == kParamFader && (c.value == unitValues[0] || c.value == unitValues[1])) ++count;
            }
        }
        return count;
    };
    // A loaded machine may stall a JACK client for a cycle and lose one; a
    // pass that tears the pairs down loses several.
    EXPECT_TRUE(eventually([&] { return moved() >= kMoves - 1; }, 30s))
        << moved() << " of " << kMoves << " moves arrived\n" << rig.midiLogTail();
    ASSERT_TRUE(eventually([&] { return answering.output().find("clock started") != std::string::npos; }, 1s));

    // The pings go on: at least 10 s of them since it was drawn.
    const double drawnMs = answering.received()[drawnAt].ms;
    EXPECT_TRUE(eventually([&] { return answering.received().back().ms - drawnMs >= 10000.0; }, 15s));
    const std::string log = rig.midiLog();
    const auto records = answering.received();
    EXPECT_EQ(findSequence(records, {{0xB0, 0x00, 0x00}, {0xB0, 0x20, 0x00}}, drawnAt), records.size())
        << "fader 0 driven to 0\n" << answering.tail();
    EXPECT_EQ(occurrences(log, "Blanking surface"), 0u);
    EXPECT_EQ(occurrences(log, "Setting MIDI port IN: " + answering.toHost()), 1u) << "opened again";
    EXPECT_EQ(occurrences(log, "Trying to detach ports, portIN: " + answering.toHost()), 0u);
    EXPECT_EQ(answering.stop(), 0) << answering.output();
    EXPECT_EQ(silent.stop(), 0) << silent.output();
}

// The first line names ports that do not exist: the second line's controller
// still shows strips 8-15 and gets the unit changes of strip 8.
TEST(SurfaceEndToEndPairs, AFirstLineWithoutPortsLeavesTheSecondItsStrips) {
    // Five units of two channels: strips 0-9.
    SurfaceRig rig(5);
    ASSERT_TRUE(rig.startService()) << rig.mainLog();
    ScriptedController controller("qivhuigap", rig.root->path(""));
    ASSERT_TRUE(controller.start(probes(), {"90 00 00=90 00 7f"})) << controller.output();
    rig.configureLines("qivabsent:to host|,|qivabsent:from host|,||,||,|HUI\n" + hostLine(controller));
    ASSERT_TRUE(eventually([&] { return controller.output().find("clock started") != std::string::npos; }, 25s))
        << rig.midiLogTail();

    // Every unit moves its channel 0 until strip 0 of the controller shows one.
    const Surface surface{false};
    bool shown = false;
    for (int round = 0; round < 15 && !shown; ++round) {
        const std::size_t from = controller.received().size();
        std::vector<std::vector<Bytes>> expected;
        for (std::size_t u = 0; u < rig.sim->units.size(); ++u) {
            const auto value = static_cast<uint16_t>(600 + 100 * u + 10 * (round % 2));
            rig.sim->server.sendFromUnit(
                u, rig.sim->units[u]->parameterChangeHigh(kService, surfaceUnitId(u), kParamFader, value, 0));
            expected.push_back(surface.unitFader(0, surfaceFader(value)));
        }
        shown = eventually(
            [&] {
                const auto records = controller.received();
                return std::any_of(expected.begin(), expected.end(),
                                   [&](const auto& e) { return findSequence(records, e, from) < records.size(); });
            },
            2s);
    }
    EXPECT_TRUE(shown) << controller.tail() << rig.midiLogTail();
    EXPECT_NE(rig.midiLog().find("Setting MIDI port IN: " + controller.toHost()), std::string::npos);
    EXPECT_EQ(controller.stop(), 0) << controller.output();
}

// Outside input stays in its lane: a unit's channel names holding F7 and
// UTF-8 reach the controller as 7-bit sysex data, and encoder turns of strip
// nibbles 8-15 change no unit (five units fill strips 0-9).
TEST(SurfaceEndToEndInput, UnitNamesAreSevenBitAndEncodersOfStripsEightToFifteenChangeNoUnit) {
    SurfaceRig rig(5);
    ASSERT_TRUE(rig.startService()) << rig.mainLog();
    const Surface surface{false};
    std::ostringstream script;
    script << probes();
    script << "2500 b0 48 05\n2510 b0 4a 41\n2520 b0 4f 01\n" << surface.faderMoveScript(3000);
    ScriptedController controller("qivlanes", rig.root->path(""));
    ASSERT_TRUE(controller.start(script.str(), {"90 00 00=90 00 7f"})) << controller.output();
    rig.configure(controller, "HUI");

    // The fader move after the turns reaches a unit: the turns were taken before it.
    std::size_t first = 5;
    ASSERT_TRUE(eventually(
        [&] {
            for (std::size_t u = 0; u < 5; ++u) {
                if (hasChange(rig.surfaceChanges(u), 0, kParamFader, 1300)) first = u;
            }
            return first < 5;
        },
        25s))
        << controller.tail() << rig.midiLogTail();
    for (std::size_t u = 0; u < 5; ++u) {
        for (const auto& c : rig.sim->units[u]->parameterChanges()) {
            EXPECT_FALSE(c.client == kSurfaceSender && c.id != kParamFader) << "unit " << u << " parameter " << int(c.id);
        }
        for (const auto& e : rig.sim->units[u]->parameterEvents()) {
            EXPECT_FALSE(e.client == kSurfaceSender && e.id != kParamFader) << "unit " << u << " event " << int(e.id);
        }
    }
    EXPECT_NE(rig.midiLog().find("Encoder move for strip 8 maps to no unit"), std::string::npos);

    // The unit on strip 0 names its channels with an F7 and UTF-8 in them.
    const std::size_t before = controller.received().size();
    auto& unit = *rig.sim->units[first];
    rig.sim->server.sendFromUnit(
        first, unit.channelNames(surfaceUnitId(first), {{0, "V\xF7\xC3\xA4x", "V\xF7\xC3\xA4", true},
                                                          {1, "B\xC3\xA4ss", "B\xC3\xA4s", true}}));
    const Bytes nameHeader{0xF0, 0x00, 0x00, 0x66, 0x05, 0x00, 0x10};
    auto names = [&] {
        std::vector<Bytes> out;
        const auto records = controller.received();
        for (std::size_t r = before; r < records.size(); ++r) {
            const auto& b = records[r].bytes;
            if (b.size() > nameHeader.size() && Bytes(b.begin(), b.begin() + 7) == nameHeader) out.push_back(b);
        }
        return out;
    };
    ASSERT_TRUE(eventually(
        [&] {
            for (const auto& b : names()) {
                if (b.size() == 13 && b[7] == 0 && b[8] == 'V' && b[9] == '?') return true;
            }
            return false;
        },
        10s))
        << controller.tail(400) << rig.midiLogTail();
    const auto records = controller.received();
    for (const auto& record : records) {
        const auto& b = record.bytes;
        if (b.empty() || b[0] != 0xF0) continue;
        for (std::size_t i = 1; i + 1 < b.size(); ++i) EXPECT_LT(b[i], 0x80) << "sysex data byte " << i;
        EXPECT_EQ(b.back(), 0xF7);
    }
    EXPECT_EQ(controller.stop(), 0) << controller.output();
    ::kill(rig.service.pid, SIGTERM);
    EXPECT_EQ(rig.service.waitExit(30s), 0) << rig.mainLog() << rig.midiLogTail();
}

// Restores a variable of the environment when the test ends.
class SavedEnvironment {
public:
    explicit SavedEnvironment(const char* name) : name(name) {
        const char* value = std::getenv(name);
        if (value != nullptr) saved = value;
        had = value != nullptr;
    }
    ~SavedEnvironment() {
        if (had) {
            ::setenv(name, saved.c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }

private:
    const char* name;
    std::string saved;
    bool had{false};
};

// Strip 0 of the controller shows the fader of one of the units' channels.
bool stripZeroDrawn(const ScriptedController& controller, const Surface& surface, std::size_t units) {
    const auto records = controller.received();
    for (std::size_t u = 0; u < units; ++u) {
        for (uint8_t v : {0, 1}) {
            if (findSequence(records, surface.fader(0, surfaceFader(presetFader(u, v)))) < records.size()) return true;
        }
    }
    return false;
}

// A HUI controller that answers the pings and a Mackie Control that greets
// the host, started in `folder` of the install root as clients `name`hui and
// `name`mc (replacing any started before).
bool startHuiAndMackie(SurfaceRig& rig, const std::string& name, const std::string& folder,
                       std::unique_ptr<ScriptedController>& hui, std::unique_ptr<ScriptedController>& mc) {
    std::filesystem::create_directories(rig.root->path(folder));
    hui = std::make_unique<ScriptedController>(name + "hui", rig.root->path(folder));
    mc = std::make_unique<ScriptedController>(name + "mc", rig.root->path(folder));
    return hui->start(probes(), {"90 00 00=90 00 7f"}) && mc->start(probes() + kMackieGreeting, {});
}

// Their port-pair lines: the HUI's pair first, the Mackie Control's second.
std::string huiAndMackieLines(const ScriptedController& hui, const ScriptedController& mc) {
    return hostLine(hui) + mc.toHost() + "|,|" + mc.fromHost() + "|,||,||,|Mackie Control\n";
}

// The JACK server goes away for longer than the HUI silence limit while a
// HUI and a Mackie Control pair are open, and comes back under the same
// name with its controllers: the service lives on, both pairs are opened
// again and drawn, and the units never lose the service.
TEST(SurfaceEndToEndRestart, BothPairsComeBackAfterTheJackServerRestarts) {
    // A server of its own: the one the other tests share stays up.
    SavedEnvironment savedServer("JACK_DEFAULT_SERVER");
    QivTest::JackServer server("restart");
    server.start();
    // Five units of two channels: the second pair shows strips 8-9.
    SurfaceRig rig(5);
    ASSERT_TRUE(rig.startService()) << rig.mainLog();
    const Surface hui{false};
    const Surface mackie{true};
    auto startControllers = [&](const std::string& folder, std::unique_ptr<ScriptedController>& huiController,
                                std::unique_ptr<ScriptedController>& mcController) {
        return startHuiAndMackie(rig, "qivrestart", folder, huiController, mcController);
    };
    std::unique_ptr<ScriptedController> huiController;
    std::unique_ptr<ScriptedController> mcController;
    ASSERT_TRUE(startControllers("before", huiController, mcController))
        << huiController->output() << mcController->output();
    rig.configureLines(huiAndMackieLines(*huiController, *mcController));
    auto bothDrawn = [&] {
        return stripZeroDrawn(*huiController, hui, 5) && stripZeroDrawn(*mcController, mackie, 5);
    };
    ASSERT_TRUE(eventually(bothDrawn, 60s)) << huiController->tail() << mcController->tail() << rig.midiLogTail();

    // The server stops and its controllers with it; 12 s is more than twice
    // the HUI silence limit.
    server.stop();
    huiController->stop();
    mcController->stop();
    const auto stopped = Clock::now();
    std::this_thread::sleep_until(stopped + 12s);
    ASSERT_EQ(::waitpid(rig.service.pid, nullptr, WNOHANG), 0) << "the service ended\n" << rig.midiLogTail();

    server.start();
    const auto serverBack = Clock::now();
    ASSERT_TRUE(startControllers("after", huiController, mcController))
        << huiController->output() << mcController->output();
    const auto back = Clock::now();
    ASSERT_TRUE(eventually(
        [&] { return bothDrawn() || ::waitpid(rig.service.pid, nullptr, WNOHANG) != 0; }, 60s))
        << huiController->tail() << mcController->tail() << rig.midiLogTail();
    const double reopen = std::chrono::duration<double>(Clock::now() - back).count();
    ASSERT_EQ(::waitpid(rig.service.pid, nullptr, WNOHANG), 0) << "the service ended\n" << rig.midiLogTail();
    ASSERT_TRUE(bothDrawn()) << huiController->tail() << mcController->tail() << rig.midiLogTail();
    const double sinceServer = std::chrono::duration<double>(Clock::now() - serverBack).count();
    std::cout << "both pairs opened and drawn " << reopen << " s after the controllers came back, " << sinceServer
              << " s after the server did\n";
    RecordProperty("reopen_after_server_restart_s", std::to_string(reopen));

    // Nothing was blanked: the surfaces were drawn anew once back.
    EXPECT_EQ(occurrences(rig.midiLog(), "Blanking surface"), 0u)
        << linesWith(rig.midiLog(), {"Blanking surface", "HUI MODE", "went wrong", "configured so any more",
                                     "JACK server", "freed"});
    // The units kept their connection throughout.
    EXPECT_EQ(rig.sim->log().find("host disconnected"), std::string::npos) << lastPart(rig.sim->log(), 3000);
    EXPECT_EQ(huiController->stop(), 0) << huiController->output();
    EXPECT_EQ(mcController->stop(), 0) << mcController->output();
    ::kill(rig.service.pid, SIGTERM);
    EXPECT_EQ(rig.service.waitExit(30s), 0) << rig.mainLog() << rig.midiLogTail();
}

// Reads what a growing log gained since the last look; finds a line in it.
class LogFollower {
public:
    explicit LogFollower(std::filesystem::path file) : file(std::move(file)) {}

    // Forgets what is there now: only later text counts.
    void skipToEnd() {
        std::error_code ec;
        const auto size = std::filesystem::file_size(file, ec);
        offset = ec ? 0 : size;
        pending.clear();
    }

    // Polls (every millisecond) until a line containing `text` has been
    // written, or the time is up, or `stop` holds.
    template <typename Stop>
    bool waitFor(const std::string& text, std::chrono::milliseconds limit, Stop stop) {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline && !stop()) {
            std::ifstream in(file, std::ios::binary);
            in.seekg(static_cast<std::streamoff>(offset));
            std::string added((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            offset += added.size();
            pending += added;
            for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
                const bool found = pending.substr(0, end).find(text) != std::string::npos;
                pending.erase(0, end + 1);
                if (found) return true;
            }
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

private:
    const std::filesystem::path file;
    std::size_t offset{0};
    std::string pending;
};

// Lets a process stopped with SIGSTOP go on however the test ends.
struct ContinueAtEnd {
    pid_t pid;
    ~ContinueAtEnd() { ::kill(pid, SIGCONT); }
};

// The JACK server goes away at the moment the service opens a port pair,
// the HUI's (first) or the Mackie Control's (second), round after round.
// The service is held (SIGSTOP) the instant it logs that it opens the pair
// and goes on as the server shuts down: its open meets a server that is going
// or gone, and any of its JACK clients may notice first. The service
// lives on, opens and draws both pairs again once server and controllers
// are back, and ends on SIGTERM.
TEST(SurfaceEndToEndRestart, AServerGoneWhileAPairOpensLeavesTheServiceWhole) {
    SavedEnvironment savedServer("JACK_DEFAULT_SERVER");
    QivTest::JackServer server("openstop");
    server.start();
    SurfaceRig rig(5);
    ASSERT_TRUE(rig.startService()) << rig.mainLog();
    const Surface hui{false};
    const Surface mackie{true};
    std::unique_ptr<ScriptedController> huiController;
    std::unique_ptr<ScriptedController> mcController;
    auto startControllers = [&](const std::string& folder) {
        return startHuiAndMackie(rig, "qivopen", folder, huiController, mcController);
    };
    auto serviceEnded = [&] { return ::waitpid(rig.service.pid, nullptr, WNOHANG) != 0; };
    LogFollower log(rig.root->path("logs/qiv_midi_service_0.log"));

    ASSERT_TRUE(startControllers("start")) << huiController->output() << mcController->output();
    rig.configureLines(huiAndMackieLines(*huiController, *mcController));
    constexpr int kRounds = 6;
    for (int round = 0; round < kRounds; ++round) {
        // Rounds alternate between the first pair's open and the second's.
        const bool second = round % 2 == 1;
        const std::string opening = "Trying to initialize, portIN: " +
                                    (second ? mcController->toHost() : huiController->toHost());
        ASSERT_TRUE(log.waitFor(opening, 30s, serviceEnded))
            << "round " << round << ": the pair was not opened within 30 s of the server's return\n"
            << rig.midiLogTail();
        // Held while the server is told to go (a server waits for a held
        // client when it stops), then let go into the server's shutdown.
        {
            ::kill(rig.service.pid, SIGSTOP);
            ContinueAtEnd resume{rig.service.pid};
            server.beginStop();
        }
        server.stop();
        huiController->stop();
        mcController->stop();
        // Down for a while, as a server restarted by hand is.
        std::this_thread::sleep_for(1500ms);
        ASSERT_FALSE(serviceEnded()) << "round " << round << ": the service ended\n" << rig.midiLogTail();
        log.skipToEnd();
        server.start();
        ASSERT_TRUE(startControllers("round" + std::to_string(round)))
            << huiController->output() << mcController->output();
    }

    const auto back = Clock::now();
    auto bothDrawn = [&] {
        return stripZeroDrawn(*huiController, hui, 5) && stripZeroDrawn(*mcController, mackie, 5);
    };
    ASSERT_TRUE(eventually([&] { return bothDrawn() || serviceEnded(); }, 30s))
        << huiController->tail() << mcController->tail() << rig.midiLogTail();
    ASSERT_FALSE(serviceEnded()) << "the service ended\n" << rig.midiLogTail();
    std::cout << "both pairs drawn " << std::chrono::duration<double>(Clock::now() - back).count()
              << " s after the last return of the server\n";
    EXPECT_GE(occurrences(rig.midiLog(), "The JACK server has gone"), static_cast<std::size_t>(kRounds))
        << rig.midiLogTail();

    EXPECT_EQ(huiController->stop(), 0) << huiController->output();
    EXPECT_EQ(mcController->stop(), 0) << mcController->output();
    ::kill(rig.service.pid, SIGTERM);
    const int status = rig.service.waitExit(30s);
    if (status == -1) ::kill(rig.service.pid, SIGKILL);
    EXPECT_EQ(status, 0) << "-1: still running 30 s after SIGTERM\n" << rig.mainLog() << rig.midiLogTail();
}

// The JACK server is told to stop while the service's open of a pair's client
// is in flight inside it, round after round, the HUI's pair (first) and the
// Mackie Control's (second) in turn. The server's period is long (1024
// frames), so an open waits in the server for its next cycle, and the stop
// comes the moment the service logs that it opens the pair, the service
// running on: the server holds the open until it gives up on it (up to 5 s),
// exits, is down 1.5 s and comes back with its controllers. The service,
// started with the signal mask and dispositions a shell gives, never ends by
// itself; after every return it opens both pairs again or says in an ERROR
// line that control surfaces stay stopped until it is restarted; and SIGTERM
// ends it within 5 s with status 0 either way.
TEST(SurfaceEndToEndRestart, AServerStoppedWhileAnOpenIsInFlightInItLeavesTheServiceStoppable) {
    SavedEnvironment savedServer("JACK_DEFAULT_SERVER");
    QivTest::JackServer server("inflight", 1024);
    server.start();
    SurfaceRig rig(5);
    ASSERT_TRUE(rig.startService()) << rig.mainLog();
    const Surface hui{false};
    const Surface mackie{true};
    std::unique_ptr<ScriptedController> huiController;
    std::unique_ptr<ScriptedController> mcController;
    auto startControllers = [&](const std::string& folder) {
        return startHuiAndMackie(rig, "qivflight", folder, huiController, mcController);
    };
    auto serviceEnded = [&] { return ::waitpid(rig.service.pid, nullptr, WNOHANG) != 0; };
    constexpr const char* kStuck = "control surfaces stay stopped until the service is restarted";
    auto stuck = [&] { return rig.midiLog().find(kStuck) != std::string::npos; };
    LogFollower log(rig.root->path("logs/qiv_midi_service_0.log"));

    ASSERT_TRUE(startControllers("start")) << huiController->output() << mcController->output();
    rig.configureLines(huiAndMackieLines(*huiController, *mcController));
    constexpr int kRounds = 6;
    int rounds = 0;
    for (; rounds < kRounds; ++rounds) {
        const bool second = rounds % 2 == 1;
        const std::string opening = "Trying to initialize, portIN: " +
                                    (second ? mcController->toHost() : huiController->toHost());
        // A JACK call that never returns is reported 15 s after it began.
        if (!log.waitFor(opening, 30s, [&] { return serviceEnded() || stuck(); })) break;
        server.beginStop();
        server.stop();
        huiController->stop();
        mcController->stop();
        std::this_thread::sleep_for(1500ms);
        ASSERT_FALSE(serviceEnded()) << "round " << rounds << ": the service ended\n" << rig.midiLogTail();
        log.skipToEnd();
        server.start();
        ASSERT_TRUE(startControllers("round" + std::to_string(rounds)))
            << huiController->output() << mcController->output();
    }
    ASSERT_FALSE(serviceEnded()) << "round " << rounds << ": the service ended\n" << rig.midiLogTail();

    auto bothDrawn = [&] {
        return stripZeroDrawn(*huiController, hui, 5) && stripZeroDrawn(*mcController, mackie, 5);
    };
    ASSERT_TRUE(eventually([&] { return bothDrawn() || stuck() || serviceEnded(); }, 30s))
        << "round " << rounds << ": neither both pairs back nor the ERROR line\n"
        << huiController->tail() << mcController->tail() << rig.midiLogTail();
    ASSERT_FALSE(serviceEnded()) << "the service ended\n" << rig.midiLogTail();
    std::cout << rounds << " rounds; " << (stuck() ? "a JACK call never returned" : "both pairs drawn") << "\n";
    if (stuck()) {
        // Said once, at ERROR level, naming JACK, the call and the port.
        EXPECT_EQ(occurrences(rig.midiLog(), kStuck), 1u) << rig.midiLogTail();
        EXPECT_NE(linesWith(rig.midiLog(), {kStuck}).find("JACK call jack_"), std::string::npos)
            << linesWith(rig.midiLog(), {kStuck});
    }
    ::kill(rig.service.pid, SIGTERM);
    const int status = rig.service.waitExit(5s);
    if (status == -1) ::kill(rig.service.pid, SIGKILL);
    EXPECT_EQ(status, 0) << "-1: still running 5 s after SIGTERM\n" << rig.mainLog() << rig.midiLogTail();
}

// The JACK server stops answering (held with SIGSTOP) while a HUI pair is
// open, or while the pair's open is in flight in it: the service's call
// into it never returns. SIGTERM ends the service within 5 s with status 0,
// soon after the server stopped answering and after the call was reported:
// once, at ERROR level, naming JACK, the call and what it was for.
struct StuckServerCase {
    const char* name;
    bool whileOpening;  // else with the pair open
    bool reported;      // SIGTERM once the call was reported, else 3 s after the server stopped
};

class SurfaceEndToEndStuckServer : public ::testing::TestWithParam<StuckServerCase> {};

TEST_P(SurfaceEndToEndStuckServer, AServerThatStopsAnsweringLeavesTheServiceStoppable) {
    constexpr const char* kStuck = "control surfaces stay stopped until the service is restarted";
    const StuckServerCase& c = GetParam();
    SavedEnvironment savedServer("JACK_DEFAULT_SERVER");
    // A long period: an open waits in the server for its next cycle.
    QivTest::JackServer server("hung", c.whileOpening ? 1024 : 64);
    server.start();
    SurfaceRig rig(1);
    ASSERT_TRUE(rig.startService()) << rig.mainLog();
    const Surface hui{false};
    std::filesystem::create_directories(rig.root->path("hui"));
    ScriptedController controller("qivhungui", rig.root->path("hui"));
    ASSERT_TRUE(controller.start(probes(), {"90 00 00=90 00 7f"})) << controller.output();
    LogFollower log(rig.root->path("logs/qiv_midi_service_0.log"));
    rig.configureLines(hostLine(controller));
    if (c.whileOpening) {
        ASSERT_TRUE(log.waitFor("Trying to initialize, portIN: " + controller.toHost(), 60s, [] { return false; }))
            << rig.midiLogTail();
    } else {
        ASSERT_TRUE(eventually([&] { return stripZeroDrawn(controller, hui, 1); }, 60s))
            << controller.tail() << rig.midiLogTail();
    }
    server.pause();
    const auto paused = Clock::now();
    if (c.reported) {
        // 15 s after the call began; the service looks every second.
        ASSERT_TRUE(eventually([&] { return rig.midiLog().find(kStuck) != std::string::npos; }, 60s))
            << rig.midiLogTail();
        const std::string stuckLines = linesWith(rig.midiLog(), {kStuck});
        EXPECT_EQ(occurrences(rig.midiLog(), kStuck), 1u) << stuckLines;
        EXPECT_NE(stuckLines.find("ERROR"), std::string::npos) << stuckLines;
        EXPECT_NE(stuckLines.find("JACK call jack_"), std::string::npos) << stuckLines;
        std::cout << c.name << ": reported " << std::chrono::duration<double>(Clock::now() - paused).count()
                  << " s after the server stopped answering: " << stuckLines;
    } else {
        std::this_thread::sleep_for(3s);
    }
    ASSERT_EQ(::waitpid(rig.service.pid, nullptr, WNOHANG), 0) << "the service ended\n" << rig.midiLogTail();

    ::kill(rig.service.pid, SIGTERM);
    const auto asked = Clock::now();
    const int status = rig.service.waitExit(5s);
    if (status == -1) ::kill(rig.service.pid, SIGKILL);
    EXPECT_EQ(status, 0) << "-1: still running 5 s after SIGTERM\n" << rig.mainLog() << rig.midiLogTail();
    std::cout << c.name << ": SIGTERM to exit " << std::chrono::duration<double>(Clock::now() - asked).count()
              << " s\n";
    // Let go and stopped before its controller, which waits on it.
    server.stop();
    controller.stop();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SurfaceEndToEndStuckServer,
    ::testing::Values(StuckServerCase{"pair open, SIGTERM once reported", false, true},
                      StuckServerCase{"open in flight, SIGTERM after 3 s", true, false}),
    [](const ::testing::TestParamInfo<StuckServerCase>& info) {
        return std::string(info.param.whileOpening ? "OpenInFlight" : "PairOpen") +
               (info.param.reported ? "SigtermOnceReported" : "SigtermAfter3s");
    });

// The JACK server is slow for a few seconds while a HUI and a Mackie Control
// pair are open, as it is when it is stopped to change its sample rate, and
// the user, seeing the surfaces go quiet, asks for restart-midi with the
// client tool (run as a shell runs it) in the middle of it: (A) the server
// held 5 s, the request 2.5 s in; (B) the server told to stop the moment the
// service opens the HUI's pair (a stopping server holds that open about
// 5 s), the request 2.5 s later, the server and its controllers back 1.5 s
// after it exits. The service, not held, never leaves its engine behind nor
// reports a call it did not make; the tool's answer is what the MIDI log
// says was done; within 30 s of the server's answering again both pairs
// show the units' changes; SIGTERM ends the service within 5 s with status 0.
struct SlowServerCase {
    const char* name;
    bool stopping;  // else held
};

class SurfaceEndToEndSlowServer : public ::testing::TestWithParam<SlowServerCase> {};

TEST_P(SurfaceEndToEndSlowServer, ARestartAskedForMeanwhileLeavesTheSurfacesToComeBack) {
    const SlowServerCase& c = GetParam();
    SavedEnvironment savedServer("JACK_DEFAULT_SERVER");
    // A stopping server holds an open for a cycle of its long period.
    QivTest::JackServer server(c.stopping ? "slowstop" : "slowhold", c.stopping ? 1024 : 64);
    server.start();
    constexpr std::size_t kUnits = 5;  // two channels each: the second pair shows strips 8-9
    SurfaceRig rig(kUnits);
    ASSERT_TRUE(rig.startService()) << rig.mainLog();
    const Surface hui{false};
    const Surface mackie{true};
    std::unique_ptr<ScriptedController> huiController;
    std::unique_ptr<ScriptedController> mcController;
    auto startControllers = [&](const std::string& folder) {
        return startHuiAndMackie(rig, "qivslow", folder, huiController, mcController);
    };
    auto serviceEnded = [&] { return ::waitpid(rig.service.pid, nullptr, WNOHANG) != 0; };
    LogFollower log(rig.root->path("logs/qiv_midi_service_0.log"));

    ASSERT_TRUE(startControllers("before")) << huiController->output() << mcController->output();
    rig.configureLines(huiAndMackieLines(*huiController, *mcController));
    if (c.stopping) {
        ASSERT_TRUE(log.waitFor("Trying to initialize, portIN: " + huiController->toHost(), 60s, serviceEnded))
            << rig.midiLogTail();
        server.beginStop();
    } else {
        ASSERT_TRUE(eventually(
            [&] { return stripZeroDrawn(*huiController, hui, kUnits) && stripZeroDrawn(*mcController, mackie, kUnits); },
            60s))
            << huiController->tail() << mcController->tail() << rig.midiLogTail();
        server.pause();
    }
    const auto slow = Clock::now();
    std::this_thread::sleep_until(slow + 2500ms);
    std::pair<int, std::string> answer{-1, ""};
    std::thread tool([&] {
        answer = QivTest::run(QIV_IPC_CLIENT_PATH " --port " + std::to_string(rig.servicePort) + " restart-midi");
    });
    struct JoinAtEnd {
        std::thread& thread;
        ~JoinAtEnd() {
            if (thread.joinable()) thread.join();
        }
    } joinTool{tool};
    if (c.stopping) {
        // Its controllers end with it and are started again with it.
        server.stop();
        huiController->stop();
        mcController->stop();
        std::this_thread::sleep_for(1500ms);
        server.start();
        ASSERT_TRUE(startControllers("after")) << huiController->output() << mcController->output();
    } else {
        std::this_thread::sleep_until(slow + 5s);
        server.resume();
    }
    const auto answering = Clock::now();
    tool.join();

    // Every unit moves both faders to values of their own: a pair that works
    // shows one of them on a strip (moved, or drawn when it opens again).
    const std::size_t huiFrom = huiController->received().size();
    const std::size_t mcFrom = mcController->received().size();
    auto moved = [](std::size_t u, uint8_t v) { return static_cast<uint16_t>(presetFader(u, v) + 500); };
    for (std::size_t u = 0; u < kUnits; ++u) {
        for (uint8_t v : {0, 1}) {
            rig.sim->server.sendFromUnit(
                u, rig.sim->units[u]->parameterChangeHigh(kService, surfaceUnitId(u), kParamFader, moved(u, v), v));
        }
    }
    auto shows = [&](const ScriptedController& controller, const Surface& surface, std::size_t from, uint8_t strips) {
        const auto records = controller.received();
        for (uint8_t strip = 0; strip < strips; ++strip) {
            for (std::size_t u = 0; u < kUnits; ++u) {
                for (uint8_t v : {0, 1}) {
                    if (findSequence(records, surface.fader(strip, surfaceFader(moved(u, v))), from) < records.size()) {
                        return true;
                    }
                }
            }
        }
        return false;
    };
    auto bothShow = [&] { return shows(*huiController, hui, huiFrom, 8) && shows(*mcController, mackie, mcFrom, 2); };
    const bool back = eventually([&] { return bothShow() || serviceEnded(); }, 30s) && !serviceEnded();
    const double backAfter = std::chrono::duration<double>(Clock::now() - answering).count();
    ASSERT_FALSE(serviceEnded()) << "the service ended\n" << rig.midiLogTail();
    const std::string midiLog = rig.midiLog();
    const std::string telling = linesWith(midiLog, {"MIDI engine", "has not returned", "JACK server", "left there"});
    EXPECT_TRUE(back) << "the pairs did not show the units' changes within 30 s of the server's answering again\n"
                      << huiController->tail() << mcController->tail()
                      << linesWith(midiLog, {"MIDI engine", "has not returned", "JACK", "left there", "Trying to",
                                             "Setting MIDI", "not valid", "Blanking", "detach", "ERROR"});
    EXPECT_EQ(occurrences(midiLog, "is left there"), 0u) << telling;
    EXPECT_EQ(occurrences(midiLog, "has not returned in"), 0u) << telling;

    // The tool's answer is what was done.
    const bool restarted = midiLog.find("MIDI engine restarted.") != std::string::npos;
    const bool refused = midiLog.find("MIDI engine not restarted") != std::string::npos;
    EXPECT_NE(restarted, refused) << telling;
    if (restarted) {
        EXPECT_EQ(answer, std::make_pair(0, std::string("restart-midi: taken\n"))) << telling;
    } else {
        EXPECT_EQ(answer.first, 1) << answer.second << telling;
        EXPECT_EQ(answer.second.rfind("restart-midi: refused (", 0), 0u) << answer.second << telling;
    }
    std::cout << c.name << ": restart-midi "
              << (restarted ? "carried out" : refused ? "refused" : "neither carried out nor refused")
              << ", tool said \"" << answer.second.substr(0, answer.second.find('\n')) << "\"; both pairs showed the units "
              << backAfter << " s after the server answered again\n";

    EXPECT_EQ(huiController->stop(), 0) << huiController->output();
    EXPECT_EQ(mcController->stop(), 0) << mcController->output();
    ::kill(rig.service.pid, SIGTERM);
    const int status = rig.service.waitExit(5s);
    if (status == -1) ::kill(rig.service.pid, SIGKILL);
    EXPECT_EQ(status, 0) << "-1: still running 5 s after SIGTERM\n" << rig.mainLog() << rig.midiLogTail();
}

INSTANTIATE_TEST_SUITE_P(Cases, SurfaceEndToEndSlowServer,
                         ::testing::Values(SlowServerCase{"(A) server held 5 s", false},
                                           SlowServerCase{"(B) server stopping under an open", true}),
                         [](const ::testing::TestParamInfo<SlowServerCase>& info) {
                             return std::string(info.param.stopping ? "ServerStoppingUnderAnOpen" : "ServerHeld5s");
                         });

// A Mackie Control pair with a DAW side, the DAW a second scripted client:
// the controller's jog wheel (B0 3C, whose low nibble names no strip) turns
// both ways and reaches the DAW's port, mediating or not, and moves no unit.
class SurfaceEndToEndJog : public ::testing::TestWithParam<bool> {};

TEST_P(SurfaceEndToEndJog, TheJogWheelReachesTheDawAndMovesNoUnit) {
    const bool mediating = GetParam();
    SurfaceRig rig(1);
    rig.root->write("config/qivconfig_user.xml", std::string("<qiv-config>\n\t<core>\n") +
                                                     "\t\t<hui_server_mode>1</hui_server_mode>\n" +
                                                     "\t\t<hui_server_mediator>" + (mediating ? "1" : "0") +
                                                     "</hui_server_mediator>\n\t</core>\n</qiv-config>\n");
    ASSERT_TRUE(rig.startService()) << rig.mainLog();

    // Turns to the right (01) and to the left (41), again and again: the DAW
    // side of the pair may open a pass after the controller's.
    std::ostringstream script;
    script << probes() << kMackieGreeting;
    for (int at = 2000; at < 20000; at += 500) script << at << " b0 3c 01\n" << at + 20 << " b0 3c 41\n";
    ScriptedController controller("qivjog", rig.root->path(""));
    ScriptedController daw("qivjogdaw", rig.root->path(""));
    ASSERT_TRUE(controller.start(script.str(), {})) << controller.output();
    ASSERT_TRUE(daw.start("", {})) << daw.output();
    rig.configureLines(controller.toHost() + "|,|" + controller.fromHost() + "|,|" + daw.toHost() + "|,|" +
                       daw.fromHost() + "|,|Mackie Control\n");

    const Bytes right{0xB0, 0x3C, 0x01};
    const Bytes left{0xB0, 0x3C, 0x41};
    auto arrived = [&](const Bytes& turn) {
        const auto records = daw.received();
        return std::any_of(records.begin(), records.end(), [&](const auto& r) { return r.bytes == turn; });
    };
    EXPECT_TRUE(eventually([&] { return arrived(right) && arrived(left); }, 30s))
        << daw.tail() << rig.midiLogTail();
    EXPECT_EQ(rig.midiLog().find("for strip 12"), std::string::npos) << "a jog turn is no ring of strip 12";
    for (const auto& c : rig.sim->units[0]->parameterChanges()) {
        EXPECT_NE(c.client, kSurfaceSender) << "parameter " << int(c.id);
    }
    for (const auto& e : rig.sim->units[0]->parameterEvents()) {
        EXPECT_NE(e.client, kSurfaceSender) << "event " << int(e.id);
    }
    EXPECT_EQ(controller.stop(), 0) << controller.output();
    EXPECT_EQ(daw.stop(), 0) << daw.output();
    ::kill(rig.service.pid, SIGTERM);
    EXPECT_EQ(rig.service.waitExit(30s), 0) << rig.mainLog() << rig.midiLogTail();
}

INSTANTIATE_TEST_SUITE_P(Mediation, SurfaceEndToEndJog, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Mediating" : "NotMediating");
                         });

// A script line the tool cannot read is named, with a non-zero status.
TEST(SurfaceEndToEndInput, ScriptErrorsNameTheirLine) {
    const auto dir = std::filesystem::temp_directory_path() / ("qivscript" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    struct Cleanup {
        std::filesystem::path dir;
        ~Cleanup() { std::filesystem::remove_all(dir); }
    } cleanup{dir};
    struct Case {
        std::string script;
        std::string message;
    };
    const std::vector<Case> cases{
        {"0 90 00 7f\n# a comment\n\n500 b0 0f zz\n", "line 4: bad byte 'zz'"},
        {"abc 90 00 00\n", "line 1: bad time 'abc'"},
        {"0 90\n-5 90 00 00\n", "line 2: bad time '-5'"},
        {"100\n", "line 1: no bytes after the time"},
        {"100 - 90\n", "line 1: '-' (an empty message) takes no bytes"},
        {"100 190 00\n", "line 1: bad byte '190'"},
    };
    for (const auto& c : cases) {
        std::ofstream(dir / "script") << c.script;
        const std::string command = std::string(QIV_MIDI_SCRIPT_PATH) + " --check --script " + (dir / "script").string() +
                                    " > " + (dir / "out").string() + " 2>&1";
        const int status = std::system(command.c_str());
        std::ifstream in(dir / "out");
        const std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << c.script;
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
    }
    std::ofstream(dir / "script") << "0 90 00 7f\n10 f0 00 00 66 14 f7 # sysex\n10 -\n";
    const std::string command = std::string(QIV_MIDI_SCRIPT_PATH) + " --check --script " + (dir / "script").string() +
                                " --answer '90 00 00=90 00 7f' > " + (dir / "out").string() + " 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(dir / "out");
    const std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(out.find("3 messages, 1 answers"), std::string::npos) << out;
}

}  // namespace
