/*
 * Exercises the stored surface settings, two toggle keys and a learn status, and the way device
 * messages turn into operations under them. Settings are written through QivHUIHelper or as raw
 * text through ConfigReader, then read back as numbers, display texts and lines of the user file.
 * The device tests set the learn status, pass messages to classify and look at which key changed.
 * With learning off, the same messages must then come back as toggle operations. Learning
 * therefore has to precede recognition in each of these tests.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MidiTestSupport.h"
#include "midi/QivHUIHelper.h"

namespace {

using Qiv::ConfigReader;
using Qiv::IHUI;
using Qiv::QivHUIHelper;
using P = ConfigReader::XML_PATHS;

// The settings sit in the shared ConfigReader, not in the fixture, so they outlast a test.
// Clearing on both sides keeps a learned key from changing what the next test classifies.
class SurfaceSettingsTest : public ::testing::Test {
protected:
    void SetUp() override { QivTest::clearSurfaceSettings(); }
    void TearDown() override { QivTest::clearSurfaceSettings(); }

    // ASSERT_TRUE needs a function returning void and leaves only this helper when it fails; the
    // calling test goes on with its next line.
    static void store(const std::string& key, const std::string& text) {
        ASSERT_TRUE(ConfigReader::GetInstance()->setStringValue(key, text, ConfigReader::USER_VAULT));
    }

    static std::string userFile() {
        return QivTest::readFrom(QivTest::ScratchRoot::get().path() + "/config/qivconfig_user.xml");
    }
};

TEST(QivHUIHelperTest, StripOfAGlobalIndexAndOperationNames) {
    // The strip is the remainder of the global index: 13 with 8 strips gives 5, and 8 wraps to 0.
    // A count of 0 must still give an answer, and 9 then yields 1, as it would with 8 strips.
    EXPECT_EQ(QivHUIHelper::getChannelFromHUIIndex(8, 13), 5);
    EXPECT_EQ(QivHUIHelper::getChannelFromHUIIndex(8, 3), 3);
    EXPECT_EQ(QivHUIHelper::getChannelFromHUIIndex(0, 9), 1);
    EXPECT_EQ(QivHUIHelper::getChannelFromHUIIndex(8, 8), 0);

    EXPECT_EQ(QivHUIHelper::getOperationName(IHUI::PING_SERVER), "PING_SERVER");
    EXPECT_EQ(QivHUIHelper::getOperationName(IHUI::BUTTON_1), "BUTTON_1");
    EXPECT_EQ(QivHUIHelper::getOperationName(IHUI::BUTTON_8), "BUTTON_8");
    EXPECT_EQ(QivHUIHelper::getOperationName(IHUI::SYSEX_HOST_CONNECTION_ERROR), "SYSEX_HOST_CONNECTION_ERROR");
    // Gaps in the named values, and -1 outside them, share one fallback text instead of failing.
    for (int noText : {14, 15, 33, 41, 43, 49, 58, 60, 62, 66, 67, -1}) {
        EXPECT_EQ(QivHUIHelper::getOperationName(static_cast<IHUI::HUI_MSG_TYPE>(noText)), "UNKNOWN HUI OPERATION")
            << noText;
    }
}

TEST_F(SurfaceSettingsTest, KeysAndLearnStatusRoundTripThroughTheUserFile) {
    EXPECT_EQ(QivHUIHelper::getToggleDawKey(), 0);
    EXPECT_EQ(QivHUIHelper::getToggleTrimKey(), 0);
    EXPECT_EQ(QivHUIHelper::getMidiLearnStatus(), QivHUIHelper::LEARN_OFF);

    // Keys are stored in decimal: 0x1B03 is 27 * 256 + 3 = 6915, and 0x50 is 80. The file is read
    // before the getters run, so the setters alone must have written it.
    QivHUIHelper::setToggleDawKey(0x1B03);
    QivHUIHelper::setToggleTrimKey(0x50);
    QivHUIHelper::setMidiLearnStatus(QivHUIHelper::LEARN_TRIM_KEY);
    const std::string file = userFile();
    EXPECT_NE(file.find("<hui_server_toggle_midi>6915</hui_server_toggle_midi>"), std::string::npos) << file;
    EXPECT_NE(file.find("<cext_server_toggle_function>80</cext_server_toggle_function>"), std::string::npos);
    EXPECT_NE(file.find("<hui_server_midi_learn>2</hui_server_midi_learn>"), std::string::npos);

    EXPECT_EQ(QivHUIHelper::getToggleDawKey(), 0x1B03);
    EXPECT_EQ(QivHUIHelper::getToggleTrimKey(), 0x50);
    EXPECT_EQ(QivHUIHelper::getMidiLearnStatus(), QivHUIHelper::LEARN_TRIM_KEY);
    // The display text is hexadecimal with the high byte first; a high byte of zero is dropped, so
    // 0x0050 shows as "50".
    EXPECT_EQ(QivHUIHelper::getStrHUIFunctionKey(P::HUI_SERVER_TOGGLE_MIDI), "1B 03");
    EXPECT_EQ(QivHUIHelper::getStrHUIFunctionKey(P::HUI_SERVER_TOGGLE_FUNC), "50");

    // The largest 16-bit code must survive the trip through decimal text without turning negative
    // or being cut.
    QivHUIHelper::setToggleDawKey(0xFFFF);
    EXPECT_EQ(QivHUIHelper::getToggleDawKey(), 0xFFFF);
    QivHUIHelper::setMidiLearnStatus(QivHUIHelper::LEARN_OFF);
    EXPECT_EQ(QivHUIHelper::getMidiLearnStatus(), QivHUIHelper::LEARN_OFF);
}

TEST_F(SurfaceSettingsTest, StoredTextsReadAsKeyCodes) {
    // A false ok means that no number could be read; the code is then 0, just as for a stored "0",
    // and only ok tells the two apart.
    struct Case {
        const char* text;
        bool ok;
        uint16_t code;
        const char* display;
    };
    // Parsing skips a leading blank and stops at the first character that is no digit, so " 42xyz"
    // is 42. 70000 keeps its low 16 bits, 70000 - 65536 = 4464 = 0x1170. 2147483648 is one above
    // the largest 32-bit int and fails instead of wrapping.
    const std::vector<Case> cases = {
        {"6915", true, 6915, "1B 03"},
        {"90", true, 90, "5A"},
        {"255", true, 255, "FF"},
        {"256", true, 256, "01 00"},
        {"70000", true, 4464, "11 70"},  // truncated to 16 bits
        {"-1", true, 0xFFFF, "FF FF"},
        {" 42xyz", true, 42, "2A"},
        {"0", true, 0, "OFF"},
        {"", false, 0, "OFF"},
        {"abc", false, 0, "OFF"},
        {"-", false, 0, "OFF"},
        {"2147483648", false, 0, "OFF"},
        {"99999999999", false, 0, "OFF"},
    };
    for (const auto& c : cases) {
        store(P::HUI_SERVER_TOGGLE_MIDI, c.text);
        // The start value matches no expected code, so a failed read that left the variable
        // untouched would show up.
        uint16_t code = 0xABCD;
        EXPECT_EQ(QivHUIHelper::getHUIFunctionKey(code, P::HUI_SERVER_TOGGLE_MIDI), c.ok) << "[" << c.text << "]";
        EXPECT_EQ(code, c.code) << "[" << c.text << "]";
        EXPECT_EQ(QivHUIHelper::getToggleDawKey(), c.code) << "[" << c.text << "]";
        EXPECT_EQ(QivHUIHelper::getStrHUIFunctionKey(P::HUI_SERVER_TOGGLE_MIDI), c.display) << "[" << c.text << "]";
    }
    store(P::HUI_SERVER_MIDI_LEARN, "x1");
    EXPECT_EQ(QivHUIHelper::getMidiLearnStatus(), QivHUIHelper::LEARN_OFF);
}

TEST_F(SurfaceSettingsTest, HUIPressesAreLearnedAndThenRecognised) {
    QivTest::TestDevice device(Qiv::ICExt::PROTO_HUI);
    // A learned code joins the zone as high byte to the low part of the last data byte. Zone 0x14
    // with 0x43, less its press bit 0x40, gives 0x1403.
    device.currentZone = 0x14;
    QivHUIHelper::setMidiLearnStatus(QivHUIHelper::LEARN_DAW_KEY);
    EXPECT_EQ(device.classify("B0 2F 43"), IHUI::UNKNOWN_OPERATION);
    EXPECT_EQ(QivHUIHelper::getToggleDawKey(), 0x1403);
    EXPECT_EQ(QivHUIHelper::getMidiLearnStatus(), QivHUIHelper::LEARN_DAW_KEY) << "the engine ends learning";

    device.currentZone = 0x15;
    QivHUIHelper::setMidiLearnStatus(QivHUIHelper::LEARN_TRIM_KEY);
    EXPECT_EQ(device.classify("B0 2F 41"), IHUI::UNKNOWN_OPERATION);
    EXPECT_EQ(QivHUIHelper::getToggleTrimKey(), 0x1501);
    EXPECT_EQ(QivHUIHelper::getToggleDawKey(), 0x1403);

    QivHUIHelper::setMidiLearnStatus(QivHUIHelper::LEARN_OFF);
    EXPECT_EQ(device.classify("B0 2F 41"), IHUI::TOGGLE_TRIM_BUTTON);
    EXPECT_EQ(device.classify("B0 2F 01"), IHUI::BUTTON_UNKNOWN) << "a release is never a key";
    // Zone 0x15 with 0x42 makes 0x1502, which matches neither stored key.
    EXPECT_EQ(device.classify("B0 2F 42"), IHUI::UNKNOWN_OPERATION);
    device.currentZone = 0x14;
    EXPECT_EQ(device.classify("B0 2F 43"), IHUI::TOGGLE_DAW_BUTTON);
    // The same data byte in another zone is another button, so the stored 0x1403 must not match
    // here.
    device.currentZone = 0x04;
    EXPECT_EQ(device.classify("B0 2F 43"), IHUI::SOLO_BUTTON) << "strip buttons are never learned";
    EXPECT_EQ(QivHUIHelper::getToggleDawKey(), 0x1403);

    // One key for both: the DAW toggle wins.
    QivHUIHelper::setToggleTrimKey(0x1403);
    device.currentZone = 0x14;
    EXPECT_EQ(device.classify("B0 2F 43"), IHUI::TOGGLE_DAW_BUTTON);
}

TEST_F(SurfaceSettingsTest, MackieControlNotesAreLearnedAndThenRecognised) {
    QivTest::TestDevice device(Qiv::ICExt::PROTO_MACKIE_CONTROL);
    // Here a key is the note number alone, with no zone: 90 50 7F is learned as 0x50. The last
    // byte tells a press (7F) from a release (00).
    QivHUIHelper::setMidiLearnStatus(QivHUIHelper::LEARN_DAW_KEY);
    EXPECT_EQ(device.classify("90 50 00"), IHUI::UNKNOWN_OPERATION) << "only a press is learned";
    EXPECT_EQ(QivHUIHelper::getToggleDawKey(), 0);
    EXPECT_EQ(device.classify("90 50 7F"), IHUI::UNKNOWN_OPERATION);
    EXPECT_EQ(QivHUIHelper::getToggleDawKey(), 0x50);
    EXPECT_EQ(device.classify("90 10 7F"), IHUI::MUTE_BUTTON) << "strip buttons are never learned";
    EXPECT_EQ(QivHUIHelper::getToggleDawKey(), 0x50);

    // A DAW's note is an LED state: never learned, never a key.
    QivHUIHelper::setMidiLearnStatus(QivHUIHelper::LEARN_TRIM_KEY);
    EXPECT_EQ(device.classify("90 52 7F", true), IHUI::BUTTON_LED_UNKNOWN);
    EXPECT_EQ(QivHUIHelper::getToggleTrimKey(), 0);
    EXPECT_EQ(device.classify("90 51 7F"), IHUI::UNKNOWN_OPERATION);
    EXPECT_EQ(QivHUIHelper::getToggleTrimKey(), 0x51);

    QivHUIHelper::setMidiLearnStatus(QivHUIHelper::LEARN_OFF);
    EXPECT_EQ(device.classify("90 50 7F"), IHUI::TOGGLE_DAW_BUTTON);
    EXPECT_EQ(device.classify("90 51 7F"), IHUI::TOGGLE_TRIM_BUTTON);
    // Both notes are stored keys by now, yet with the flag set they must stay LED states.
    EXPECT_EQ(device.classify("90 51 7F", true), IHUI::BUTTON_LED_UNKNOWN);
    EXPECT_EQ(device.classify("90 50 7F", true), IHUI::BUTTON_LED_UNKNOWN);
    // Note 0x52 arrived during learning only with the flag set, so it must not have become a key.
    EXPECT_EQ(device.classify("90 52 7F"), IHUI::UNKNOWN_OPERATION);
    EXPECT_EQ(QivHUIHelper::getStrHUIFunctionKey(P::HUI_SERVER_TOGGLE_MIDI), "50");
}

}  // namespace
