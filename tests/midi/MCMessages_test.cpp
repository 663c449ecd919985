/*
 * Checks Mackie Control MIDI messages in both directions by comparing them as hex text: bytes are
 * classified and parsed, and built messages are matched byte for byte. Classification goes through
 * a test device, which keeps the current zone and the serial and challenge of the last connection
 * query. The handshake test feeds those stored values back into the builders and classifies the
 * result again. The message factory also carries state, the overload mark of a meter, so the order
 * of the meter calls within a test matters. The tables spell out the strip limits and the
 * incomplete messages that must yield nothing.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "MidiTestSupport.h"
#include "midi/MCMessageFactory.h"
#include "midi/QivMCParser.h"
#include "support/LogFiles.h"

namespace {

using Qiv::IHUI;
using Qiv::MCMessageFactory;
using Qiv::MidiMessage;
using Qiv::MidiMessageList;
using QivTest::hex;

// No table row expects 0xAA as a strip number, so finding it afterwards means the classifier left
// the zone alone.
constexpr uint32_t UNCHANGED = 0xAA;  // current zone before each message
// The expected sysex texts below spell this model as byte 14, straight after F0 00 00 66. Another
// value here would break them all.
constexpr uint8_t MODEL = MCMessageFactory::MODEL_MAIN_UNIT;

// Googletest builds a new fixture for each test, so a zone, serial or overload mark left by one
// test does not reach the next.
class MCMessagesTest : public ::testing::Test {
protected:
    // Runs after the members below are constructed, and before the test body.
    void SetUp() override { QivTest::clearSurfaceSettings(); }

    // Classifying is not read-only: it can move this device's currentZone and store a serial and
    // challenge in it.
    QivTest::TestDevice device{Qiv::ICExt::PROTO_MACKIE_CONTROL};
    MCMessageFactory factory{MODEL};
    Qiv::QivMCParser parser;
};

// One message with its sender, the type it must get and the zone it must leave behind.
struct ClassifyCase {
    const char* bytes;
    // The sender decides the meaning of the same bytes: 90 10 00 from a DAW turns a mute LED off,
    // while from a controller it is a button release and stays unknown.
    bool fromDaw;
    IHUI::HUI_MSG_TYPE expected;
    // The zone is checked even for unknown types, because a control change moves it regardless: B0
    // 5A 00 is unknown, yet leaves 0x0A, the low half of 5A.
    uint32_t zoneAfter;
};

// Button notes come in blocks of eight, one note per strip: 0B is 08 + 3, so solo on strip 3, and
// 1A is 18 + 2, so select on strip 2. Touch notes start at 68, which makes 6B strip 3.
TEST_F(MCMessagesTest, ClassifiesEveryMessageOfTheVocabulary) {
    // Names for the flag, so that a table row shows its sender instead of a bare true or false.
    const bool CTRL = false;
    const bool DAW = true;
    // Cut-off messages are part of the table. A note without velocity is unknown, but a lone D0
    // still counts as a meter, and B0 07 without its value still moves the zone to 7.
    const std::vector<ClassifyCase> cases = {
        {"", CTRL, IHUI::UNKNOWN_OPERATION, UNCHANGED},
        {"90 10", DAW, IHUI::UNKNOWN_OPERATION, UNCHANGED},
        {"B0", CTRL, IHUI::UNKNOWN_OPERATION, UNCHANGED},
        {"80 10 00", CTRL, IHUI::UNKNOWN_OPERATION, UNCHANGED},
        {"A0 00 00", DAW, IHUI::UNKNOWN_OPERATION, UNCHANGED},
        // Fader touch, navigation.
        {"90 68 7F", CTRL, IHUI::FADER_TOUCH, 0},
        {"90 6F 00", CTRL, IHUI::FADER_RELEASE, 7},
        {"90 6B 01", DAW, IHUI::FADER_TOUCH, 3},
        {"90 2E 00", CTRL, IHUI::BANK_PREV, UNCHANGED},
        {"90 2F 7F", CTRL, IHUI::BANK_NEXT, UNCHANGED},
        {"90 30 7F", DAW, IHUI::CHANNEL_PREV, UNCHANGED},
        {"90 31 01", CTRL, IHUI::CHANNEL_NEXT, UNCHANGED},
        // Strip buttons from a controller (presses only) and LEDs from a DAW (any velocity).
        {"90 00 7F", CTRL, IHUI::RECORD_BUTTON, 0},
        {"90 05 00", DAW, IHUI::RECORD_LED, 5},
        {"90 0B 7F", CTRL, IHUI::SOLO_BUTTON, 3},
        {"90 09 00", DAW, IHUI::SOLO_LED, 1},
        {"90 10 7F", CTRL, IHUI::MUTE_BUTTON, 0},
        {"90 10 00", CTRL, IHUI::UNKNOWN_OPERATION, UNCHANGED},
        {"90 10 00", DAW, IHUI::MUTE_LED, 0},
        {"90 1A 7F", CTRL, IHUI::SELECT_BUTTON, 2},
        {"90 1F 7F", DAW, IHUI::SELECT_LED, 7},
        {"90 23 7F", CTRL, IHUI::ENCODER_PUSH, 3},
        {"90 27 7F", DAW, IHUI::ENCODER_PUSH, 7},
        {"90 23 00", DAW, IHUI::UNKNOWN_OPERATION, UNCHANGED},
        // Other notes: an unassigned press, or another LED from a DAW.
        {"90 50 7F", CTRL, IHUI::UNKNOWN_OPERATION, UNCHANGED},
        {"90 50 00", CTRL, IHUI::UNKNOWN_OPERATION, UNCHANGED},
        {"90 50 00", DAW, IHUI::BUTTON_LED_UNKNOWN, UNCHANGED},
        // Control changes move the current zone, whatever they are.
        {"B0 13 41", CTRL, IHUI::ENCODER_MOVE, 3},
        {"B0 35 2B", DAW, IHUI::ENCODER_LED, 5},
        {"B0 5A 00", CTRL, IHUI::UNKNOWN_OPERATION, 0x0A},
        {"B0 07", CTRL, IHUI::UNKNOWN_OPERATION, 7},
        // Meters and faders.
        {"D0 35", DAW, IHUI::VU_METER, UNCHANGED},
        {"D0", DAW, IHUI::VU_METER, UNCHANGED},
        {"E3 10 40", CTRL, IHUI::FADER_MOVE, 3},
        {"E7 7F 7F", DAW, IHUI::FADER_MOVE, 7},
        {"E8 00 00", CTRL, IHUI::UNKNOWN_OPERATION, UNCHANGED},
        // Sysex of the device's model.
        {"F0 00 00 66 14 00 F7", DAW, IHUI::UNKNOWN_OPERATION, UNCHANGED},
        {"F0 00 00 66 14 02 41 42 43 44 45 46 47 01 02 03 04 F7", DAW, IHUI::SYSEX_HOST_CONNECTION_REPLY, UNCHANGED},
        {"F0 00 00 66 14 03 41 42 43 44 45 46 47 F7", CTRL, IHUI::SYSEX_HOST_CONNECTION_CONFIRM, UNCHANGED},
        {"F0 00 00 66 14 04 41 42 43 44 45 46 47 F7", CTRL, IHUI::SYSEX_HOST_CONNECTION_ERROR, UNCHANGED},
        {"F0 00 00 66 14 0F 7F F7", DAW, IHUI::SYSEX_GO_OFFLINE, UNCHANGED},
        {"F0 00 00 66 14 12 15 41 42 43 44 45 46 00 F7", DAW, IHUI::SYSEX_CHANNEL_INFO, UNCHANGED},
        {"F0 00 00 66 14 13 00 F7", DAW, IHUI::UNKNOWN_OPERATION, UNCHANGED},
        {"F0 00 00 66 14 61 F7", DAW, IHUI::UNKNOWN_OPERATION, UNCHANGED},
        {"F0 00 00 66 14 62 F7", DAW, IHUI::UNKNOWN_OPERATION, UNCHANGED},
        {"F0 00 00 66 14 63 F7", DAW, IHUI::UNKNOWN_OPERATION, UNCHANGED},
        {"F0 00 00 66 15 03 F7", CTRL, IHUI::UNKNOWN_OPERATION, UNCHANGED},
        {"F0 00 00 66 14", CTRL, IHUI::UNKNOWN_OPERATION, UNCHANGED},
        {"F0 00 01 66 14 03 F7", CTRL, IHUI::UNKNOWN_OPERATION, UNCHANGED},
        {"F0 00 00 66 14 01 41 42 43 44 45 46 47 01 02 03 F7", CTRL, IHUI::UNKNOWN_OPERATION, UNCHANGED},
    };
    for (const auto& c : cases) {
        // Set again for each row, since a zone moved by an earlier row would otherwise pass for an
        // effect of this one.
        device.currentZone = UNCHANGED;
        EXPECT_EQ(device.classify(c.bytes, c.fromDaw), c.expected) << "[" << c.bytes << "] fromDaw " << c.fromDaw;
        EXPECT_EQ(device.currentZone, c.zoneAfter) << "[" << c.bytes << "]";
    }
    // The last row is a connection query one challenge byte short: 5 header bytes, the command, 7
    // of serial, 3 of challenge and F7 make 17, where a whole one has 18. It must not leave half
    // its data in the device.
    EXPECT_TRUE(device.serial.empty()) << "a query of 17 bytes stores nothing";
    // These bytes are a valid fader touch in the table above, so the unknown result comes from the
    // null device alone. A null message gives the same result.
    const MidiMessage touch = hex("90 68 7F");
    EXPECT_EQ(parser.getMsgType(&touch, nullptr, false), IHUI::UNKNOWN_OPERATION);
    EXPECT_EQ(parser.getMsgType(nullptr, &device, false), IHUI::UNKNOWN_OPERATION);
}

// A builder call and the hex it must append. An empty expected text means the call has to add no
// message at all, not an empty one to be sent.
struct BuildCase {
    const char* name;
    // The factory is passed in, so the lambdas need no capture. Rows that call a static builder
    // leave that parameter unnamed.
    std::function<void(MCMessageFactory&, MidiMessageList&)> build;
    const char* expected;
};

// Strips outside the protocol's range and operations it lacks must append nothing, while oversized
// values are cut or clamped into data bytes.
TEST_F(MCMessagesTest, BuildersAppendTheProtocolBytes) {
    using F = MCMessageFactory;
    // A fader value is split into 7-bit halves, low half first: 16300 is 127 * 128 + 44, hence 2C
    // 7F. A ring value becomes 20 plus a step: 0 gives 20, 26 gives 22 and 255 gives 2B. Fader
    // text starts at 38 + 7 * strip, so strip 2 is at 46, with six characters and a closing zero.
    const std::vector<BuildCase> cases = {
        {"fader 16300", [](F& f, MidiMessageList& o) { f.createFaderStateFromValue(3, 16300, o); }, "E3 2C 7F"},
        {"master fader", [](F& f, MidiMessageList& o) { f.createFaderState(8, 1, 2, o); }, "E8 01 02"},
        // E9 and up are other channels; from 16 on they would be system messages.
        {"fader past the master", [](F& f, MidiMessageList& o) { f.createFaderState(9, 1, 2, o); }, ""},
        {"fader of strip 16", [](F& f, MidiMessageList& o) { f.createFaderState(16, 1, 2, o); }, ""},
        {"fader halves kept to data bytes", [](F& f, MidiMessageList& o) { f.createFaderState(1, 0x81, 0xFF, o); },
         "E1 01 7F"},
        {"fader from a value above 14 bits", [](F& f, MidiMessageList& o) { f.createFaderStateFromValue(2, 0xFFFF, o); },
         "E2 7F 7F"},
        {"mute", [](F& f, MidiMessageList& o) { f.createMuteState(2, 1, o); }, "90 12 7F"},
        {"solo off", [](F& f, MidiMessageList& o) { f.createSoloState(2, 0, o); }, "90 0A 00"},
        {"record", [](F& f, MidiMessageList& o) { f.createRecordState(7, 5, o); }, "90 07 7F"},
        {"select", [](F& f, MidiMessageList& o) { f.createSelectState(0, 1, o); }, "90 18 7F"},
        {"ring full", [](F& f, MidiMessageList& o) { f.createVPOTLedState(4, 255, o); }, "B0 34 2B"},
        {"ring off", [](F& f, MidiMessageList& o) { f.createVPOTLedState(4, 0, o); }, "B0 34 20"},
        {"ring 26", [](F& f, MidiMessageList& o) { f.createVPOTLedState(0, 26, o); }, "B0 30 22"},
        {"function key", [](F& f, MidiMessageList& o) { f.createFunctionKeyState(o, 0x0150, 1); }, "90 50 7F"},
        {"channel prev", [](F& f, MidiMessageList& o) { f.createChannelChange(o, IHUI::CHANNEL_PREV, 1); }, "90 30 7F"},
        {"channel next", [](F& f, MidiMessageList& o) { f.createChannelChange(o, IHUI::CHANNEL_NEXT, 1); }, "90 31 7F"},
        {"bank prev", [](F& f, MidiMessageList& o) { f.createChannelChange(o, IHUI::BANK_PREV, 0); }, "90 2E 00"},
        {"bank next", [](F& f, MidiMessageList& o) { f.createChannelChange(o, IHUI::BANK_NEXT, 1); }, "90 2F 7F"},
        {"no navigation", [](F& f, MidiMessageList& o) { f.createChannelChange(o, IHUI::MUTE_LED, 1); }, ""},
        {"by type mute", [](F& f, MidiMessageList& o) { f.createStateBasedOnType(IHUI::MUTE_LED, 3, 1, o); },
         "90 13 7F"},
        {"meter mode", [](F& f, MidiMessageList& o) { f.createVUMode(3, o); }, "F0 00 00 66 14 20 03 05 F7"},
        {"fader text", [](F& f, MidiMessageList& o) { f.createFaderMonitoring(2, o, "-17.500"); },
         "F0 00 00 66 14 12 46 2D 31 37 2E 35 30 00 F7"},
        {"short fader text", [](F& f, MidiMessageList& o) { f.createFaderMonitoring(0, o, "0.0"); },
         "F0 00 00 66 14 12 38 30 2E 30 00 00 00 00 F7"},
        {"meter message", [](F&, MidiMessageList& o) { F::createVUMCState(3, 0x0C, o); }, "D0 3C"},
        // The strip is the high nibble of a data byte: 0-7 only.
        {"meter of strip 8", [](F&, MidiMessageList& o) { F::createVUMCState(8, 0x0C, o); }, ""},
        {"meter value kept to its nibble", [](F&, MidiMessageList& o) { F::createVUMCState(2, 0x1C, o); }, "D0 2C"},
        {"ring of strip 8", [](F& f, MidiMessageList& o) { f.createVPOTLedState(8, 255, o); }, ""},
        // What HUI has and Mackie Control has not.
        {"touch", [](F& f, MidiMessageList& o) { f.createFaderTouchState(1, true, o); }, ""},
        {"mute button", [](F& f, MidiMessageList& o) { f.createMuteButton(1, true, o); }, ""},
        {"solo button", [](F& f, MidiMessageList& o) { f.createSoloButton(1, true, o); }, ""},
        {"second LED", [](F& f, MidiMessageList& o) { f.createVPOTLed2State(1, 1, o); }, ""},
        {"button", [](F& f, MidiMessageList& o) { f.createButtonMsg(true, 0x14, 3, o); }, ""},
    };
    for (const auto& c : cases) {
        // A new list for each row, because builders append and earlier messages would show up in
        // the comparison.
        MidiMessageList out;
        c.build(factory, out);
        EXPECT_EQ(hex(out), c.expected) << c.name;
    }
    // The reverse of the first row, but the high half is the first argument here, while on the
    // wire the low half comes first: 0x7F * 128 + 0x2C = 16300.
    EXPECT_EQ(factory.getFaderValue(0x7F, 0x2C), 16300);

    // Starting with one byte shows two things: the ping builders add nothing, and the header is
    // appended behind what is there instead of replacing it.
    MidiMessage buf{0x01};
    factory.createServerPing(buf);
    factory.createDevicePing(buf);
    EXPECT_EQ(hex(buf), "01");
    factory.createSysexHDR(buf);
    EXPECT_EQ(hex(buf), "01 F0 00 00 66 14");

    // Must outlive the table below, whose lambdas hold it by reference.
    const MidiMessage serial = hex("41 42 43 44 45 46 47");
    // The reply does not repeat the challenge but carries the response computed from it: 01 02 03
    // 04 becomes 05 05 7B 2F. A challenge of three bytes has no response, so that reply ends right
    // after the serial.
    const std::vector<std::pair<std::function<void(MidiMessage&)>, const char*>> sysex = {
        {[](MidiMessage& b) { F::createHDR(b, 0x15); }, "F0 00 00 66 15"},
        {[](MidiMessage& b) { F::createDeviceQuery(b, MODEL); }, "F0 00 00 66 14 00 F7"},
        {[&](MidiMessage& b) { F::createHostConnectionQuery(b, MODEL, serial, hex("01 02 03 04")); },
         "F0 00 00 66 14 01 41 42 43 44 45 46 47 01 02 03 04 F7"},
        {[&](MidiMessage& b) { F::createHostConnectionReply(b, MODEL, serial, hex("01 02 03 04")); },
         "F0 00 00 66 14 02 41 42 43 44 45 46 47 05 05 7B 2F F7"},
        {[&](MidiMessage& b) { F::createHostConnectionReply(b, MODEL, serial, hex("01 02 03")); },
         "F0 00 00 66 14 02 41 42 43 44 45 46 47 F7"},
        {[&](MidiMessage& b) { F::createHostConnectionConfirm(b, MODEL, serial); },
         "F0 00 00 66 14 03 41 42 43 44 45 46 47 F7"},
        {[](MidiMessage& b) { F::createVersionRequest(b, MODEL); }, "F0 00 00 66 14 13 00 F7"},
        {[](MidiMessage& b) { F::createGoOffline(b, MODEL); }, "F0 00 00 66 14 0F 7F F7"},
        {[](MidiMessage& b) { F::createResetFaders(b, MODEL); }, "F0 00 00 66 14 61 F7"},
        {[](MidiMessage& b) { F::createResetLEDs(b, MODEL); }, "F0 00 00 66 14 62 F7"},
        {[](MidiMessage& b) { F::createReset(b, MODEL); }, "F0 00 00 66 14 63 F7"},
    };
    for (const auto& [build, expected] : sysex) {
        MidiMessage b;
        build(b);
        EXPECT_EQ(hex(b), expected);
    }
}

// A text message addresses one strip by its cell offset, seven cells per strip: strip 3 starts at
// 21, hex 15. The lower row begins at 56, so strip 7 there is 56 + 49 = 105, hex 69. Six cells
// take text and the seventh stays zero, which keeps neighbouring names apart.
TEST_F(MCMessagesTest, LCDTextIsFifteenBytesAtTheStripsPosition) {
    MidiMessage upper;
    factory.createChannelInfo(upper, 3, "ABCDEFGHI", 9);
    EXPECT_EQ(hex(upper), "F0 00 00 66 14 12 15 41 42 43 44 45 46 00 F7");
    MidiMessage lower;
    // Text shorter than the field is filled up with zeros, so the remaining cells are sent too and
    // the message keeps its length.
    factory.createLowerChannelInfo(lower, 7, "AB", 2);
    EXPECT_EQ(hex(lower), "F0 00 00 66 14 12 69 41 42 00 00 00 00 00 F7");
    MidiMessage first;
    // The length argument rules, not the terminating zero of the string: with 0, none of the seven
    // letters is sent.
    factory.createChannelInfo(first, 0, "ABCDEFG", 0);
    EXPECT_EQ(hex(first), "F0 00 00 66 14 12 00 00 00 00 00 00 00 00 F7");
    // 5 header bytes, the command, the offset, 7 cells and F7 add up to 15, whatever the text
    // length.
    for (const auto* msg : {&upper, &lower, &first}) EXPECT_EQ(msg->size(), 15u);
}

// Replacement works per byte, not per character: the two-byte letter in the second name becomes
// two question marks (3F) and uses two cells. 7F is replaced as well, though it is a legal data
// byte, while 7E passes.
TEST_F(MCMessagesTest, LCDTextSendsPrintableSevenBitCharactersOnly) {
    // Unit channel names are outside text: an F7 would end the sysex, bytes
    // from 0x80 on are status bytes.
    const std::vector<std::pair<std::string, const char*>> cases = {
        {"Vox\xF7" "ab", "56 6F 78 3F 61 62 00"},
        {"B\xC3\xA4ss", "42 3F 3F 73 73 00 00"},
        {"\x7F\x01\x1F~ z", "3F 3F 3F 7E 20 7A 00"},
    };
    for (const auto& [name, cells] : cases) {
        // Both rows are checked with each name. Strip 1 starts at 07 in the upper row and at 38 +
        // 07 = 3F in the lower one.
        MidiMessage upper;
        factory.createChannelInfo(upper, 1, name.c_str(), static_cast<uint8_t>(name.size()));
        EXPECT_EQ(hex(upper), std::string("F0 00 00 66 14 12 07 ") + cells + " F7") << name;
        MidiMessage lower;
        factory.createLowerChannelInfo(lower, 1, name.c_str(), static_cast<uint8_t>(name.size()));
        EXPECT_EQ(hex(lower), std::string("F0 00 00 66 14 12 3F ") + cells + " F7") << name;
    }
    MidiMessageList text;
    // Fader text gets the same filter. The first character takes three bytes, so with the space
    // and two letters the six text cells are exactly full.
    factory.createFaderMonitoring(0, text, "\xE2\x88\x9E dB");
    // Stops the test here if no message was built, since the next line indexes the list.
    ASSERT_EQ(text.size(), 1u);
    EXPECT_EQ(hex(text[0]), "F0 00 00 66 14 12 38 3F 3F 3F 20 64 42 00 F7");
}

// A level from 45 up sends the overload mark E and then the full level C. The factory remembers
// the mark for the strip and sends F to clear it once a lower level arrives.
TEST_F(MCMessagesTest, MetersSendOverloadOnceAndClearIt) {
    // Every call uses the fixture's one factory, so each result can depend on the calls before it
    // and the checks below cannot be reordered freely.
    const auto meter = [&](uint8_t strip, uint8_t level) {
        MidiMessageList out;
        factory.createVUState(strip, level, out);
        return hex(out);
    };
    EXPECT_EQ(meter(3, 30), "D0 33");
    EXPECT_EQ(meter(3, 46), "D0 3E | D0 3C");
    EXPECT_EQ(meter(3, 45), "D0 3E | D0 3C");
    // The clearing message goes out once, ahead of the level; the same level on the next line
    // sends the level alone.
    EXPECT_EQ(meter(3, 30), "D0 3F | D0 33");
    EXPECT_EQ(meter(3, 30), "D0 33");
    // Levels clamp to 26..44: 0 and 26 are empty, 27 is one step, 44 full.
    EXPECT_EQ(meter(0, 0), "D0 00");
    EXPECT_EQ(meter(0, 26), "D0 00");
    EXPECT_EQ(meter(0, 27), "D0 01");
    // The 18 levels from 26 to 44 are spread over 12 steps: 35 is 9 above the bottom, half way, so
    // 6.
    EXPECT_EQ(meter(0, 35), "D0 06");
    EXPECT_EQ(meter(0, 44), "D0 0C");
    // Strips 0-7 have meters; nothing else reaches the wire.
    EXPECT_EQ(meter(8, 46), "");
    // No clearing message here: the overload level offered for strip 8 just before has not marked
    // strip 7.
    EXPECT_EQ(meter(7, 30), "D0 73");
    EXPECT_EQ(meter(9, 46), "");
}

// Fixed examples pin the exact bytes; the sweep after them checks only the length and the range of
// the response.
TEST_F(MCMessagesTest, ChallengeResponseFollowsThePublishedFormula) {
    EXPECT_EQ(hex(MCMessageFactory::calculateChallenge(hex("01 02 03 04"))), "05 05 7B 2F");
    EXPECT_EQ(hex(MCMessageFactory::calculateChallenge(hex("7F 7F 7F 7F"))), "75 79 7C 00");
    EXPECT_EQ(hex(MCMessageFactory::calculateChallenge(hex("00 00 00 00"))), "0A 00 00 70");
    // The products and shifts are cut to a byte, so challenge bytes above 7F occur too and the
    // response must still be masked to seven bits. The inputs follow from the seed, so a failure
    // can be repeated.
    for (unsigned seed = 0; seed < 4096; ++seed) {
        const MidiMessage challenge = {static_cast<unsigned char>(seed * 37), static_cast<unsigned char>(seed >> 3),
                                       static_cast<unsigned char>(seed * 11 + 5), static_cast<unsigned char>(~seed)};
        const MidiMessage response = MCMessageFactory::calculateChallenge(challenge);
        // Needed before the loop, which would pass without checking anything on an empty response.
        ASSERT_EQ(response.size(), 4u);
        for (unsigned char b : response) ASSERT_LT(b, 0x80) << "sysex data bytes stay below 0x80";
    }

    // Created ahead of the two bad calls, so that both of their log lines fall within the watch.
    const QivTest::LogWatch midiLog(QivTest::ScratchRoot::get().path() + "/logs", "qiv_midi");
    // One byte too few and one too many are both refused with an empty result, and each adds one
    // log line.
    EXPECT_TRUE(MCMessageFactory::calculateChallenge(hex("01 02 03")).empty());
    EXPECT_TRUE(MCMessageFactory::calculateChallenge(hex("01 02 03 04 05")).empty());
    EXPECT_EQ(midiLog.count("Challenge code doesn't contain 4 characters!"), 2u);
}

// Plays both sides of the connection. The order matters: the builders read the serial and
// challenge that the first classification stored.
TEST_F(MCMessagesTest, HandshakeStoresTheQueryAndAnswersIt) {
    // Controller to host: the query's serial and challenge land in the device.
    EXPECT_EQ(device.classify("F0 00 00 66 14 01 53 45 52 49 41 4C 31 10 20 30 40 F7"),
              IHUI::SYSEX_HOST_CONNECTION_QUERY);
    // Counted from zero, bytes 6 to 12 are the serial and 13 to 16 the challenge; the closing F7
    // belongs to neither.
    EXPECT_EQ(hex(device.getMCSerial()), "53 45 52 49 41 4C 31");
    EXPECT_EQ(hex(device.getMCChallenge()), "10 20 30 40");

    MidiMessage reply;
    MCMessageFactory::createHostConnectionReply(reply, device.getMCType(), device.getMCSerial(),
                                                device.getMCChallenge());
    // Computed separately from the stored challenge, so the comparison shows that the reply
    // contains the response and not the challenge itself.
    const MidiMessage response = MCMessageFactory::calculateChallenge(device.getMCChallenge());
    EXPECT_EQ(hex(reply), "F0 00 00 66 14 02 53 45 52 49 41 4C 31 " + hex(response) + " F7");
    // The controller confirms.
    EXPECT_EQ(device.classify("F0 00 00 66 14 03 53 45 52 49 41 4C 31 F7"), IHUI::SYSEX_HOST_CONNECTION_CONFIRM);

    // Towards a DAW the service plays the controller with the stored data.
    MidiMessage query;
    MCMessageFactory::createHostConnectionQuery(query, device.getMCType(), device.getMCSerial(),
                                                device.getMCChallenge());
    // 18 is the shortest length accepted as a query, so the message built here is one the other
    // end can classify.
    EXPECT_EQ(query.size(), 18u);
    // A second device stands for the far end, which keeps its own stored data apart from the first
    // one's.
    QivTest::TestDevice daw(Qiv::ICExt::PROTO_MACKIE_CONTROL);
    EXPECT_EQ(daw.classify(hex(query)), IHUI::SYSEX_HOST_CONNECTION_QUERY);
    // The sender flag is set here because a reply travels from the DAW to the controller.
    EXPECT_EQ(daw.classify(hex(reply), true), IHUI::SYSEX_HOST_CONNECTION_REPLY);
    MidiMessage confirm;
    MCMessageFactory::createHostConnectionConfirm(confirm, device.getMCType(), device.getMCSerial());
    EXPECT_EQ(hex(confirm), "F0 00 00 66 14 03 53 45 52 49 41 4C 31 F7");

    // A longer query keeps the first serial and challenge bytes.
    EXPECT_EQ(device.classify("F0 00 00 66 14 01 41 42 43 44 45 46 47 01 02 03 04 05 06 F7"),
              IHUI::SYSEX_HOST_CONNECTION_QUERY);
    // The new query replaces the stored 10 20 30 40, and its surplus bytes 05 06 are dropped: a
    // challenge of six bytes would get no response.
    EXPECT_EQ(hex(device.getMCChallenge()), "01 02 03 04");
}

// The parsers return false for a message they cannot use, and hand back strip and value through
// reference arguments.
TEST_F(MCMessagesTest, ParseOperationsReadStripsValuesAndPresses) {
    // 0xEE is no expected result, so the checks below fail if a parser returns true without
    // writing its outputs.
    uint8_t strip = 0xEE;
    uint8_t value = 0xEE;
    // Controller 13 is 10 + 3, so strip 3. The two turns differ in bit 40 of the value: 41 has it
    // set and gives 00, 01 has it clear and gives FF.
    const MidiMessage left = hex("B0 13 41");
    ASSERT_TRUE(parser.parseEncoderMove(&left, strip, value));
    EXPECT_EQ(strip, 3);
    EXPECT_EQ(value, 0x00);
    const MidiMessage right = hex("B0 14 01");
    ASSERT_TRUE(parser.parseEncoderMove(&right, strip, value));
    EXPECT_EQ(strip, 4);
    EXPECT_EQ(value, 0xFF);

    uint8_t index = 0xEE;
    uint8_t state = 0xEE;
    // Note 0A is the third of its block of eight, so the index is 2 without saying which kind of
    // LED it was. The state is the velocity as received.
    const MidiMessage led = hex("90 0A 7F");
    ASSERT_TRUE(parser.parseLEDNotification(&led, index, state));
    EXPECT_EQ(index, 2);
    EXPECT_EQ(state, 0x7F);
    // Notes from 20 on lie past the four strip LED blocks and are refused.
    const MidiMessage highNote = hex("90 20 00");
    EXPECT_FALSE(parser.parseLEDNotification(&highNote, index, state));

    // Controller 35 is 30 + 5. Bit 40 of the value is dropped, so 6B comes back as 2B, the value
    // of a full ring.
    const MidiMessage ring = hex("B0 35 6B");
    ASSERT_TRUE(parser.parseVPOTLedSate(&ring, strip, value));
    EXPECT_EQ(strip, 5);
    EXPECT_EQ(value, 0x2B);

    // Eight controllers belong to the encoders, 10 to 17. Wrapping 18 round to strip 0 would turn
    // the wrong encoder, so it must be refused.
    for (const char* bad : {"B0 18 41", "B0 1F 01"}) {
        const MidiMessage msg = hex(bad);
        EXPECT_FALSE(parser.parseEncoderMove(&msg, strip, value)) << bad;
    }
    // The same limit for rings: 30 to 37 are strips 0 to 7, and 38 is one too many.
    const MidiMessage ring8 = hex("B0 38 21");
    EXPECT_FALSE(parser.parseVPOTLedSate(&ring8, strip, value));

    // Controller 13 alone would name strip 3, so it is the absent third byte that makes the
    // encoder parser refuse.
    const MidiMessage shortMsg = hex("B0 13");
    EXPECT_FALSE(parser.parseEncoderMove(&shortMsg, strip, value));
    EXPECT_FALSE(parser.parseLEDNotification(&shortMsg, index, state));
    EXPECT_FALSE(parser.parseVPOTLedSate(&shortMsg, strip, value));

    // Only acceptance is checked for the fader; what lands in the three outputs is left open here.
    bool isHigh = false;
    const MidiMessage fader = hex("E3 10 40");
    EXPECT_TRUE(parser.parseFaderMove(&fader, isHigh, strip, value));

    // Press and release share the note and differ in velocity alone. A message too short to have
    // one counts as not pressed.
    const MidiMessage press = hex("90 10 7F");
    const MidiMessage release = hex("90 10 00");
    EXPECT_TRUE(parser.isButtonPressed(&press));
    EXPECT_FALSE(parser.isButtonPressed(&release));
    EXPECT_FALSE(parser.isButtonPressed(&shortMsg));
}

}  // namespace
