/*
 * Pins down the HUI byte protocol in both directions: the parser that names a message and reads
 * its fields, and the factory that builds the bytes. Classification needs the zone selected
 * earlier as well as the message, because a switch or LED message carries only a port number. The
 * builders append to a buffer or list the caller owns, so the tests start from a fresh one or
 * clear it between calls. Most checks are tables of hex text, and a new message is covered by
 * adding a row. The last test covers the log text of a message.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "IQiv/midi/MidiHelper.h"
#include "midi/HUIMessageFactory.h"
#include "midi/QivHUIParser.h"
#include "MidiTestSupport.h"

namespace {

using Qiv::IHUI;
using Qiv::MidiMessage;
using Qiv::MidiMessageList;
using QivTest::hex;

// Stands for "no zone selected yet". It lies outside the strip zones 0 to 7 and matches no other
// zone in the table, so a switch message seen with it cannot be tied to a strip.
constexpr uint32_t NO_ZONE = 255;

class HUIMessagesTest : public ::testing::Test {
protected:
    void SetUp() override { QivTest::clearSurfaceSettings(); }

    QivTest::TestDevice device{Qiv::ICExt::PROTO_HUI};
    Qiv::HUIMessageFactory factory;
    Qiv::QivHUIParser parser;
};

// One row: the message as hex text, the zone the device has selected before it arrives, and the
// type the parser must return.
struct ClassifyCase {
    const char* bytes;
    uint32_t zone;
    IHUI::HUI_MSG_TYPE expected;
};

TEST_F(HUIMessagesTest, ClassifiesEveryMessageOfTheVocabulary) {
    // The same bytes change meaning with the zone: B0 2F 42 is port 2 with the press bit 0x40,
    // which is MUTE_BUTTON in strip zone 3 but CHANNEL_NEXT in zone 0x0A. In a strip zone most
    // ports count on the press, select counts on the release (01, not 41), and port 0 reports both
    // edges as touch and release.
    const std::vector<ClassifyCase> cases = {
        // Short, empty, other lengths and other channels.
        {"", NO_ZONE, IHUI::UNKNOWN_OPERATION},
        {"B0", NO_ZONE, IHUI::UNKNOWN_OPERATION},
        {"B0 0C", NO_ZONE, IHUI::UNKNOWN_OPERATION},
        {"B0 0C 05 00", NO_ZONE, IHUI::UNKNOWN_OPERATION},
        {"B1 0C 05", NO_ZONE, IHUI::UNKNOWN_OPERATION},
        {"80 00 00", NO_ZONE, IHUI::UNKNOWN_OPERATION},
        // Zone selects, faders, encoders, rings, meters, pings.
        {"B0 0C 05", NO_ZONE, IHUI::HUI_ZONE},
        {"B0 0F 1B", 3, IHUI::HUI_ZONE},
        {"B0 00 7F", NO_ZONE, IHUI::FADER_MOVE},
        {"B0 07 00", NO_ZONE, IHUI::FADER_MOVE},
        {"B0 20 00", NO_ZONE, IHUI::FADER_MOVE},
        {"B0 27 10", NO_ZONE, IHUI::FADER_MOVE},
        {"B0 08 00", NO_ZONE, IHUI::UNKNOWN_OPERATION},
        {"B0 28 00", NO_ZONE, IHUI::UNKNOWN_OPERATION},
        {"B0 40 01", NO_ZONE, IHUI::ENCODER_MOVE},
        {"B0 4F 41", NO_ZONE, IHUI::ENCODER_MOVE},
        {"B0 10 20", NO_ZONE, IHUI::ENCODER_LED},
        {"B0 1F 2B", NO_ZONE, IHUI::ENCODER_LED},
        {"B0 30 00", NO_ZONE, IHUI::UNKNOWN_OPERATION},
        {"A0 03 0C", NO_ZONE, IHUI::VU_METER},
        {"90 00 00", NO_ZONE, IHUI::PING_SERVER},
        {"90 00 7F", NO_ZONE, IHUI::PING_CLIENT},
        {"90 00 40", NO_ZONE, IHUI::UNKNOWN_OPERATION},
        {"90 01 00", NO_ZONE, IHUI::UNKNOWN_OPERATION},
        // Switches of a strip zone: presses, and select on release.
        {"B0 2F 40", 3, IHUI::FADER_TOUCH},
        {"B0 2F 00", 3, IHUI::FADER_RELEASE},
        {"B0 2F 41", 3, IHUI::UNKNOWN_OPERATION},
        {"B0 2F 01", 3, IHUI::SELECT_BUTTON},
        {"B0 2F 42", 3, IHUI::MUTE_BUTTON},
        {"B0 2F 43", 0, IHUI::SOLO_BUTTON},
        {"B0 2F 44", 7, IHUI::ENCODER_PUSH},
        {"B0 2F 45", 3, IHUI::ENCODER_PUSH_2},
        {"B0 2F 46", 3, IHUI::UNKNOWN_OPERATION},
        {"B0 2F 47", 3, IHUI::RECORD_BUTTON},
        {"B0 2F 02", 3, IHUI::UNKNOWN_OPERATION},
        {"B0 2F 48", 3, IHUI::UNKNOWN_OPERATION},
        // Navigation zone: press and release alike.
        {"B0 2F 40", 0x0A, IHUI::CHANNEL_PREV},
        {"B0 2F 41", 0x0A, IHUI::BANK_PREV},
        {"B0 2F 42", 0x0A, IHUI::CHANNEL_NEXT},
        {"B0 2F 43", 0x0A, IHUI::BANK_NEXT},
        {"B0 2F 03", 0x0A, IHUI::BANK_NEXT},
        {"B0 2F 44", 0x0A, IHUI::UNKNOWN_OPERATION},
        // Other zones, and no zone selected yet: releases and unassigned presses.
        {"B0 2F 05", 0x14, IHUI::BUTTON_UNKNOWN},
        {"B0 2F 45", 0x14, IHUI::UNKNOWN_OPERATION},
        {"B0 2F 00", NO_ZONE, IHUI::BUTTON_UNKNOWN},
        {"B0 2F 40", NO_ZONE, IHUI::UNKNOWN_OPERATION},
        // LEDs of a strip zone; the on bit does not change the type.
        {"B0 2C 41", 2, IHUI::SELECT_LED},
        {"B0 2C 42", 2, IHUI::MUTE_LED},
        {"B0 2C 03", 2, IHUI::SOLO_LED},
        {"B0 2C 44", 2, IHUI::ENCODER_PUSH_LED},
        {"B0 2C 45", 2, IHUI::ENCODER_LED_2},
        {"B0 2C 46", 2, IHUI::INSERT_LED},
        {"B0 2C 47", 2, IHUI::RECORD_LED},
        {"B0 2C 40", 2, IHUI::UNKNOWN_OPERATION},
        {"B0 2C 48", 2, IHUI::BUTTON_LED_UNKNOWN},
        // Function-key LEDs; ports 8-15 do not turn into types 41-48.
        {"B0 2C 40", 0x1B, IHUI::BUTTON_LED_1},
        {"B0 2C 07", 0x1B, IHUI::BUTTON_LED_8},
        {"B0 2C 48", 0x1B, IHUI::BUTTON_LED_UNKNOWN},
        {"B0 2C 0B", 0x1B, IHUI::BUTTON_LED_UNKNOWN},
        {"B0 2C 4F", 0x1B, IHUI::BUTTON_LED_UNKNOWN},
        {"B0 2C 40", 0x0A, IHUI::BUTTON_LED_UNKNOWN},
        {"B0 2C 41", NO_ZONE, IHUI::BUTTON_LED_UNKNOWN},
        // Sysex of 8 bytes or more with the HUI header.
        {"F0 00 00 66 05 00 10 02 41 42 43 44 F7", NO_ZONE, IHUI::SYSEX_CHANNEL_INFO},
        {"F0 00 00 66 05 00 10 F7", NO_ZONE, IHUI::SYSEX_CHANNEL_INFO},
        {"F0 00 00 66 05 00 11 01 02 F7", NO_ZONE, IHUI::SYSEX_TIME_CODE},
        {"F0 00 00 66 05 00 12 00 41 F7", NO_ZONE, IHUI::SYSEX_LARGE_DISPLAY},
        {"F0 00 00 66 05 00 13 00 F7", NO_ZONE, IHUI::SYSEX_UNKNOWN},
        {"F0 00 00 66 05 00 10", NO_ZONE, IHUI::UNKNOWN_OPERATION},
        {"F0 00 00 66 14 00 10 F7", NO_ZONE, IHUI::UNKNOWN_OPERATION},
        {"F0 00 00 66 05 01 10 F7", NO_ZONE, IHUI::UNKNOWN_OPERATION},
        {"F7 00 00 66 05 00 10 F7", NO_ZONE, IHUI::UNKNOWN_OPERATION},
    };
    for (const auto& c : cases) {
        // Set anew for each row, so that no row depends on the one before it.
        device.currentZone = c.zone;
        EXPECT_EQ(device.classify(c.bytes), c.expected) << "[" << c.bytes << "] in zone " << c.zone;
        // Zone selects such as B0 0C 05 are rows too, and even they leave the zone alone. Storing
        // it is up to the caller, and until that is done later switch messages are read in the old
        // zone.
        EXPECT_EQ(device.currentZone, c.zone) << "the HUI parser never stores the zone";
        EXPECT_EQ(device.classify(c.bytes, true), c.expected) << "fromDaw does not matter";
    }
    const MidiMessage ping = hex("90 00 00");
    // Without a device there is no zone to look up, and without a message there are no bytes; both
    // must give the unknown type instead of reading through the null pointer.
    EXPECT_EQ(parser.getMsgType(&ping, nullptr, false), IHUI::UNKNOWN_OPERATION);
    EXPECT_EQ(parser.getMsgType(nullptr, &device, false), IHUI::UNKNOWN_OPERATION);
}

// One row: a label for the failure text, a call of one builder through the factory interface, and
// the messages it must append, in sending order and parted by " | ".
struct BuildCase {
    const char* name;
    std::function<void(Qiv::ICExtMessageFactory&, MidiMessageList&)> build;
    const char* expected;
};

TEST_F(HUIMessagesTest, BuildersAppendTheProtocolBytes) {
    using F = Qiv::ICExtMessageFactory;
    // A fader value is split into two 7-bit halves, the high one sent first: 16300 = 127 * 128 +
    // 44 gives 7F on controller 03 and 2C on 23. createFaderState takes the low half before the
    // high one and masks both, so 0x81 becomes 01 and 0xFF becomes 7F. Switches and LEDs are pairs
    // whose order matters, zone select first and then the port with 0x40 for on: mute on strip 4
    // is 0C 04, 2C 42. A function key packs both numbers, 0x1B03 being zone 1B and port 3.
    const std::vector<BuildCase> cases = {
        {"fader 16300", [](F& f, MidiMessageList& o) { f.createFaderStateFromValue(3, 16300, o); },
         "B0 03 7F | B0 23 2C"},
        {"fader 0", [](F& f, MidiMessageList& o) { f.createFaderStateFromValue(0, 0, o); }, "B0 00 00 | B0 20 00"},
        {"fader halves kept to data bytes", [](F& f, MidiMessageList& o) { f.createFaderState(1, 0x81, 0xFF, o); },
         "B0 01 7F | B0 21 01"},
        {"fader halves", [](F& f, MidiMessageList& o) { f.createFaderState(2, 0x11, 0x22, o); },
         "B0 02 22 | B0 22 11"},
        {"touch", [](F& f, MidiMessageList& o) { f.createFaderTouchState(1, true, o); }, "B0 0F 01 | B0 2F 40"},
        {"untouch", [](F& f, MidiMessageList& o) { f.createFaderTouchState(7, false, o); }, "B0 0F 07 | B0 2F 00"},
        {"touch strip 8", [](F& f, MidiMessageList& o) { f.createFaderTouchState(8, true, o); }, ""},
        {"mute on", [](F& f, MidiMessageList& o) { f.createMuteState(4, 1, o); }, "B0 0C 04 | B0 2C 42"},
        {"mute off", [](F& f, MidiMessageList& o) { f.createMuteState(4, 0, o); }, "B0 0C 04 | B0 2C 02"},
        {"mute button", [](F& f, MidiMessageList& o) { f.createMuteButton(4, true, o); }, "B0 0F 04 | B0 2F 42"},
        {"mute button strip 8", [](F& f, MidiMessageList& o) { f.createMuteButton(8, true, o); }, ""},
        {"solo on", [](F& f, MidiMessageList& o) { f.createSoloState(5, 9, o); }, "B0 0C 05 | B0 2C 43"},
        {"solo button up", [](F& f, MidiMessageList& o) { f.createSoloButton(4, false, o); }, "B0 0F 04 | B0 2F 03"},
        {"solo button strip 9", [](F& f, MidiMessageList& o) { f.createSoloButton(9, true, o); }, ""},
        {"record on", [](F& f, MidiMessageList& o) { f.createRecordState(0, 1, o); }, "B0 0C 00 | B0 2C 47"},
        {"select off", [](F& f, MidiMessageList& o) { f.createSelectState(7, 0, o); }, "B0 0C 07 | B0 2C 01"},
        {"second LED", [](F& f, MidiMessageList& o) { f.createVPOTLed2State(1, 1, o); }, "B0 0C 01 | B0 2C 45"},
        {"LED port 8", [](F& f, MidiMessageList& o) { f.createLEDMsg(1, 0x1B, 8, o); }, ""},
        {"button", [](F& f, MidiMessageList& o) { f.createButtonMsg(true, 0x14, 3, o); }, "B0 0F 14 | B0 2F 43"},
        {"button port 8", [](F& f, MidiMessageList& o) { f.createButtonMsg(true, 0x14, 8, o); }, ""},
        {"function key on", [](F& f, MidiMessageList& o) { f.createFunctionKeyState(o, 0x1B03, 1); },
         "B0 0C 1B | B0 2C 43"},
        {"function key off", [](F& f, MidiMessageList& o) { f.createFunctionKeyState(o, 0x1B03, 0); },
         "B0 0C 1B | B0 2C 03"},
        {"channel prev", [](F& f, MidiMessageList& o) { f.createChannelChange(o, IHUI::CHANNEL_PREV, 1); },
         "B0 0C 0A | B0 2C 40"},
        {"bank prev", [](F& f, MidiMessageList& o) { f.createChannelChange(o, IHUI::BANK_PREV, 1); },
         "B0 0C 0A | B0 2C 41"},
        {"channel next", [](F& f, MidiMessageList& o) { f.createChannelChange(o, IHUI::CHANNEL_NEXT, 1); },
         "B0 0C 0A | B0 2C 42"},
        {"bank next off", [](F& f, MidiMessageList& o) { f.createChannelChange(o, IHUI::BANK_NEXT, 0); },
         "B0 0C 0A | B0 2C 03"},
        {"no navigation", [](F& f, MidiMessageList& o) { f.createChannelChange(o, IHUI::SOLO_LED, 1); }, ""},
        {"by type solo", [](F& f, MidiMessageList& o) { f.createStateBasedOnType(IHUI::SOLO_LED, 2, 1, o); },
         "B0 0C 02 | B0 2C 43"},
        {"by type mute", [](F& f, MidiMessageList& o) { f.createStateBasedOnType(IHUI::MUTE_LED, 2, 0, o); },
         "B0 0C 02 | B0 2C 02"},
        {"by type select", [](F& f, MidiMessageList& o) { f.createStateBasedOnType(IHUI::SELECT_LED, 2, 1, o); },
         "B0 0C 02 | B0 2C 41"},
        {"by type record", [](F& f, MidiMessageList& o) { f.createStateBasedOnType(IHUI::RECORD_LED, 2, 1, o); },
         ""},
        {"meter mode", [](F& f, MidiMessageList& o) { f.createVUMode(2, o); }, ""},
        {"fader text", [](F& f, MidiMessageList& o) { f.createFaderMonitoring(2, o, "-17.500"); }, ""},
    };
    for (const auto& c : cases) {
        // A new list for each row, because the builders append: with a shared one, the messages of
        // earlier rows would show up in the comparison.
        MidiMessageList out;
        c.build(factory, out);
        EXPECT_EQ(hex(out), c.expected) << c.name;
    }
    // The inverse of the split above: 127 * 128 + 44 = 16300. The high half comes first here, the
    // opposite of createFaderState, and swapped arguments would give 5759.
    EXPECT_EQ(factory.getFaderValue(0x7F, 0x2C), 16300);
}

TEST_F(HUIMessagesTest, MeterAndRingFollowTheirFormulasAtTheEdges) {
    // The pairs sit on both sides of each step: level 26 still gives 0 and 27 gives 1, while 45
    // gives 0x0B and 46 reaches 0x0C, which 255 does not exceed.
    const std::vector<std::pair<int, int>> meters = {
        {0, 0x00}, {26, 0x00}, {27, 0x01}, {36, 0x06}, {45, 0x0B}, {46, 0x0C}, {60, 0x0C}, {255, 0x0C}};
    for (const auto& [level, meter] : meters) {
        MidiMessageList out;
        // Strip 0x13 must come out as 03: the bit above the strip number is dropped and does not
        // reach the message.
        factory.createVUState(0x13, static_cast<uint8_t>(level), out);
        // Stops the test on a wrong count, since the next line would otherwise read an element
        // that may not exist.
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0], (MidiMessage{0xA0, 0x03, static_cast<unsigned char>(meter)})) << "level " << level;
    }
    // For values above zero the expected rings fit 0x20 + 1 + value * 10 / 255 in whole numbers:
    // 25 gives 0x21, 26 gives 0x22, 128 gives 1 + 5 and so 0x26, and 255 gives 0x2B. Zero is a
    // case of its own, as the formula would light the first step.
    const std::vector<std::pair<int, int>> rings = {{0, 0x20},  {1, 0x21},   {25, 0x21}, {26, 0x22},
                                                    {50, 0x22}, {128, 0x26}, {254, 0x2A}, {255, 0x2B}};
    for (const auto& [value, ring] : rings) {
        MidiMessageList out;
        factory.createVPOTLedState(5, static_cast<uint8_t>(value), out);
        EXPECT_EQ(hex(out), hex(MidiMessage{0xB0, 0x15, static_cast<unsigned char>(ring)})) << "value " << value;
    }
    MidiMessageList none;
    // Strip 8 would need controller 0x18, which the parser refuses as well, so the builder appends
    // nothing.
    factory.createVPOTLedState(8, 255, none);
    EXPECT_TRUE(none.empty());
}

TEST_F(HUIMessagesTest, SingleMessageBuildersAppendToTheCallersBytes) {
    // The leading 01 stands for bytes the caller already has. It must survive all three calls,
    // which shows that the builders neither clear nor overwrite the buffer.
    MidiMessage buf{0x01};
    factory.createServerPing(buf);
    factory.createDevicePing(buf);
    factory.createSysexHDR(buf);
    EXPECT_EQ(hex(buf), "01 90 00 00 90 00 7F F0 00 00 66 05");

    // A strip name is always four characters: cut, or padded with blanks.
    MidiMessage name;
    factory.createChannelInfo(name, 2, "ABCDEFGHIJK", 11);
    EXPECT_EQ(hex(name), "F0 00 00 66 05 00 10 02 41 42 43 44 F7");
    name.clear();
    // The strip byte 0x12 goes out as given, unlike the meter builder, which reduces 0x13 to 3.
    factory.createChannelInfo(name, 0x12, "AB", 2);
    EXPECT_EQ(hex(name), "F0 00 00 66 05 00 10 12 41 42 20 20 F7");
    name.clear();
    // The length argument decides, not the end of the text: with length 1 only the A is taken from
    // "ABCD" and three blanks follow.
    factory.createChannelInfo(name, 1, "ABCD", 1);
    EXPECT_EQ(hex(name), "F0 00 00 66 05 00 10 01 41 20 20 20 F7");

    MidiMessage lower{0x01};
    // The call leaves the buffer as it was: HUI gets no lower name line from this builder.
    factory.createLowerChannelInfo(lower, 1, "ABCD", 4);
    EXPECT_EQ(hex(lower), "01");
}

TEST_F(HUIMessagesTest, StripNameSendsPrintableSevenBitCharactersOnly) {
    // Unit channel names are outside text: an F7 would end the sysex, bytes
    // from 0x80 on are status bytes.
    const std::vector<std::pair<std::string, const char*>> cases = {
        {"V\xF7x", "56 3F 78 20"},
        {"\xC3\xA4u", "3F 3F 75 20"},
        {"\x7F\x0A~z", "3F 3F 7E 7A"},
    };
    for (const auto& [name, cells] : cases) {
        MidiMessage msg;
        // The length counts bytes, not letters. The two-byte letter in the second name therefore
        // fills two of the four cells, each with 3F, and leaves room for the u and one blank.
        factory.createChannelInfo(msg, 3, name.c_str(), static_cast<uint8_t>(name.size()));
        EXPECT_EQ(hex(msg), std::string("F0 00 00 66 05 00 10 03 ") + cells + " F7") << name;
    }
}

TEST_F(HUIMessagesTest, ParseOperationsReadStripsValuesAndPresses) {
    bool isHigh = false;
    // 0xEE is above 0x7F and so no valid data byte; a parser that returned true without writing
    // its outputs would fail the comparisons below.
    uint8_t strip = 0xEE;
    uint8_t value = 0xEE;
    const MidiMessage high = hex("B0 03 7F");
    ASSERT_TRUE(parser.parseFaderMove(&high, isHigh, strip, value));
    EXPECT_TRUE(isHigh);
    EXPECT_EQ(strip, 3);
    EXPECT_EQ(value, 0x7F);
    // Controllers 00 to 07 carry the high half and 20 to 27 the low half, so 0x27 is strip 7, low
    // half. The caller has to join the two messages itself.
    const MidiMessage low = hex("B0 27 2C");
    ASSERT_TRUE(parser.parseFaderMove(&low, isHigh, strip, value));
    EXPECT_FALSE(isHigh);
    EXPECT_EQ(strip, 7);
    EXPECT_EQ(value, 0x2C);
    // In turn: strip 8, a ring controller, an encoder controller, and a message without its value
    // byte.
    for (const char* bad : {"B0 08 00", "B0 13 00", "B0 43 00", "B0 03"}) {
        const MidiMessage msg = hex(bad);
        EXPECT_FALSE(parser.parseFaderMove(&msg, isHigh, strip, value)) << bad;
    }

    const MidiMessage turn = hex("B0 42 41");
    ASSERT_TRUE(parser.parseEncoderMove(&turn, strip, value));
    EXPECT_EQ(strip, 2);
    // The value is handed on raw, with bit 0x40 still in it; the caller has to interpret it.
    EXPECT_EQ(value, 0x41);
    const MidiMessage led = hex("B0 2C 45");
    uint8_t index = 0;
    uint8_t state = 0;
    ASSERT_TRUE(parser.parseLEDNotification(&led, index, state));
    EXPECT_EQ(index, 5);
    // The state is the masked bit, 0x40 for on and not 1, so callers should test it for non-zero.
    // The index is what remains of 0x45, namely port 5.
    EXPECT_EQ(state, 0x40);
    const MidiMessage ring = hex("B0 13 2B");
    ASSERT_TRUE(parser.parseVPOTLedSate(&ring, strip, value));
    EXPECT_EQ(strip, 3);
    EXPECT_EQ(value, 0x2B);

    // Strip nibbles 8-15 name no strip of a surface.
    for (const char* bad : {"B0 48 05", "B0 4F 41"}) {
        // The classifier still calls B0 4F 41 an ENCODER_MOVE, so a matching type does not prove a
        // valid strip: the result of the parse call must be checked before the strip is used as an
        // index.
        const MidiMessage msg = hex(bad);
        EXPECT_FALSE(parser.parseEncoderMove(&msg, strip, value)) << bad;
    }
    for (const char* bad : {"B0 18 2B", "B0 1F 21"}) {
        // The same holds for rings: B0 1F is classified as ENCODER_LED, yet strip 15 is refused
        // here.
        const MidiMessage msg = hex(bad);
        EXPECT_FALSE(parser.parseVPOTLedSate(&msg, strip, value)) << bad;
    }

    // Two bytes only: the controller is there but the value is missing, so each parse must fail
    // before it reads the third byte.
    const MidiMessage shortMsg = hex("B0 2F");
    EXPECT_FALSE(parser.parseEncoderMove(&shortMsg, strip, value));
    EXPECT_FALSE(parser.parseLEDNotification(&shortMsg, index, state));
    EXPECT_FALSE(parser.parseVPOTLedSate(&shortMsg, strip, value));

    const MidiMessage press = hex("B0 2F 43");
    const MidiMessage release = hex("B0 2F 03");
    EXPECT_TRUE(parser.isButtonPressed(&press));
    EXPECT_FALSE(parser.isButtonPressed(&release));
    // A message too short to hold the press bit counts as not pressed, so false alone does not
    // prove a release.
    EXPECT_FALSE(parser.isButtonPressed(&shortMsg));

    EXPECT_TRUE(parser.isSysex(hex("F0 00 00 66")));
    // The check needs the first four header bytes and no more. It is looser than the classifier,
    // which also wants 05 00 after them and at least 8 bytes in all.
    EXPECT_FALSE(parser.isSysex(hex("F0 00 00")));
    EXPECT_FALSE(parser.isSysex(hex("F0 00 00 67 05")));
}

TEST(MidiHelperTest, LogTextOfAMessage) {
    EXPECT_EQ(Qiv::MidiHelper::getMidiMessage(hex("90 00 7F"), "HUI MSG", "PING_CLIENT"),
              "HUI MSG: 0x90 0x00 0x7F PING_CLIENT");
    EXPECT_EQ(Qiv::MidiHelper::getMidiMessage(hex("90 00 7F"), "", ""), "0x90 0x00 0x7F ");
    // An empty message gives this fixed text; the prefix and the type name passed along are left
    // out.
    EXPECT_EQ(Qiv::MidiHelper::getMidiMessage(MidiMessage{}, "HUI MSG", "PING_CLIENT"), "EMPTY Message");
}

}  // namespace
