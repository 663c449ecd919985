/*
 * Checks how the client member of QivHUIDevice remembers what a DAW last sent to a control
 * surface, and both ways that knowledge leaves it: live pushes to the updater and the replay built
 * by getCache(). fromDaw() carries hex text through the device's parser and on to
 * client.parseMsg(), and RecordingUpdater keeps what comes out. State is spread over the device
 * (zone, fader positions, strip offset) and its client (LEDs, rings, names, display), so the order
 * of messages within a test matters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MidiTestSupport.h"
#include "midi/HUIMessageFactory.h"
#include "midi/IHUIUpdater.h"
#include "midi/QivHUIDevice.h"
#include "support/ScratchRoot.h"

namespace {

using Qiv::ICExt;
using Qiv::IHUI;
using Qiv::MidiMessage;
using Qiv::MidiMessageList;
using Qiv::QivHUIDevice;
using QivTest::hex;

// The engine's side as the processors see it: every push recorded.
class RecordingUpdater : public Qiv::IHUIUpdater {
public:
    struct Event {
        unsigned index;
        unsigned short value;
        IHUI::HUI_MSG_TYPE type;
    };
    struct Direct {
        // Kept as text, because the message reaches pushHUIDirectMsg() by reference and may change
        // after the call.
        std::string bytes;
        unsigned short pair;
        bool toDaw;
    };

    void pushHUIMsg(unsigned index, unsigned short value, IHUI::HUI_MSG_TYPE type, bool) override {
        events.push_back({index, value, type});
    }
    void pushHUIDirectMsg(MidiMessage& msg, unsigned short pair, bool toDaw) override {
        direct.push_back({hex(msg), pair, toDaw});
    }
    unsigned getGlobalIndex() override { return bankStart; }

    unsigned bankStart{0};
    std::vector<Event> events;
    std::vector<Direct> direct;
};

class DawStateCacheTest : public ::testing::Test {
protected:
    void SetUp() override { QivTest::ScratchRoot::get(); }

    // Taken before the calls whose log lines a test checks.
    static QivTest::LogWatch midiLog() {
        return QivTest::LogWatch(QivTest::ScratchRoot::get().path() + "/logs", "qiv_midi");
    }

    // Classifies as the DAW input does and hands the message to the cache;
    // what parseMsg answered.
    bool fromDaw(QivHUIDevice& device, const std::string& bytes) {
        MidiMessage msg = hex(bytes);
        // The parser gets the device because a message can depend on its state: a HUI port byte
        // says nothing without the zone selected before it. What parseMsg() answers is no success
        // flag; the LED and ring messages in these tests answer false even when they are
        // forwarded.
        const IHUI::HUI_MSG_TYPE type = device.getParser()->getMsgType(&msg, &device, true);
        return device.client.parseMsg(updater.bankStart, &msg, type, &device, &updater);
    }

    QivHUIDevice hui{nullptr, ICExt::PROTO_HUI};
    QivHUIDevice mc{nullptr, ICExt::PROTO_MACKIE_CONTROL};
    RecordingUpdater updater;
};

TEST_F(DawStateCacheTest, TwoHuiFaderHalvesMakeOneMove) {
    hui.stripOffset = 8;
    updater.bankStart = 16;
    // Controller 22 is 20 plus strip 2 and carries the low seven bits; controller 02 is the strip
    // itself and carries the high seven.
    EXPECT_TRUE(fromDaw(hui, "B0 22 05"));  // low half, strip 2
    EXPECT_TRUE(updater.events.empty()) << "a half alone pushes nothing";
    EXPECT_TRUE(fromDaw(hui, "B0 02 41"));  // high half
    ASSERT_EQ(updater.events.size(), 1u);
    EXPECT_EQ(updater.events[0].type, IHUI::FADER_MOVE);
    EXPECT_EQ(updater.events[0].index, 16u + 8u + 2u);
    // 65 x 128 + 5 = 8325.
    EXPECT_EQ(updater.events[0].value, 0x41 << 7 | 0x05);
    EXPECT_EQ(hui.faderValue[2], 0x41 << 7 | 0x05);

    // The finished move has used up both halves: the older high half 41 is not joined with the new
    // low half 06.
    EXPECT_TRUE(fromDaw(hui, "B0 22 06"));
    EXPECT_EQ(updater.events.size(), 1u) << "a second low half alone pushes nothing";
    EXPECT_TRUE(fromDaw(hui, "B0 02 42"));
    ASSERT_EQ(updater.events.size(), 2u) << "high after low, or low after high";
    EXPECT_EQ(updater.events[1].value, 0x42 << 7 | 0x06);
    EXPECT_EQ(hui.client.getValue(IHUI::FADER_MOVE, 2), 0x42 << 7 | 0x06) << "recorded as well";
}

TEST_F(DawStateCacheTest, FaderTouchNeedsAStripZone) {
    // No zone selected yet: the parser would not even call it a touch.
    MidiMessage touch = hex("B0 2F 40");
    auto log = midiLog();
    // The type is handed in directly, past the parser, to reach the zone check in the client. Zone
    // 255 means that none is selected; the message counts as handled, but nothing is pushed.
    EXPECT_TRUE(hui.client.parseMsg(0, &touch, IHUI::FADER_TOUCH, &hui, &updater));
    EXPECT_TRUE(log.contains("Currently set zone isn't correct: 255"));
    EXPECT_TRUE(updater.events.empty());

    EXPECT_TRUE(fromDaw(hui, "B0 0C 03"));  // zone 3
    EXPECT_EQ(hui.currentZone, 3u);
    // Written straight to the device, since a release takes its value from faderValue of the
    // selected zone.
    hui.faderValue[3] = 1234;
    EXPECT_TRUE(fromDaw(hui, "B0 2F 40"));
    EXPECT_TRUE(hui.isFaderTouched(3));
    EXPECT_TRUE(fromDaw(hui, "B0 2F 00"));
    EXPECT_FALSE(hui.isFaderTouched(3));
    ASSERT_EQ(updater.events.size(), 2u);
    EXPECT_EQ(updater.events[0].type, IHUI::FADER_TOUCH);
    EXPECT_EQ(updater.events[0].value, 0xFFFF);
    EXPECT_EQ(updater.events[1].type, IHUI::FADER_RELEASE);
    EXPECT_EQ(updater.events[1].value, 1234) << "a release carries the last position";
}

TEST_F(DawStateCacheTest, MackieFaderMoveTakesItsStripFromThePitchBendChannel) {
    mc.stripOffset = 8;
    // E3 is pitch bend on channel nibble 3. The low seven bits come first in the data, so 05 41
    // gives 65 x 128 + 5 = 8325.
    EXPECT_TRUE(fromDaw(mc, "E3 05 41"));
    ASSERT_EQ(updater.events.size(), 1u);
    EXPECT_EQ(updater.events[0].index, 8u + 3u);
    EXPECT_EQ(updater.events[0].value, 0x41 << 7 | 0x05);
    EXPECT_EQ(mc.faderValue[3], 0x41 << 7 | 0x05);
}

TEST_F(DawStateCacheTest, CacheModeRecordsWithoutForwarding) {
    EXPECT_TRUE(fromDaw(hui, "B0 0C 05"));
    // 42 is port 2 with 40 added for on. The client records the value with cache mode off as well.
    EXPECT_FALSE(fromDaw(hui, "B0 2C 42"));  // mute LED on, strip 5
    ASSERT_EQ(updater.events.size(), 1u) << "cache mode off: forwarded";
    EXPECT_EQ(updater.events[0].type, IHUI::MUTE_LED);
    EXPECT_EQ(hui.client.getValue(IHUI::MUTE_LED, 5), 0x40);

    hui.client.setCacheMode(true);
    // Zone 5 is still selected, so no new 0C message is needed.
    EXPECT_FALSE(fromDaw(hui, "B0 2C 02"));  // mute LED off
    EXPECT_EQ(updater.events.size(), 1u) << "cache mode on: only recorded";
    EXPECT_EQ(hui.client.getValue(IHUI::MUTE_LED, 5), 0);
    EXPECT_FALSE(fromDaw(hui, "B0 2C 42"));
    EXPECT_EQ(hui.client.getValue(IHUI::MUTE_LED, 13), 0x40) << "index 13 is strip 5";

    EXPECT_TRUE(fromDaw(hui, "90 00 00")) << "the DAW's ping is taken and nothing else";
    EXPECT_EQ(updater.events.size(), 1u);
}

TEST_F(DawStateCacheTest, HuiReplayOfAnEmptyCache) {
    MidiMessageList out;
    hui.client.getCache(out, &hui);
    // 8 fader pairs; per strip 4 LED pairs, one ring, one LED pair of port 5.
    ASSERT_EQ(out.size(), 8u * 2 + 8u * (4 * 2 + 1 + 2));
    EXPECT_EQ(hex(out[0]), "B0 00 00");
    EXPECT_EQ(hex(out[1]), "B0 20 00");
    const MidiMessageList strip0(out.begin() + 16, out.begin() + 27);
    EXPECT_EQ(hex(strip0),
              "B0 0C 00 | B0 2C 03 | B0 0C 00 | B0 2C 02 | B0 0C 00 | B0 2C 01 | B0 0C 00 | B0 2C 07 | "
              "B0 10 20 | B0 0C 00 | B0 2C 05") << "an unset ring is drawn as ring value 0";

    auto log = midiLog();
    // These lookups must precede the one for INSERT_LED, which does log a missing entry. They find
    // values because getCache() stores the defaults it draws; INSERT_LED is not among them.
    for (uint32_t strip = 0; strip < 8; ++strip) EXPECT_EQ(hui.client.getValue(IHUI::SOLO_LED, strip), 0);
    EXPECT_FALSE(log.contains("Cache value doesn't exist")) << "the replay filled every strip";
    EXPECT_EQ(hui.client.getValue(IHUI::INSERT_LED, 2), 0);
    EXPECT_TRUE(log.contains("Cache value doesn't exist, operation: 55, channelId: 2"));
}

TEST_F(DawStateCacheTest, HuiReplayDrawsNamesThenFadersThenStrips) {
    hui.client.setCacheMode(true);
    auto log = midiLog();
    EXPECT_TRUE(fromDaw(hui, "F0 00 00 66 05 00 10 02 4B 69 63 6B F7"));  // strip 2 "Kick"
    EXPECT_TRUE(log.contains("MIDI/HUI Channel: 2, name: Kick"));
    // Strip byte 9 is past the eight strips: the message is taken and logged but leaves no name
    // behind, hence a single name in the replay.
    EXPECT_TRUE(fromDaw(hui, "F0 00 00 66 05 00 10 09 4E 6F 70 65 F7"));
    EXPECT_TRUE(log.contains("Sysex MSG received for: 9 INDEX TOO HIGH!"));
    EXPECT_TRUE(fromDaw(hui, "B0 0C 02"));
    EXPECT_FALSE(fromDaw(hui, "B0 2C 43"));  // solo LED on, strip 2
    EXPECT_FALSE(fromDaw(hui, "B0 12 05"));  // ring of strip 2
    // The replay reads fader positions from the device, so a direct write is enough to see them
    // drawn.
    hui.faderValue[2] = 0x41 << 7 | 0x05;

    MidiMessageList out;
    hui.client.getCache(out, &hui);
    ASSERT_EQ(out.size(), 1u + 16u + 88u);
    EXPECT_EQ(hex(out[0]), "F0 00 00 66 05 00 10 02 4B 69 63 6B F7");
    EXPECT_EQ(hex(out[1 + 4]), "B0 02 41");
    EXPECT_EQ(hex(out[1 + 5]), "B0 22 05");
    // One name, 16 fader messages and two strips of 11 come before it: 1 + 16 + 22 = 39. The ring
    // follows four LED pairs, at 39 + 8 = 47.
    const std::size_t strip2 = 1 + 16 + 2 * 11;
    EXPECT_EQ(hex(out[strip2]), "B0 0C 02");
    EXPECT_EQ(hex(out[strip2 + 1]), "B0 2C 43") << "solo comes first";
    EXPECT_EQ(hex(out[strip2 + 8]), "B0 12 05") << "the ring as the DAW drew it";
}

TEST_F(DawStateCacheTest, HuiReplayRedrawsWhatTheDawSent) {
    hui.client.setCacheMode(true);
    auto log = midiLog();
    // Rings: the DAW's byte is already a ring value, not a level to scale.
    EXPECT_FALSE(fromDaw(hui, "B0 12 2B"));
    EXPECT_FALSE(fromDaw(hui, "B0 10 23"));
    // Strip nibbles 8-15 name no strip of a surface: dropped, strip 0 keeps its ring.
    EXPECT_FALSE(fromDaw(hui, "B0 18 2B"));
    EXPECT_FALSE(fromDaw(hui, "B0 1F 21"));
    EXPECT_EQ(log.count("Encoder ring for strip 8"), 1u);
    EXPECT_EQ(log.count("Encoder ring for strip 15"), 1u);
    // A name sysex of 12 bytes: three characters, then the F7.
    EXPECT_TRUE(fromDaw(hui, "F0 00 00 66 05 00 10 01 41 42 43 F7"));

    MidiMessageList out;
    hui.client.getCache(out, &hui);
    ASSERT_EQ(out.size(), 1u + 16u + 88u);
    EXPECT_EQ(hex(out[0]), "F0 00 00 66 05 00 10 01 41 42 43 20 F7") << "the F7 is no character";
    const auto ringOf = [&](std::size_t strip) { return hex(out[1 + 16 + strip * 11 + 8]); };
    EXPECT_EQ(ringOf(0), "B0 10 23");
    EXPECT_EQ(ringOf(2), "B0 12 2B");
    EXPECT_EQ(ringOf(7), "B0 17 20") << "no ring recorded: ring value 0";
    for (const auto& msg : out) {
        // Leaves out the first and last byte, which are F0 and F7 in a sysex; what lies between
        // must be seven-bit data.
        for (std::size_t i = 1; i + 1 < msg.size(); ++i) ASSERT_LT(msg[i], 0x80) << hex(msg);
    }
}

TEST_F(DawStateCacheTest, RingsOfStripNibblesAboveSevenAreDroppedFromEveryDaw) {
    // Forwarded at once (no cache mode): nothing of these reaches the engine.
    EXPECT_FALSE(fromDaw(hui, "B0 19 25"));
    EXPECT_FALSE(fromDaw(mc, "B0 3A 21"));
    EXPECT_TRUE(updater.events.empty());
    EXPECT_TRUE(updater.direct.empty());
    EXPECT_FALSE(fromDaw(hui, "B0 11 25"));
    EXPECT_FALSE(fromDaw(mc, "B0 32 21"));
    // The HUI ring arrives as a typed event and the Mackie ring as a direct message, one of each.
    EXPECT_EQ(updater.events.size(), 1u);
    EXPECT_EQ(updater.direct.size(), 1u);
}

TEST_F(DawStateCacheTest, MackieDisplayRunsBecomeOneMessageEach) {
    MidiMessageList blank;
    mc.client.getCache(blank, &mc);
    ASSERT_FALSE(blank.empty());
    // With no text recorded, the replay blanks the display in one run: a five-byte header, 12 and
    // the start position, 111 characters and the F7.
    EXPECT_EQ(blank[0].size(), 5u + 2u + 111u + 1u);
    EXPECT_EQ(hex(MidiMessage(blank[0].begin(), blank[0].begin() + 8)), "F0 00 00 66 14 12 00 00");

    mc.client.setCacheMode(true);
    auto log = midiLog();
    // Six characters from position 0A end at 15 and the next text starts at hex 10 = 16, so the
    // replay joins them. Hex 40 = 64 stands apart and gets its own message. Once there is text,
    // positions that were not written are left out.
    EXPECT_TRUE(fromDaw(mc, "F0 00 00 66 14 12 0A 41 42 43 44 45 46 F7"));  // 10-15
    EXPECT_TRUE(log.contains("Processing MC LCD message"));
    EXPECT_TRUE(fromDaw(mc, "F0 00 00 66 14 12 10 47 48 49 4A 4B F7"));     // 16-20
    EXPECT_TRUE(fromDaw(mc, "F0 00 00 66 14 12 40 5A F7"));                 // 64
    // Model byte 15 differs from the 14 of this device, so the text is not taken.
    EXPECT_FALSE(fromDaw(mc, "F0 00 00 66 15 12 40 5A F7")) << "another model's display";

    MidiMessageList out;
    mc.client.getCache(out, &mc);
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(hex(out[0]), "F0 00 00 66 14 12 0A 41 42 43 44 45 46 47 48 49 4A 4B F7");
    EXPECT_EQ(hex(out[1]), "F0 00 00 66 14 12 40 5A F7");
    EXPECT_EQ(hex(out[2]), "E0 00 00") << "faders follow the display";
}

TEST_F(DawStateCacheTest, MackieRingsAreKeptAsSentAndForwardedToTheirPair) {
    mc.stripOffset = 16;
    EXPECT_FALSE(fromDaw(mc, "B0 33 21"));  // ring of strip 3
    ASSERT_EQ(updater.direct.size(), 1u);
    EXPECT_EQ(updater.direct[0].bytes, "B0 33 21");
    EXPECT_EQ(updater.direct[0].pair, 2) << "pair index = strip offset / 8";
    EXPECT_FALSE(updater.direct[0].toDaw);
    EXPECT_FALSE(fromDaw(mc, "90 0A 7F"));  // solo LED of strip 2

    MidiMessageList out;
    mc.client.getCache(out, &mc);
    ASSERT_EQ(out.size(), 1u + 8u + 8u * 5u);
    // One display run and eight faders come first, then five messages per strip, solo LED first
    // and ring last: 1 + 8 + 10 = 19.
    const std::size_t strip2 = 1 + 8 + 2 * 5;
    EXPECT_EQ(hex(out[strip2]), "90 0A 7F");
    EXPECT_EQ(hex(out[strip2 + 4]), "B0 32 20") << "no ring recorded: ring value 0";
    EXPECT_EQ(hex(out[1 + 8 + 3 * 5 + 4]), "B0 33 21") << "the recorded ring, unchanged";
}

}  // namespace
