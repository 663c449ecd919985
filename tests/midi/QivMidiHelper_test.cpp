/*
 * Exercises the handling of MIDI port names and the choice of the RtMidi API. Tests add ports to a
 * fake MIDI system, query QivMidiHelper and compare both results and log lines, since some
 * outcomes differ only in the log. A configured name is resolved by exact match first, then by the
 * single listed name containing it, and otherwise to no port; the existence checks accept exact
 * names only. The API tests check a plain choice from given arguments, then the same choice driven
 * by the shared configuration.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/file/ConfigReader.h"
#include "core/file/DefaultConfig.h"
#include "midi/QivMidiHelper.h"
#include "midi/RtMidiBackend.h"
#include "support/FakeMidiBackend.h"
#include "support/ScratchRoot.h"

namespace {

using Qiv::QivMidiHelper;

// Take the watch before the calls whose lines are to be checked.
QivTest::LogWatch midiLog() { return QivTest::LogWatch(QivTest::ScratchRoot::get().path() + "/logs", "qiv_midi"); }

class PortHelperTest : public ::testing::Test {
protected:
    // Called for its effect only; the returned root is not used here.
    void SetUp() override { QivTest::ScratchRoot::get(); }

    QivTest::ScopedFakeMidi midi;
};

TEST_F(PortHelperTest, StripIndexDropsOnlyATrailingNumber) {
    struct Case {
        std::string name;
        std::string stripped;
        bool logged;
    };
    // The name is cut at its last blank if a number can be read after it, so "Port 2x" is cut
    // while "A B -3" loses only its last part. With a blank but no readable number, as in "My
    // Port" or with 99999999999, which exceeds a 32-bit int, the name stays whole and a line is
    // logged. Without a blank nothing is tried and nothing logged.
    const Case cases[] = {
        {"Port 2", "Port", false},
        {"My Port", "My Port", true},
        {"Port 2x", "Port", false},
        {"Port ", "Port ", true},
        {"Port", "Port", false},
        {"", "", false},
        {"A B -3", "A B", false},
        {"Port 99999999999", "Port 99999999999", true},
    };
    for (const auto& c : cases) {
        const auto log = midiLog();
        EXPECT_EQ(QivMidiHelper::stripIndexFromPort(c.name), c.stripped) << "[" << c.name << "]";
        EXPECT_EQ(log.contains("Can't strip port value for: " + c.name + ", ex: "), c.logged) << "[" << c.name << "]";
    }
}

TEST_F(PortHelperTest, ExistenceIsExactOnEachSide) {
    // The longer name is listed first, so a lookup by containment would meet it before "surface:X
    // 1".
    midi->addInputPort("surface:X 10");
    midi->addInputPort("surface:X 1");
    midi->addOutputPort("surface:X 1 in");

    EXPECT_TRUE(QivMidiHelper::midiInExists("surface:X 1"));
    EXPECT_TRUE(QivMidiHelper::midiInExists("surface:X 10"));
    EXPECT_FALSE(QivMidiHelper::midiInExists("X 1")) << "a part of a name is no port";
    EXPECT_FALSE(QivMidiHelper::midiInExists("surface:x 1")) << "case counts";
    EXPECT_FALSE(QivMidiHelper::midiInExists("surface:X 1 in")) << "an output is no input";
    EXPECT_FALSE(QivMidiHelper::midiInExists(""));
    EXPECT_TRUE(QivMidiHelper::midiOutExists("surface:X 1 in"));
    EXPECT_FALSE(QivMidiHelper::midiOutExists("surface:X 1"));

    EXPECT_EQ(QivMidiHelper::getPortsIn(false, false), (std::vector<std::string>{"surface:X 10", "surface:X 1"}));
    // Stripping makes the two names equal, and both stay in the list: entries keep their order and
    // count.
    EXPECT_EQ(QivMidiHelper::getPortsIn(true, false), (std::vector<std::string>{"surface:X", "surface:X"}));
}

TEST_F(PortHelperTest, NoOutputPortWarnsOnEveryQuestion) {
    midi->addInputPort("surface:X 1");
    const auto log = midiLog();
    EXPECT_FALSE(QivMidiHelper::midiOutExists("surface:X 1"));
    EXPECT_FALSE(QivMidiHelper::midiOutExists(""));
    // Each question lists the ports afresh and warns again, even for an empty name. The existing
    // input port must not silence the warning for outputs.
    EXPECT_EQ(log.count("No MIDI ports OUT available."), 2u);
    EXPECT_EQ(log.count("No MIDI ports IN available."), 0u);
}

TEST_F(PortHelperTest, ListedPortsAreLoggedWhenAsked) {
    midi->addOutputPort("a:one");
    midi->addOutputPort("b:two 2");
    const auto log = midiLog();
    // The returned names are stripped while the logged ones keep their number, so "b:two 2" is
    // logged but "b:two" returned.
    EXPECT_EQ(QivMidiHelper::getPortsOut(true, true), (std::vector<std::string>{"a:one", "b:two"}));
    EXPECT_TRUE(log.contains("MIDI port OUT: a:one"));
    EXPECT_TRUE(log.contains("MIDI port OUT: b:two 2"));
    EXPECT_EQ(log.count("Can't strip port value for: a:one"), 0u) << "no blank, nothing to strip";
}

TEST_F(PortHelperTest, AFailingMidiSystemGivesNoPortsAndAMainLogLine) {
    midi->addInputPort("surface:X 1");
    // From here the fake throws on listing although a port exists. The helper must catch that, so
    // callers see an empty list and the cause appears only in the main log.
    midi->failListing(true);
    QivTest::LogMark mainLog;
    EXPECT_TRUE(QivMidiHelper::getPortsIn(false, false).empty());
    EXPECT_FALSE(QivMidiHelper::midiInExists("surface:X 1"));
    EXPECT_TRUE(mainLog.contains("Exception: fake MIDI system unavailable"));
}

// Configured names become the listed port they stand for: the exact name,
// else the only port that contains it; names of no port or of several go.
TEST_F(PortHelperTest, RefreshTakesListedPortsByTheirFullNames) {
    midi->addInputPort("surface:MIDI out");
    midi->addInputPort("desk:A 1");
    midi->addInputPort("desk:A 10");
    midi->addOutputPort("surface:MIDI in");
    // "desk:A 1" is also part of "desk:A 10" but wins as an exact name, while "desk:A" fits both
    // and is dropped. "MIDI out" exists as an input only, so it resolves in the first map and is
    // dropped from the second.
    std::map<uint32_t, std::string> ins{{0, "gone:X"}, {1, "MIDI out"}, {2, "desk:A 1"}, {3, "desk:A"}};
    std::map<uint32_t, std::string> outs{{0, "surface:MIDI in"}, {1, "MIDI in"}, {2, "MIDI out"}};
    const auto log = midiLog();
    QivMidiHelper::refreshPortInNames(ins);
    QivMidiHelper::refreshPortOutNames(outs);
    // Dropped entries leave their index unused; the remaining ones are not renumbered.
    EXPECT_EQ(ins, (std::map<uint32_t, std::string>{{1, "surface:MIDI out"}, {2, "desk:A 1"}}));
    // Two indexes may end up on the same port: duplicates are not removed.
    EXPECT_EQ(outs, (std::map<uint32_t, std::string>{{0, "surface:MIDI in"}, {1, "surface:MIDI in"}}));
    for (const char* name : {"gone:X", "desk:A", "MIDI out"}) {
        EXPECT_TRUE(log.contains(std::string("PORT: ") + name + ", doesn't exist, it will be ignored.")) << name;
    }
    EXPECT_TRUE(log.contains("MIDI port IN name: desk:A is part of 2 port names"));
}

TEST_F(PortHelperTest, AConfiguredNameChoosesOnePortOrNone) {
    const std::vector<std::string> listed{"surface:X 10", "surface:X 1", "other:Y", "desk:Mix 3", "desk:Mix 4"};
    struct Case {
        std::string name;
        std::string chosen;  // empty: none
        std::string line;    // expected in the MIDI log, if any
    };
    const Case cases[] = {
        {"surface:X 1", "surface:X 1", ""},   // exact, though "surface:X 10" contains it and comes first
        {"surface:X 10", "surface:X 10", ""},
        {"X 10", "surface:X 10", ""},         // the only name containing it
        {"Y", "other:Y", ""},
        {"X 1", "", "MIDI port IN name: X 1 is part of 2 port names (surface:X 10, surface:X 1), no port chosen."},
        {"desk:Mix", "", "MIDI port IN name: desk:Mix is part of 2 port names"},
        {"", "", "Empty MIDI port IN name, no port chosen."},
        {"absent", "", ""},
    };
    for (const auto& c : cases) {
        const auto log = midiLog();
        const auto chosen = QivMidiHelper::choosePort(c.name, listed, "IN");
        // A missing result is folded into the empty text, which is how the table writes "none".
        EXPECT_EQ(chosen.value_or(""), c.chosen) << "[" << c.name << "]";
        // A case without an expected line does not claim that nothing was logged.
        if (!c.line.empty()) {
            EXPECT_TRUE(log.contains(c.line)) << "[" << c.name << "]";
        }
    }

    // Unlike choosePort, choosePortOut is given no list and works on the ports the MIDI system
    // offers. "X 1" is part of both names, so it chooses none.
    midi->addOutputPort("surface:X 1 in");
    midi->addOutputPort("surface:X 10 in");
    EXPECT_EQ(QivMidiHelper::choosePortOut("surface:X 1 in").value_or(""), "surface:X 1 in");
    EXPECT_FALSE(QivMidiHelper::choosePortOut("X 1").has_value());
}

TEST_F(PortHelperTest, VirtualPortNames) {
    EXPECT_EQ(QivMidiHelper::getVirtualPortInPrefix(), "Zorv MIDI IN ");
    EXPECT_EQ(QivMidiHelper::getVirtualPortOutPrefix(), "Zorv MIDI OUT ");
    EXPECT_EQ(QivMidiHelper::getMaxVirtualPortIndex(), 100);
    EXPECT_TRUE(QivMidiHelper::isZorvVirtualInPort("Zorv MIDI IN 3"));
    EXPECT_FALSE(QivMidiHelper::isZorvVirtualInPort("Zorv MIDI OUT 3"));
    EXPECT_TRUE(QivMidiHelper::isZorvVirtualOutPort("Zorv MIDI OUT 3"));
    // The prefix ends in a blank, so the bare words without it do not count as a virtual port.
    EXPECT_FALSE(QivMidiHelper::isZorvVirtualOutPort("Zorv MIDI OUT"));
}

TEST(RtMidiBackendTest, TheApiIsAlwaysExplicit) {
    struct Case {
        std::string configured;
        bool sequencer;
        RtMidi::Api api;
    };
    // A configured "jack" or "alsa" wins in either letter case, whatever the sequencer flag says.
    // Other texts, such as "coremidi", leave the choice to the flag: ALSA with a sequencer, JACK
    // without.
    const Case cases[] = {
        {"", true, RtMidi::LINUX_ALSA},    {"", false, RtMidi::UNIX_JACK},
        {"jack", true, RtMidi::UNIX_JACK}, {"JACK", true, RtMidi::UNIX_JACK},
        {"alsa", false, RtMidi::LINUX_ALSA}, {"Alsa", true, RtMidi::LINUX_ALSA},
        {"coremidi", false, RtMidi::UNIX_JACK}, {"coremidi", true, RtMidi::LINUX_ALSA},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Qiv::RtMidiBackend::chooseApi(c.configured, c.sequencer), c.api)
            << "[" << c.configured << "] " << c.sequencer;
    }
    EXPECT_EQ(Qiv::RtMidiBackend::apiName(RtMidi::UNIX_JACK), "JACK");
    EXPECT_EQ(Qiv::RtMidiBackend::apiName(RtMidi::LINUX_ALSA), "ALSA");
}

TEST(RtMidiBackendTest, TheConfigurationKeyForcesAnApi) {
    // This test has no fixture, so it has to set up the scratch root itself before it touches the
    // configuration.
    QivTest::ScratchRoot::get();
    auto* config = Qiv::ConfigReader::GetInstance();
    const auto& key = Qiv::ConfigReader::XML_PATHS::MIDI_API;
    EXPECT_EQ(key, "midi/api");

    ASSERT_TRUE(config->setStringValue(key, "alsa", Qiv::ConfigReader::USER_VAULT));
    auto log = midiLog();
    EXPECT_EQ(Qiv::RtMidiBackend::configuredApi(), RtMidi::LINUX_ALSA);
    EXPECT_TRUE(log.contains("MIDI API: ALSA (set in midi/api)"));
    ASSERT_TRUE(config->setStringValue(key, "jack", Qiv::ConfigReader::USER_VAULT));
    EXPECT_EQ(Qiv::RtMidiBackend::configuredApi(), RtMidi::UNIX_JACK);

    ASSERT_TRUE(config->setStringValue(key, "winmm", Qiv::ConfigReader::USER_VAULT));
    // A fresh watch is taken so that the checks below concern the fallback, not the forced choices
    // above.
    log = midiLog();
    // The expected result is worked out from the running machine, so the test holds with and
    // without an ALSA sequencer.
    const bool sequencer = std::filesystem::exists("/dev/snd/seq");
    EXPECT_EQ(Qiv::RtMidiBackend::configuredApi(), sequencer ? RtMidi::LINUX_ALSA : RtMidi::UNIX_JACK);
    EXPECT_TRUE(log.contains("Unknown MIDI API in midi/api: winmm, choosing by the system."));
    EXPECT_TRUE(log.contains(sequencer ? "(ALSA sequencer present)" : "(no ALSA sequencer at /dev/snd/seq)"));
    // The configuration is shared with later tests, so the last API name must not stay in it.
    ASSERT_TRUE(config->setStringValue(key, "", Qiv::ConfigReader::USER_VAULT));
}

}  // namespace
