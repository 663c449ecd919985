#pragma once

// Port pairs of controllers and a DAW, open through the fake MIDI system, on
// a recording engine whose processing thread runs and whose runner does not
// (the test ticks it). Timers run on a manual clock; MIDI output is recorded
// per port.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "EngineTestSupport.h"

namespace QivTest {

class SurfaceRig : public ::testing::Test {
protected:
    struct Pair {
        std::string protocol{"HUI"};
        bool daw{false};
    };

    static std::string ctlIn(unsigned i) { return "ctl:in " + std::to_string(i); }
    static std::string ctlOut(unsigned i) { return "ctl:out " + std::to_string(i); }
    static std::string dawIn(unsigned i) { return "daw:in " + std::to_string(i); }
    static std::string dawOut(unsigned i) { return "daw:out " + std::to_string(i); }

    void SetUp() override { resetEngineSettings(); }
    void TearDown() override {
        engine.stop();
        engine.destroy();
        resetEngineSettings();
    }

    // The settings (mode, toggle keys, mediator switch) are written before.
    void open(const std::string& mode, const std::vector<Pair>& pairs) {
        setSurfaceKey(Qiv::ConfigReader::XML_PATHS::HUI_SERVER_MODE_CHECK, mode);
        std::string file;
        for (unsigned i = 0; i < pairs.size(); ++i) {
            midi->addInputPort(ctlIn(i));
            midi->addOutputPort(ctlOut(i));
            std::string daws = "|,||,|";
            if (pairs[i].daw) {
                midi->addInputPort(dawIn(i));
                midi->addOutputPort(dawOut(i));
                daws = "|,|" + dawIn(i) + "|,|" + dawOut(i);
            }
            file += ctlIn(i) + "|,|" + ctlOut(i) + daws + "|,|" + pairs[i].protocol + "\n";
        }
        writePortPairs(file);
        // Ports the engine has known for more than 3 s are ready at once.
        Probe::refreshPortCache(engine);
        clock.advance(std::chrono::seconds(4));
        ASSERT_TRUE(engine.initHUIEngine());
        Probe::process(engine);
        ASSERT_EQ(Probe::controllers(engine).size(), mode == "2" ? 0u : pairs.size());
        // What the opening sent (pings, device queries, LEDs) is not looked at.
        settle();
        mark();
    }

    Qiv::QivHUIDevice* controller(unsigned i) { return Probe::controllers(engine).at(i); }
    Qiv::QivHUIDevice* daw(unsigned i) { return Probe::daws(engine).at(i); }

    void toCtl(unsigned i, const std::string& bytes) { midi->deliver(ctlIn(i), hex(bytes)); }
    void toCtl(unsigned i, const Qiv::MidiMessage& bytes) { midi->deliver(ctlIn(i), bytes); }
    void toDaw(unsigned i, const std::string& bytes) { midi->deliver(dawIn(i), hex(bytes)); }
    void toDaw(unsigned i, const Qiv::MidiMessage& bytes) { midi->deliver(dawIn(i), bytes); }

    // Output recorded from here on.
    void mark() { marked = midi->sent().size(); }
    // What reached the port since the mark, as "B0 0C 0A" texts.
    std::vector<std::string> sentTo(const std::string& port) const {
        std::vector<std::string> out;
        const auto all = midi->sent();
        for (std::size_t i = marked; i < all.size(); ++i) {
            if (all[i].port == port) out.push_back(hex(all[i].bytes));
        }
        return out;
    }
    std::size_t countSent(const std::string& port, const std::string& bytes) const {
        const auto sent = sentTo(port);
        return static_cast<std::size_t>(std::count(sent.begin(), sent.end(), bytes));
    }
    bool waitSent(const std::string& port, const std::string& bytes, std::size_t times = 1) {
        return waitUntil([&] { return countSent(port, bytes) >= times; }, std::chrono::milliseconds(3000));
    }
    // The texts appear at the port in this order (others may come between).
    bool waitSequence(const std::string& port, const std::vector<std::string>& expected) {
        return waitUntil(
            [&] {
                const auto sent = sentTo(port);
                auto at = sent.begin();
                for (const auto& text : expected) {
                    at = std::find(at, sent.end(), text);
                    if (at == sent.end()) return false;
                    ++at;
                }
                return true;
            },
            std::chrono::milliseconds(3000));
    }

    // No request waiting, nothing queued and nothing left to send, twice 50 ms apart.
    void settle() {
        auto idle = [&] {
            return !Probe::requestPending(engine) && Probe::huiQueue(engine).empty() &&
                   Probe::midiOutSize(engine) == 0;
        };
        for (int round = 0; round < 2; ++round) {
            ASSERT_TRUE(waitUntil(idle, std::chrono::milliseconds(5000)));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_TRUE(idle());
    }

    std::string userSetting(const std::string& key) {
        return Qiv::ConfigReader::GetInstance()->getStringValue(key, true, Qiv::ConfigReader::USER_VAULT);
    }

    ManualClock clock;
    ScopedFakeMidi midi{clock.fn()};
    RecordingEngine engine{clock.fn()};
    std::size_t marked{0};
};

}  // namespace QivTest
